/*
 * Turns a Session into SDP text or one error. Run writes the session lines in their fixed order
 * and then has WriteMedia add each media description; every line passes through Line, which
 * appends to out_ and notes the first unsafe value in error_. A missing origin address, a bad port
 * or an empty format list stops the walk at once, while a noted value is reported only at the end.
 * A Writer serves one call, since Run moves out_ away and resets nothing.
 */
#include "pkg/flatsdp/writer.h"

#include <fmt/format.h>

#include <string_view>

namespace flatsdp {
namespace {

class Writer {
 public:
  common::Result<std::string> Run(const Session& s) {
    Line('v', std::to_string(s.Version));
    if (s.Origin.Address.empty()) return common::Fail("sdp: origin has no address");
    const Origin& o = s.Origin;
    Line('o', fmt::format("{} {} {} {} {} {}", Or(o.Username, "-"), Or(o.SessionID, "0"),
                          Or(o.SessionVersion, "0"), Or(o.Network, "IN"), Or(o.Type, "IP4"), o.Address));
    // s= may not be empty; "-" is the RFC's word for no name.
    Line('s', Or(s.Name, "-"));
    Optional('i', s.Information);
    Optional('u', s.URI);
    for (const auto& e : s.Email) Line('e', e);
    for (const auto& p : s.Phone) Line('p', p);
    if (s.Connection) WriteConnection(*s.Connection);
    for (const auto& b : s.Bandwidth) WriteBandwidth(b);
    // A session without timing still gets a t= line, so it reads back with one Timing of 0 0.
    if (s.Timing.empty()) Line('t', "0 0");
    for (const auto& t : s.Timing) {
      Line('t', fmt::format("{} {}", t.Start, t.Stop));
      for (const auto& r : t.Repeat) {
        // Times are written as plain seconds: 7d 1h 0 25h comes out as "604800 3600 0 90000".
        Line('r', fmt::format("{} {}{}{}", r.Interval, r.Duration, r.Offsets.empty() ? "" : " ",
                              fmt::join(r.Offsets, " ")));
      }
    }
    if (!s.TimeZone.empty()) {
      std::string z;
      for (const auto& tz : s.TimeZone) z += fmt::format("{}{} {}", z.empty() ? "" : " ", tz.Time, tz.Offset);
      Line('z', z);
    }
    for (const auto& k : s.Key) WriteKey(k);
    // Mode must precede the attributes: the reader takes the first direction as Mode, so an
    // "inactive" kept among the attributes would otherwise replace it.
    Optional('a', s.Mode);
    for (const auto& a : s.Attributes) WriteAttr(a);
    for (size_t i = 0; i < s.Media.size(); ++i) {
      if (auto ok = WriteMedia(s.Media[i], i + 1); !ok) return std::unexpected(ok.error());
    }
    if (!error_.empty()) return common::Fail(error_);
    return std::move(out_);
  }

 private:
  // Returns a view, so both arguments must outlive its use; session fields and literals do.
  static std::string_view Or(std::string_view value, std::string_view fallback) {
    return value.empty() ? fallback : value;
  }

  void Line(char type, std::string_view value) {
    // The length 3 is needed because a view built from the bare literal would end before the NUL.
    if (error_.empty() && value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      error_ = fmt::format("sdp: \"{}=\" value holds a line break or NUL", type);
    }
    out_ += type;
    out_ += '=';
    out_ += value;
    out_ += "\r\n";
  }

  void Optional(char type, std::string_view value) {
    if (!value.empty()) Line(type, value);
  }

  void WriteConnection(const Connection& c) {
    std::string addr = c.Address;
    // An IP4 address count needs the TTL before it, even a zero one, to read back the same.
    if (c.TTL > 0 || (c.AddressNum > 0 && c.Type != "IP6")) addr += fmt::format("/{}", c.TTL);
    // With count 3 and TTL 0, IP4 gives "/0/3" and IP6 gives "/3". An empty Type is written as IP4
    // and follows its rule.
    if (c.AddressNum > 0) addr += fmt::format("/{}", c.AddressNum);
    Line('c', fmt::format("{} {} {}", Or(c.Network, "IN"), Or(c.Type, "IP4"), addr));
  }

  void WriteBandwidth(const Bandwidth& b) { Line('b', fmt::format("{}:{}", b.Type, b.Value)); }

  void WriteKey(const Key& k) { Line('k', k.Value.empty() ? k.Method : k.Method + ":" + k.Value); }

  void WriteAttr(const Attr& a) { Line('a', a.Value.empty() ? a.Name : a.Name + ":" + a.Value); }

  void WriteFormatLines(const Format& f) {
    if (!f.Name.empty()) {
      std::string map = fmt::format("rtpmap:{} {}/{}", f.Payload, f.Name, f.ClockRate);
      if (f.Channels > 0) map += fmt::format("/{}", f.Channels);
      Line('a', map);
    }
    for (const auto& fb : f.Feedback) Line('a', fmt::format("rtcp-fb:{} {}", f.Payload, fb));
    for (const auto& p : f.Params) {
      // Empty parameters drop the blank too, so the line does not end in one.
      Line('a', p.empty() ? fmt::format("fmtp:{}", f.Payload) : fmt::format("fmtp:{} {}", f.Payload, p));
    }
  }

  common::Result<void> WriteMedia(const Media& m, size_t n) {
    // A port of -1, still waiting to be filled in, fails here, so ports must be set before
    // writing.
    if (m.Port < 0 || m.Port > 65535) return common::Fail(fmt::format("sdp: media {} has port {}", n, m.Port));
    std::string formats;
    // Listed formats win; FormatDescr is used only when there are none.
    if (!m.Format.empty()) {
      for (const auto& f : m.Format) formats += fmt::format("{}{}", formats.empty() ? "" : " ", f.Payload);
    } else {
      formats = m.FormatDescr;
    }
    if (formats.empty()) return common::Fail(fmt::format("sdp: media {} has no formats", n));
    std::string port = std::to_string(m.Port);
    if (m.PortNum > 0) port += fmt::format("/{}", m.PortNum);
    Line('m', fmt::format("{} {} {} {}", m.Type, port, m.Proto, formats));
    Optional('i', m.Information);
    for (const auto& c : m.Connection) WriteConnection(c);
    for (const auto& b : m.Bandwidth) WriteBandwidth(b);
    for (const auto& k : m.Key) WriteKey(k);
    // Format lines go before the attributes because the reader binds the first rtpmap of a payload
    // type and leaves a repeated one as an attribute.
    for (const auto& f : m.Format) WriteFormatLines(f);
    Optional('a', m.Mode);
    for (const auto& a : m.Attributes) WriteAttr(a);
    return {};
  }

  std::string out_;
  std::string error_;  // the first unsafe value met; reported once the walk is done
};

}  // namespace

common::Result<std::string> Write(const Session& session) { return Writer().Run(session); }

}  // namespace flatsdp
