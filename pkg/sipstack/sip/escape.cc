/*
 * Percent-escapes and unescapes the parts of a SIP URI and quotes text for error messages. A table
 * built at compile time holds, for each byte, one bit per mode; ShouldEscape reads the mode bits
 * and the writers read the write bits, which differ for a blank in parameters. UnescapeInto takes
 * its host rules from the same table, through kHostStop, and so does IsPlainHost. Failures come
 * back as errors that show the offending bytes through Quote.
 */
#include "pkg/sipstack/sip/escape.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "pkg/common/text/text.h"
#include "pkg/sipstack/sip/errors.h"

namespace sipstack::sip {

using common::text::HexDigitValue;

namespace {

// One bit per mode: set when the byte is written as an escape.
enum : std::uint8_t { kUser = 1, kHost = 2, kParam = 4, kHeaderParam = 8 };
// What Escape writes as %XX: the same, except that the parameter modes write a blank as it is
// (the parameter printer quotes values that hold one).
enum : std::uint8_t { kWriteParam = 16, kWriteHeaderParam = 32 };

// Every byte starts as escaped in all modes, and each plain() call clears the bits of the modes in
// which its characters may stand as they are. A byte nobody lists, such as a control character,
// therefore stays escaped.
constexpr std::array<std::uint8_t, 256> BuildTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kUser | kHost | kParam | kHeaderParam;
  auto plain = [&](std::string_view chars, std::uint8_t modes) {
    for (char c : chars) t[static_cast<unsigned char>(c)] &= static_cast<std::uint8_t>(~modes);
  };
  plain("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~", kUser | kHost | kParam | kHeaderParam);
  plain("$&+,;=", kUser | kHost);
  plain(":", kHost);
  plain("!'()*<>[]\"", kHost);
  // Parameter values as peers write them: RFC 3261 token, paramchar and IPv6 reference bytes.
  plain("!*'()+`[]/:$", kParam | kHeaderParam);
  // Only header parameters keep a percent sign: "50%" stays "50%" there but is written "50%25" as
  // a plain parameter.
  plain("%", kHeaderParam);
  // Copies the finished mode bits, so this loop must stay after the last plain() call.
  for (std::size_t c = 0; c < t.size(); ++c) {
    if ((t[c] & kParam) && c != ' ') t[c] |= kWriteParam;
    if ((t[c] & kHeaderParam) && c != ' ') t[c] |= kWriteHeaderParam;
  }
  return t;
}

constexpr std::array<std::uint8_t, 256> kTable = BuildTable();

// A zone shares the host's bit; the two modes differ only in which escapes UnescapeInto accepts.
constexpr std::uint8_t ModeBit(EscapeMode mode) {
  switch (mode) {
    case EscapeMode::kEscapeUserInfo: return kUser;
    case EscapeMode::kEscapeHost:
    case EscapeMode::kEscapeZone: return kHost;
    case EscapeMode::kEscapeParam: return kParam;
    case EscapeMode::kEscapeHeaderParam: return kHeaderParam;
  }
  return kParam;
}

constexpr char kHex[] = "0123456789ABCDEF";

// The table bit of the bytes that Escape writes as %XX in `mode`.
constexpr std::uint8_t WriteBit(EscapeMode mode) {
  switch (mode) {
    case EscapeMode::kEscapeParam: return kWriteParam;
    case EscapeMode::kEscapeHeaderParam: return kWriteHeaderParam;
    default: return ModeBit(mode);
  }
}

common::Error EscapeErr(std::string_view held) {
  return common::Error(ErrorKind::kEscape, "invalid URL escape " + Quote(held));
}

// Length of a valid UTF-8 sequence at `s[i]`, or 0.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  // A sequence cut off by the end of the text does not count as valid.
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

bool ShouldEscape(unsigned char c, EscapeMode mode) { return (kTable[c] & ModeBit(mode)) != 0; }

// Appends to what is already in out and copies plain bytes in runs. For "a b" in host mode the
// blank at 1 flushes "a", adds "%20" and sets run to 2; the append after the loop adds "b".
void AppendEscaped(std::string& out, std::string_view text, EscapeMode mode) {
  const std::uint8_t bit = WriteBit(mode);
  std::size_t run = 0;  // start of the current run of plain bytes
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!(kTable[c] & bit)) continue;
    out.append(text.data() + run, i - run);
    const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(escaped, 3);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

// Counts first, so text with nothing to escape is just copied. Each escape turns one byte into
// three, hence two extra bytes apiece: "a b" needs 3 + 2 = 5 for "a%20b".
std::string Escape(std::string_view text, EscapeMode mode) {
  const std::uint8_t bit = WriteBit(mode);
  std::size_t count = 0;
  for (unsigned char c : text) count += (kTable[c] & bit) ? 1 : 0;
  if (count == 0) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2 * count);
  AppendEscaped(out, text, mode);
  return out;
}

namespace {

// The bytes an unescaper must stop at in a host: every byte below 0x80 that a host would
// escape, '%' among them. Any other byte of a host is copied as it stands.
constexpr std::array<bool, 256> kHostStop = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0; c < 0x80; ++c) t[c] = (kTable[c] & kHost) != 0;
  return t;
}();

}  // namespace

// True means that UnescapeInto would copy the host unchanged in either host mode. An empty host is
// plain.
bool IsPlainHost(std::string_view host) {
  for (char c : host) {
    if (kHostStop[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Works in two passes: the first checks everything and counts escapes, the second decodes. Errors
// arise only in the first, before out is touched, so out keeps its old content on failure. The
// text must not be a view into out, which is cleared before the second pass reads the text.
std::optional<common::Error> UnescapeInto(std::string_view text, EscapeMode mode, std::string& out) {
  const bool host_like = mode == EscapeMode::kEscapeHost || mode == EscapeMode::kEscapeZone;
  // The common case: nothing to decode or refuse, so the text is copied once.
  std::size_t first = 0;
  if (host_like) {
    while (first < text.size() && !kHostStop[static_cast<unsigned char>(text[first])]) ++first;
  } else {
    // An empty view may hold a null pointer, which memchr must not be given.
    const void* percent = text.empty() ? nullptr : std::memchr(text.data(), '%', text.size());
    first = percent == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(percent) - text.data());
  }
  if (first == text.size()) {
    out.assign(text);
    return std::nullopt;
  }
  std::size_t escapes = 0;
  for (std::size_t i = first; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // Both digits must lie inside the text, so a trailing "%4" is refused. substr stops at the
      // end, and the error then shows just the bytes that are there.
      if (i + 2 >= text.size() || HexDigitValue(text[i + 1]) < 0 || HexDigitValue(text[i + 2]) < 0) {
        return EscapeErr(text.substr(i, 3));
      }
      std::string_view esc = text.substr(i, 3);
      unsigned value = static_cast<unsigned>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      // In a host the only ASCII byte that may come escaped is the percent sign: "%41" is refused
      // although it means "A", while "%C3" passes because its value is 0x80 or more.
      if (mode == EscapeMode::kEscapeHost && value < 0x80 && esc != "%25") {
        return EscapeErr(esc);
      }
      // A zone is looser: besides "%25" it takes a blank, bytes from 0x80 up, and ASCII that could
      // stand in a host unescaped. So "%41" and "%20" pass and "%2F" is refused.
      if (mode == EscapeMode::kEscapeZone && esc != "%25" && value != ' ' && value < 0x80 &&
          ShouldEscape(static_cast<unsigned char>(value), EscapeMode::kEscapeHost)) {
        return EscapeErr(esc);
      }
      ++escapes;
      i += 3;
      continue;
    }
    if (host_like && kHostStop[c]) {
      return common::Error(ErrorKind::kInvalidHost, "invalid character " + Quote(text.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  if (escapes == 0) {
    out.assign(text);
    return std::nullopt;
  }
  out.clear();
  // Each escape shrinks from three bytes to one: "a%20b" has 5 bytes and needs 5 - 2 = 3.
  out.reserve(text.size() - 2 * escapes);
  out.append(text.data(), first);
  // The digits were checked in the first pass, so they are decoded here without another test.
  for (std::size_t i = first; i < text.size();) {
    if (text[i] == '%') {
      out.push_back(static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])));
      i += 3;
    } else {
      out.push_back(text[i++]);
    }
  }
  return std::nullopt;
}

common::Result<std::string> Unescape(std::string_view text, EscapeMode mode) {
  std::string out;
  if (auto e = UnescapeInto(text, mode, out)) return std::unexpected(std::move(*e));
  return out;
}

// Gives the text in double quotes with control characters, quotes and backslashes escaped, so an
// error stays on one line whatever bytes it shows. Multi-byte characters that Utf8Length accepts
// are copied whole.
std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t n = Utf8Length(text, i);
      if (n > 0) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
      // A byte that starts no accepted sequence is shown alone, a stray 0x80 as \x80, and the scan
      // resumes at the next byte.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Control characters without a short form above, such as 0x01, are written as \x01.
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace sipstack::sip
