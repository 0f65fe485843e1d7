#pragma once
// The SDP session model (RFC 8866): plain values, one struct per description level, with the
// field names that the side tables use as YAML keys. A format gathers the rtpmap, rtcp-fb
// and fmtp lines of its payload type, and the direction attribute is held apart in `Mode`,
// so that negotiation never has to search attribute lists for them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flatsdp {

// o= line. Session id and version are kept as written: RFC 8866 only asks for digits, and
// peers do send values past 64 bits.
struct Origin {
  std::string Username;
  std::string SessionID;
  std::string SessionVersion;
  std::string Network;
  std::string Type;
  std::string Address;
  bool operator==(const Origin&) const = default;
};

// c= line. TTL and AddressNum are 0 when the address carries no "/ttl" or "/count".
struct Connection {
  std::string Network;
  std::string Type;
  std::string Address;
  int TTL = 0;
  int AddressNum = 0;
  bool operator==(const Connection&) const = default;
};

// b= line: "AS" in kbit/s, "TIAS" in bit/s (RFC 3890).
struct Bandwidth {
  std::string Type;
  int64_t Value = 0;
  bool operator==(const Bandwidth&) const = default;
};

// a= line; a property attribute has an empty value.
struct Attr {
  std::string Name;
  std::string Value;
  bool operator==(const Attr&) const = default;
};

// z= adjustment: at `Time` (NTP seconds) the offset becomes `Offset` seconds.
struct TimeZone {
  int64_t Time = 0;
  int64_t Offset = 0;
  bool operator==(const TimeZone&) const = default;
};

// k= line.
struct Key {
  std::string Method;
  std::string Value;
  bool operator==(const Key&) const = default;
};

// r= line, every value in seconds.
struct Repeat {
  int64_t Interval = 0;
  int64_t Duration = 0;
  std::vector<int64_t> Offsets;
  bool operator==(const Repeat&) const = default;
};

// t= line with the r= lines that follow it.
struct Timing {
  uint64_t Start = 0;
  uint64_t Stop = 0;
  std::vector<flatsdp::Repeat> Repeat;
  bool operator==(const Timing&) const = default;
};

// One RTP payload format of an m-line. Without an rtpmap line the name stays empty and the
// clock rate 0 (static payload types need none). Channels is 0 when rtpmap gives none.
struct Format {
  uint8_t Payload = 0;
  std::string Name;
  int ClockRate = 0;
  int Channels = 0;
  std::vector<std::string> Feedback;  // values of a=rtcp-fb:<pt> lines
  std::vector<std::string> Params;    // values of a=fmtp:<pt> lines
  bool operator==(const Format&) const = default;
};

// One m= line with its description. `Port` -1 marks a port to be filled in from the call's
// ports before the description is written; 0 rejects the stream. RTP protocols list their
// formats in `Format`; any other protocol keeps the rest of its m= line in `FormatDescr`
// ("*" for BFCP, "t38" for fax).
struct Media {
  std::string Type;
  int Port = 0;
  int PortNum = 0;  // the "/count" of the m= port, 0 when absent
  std::string Proto;
  std::string Information;
  std::vector<flatsdp::Connection> Connection;
  std::vector<flatsdp::Bandwidth> Bandwidth;
  std::vector<flatsdp::Key> Key;
  std::vector<Attr> Attributes;
  std::string Mode;  // "sendrecv", "sendonly", "recvonly", "inactive" or empty
  std::vector<flatsdp::Format> Format;
  std::string FormatDescr;
  bool operator==(const Media&) const = default;
};

struct Session {
  int Version = 0;
  flatsdp::Origin Origin;
  std::string Name;
  std::string Information;
  std::string URI;
  std::vector<std::string> Email;
  std::vector<std::string> Phone;
  std::optional<flatsdp::Connection> Connection;
  std::vector<flatsdp::Bandwidth> Bandwidth;
  std::vector<flatsdp::TimeZone> TimeZone;
  std::vector<flatsdp::Key> Key;
  std::vector<flatsdp::Timing> Timing;
  std::vector<Attr> Attributes;
  std::string Mode;
  std::vector<flatsdp::Media> Media;
  bool operator==(const Session&) const = default;
};

// True for the four direction attributes of RFC 8866 section 6.7.
bool IsDirection(std::string_view name);

// True when the m= protocol carries RTP, so that its formats are payload types.
bool IsRtpProto(std::string_view proto);

// Copies are plain value copies; these names keep call sites readable where a copy is the
// point (a template handed to a call, an answer line built from a local line).
inline Session CloneSdp(const Session& session) { return session; }
inline std::optional<Session> CloneSdp(const std::optional<Session>& session) { return session; }
inline Media CopySdpMedia(const Media& media) { return media; }
inline Format CloneFormat(const Format& format) { return format; }

}  // namespace flatsdp
