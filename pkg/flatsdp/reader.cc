/*
 * Turns SDP text into a Session in one pass. Run cuts the text into lines, checks their form and
 * hands type letter and value to Line, which fills the session until the first m= line; from then
 * on every line goes to MediaLine and the newest media. Small parsers turn a value into a struct
 * or a LineError, and Run stops at the first error and adds the line number. The a= lines that
 * describe a listed payload type end up in that format, the first bare direction becomes the mode,
 * and the rest stay attributes.
 */
#include "pkg/flatsdp/reader.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include "pkg/flatsdp/text.h"

namespace flatsdp {
namespace {

using common::Result;

// A failure inside one line; the reader adds the line number.
struct LineError {
  std::string what;
};

template <class T>
using LineResult = std::expected<T, LineError>;

// The unexpected value converts to a LineResult of any type, so all the parsers below can return
// it directly.
std::unexpected<LineError> Bad(std::string what) { return std::unexpected(LineError{std::move(what)}); }

// The whole text has to be the number. On "12x" the output already holds 12 when false is
// returned, so callers must go by the result and not by the value.
template <class Int>
bool ToInt(std::string_view text, Int& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Only digits: from_chars takes a leading '-' for signed types, which no SDP number has.
template <class Int>
bool ToUnsigned(std::string_view text, Int& out) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  return ToInt(text, out);
}

// Seconds of an RFC 8866 typed-time unit letter; 0 for no unit.
int64_t UnitSeconds(char c) {
  switch (c) {
    case 'd': return 86400;
    case 'h': return 3600;
    case 'm': return 60;
    case 's': return 1;
    default: return 0;
  }
}

// RFC 8866 typed time: digits with an optional d, h, m or s unit, and for z= offsets a sign.
bool ToTypedTime(std::string_view text, bool allow_sign, int64_t& out) {
  // "7d" gives 7 * 86400 = 604800, and "-1h" gives -3600 where a sign is allowed. A unit without
  // digits leaves an empty text, which ToUnsigned refuses.
  bool negative = allow_sign && !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  int64_t unit = text.empty() ? 0 : UnitSeconds(text.back());
  if (unit != 0) {
    text.remove_suffix(1);
  } else {
    unit = 1;
  }
  int64_t value = 0;
  // The limit is divided by the unit before anything is multiplied, so the product below cannot
  // overflow. ToUnsigned has to run first, as it sets the value being compared.
  if (!ToUnsigned(text, value) || value > std::numeric_limits<int64_t>::max() / unit) return false;
  out = negative ? -value * unit : value * unit;
  return true;
}

LineResult<Origin> ParseOrigin(std::string_view value) {
  auto f = SplitFields(value);
  // Only the number of fields is checked; versions and address are kept as text.
  if (f.size() != 6) return Bad("invalid origin: want 6 fields, got " + std::to_string(f.size()));
  return Origin{std::string(f[0]), std::string(f[1]), std::string(f[2]),
                std::string(f[3]), std::string(f[4]), std::string(f[5])};
}

LineResult<Connection> ParseConnection(std::string_view value) {
  auto f = SplitFields(value);
  if (f.size() != 3) return Bad(fmt::format("invalid connection {}", Quote(value)));
  // The address first takes the whole third field, which is the final result for types other than
  // IP4 and IP6; for those two it is replaced below by the part before the slash.
  Connection c{std::string(f[0]), std::string(f[1]), std::string(f[2])};
  // IP4 is addr[/ttl[/count]], IP6 is addr[/count] (RFC 8866 section 5.7); other address
  // types keep the text whole.
  bool ip4 = c.Type == "IP4";
  if (!ip4 && c.Type != "IP6") return c;
  auto parts = Split(f[2], '/');
  // With IP4, a/127/3 means ttl 127 and 3 addresses; with IP6, a/3 means 3 addresses, as there is
  // no ttl.
  if (parts.size() > (ip4 ? 3u : 2u) || parts[0].empty()) {
    return Bad(fmt::format("invalid connection address {}", Quote(f[2])));
  }
  c.Address = std::string(parts[0]);
  if (ip4 && parts.size() >= 2 && (!ToUnsigned(parts[1], c.TTL) || c.TTL > 255)) {
    return Bad(fmt::format("invalid connection ttl {}", Quote(parts[1])));
  }
  // The count is the last part in both forms, so one check on parts.back() serves both.
  bool has_count = ip4 ? parts.size() == 3 : parts.size() == 2;
  if (has_count && (!ToUnsigned(parts.back(), c.AddressNum) || c.AddressNum < 1)) {
    return Bad(fmt::format("invalid connection address count {}", Quote(parts.back())));
  }
  return c;
}

LineResult<Bandwidth> ParseBandwidth(std::string_view value) {
  size_t colon = value.find(':');
  // The type before the colon may not be empty; "AS:1024" gives the type AS and the value 1024.
  if (colon == std::string_view::npos || colon == 0) {
    return Bad(fmt::format("invalid bandwidth {}", Quote(value)));
  }
  Bandwidth b{std::string(value.substr(0, colon))};
  std::string_view number = value.substr(colon + 1);
  if (!ToUnsigned(number, b.Value)) return Bad(fmt::format("invalid bandwidth {}", Quote(number)));
  return b;
}

LineResult<Timing> ParseTiming(std::string_view value) {
  auto f = SplitFields(value);
  Timing t;
  // The size test must stay first, since it guards the two index accesses after it.
  if (f.size() != 2 || !ToUnsigned(f[0], t.Start) || !ToUnsigned(f[1], t.Stop)) {
    return Bad(fmt::format("invalid timing {}", Quote(value)));
  }
  return t;
}

LineResult<Repeat> ParseRepeat(std::string_view value) {
  auto f = SplitFields(value);
  Repeat r;
  // At least one offset is required. "1d 30m 0 2h" gives interval 86400, duration 1800 and the
  // offsets 0 and 7200.
  bool ok = f.size() >= 3 && ToTypedTime(f[0], false, r.Interval) && ToTypedTime(f[1], false, r.Duration);
  for (size_t i = 2; ok && i < f.size(); ++i) {
    int64_t offset = 0;
    ok = ToTypedTime(f[i], false, offset);
    // A value that failed to parse is appended too, but the loop then ends and the whole repeat is
    // dropped.
    r.Offsets.push_back(offset);
  }
  if (!ok) return Bad(fmt::format("invalid repeat {}", Quote(value)));
  return r;
}

LineResult<std::vector<TimeZone>> ParseTimeZones(std::string_view value) {
  auto f = SplitFields(value);
  std::vector<TimeZone> zones;
  // Fields come in pairs of time and offset, so an odd count is an error: "1000 -1h" gives time
  // 1000 and offset -3600.
  bool ok = !f.empty() && f.size() % 2 == 0;
  for (size_t i = 0; ok && i < f.size(); i += 2) {
    TimeZone z;
    ok = ToUnsigned(f[i], z.Time) && ToTypedTime(f[i + 1], true, z.Offset);
    zones.push_back(z);
  }
  if (!ok) return Bad(fmt::format("invalid time zone {}", Quote(value)));
  return zones;
}

// Cannot fail: without a colon the whole value is the method. Only the first colon splits, so the
// key itself may contain others.
Key ParseKey(std::string_view value) {
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) return Key{std::string(value), ""};
  return Key{std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))};
}

LineResult<Attr> ParseAttr(std::string_view value) {
  size_t colon = value.find(':');
  // Without a colon the position is npos and substr takes the whole value as the name. "a=x" and
  // "a=x:" both give an empty value and cannot be told apart afterwards.
  std::string_view name = value.substr(0, colon);
  if (name.empty()) return Bad("attribute without a name");
  if (colon == std::string_view::npos) return Attr{std::string(name), ""};
  return Attr{std::string(name), std::string(value.substr(colon + 1))};
}

LineResult<Media> ParseMediaLine(std::string_view value) {
  auto f = SplitFields(value);
  if (f.size() < 4) return Bad(fmt::format("invalid media {}", Quote(value)));
  Media m;
  m.Type = std::string(f[0]);
  auto port_parts = Split(f[1], '/');
  // "49170/2" gives port 49170 and count 2; without a slash PortNum keeps its default. Port 0, a
  // rejected line, is accepted.
  if (port_parts.size() > 2 || !ToUnsigned(port_parts[0], m.Port) || m.Port > 65535) {
    return Bad(fmt::format("invalid port {}", Quote(f[1])));
  }
  if (port_parts.size() == 2 && (!ToUnsigned(port_parts[1], m.PortNum) || m.PortNum < 1)) {
    return Bad(fmt::format("invalid port count {}", Quote(port_parts[1])));
  }
  m.Proto = std::string(f[2]);
  // At least 1, as fewer than 4 fields were refused above. The limit applies to lines of every
  // protocol, before any format is stored.
  size_t formats = f.size() - 3;
  if (formats > kMaxFormats) return Bad(fmt::format("more than {} formats", kMaxFormats));
  if (!IsRtpProto(m.Proto)) {
    // Keep the format text exactly as the peer wrote it after the protocol.
    size_t start = f[3].data() - value.data();
    m.FormatDescr = std::string(TrimRight(value.substr(start)));
    return m;
  }
  // Indexed by payload type, which is 7 bits in RTP; the range check below has to come before the
  // access. Duplicates are refused because later lines bind to a format by its number, and a
  // second entry with the same number could never be reached.
  std::array<bool, 128> seen{};
  for (size_t i = 3; i < f.size(); ++i) {
    unsigned pt = 0;
    if (!ToUnsigned(f[i], pt) || pt > 127) return Bad(fmt::format("invalid payload type {}", Quote(f[i])));
    if (seen[pt]) return Bad(fmt::format("payload type {} listed twice", pt));
    seen[pt] = true;
    Format format;
    format.Payload = static_cast<uint8_t>(pt);
    m.Format.push_back(std::move(format));
  }
  return m;
}

// The format of a listed payload type that an rtpmap, rtcp-fb or fmtp value names, with the
// rest of the value; none when the value names no listed type ("*", an unlisted number).
Format* BoundFormat(Media& media, std::string_view value, std::string_view& rest) {
  // In "97 profile-level-id=42e01f" the number picks the format and rest is what follows the first
  // blank. Both rest and the returned pointer refer to the caller's data, so they last only as
  // long as the value and the media do.
  size_t space = value.find(' ');
  std::string_view pt_text = value.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : value.substr(space + 1);
  unsigned pt = 0;
  if (!ToUnsigned(pt_text, pt)) return nullptr;
  for (Format& f : media.Format) {
    if (f.Payload == pt) return &f;
  }
  return nullptr;
}

// Binds an rtpmap to its format. Returns false when the line stays an ordinary attribute.
LineResult<bool> BindRtpmap(Format& format, std::string_view rest) {
  if (!format.Name.empty()) return false;  // a repeated rtpmap is kept as written
  // "opus/48000/2" gives name, clock rate and channels. Without a third part channels stays 0,
  // which marks that none were given, since an explicit 0 is refused.
  auto parts = Split(Trim(rest), '/');
  if (parts.size() < 2 || parts.size() > 3 || parts[0].empty()) {
    return Bad(fmt::format("invalid rtpmap {}", Quote(rest)));
  }
  int clock = 0;
  if (!ToUnsigned(parts[1], clock)) return Bad(fmt::format("invalid rtpmap clock rate {}", Quote(parts[1])));
  int channels = 0;
  if (parts.size() == 3 && (!ToUnsigned(parts[2], channels) || channels < 1)) {
    return Bad(fmt::format("invalid rtpmap channels {}", Quote(parts[2])));
  }
  format.Name = std::string(parts[0]);
  format.ClockRate = clock;
  format.Channels = channels;
  return true;
}

// Holds the state of one description and serves for one Run: the session is moved out at the end
// and the flags are not reset.
class Reader {
 public:
  Result<Session> Run(std::string_view text) {
    if (text.size() > kMaxTextBytes) return Fail(1, fmt::format("description longer than {} bytes", kMaxTextBytes));
    size_t pos = 0;
    size_t line_no = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      // The last line may lack its line feed. pos then ends up past the text, which ends the loop.
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(pos, end - pos);
      pos = end + 1;
      // Blank lines are counted although they are skipped below, so that the number in an error
      // matches the input.
      ++line_no;
      // Takes off one CR, so both CRLF and a bare LF end a line; a second CR in front of it is
      // refused below.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      if (line.find('\0') != std::string_view::npos) return Fail(line_no, "NUL byte");
      // A CR that ends no line would end one in what we write: refused, not carried along.
      if (line.find('\r') != std::string_view::npos) return Fail(line_no, "CR inside a line");
      // The length is tested before line[1] is read, and it also makes substr(2) below valid; "a="
      // passes here with an empty value.
      if (line.size() < 2 || line[1] != '=' || !IsLetter(line[0])) {
        return Fail(line_no, fmt::format("invalid line {}", Quote(line)));
      }
      // Blank lines may come first, but the first line with content must be v=.
      if (!have_v_ && line[0] != 'v') return Fail(line_no, "description does not start with \"v=\"");
      if (auto ok = Line(line[0], line.substr(2)); !ok) return Fail(line_no, ok.error().what);
    }
    if (!have_v_) return Fail(line_no + 1, "description does not start with \"v=\"");
    if (!have_origin_) return Fail(line_no + 1, "missing \"o=\" line");
    // "-" is the RFC's name for a nameless session, and what the writer puts there.
    if (session_.Name.empty()) session_.Name = "-";
    // A member is not moved on return by itself; without the explicit move the whole session would
    // be copied.
    return std::move(session_);
  }

 private:
  std::unexpected<common::Error> Fail(size_t line_no, const std::string& what) {
    return common::Fail(fmt::format("sdp: line {}: {}", line_no, what));
  }

  // A flag is needed because an empty value is allowed: after "i=" the stored text alone could not
  // show that the line was there.
  LineResult<void> Once(bool& seen, char type) {
    if (seen) return Bad(fmt::format("repeated \"{}=\" line", type));
    seen = true;
    return {};
  }

  LineResult<void> Line(char type, std::string_view value) {
    // There is no way back to the session part: a media description runs to the next m= line or
    // the end of the text.
    if (media_ != nullptr) return MediaLine(type, value);
    switch (type) {
      case 'v': {
        if (auto ok = Once(have_v_, type); !ok) return ok;
        if (value != "0") return Bad(fmt::format("unsupported version {}", Quote(value)));
        return {};
      }
      case 'o': {
        if (auto ok = Once(have_origin_, type); !ok) return ok;
        auto origin = ParseOrigin(value);
        if (!origin) return std::unexpected(origin.error());
        session_.Origin = std::move(*origin);
        return {};
      }
      case 's':
        if (auto ok = Once(have_name_, type); !ok) return ok;
        session_.Name = value.empty() ? "-" : std::string(value);
        return {};
      case 'i':
        if (auto ok = Once(have_info_, type); !ok) return ok;
        session_.Information = std::string(value);
        return {};
      case 'u':
        if (auto ok = Once(have_uri_, type); !ok) return ok;
        session_.URI = std::string(value);
        return {};
      case 'e':
        session_.Email.emplace_back(value);
        return {};
      case 'p':
        session_.Phone.emplace_back(value);
        return {};
      case 'c': {
        // The optional is its own flag, so no separate one is kept. A media description, in
        // contrast, may have several c= lines.
        if (session_.Connection) return Bad("repeated \"c=\" line");
        auto c = ParseConnection(value);
        if (!c) return std::unexpected(c.error());
        session_.Connection = std::move(*c);
        return {};
      }
      case 'b': {
        auto b = ParseBandwidth(value);
        if (!b) return std::unexpected(b.error());
        session_.Bandwidth.push_back(std::move(*b));
        return {};
      }
      case 't': {
        auto t = ParseTiming(value);
        if (!t) return std::unexpected(t.error());
        session_.Timing.push_back(std::move(*t));
        return {};
      }
      case 'r': {
        if (session_.Timing.empty()) return Bad("\"r=\" line without \"t=\" line");
        auto r = ParseRepeat(value);
        if (!r) return std::unexpected(r.error());
        // A repeat belongs to the latest t= line, so the order of the two kinds of line matters.
        session_.Timing.back().Repeat.push_back(std::move(*r));
        return {};
      }
      case 'z': {
        auto z = ParseTimeZones(value);
        if (!z) return std::unexpected(z.error());
        // Adjustments of a second z= line are added to those of the first, not put in their place.
        session_.TimeZone.insert(session_.TimeZone.end(), z->begin(), z->end());
        return {};
      }
      case 'k':
        session_.Key.push_back(ParseKey(value));
        return {};
      case 'a':
        return SessionAttr(value);
      case 'm':
        return StartMedia(value);
      default:
        return {};  // line types of later revisions, or none: skipped
    }
  }

  LineResult<void> SessionAttr(std::string_view value) {
    auto a = ParseAttr(value);
    if (!a) return std::unexpected(a.error());
    // Only the first direction without a value becomes the mode. A later one, or one with a value,
    // is kept as an ordinary attribute, so it is not lost. The mode does not count towards the
    // attribute limit.
    if (a->Value.empty() && session_.Mode.empty() && IsDirection(a->Name)) {
      session_.Mode = std::move(a->Name);
      return {};
    }
    if (++session_attrs_ > kMaxAttributes) return Bad(fmt::format("more than {} attributes", kMaxAttributes));
    session_.Attributes.push_back(std::move(*a));
    return {};
  }

  LineResult<void> StartMedia(std::string_view value) {
    if (session_.Media.size() >= kMaxMedia) return Bad(fmt::format("more than {} media descriptions", kMaxMedia));
    auto m = ParseMediaLine(value);
    if (!m) return std::unexpected(m.error());
    session_.Media.push_back(std::move(*m));
    // push_back may move the earlier media to new storage, so the pointer has to be taken again
    // after each one. The count of attributes and the i= flag belong to a single media and start
    // afresh.
    media_ = &session_.Media.back();
    media_attrs_ = 0;
    media_info_ = false;
    return {};
  }

  LineResult<void> MediaLine(char type, std::string_view value) {
    switch (type) {
      case 'm':
        return StartMedia(value);
      case 'i':
        if (auto ok = Once(media_info_, type); !ok) return ok;
        media_->Information = std::string(value);
        return {};
      case 'c': {
        auto c = ParseConnection(value);
        if (!c) return std::unexpected(c.error());
        // Several c= lines are kept in their order; the first is the one that MediaAddress uses.
        media_->Connection.push_back(std::move(*c));
        return {};
      }
      case 'b': {
        auto b = ParseBandwidth(value);
        if (!b) return std::unexpected(b.error());
        media_->Bandwidth.push_back(std::move(*b));
        return {};
      }
      case 'k':
        media_->Key.push_back(ParseKey(value));
        return {};
      case 'a':
        return MediaAttr(value);
      // Letters that belong to the session are an error here, while unknown letters are skipped as
      // they are at session level.
      case 'v': case 'o': case 's': case 'u': case 'e': case 'p': case 't': case 'r': case 'z':
        return Bad(fmt::format("\"{}=\" line inside a media description", type));
      default:
        return {};
    }
  }

  LineResult<void> MediaAttr(std::string_view value) {
    auto a = ParseAttr(value);
    if (!a) return std::unexpected(a.error());
    if (a->Value.empty() && media_->Mode.empty() && IsDirection(a->Name)) {
      media_->Mode = std::move(a->Name);
      return {};
    }
    // Counts lines, not stored attributes: rtpmap, fmtp and rtcp-fb lines go into the formats, and
    // the size of the attribute list would miss them.
    if (++media_attrs_ > kMaxAttributes) return Bad(fmt::format("more than {} attributes", kMaxAttributes));
    // A view into the value of a, so its text must be stored before a is moved away at the end.
    std::string_view rest;
    if (a->Name == "rtpmap") {
      // A malformed rtpmap fails the parse only when its payload type is listed; for an unlisted
      // one it is kept unread. Media that are not RTP have no formats, so all their rtpmap lines
      // stay attributes.
      if (Format* f = BoundFormat(*media_, a->Value, rest)) {
        auto bound = BindRtpmap(*f, rest);
        if (!bound) return std::unexpected(bound.error());
        if (*bound) return {};
      }
    } else if (a->Name == "fmtp") {
      if (Format* f = BoundFormat(*media_, a->Value, rest)) {
        // Several fmtp lines for one payload type are kept as separate entries; "101 0-15" adds
        // "0-15" to format 101.
        f->Params.emplace_back(rest);
        return {};
      }
    } else if (a->Name == "rtcp-fb") {
      // Feedback for all formats, written with "*", names no single one and so falls through to
      // the attributes.
      if (Format* f = BoundFormat(*media_, a->Value, rest)) {
        f->Feedback.emplace_back(rest);
        return {};
      }
    }
    // Whatever was not bound above is kept as written, in the order of the input.
    media_->Attributes.push_back(std::move(*a));
    return {};
  }

  Session session_;
  Media* media_ = nullptr;  // the m= section being read; points into session_.Media
  bool have_v_ = false;
  bool have_origin_ = false;
  bool have_name_ = false;
  bool have_info_ = false;
  bool have_uri_ = false;
  bool media_info_ = false;
  size_t session_attrs_ = 0;
  size_t media_attrs_ = 0;
};

}  // namespace

// A new Reader for each call, so nothing carries over from an earlier description.
Result<Session> Parse(std::string_view text) { return Reader().Run(text); }

}  // namespace flatsdp
