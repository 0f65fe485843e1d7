/*
 * Sorts m-lines into roles by type, protocol and first content attribute, and builds everything
 * else on those roles: pairing, session comparison, completion from a template, port filling and
 * the lookup of the remote's addresses. No state is kept between calls; AddMissingMedia and
 * EnrichSdpWithNetworkParams change the session they are given, the others only read. A port of -1
 * marks a line that waits for its port and 0 a rejected one, so lines added with -1 get a port
 * only if the enriching call comes after the adding one.
 */
#include "pkg/flatsdp/helpers.h"

#include <charconv>

#include "pkg/flatsdp/text.h"

namespace flatsdp {
namespace {

// With repeated attributes the first one counts. The pointer leads into the media's own list and
// is good only while that list is unchanged.
const Attr* FirstAttr(const Media& media, std::string_view name) {
  for (const auto& attr : media.Attributes) {
    if (attr.Name == name) return &attr;
  }
  return nullptr;
}

// A comparison of text, not of parsed addresses: just these three spellings count as unspecified.
bool IsUnspecified(std::string_view address) {
  return address == "0.0.0.0" || address == "::" || address == "0:0:0:0:0:0:0:0";
}

// Only the AVP and AVPF pair is interchangeable; RTP/SAVP matches nothing but itself.
bool SameProto(std::string_view a, std::string_view b) {
  auto avp = [](std::string_view p) { return p == "RTP/AVP" || p == "RTP/AVPF"; };
  return a == b || (avp(a) && avp(b));
}

std::string_view FirstConnectionAddress(const Media& media) {
  return media.Connection.empty() ? std::string_view() : std::string_view(media.Connection.front().Address);
}

// Formats are compared position by position, so "0 8" and "8 0" differ. Feedback is left out of
// the comparison, and FormatDescr covers the lines that are not RTP.
bool SameFormats(const Media& a, const Media& b) {
  if (a.Format.size() != b.Format.size() || a.FormatDescr != b.FormatDescr) return false;
  for (size_t i = 0; i < a.Format.size(); ++i) {
    const Format& x = a.Format[i];
    const Format& y = b.Format[i];
    if (x.Payload != y.Payload || x.Name != y.Name || x.ClockRate != y.ClockRate || x.Channels != y.Channels ||
        x.Params != y.Params) {
      return false;
    }
  }
  return true;
}

// The direction in force for a media: its own, else the session's, else sendrecv.
std::string_view Direction(const Session& session, const Media& media) {
  if (!media.Mode.empty()) return media.Mode;
  if (!session.Mode.empty()) return session.Mode;
  return "sendrecv";
}

// from_chars stops at the first character that is not part of the number, so the end check is what
// refuses "53020x". The upper limit is left to the caller.
std::optional<int> ParsePort(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < 0) return std::nullopt;
  return value;
}

constexpr int kMaxPort = 65535;

// When nothing can be sent, ip is cleared and the other outputs are not touched, so callers must
// pass them in empty and 0.
void FillCredentials(const Session& session, const Media& media, std::string& ip, int& port, std::string& rtcp_ip,
                     int& rtcp_port) {
  ip = MediaAddress(session, media);
  // Held, rejected or without address: nothing is sent there.
  if (ip.empty() || media.Port <= 0) {
    ip.clear();
    return;
  }
  port = media.Port;
  rtcp_ip = ip;
  // RTCP defaults to the next port up: 49170 gives 49171, while 65535 has no neighbour and gives
  // 0.
  rtcp_port = port + 1 <= kMaxPort ? port + 1 : 0;
  if (const Attr* rtcp = FirstAttr(media, "rtcp")) {
    // RFC 3605: a=rtcp:<port> [IN IP4 <address>]
    auto parts = Split(rtcp->Value, ' ');
    if (auto value = ParsePort(parts[0]); value && *value <= kMaxPort) rtcp_port = *value;
    if (parts.size() >= 4 && !parts[3].empty() && !IsUnspecified(parts[3])) rtcp_ip = std::string(parts[3]);
  }
}

template <class Pred>
const Media* FirstOf(const Session& session, Pred pred) {
  for (const auto& media : session.Media) {
    if (pred(media)) return &media;
  }
  return nullptr;
}

}  // namespace

bool IsAudioMedia(const Media& media) { return media.Type == "audio"; }

// The whole value is compared, so a video line with "alt" is neither main nor content video.
bool IsMainVideo(const Media& media) {
  if (media.Type != "video") return false;
  const Attr* content = FirstAttr(media, "content");
  return content == nullptr || content->Value.empty() || content->Value == "main";
}

bool IsContentVideo(const Media& media) {
  if (media.Type != "video") return false;
  const Attr* content = FirstAttr(media, "content");
  return content != nullptr && content->Value == "slides";
}

bool IsBfcpMedia(const Media& media) {
  return media.Type == "application" && media.Proto.find("BFCP") != std::string::npos;
}

std::string FirstAttrValue(const Media& media, std::string_view name) {
  const Attr* attr = FirstAttr(media, name);
  return attr != nullptr ? attr->Value : std::string();
}

std::string MediaAddress(const Session& session, const Media& media) {
  std::string address;
  if (!media.Connection.empty()) {
    address = media.Connection.front().Address;
  } else if (session.Connection) {
    address = session.Connection->Address;
  }
  return IsUnspecified(address) ? std::string() : address;
}

// Types without a role here, such as image, and video that is neither main nor slides pair with
// nothing, not even with themselves. IsSdpEqual therefore reports a session with such a line as
// changed.
bool IsMediaEqual(const Media& a, const Media& b) {
  if (a.Type != b.Type || !SameProto(a.Proto, b.Proto)) return false;
  if (a.Type == "audio" || a.Type == "application") return true;
  if (a.Type == "video") return (IsMainVideo(a) && IsMainVideo(b)) || (IsContentVideo(a) && IsContentVideo(b));
  return false;
}

bool IsSdpEqual(const Session& a, const Session& b) {
  if (a.Connection.has_value() != b.Connection.has_value()) return false;
  if (a.Connection && a.Connection->Address != b.Connection->Address) return false;
  // The size check makes front() valid on both sides; entries after the first are not compared.
  if (a.Bandwidth.size() != b.Bandwidth.size()) return false;
  if (!a.Bandwidth.empty() && a.Bandwidth.front() != b.Bandwidth.front()) return false;
  if (a.Media.size() != b.Media.size()) return false;
  for (size_t i = 0; i < a.Media.size(); ++i) {
    const Media& x = a.Media[i];
    const Media& y = b.Media[i];
    if (!IsMediaEqual(x, y) || x.Port != y.Port || x.Connection.size() != y.Connection.size()) return false;
    if (FirstConnectionAddress(x) != FirstConnectionAddress(y)) return false;
    // A changed payload type or a hold must reach the media relay.
    if (!SameFormats(x, y) || Direction(a, x) != Direction(b, y)) return false;
  }
  return true;
}

void AddMissingMedia(Session& session, const std::vector<Media>& template_media) {
  if (session.Media.empty()) return;
  // Copies are collected first and appended last: appending inside the loop would let later
  // template lines pair with earlier copies, and could move the elements that main_video points
  // into.
  std::vector<Media> copies;
  for (const auto& t : template_media) {
    bool paired = false;
    for (const auto& m : session.Media) paired = paired || IsMediaEqual(m, t);
    if (!paired) copies.push_back(CopySdpMedia(t));
  }
  const Media* main_video = nullptr;
  for (const auto& m : session.Media) {
    if (IsMainVideo(m) && !m.Bandwidth.empty()) {
      main_video = &m;
      break;
    }
  }
  // Content video takes over the first bandwidth of the main video, so a template value of 1024000
  // becomes 768000 if the main line has that. Only the first content copy with a bandwidth is
  // changed.
  if (main_video != nullptr) {
    for (auto& copy : copies) {
      if (IsContentVideo(copy) && !copy.Bandwidth.empty()) {
        copy.Bandwidth.front() = main_video->Bandwidth.front();
        break;
      }
    }
  }
  for (auto& copy : copies) session.Media.push_back(std::move(copy));
}

void EnrichSdpWithNetworkParams(const LocalPorts& ports, const std::string& ip, Session& session) {
  // The address type is fixed, so ip has to be an IPv4 address.
  session.Connection = Connection{"IN", "IP4", ip, 0, 0};
  session.Origin.Address = ip;
  Media* audio = nullptr;
  for (auto& m : session.Media) {
    if (IsAudioMedia(m) && m.Port == -1) {
      audio = &m;
      break;
    }
  }
  // Reached with no audio line waiting, this takes the first one whatever its port, so a lone
  // audio line with port 0 is given a port too.
  for (auto& m : session.Media) {
    if (audio == nullptr && IsAudioMedia(m)) audio = &m;
  }
  if (audio != nullptr) audio->Port = ports.AudioSIPIncomePort;
  // Each flag lets a port be handed out once, so two lines of one role never share it.
  bool video = false, content = false, bfcp = false;
  for (auto& m : session.Media) {
    if (m.Port != -1) continue;
    if (!video && IsMainVideo(m)) {
      m.Port = ports.VideoSIPIncomePort;
      video = true;
    } else if (!content && IsContentVideo(m)) {
      m.Port = ports.ContentSIPIncomePort;
      content = true;
    } else if (!bfcp && IsBfcpMedia(m)) {
      m.Port = ports.BfcpIncomePort;
      bfcp = true;
    }
  }
}

SIPTerminalCredentials NewSIPTerminalCredentials(const Session& session) {
  SIPTerminalCredentials c;
  if (const Media* m = FirstOf(session, IsAudioMedia)) {
    FillCredentials(session, *m, c.AudioSIPIP, c.AudioSIPPort, c.AudioRTCPIP, c.AudioRTCPPort);
    // The mode is the remote's own view: sendonly means that it sends and takes nothing. With no
    // mode at either level the text is empty and the line is not held.
    const std::string& mode = !m->Mode.empty() ? m->Mode : session.Mode;
    c.AudioHeld = c.AudioSIPIP.empty() || mode == "sendonly" || mode == "inactive";
  }
  if (const Media* m = FirstOf(session, IsMainVideo)) {
    FillCredentials(session, *m, c.VideoSIPIP, c.VideoSIPPort, c.VideoRTCPIP, c.VideoRTCPPort);
  }
  if (const Media* m = FirstOf(session, IsContentVideo)) {
    FillCredentials(session, *m, c.ContentSIPIP, c.ContentSIPPort, c.ContentRTCPIP, c.ContentRTCPPort);
  }
  return c;
}

std::string GetVideoMainLabel(const Session& session) {
  const Media* m = FirstOf(session, IsMainVideo);
  return m != nullptr ? FirstAttrValue(*m, "label") : std::string();
}

std::string GetVideoContentLabel(const Session& session) {
  const Media* m = FirstOf(session, IsContentVideo);
  return m != nullptr ? FirstAttrValue(*m, "label") : std::string();
}

// A rejected video line, with port 0, still counts as video; a session without media is audio
// only.
bool IsAudioOnlyCall(const Session& session) {
  for (const auto& m : session.Media) {
    if (m.Type == "video") return false;
  }
  return true;
}

}  // namespace flatsdp
