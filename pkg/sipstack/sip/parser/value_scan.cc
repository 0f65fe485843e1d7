#include "pkg/sipstack/sip/parser/value_scan.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pkg/sipstack/sip/parser/header_name.h"
#include "pkg/sipstack/sip/parser/scanner.h"

namespace sipstack::sip::parser {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view TrimBlanks(std::string_view s) { return TrimSpace(s); }

// Every byte that ends, splits or quotes an entry of any list this parser reads.
constexpr std::array<bool, 256> kListBytes = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view(";?&,\"=", 6)) t[c] = true;
  t[0] = true;
  return t;
}();

// The index of the first byte at or after `from` that is one of a, b, c, d; the size when
// there is none. Sixteen bytes at a time where the text is that long: near its end the last
// sixteen bytes are read again, so no read passes the text.
size_t FindAnyOf4(std::string_view s, size_t from, char a, char b, char c, char d) {
  const char* p = s.data();
  const size_t n = s.size();
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c), vd = _mm_set1_epi8(d);
    for (size_t base = from; base < n; base += 16) {
      const size_t at = base + 16 <= n ? base : n - 16;
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, vc), _mm_cmpeq_epi8(v, vd)));
      const uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(hit)) >> (base - at);
      if (bits != 0) return base + static_cast<size_t>(__builtin_ctz(bits));
    }
    return n;
  }
#endif
  // A short text: when the four are among the bytes any list stops at, their table passes
  // over the rest in few steps and only its hits are told apart.
  const bool listed = kListBytes[static_cast<unsigned char>(a)] && kListBytes[static_cast<unsigned char>(b)] &&
                      kListBytes[static_cast<unsigned char>(c)] && kListBytes[static_cast<unsigned char>(d)];
  for (size_t i = from; i < n; ++i) {
    const char x = p[i];
    if (listed && !kListBytes[static_cast<unsigned char>(x)]) continue;
    if (x == a || x == b || x == c || x == d) return i;
  }
  return n;
}

ScanError Err(std::string text) { return ScanError{std::move(text)}; }

// Index just past the closing quote of the quoted string opening at `open`, honouring
// quoted pairs; npos when it is not closed.
size_t SkipQuoted(std::string_view s, size_t open) {
  // Most quoted strings hold no backslash: then the close is simply the next quote.
  const char* body = s.data() + open + 1;
  const size_t left = s.size() - open - 1;
  const void* quote = left == 0 ? nullptr : std::memchr(body, '"', left);
  if (quote == nullptr) {
    if (left == 0 || std::memchr(body, '\\', left) == nullptr) return std::string_view::npos;
  } else if (std::memchr(body, '\\', static_cast<size_t>(static_cast<const char*>(quote) - body)) == nullptr) {
    return static_cast<size_t>(static_cast<const char*>(quote) - s.data()) + 1;
  }
  for (size_t i = open + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Whether `text` holds the byte `c`.
bool Holds(std::string_view text, char c) {
  return !text.empty() && std::memchr(text.data(), c, text.size()) != nullptr;
}

}  // namespace

size_t FindOutsideQuotes(std::string_view text, std::string_view targets) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      const size_t close = SkipQuoted(text, i);
      if (close == std::string_view::npos) return std::string_view::npos;
      i = close - 1;
      continue;
    }
    if (targets.size() == 1 ? text[i] == targets[0] : Holds(targets, text[i])) return i;
  }
  return std::string_view::npos;
}

std::optional<ScanError> ScanNumber(std::string_view text, uint64_t max, uint64_t& out) {
  // Up to nineteen digits never pass the range of the word; anything else takes the library.
  if (!text.empty() && text.size() <= 19) {
    uint64_t v = 0;
    size_t i = 0;
    for (; i < text.size() && IsPlain(text[i], kPlainDigit); ++i) v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    if (i == text.size() && v <= max) {
      out = v;
      return std::nullopt;
    }
  }
  if (text.empty() || text.size() > 40) {
    return Err(fmt::format("parsing \"{}\": invalid syntax", text));
  }
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Err(fmt::format("parsing \"{}\": invalid syntax", text));
  }
  if (ec == std::errc::result_out_of_range || v > max) {
    return Err(fmt::format("parsing \"{}\": value out of range", text));
  }
  out = v;
  return std::nullopt;
}

namespace {

// Calls part(view) for each part of a cut at runs of blanks and tabs.
template <class Part>
void ForEachWord(std::string_view text, Part part) {
  size_t i = 0;
  if (!text.empty() && IsBlank(text[0])) part(std::string_view());
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    const size_t b = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    if (i > b) part(text.substr(b, i - b));
  }
}

}  // namespace

void SplitByWhitespace(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  ForEachWord(text, [&](std::string_view p) { out.push_back(p); });
}

size_t SplitByWhitespace(std::string_view text, std::string_view* parts, size_t max_parts) {
  size_t count = 0;
  ForEachWord(text, [&](std::string_view p) {
    if (count < max_parts) parts[count] = p;
    ++count;
  });
  return count;
}

std::optional<ScanError> ScanParams(std::string_view text, const ParamSpec& spec, std::vector<ParamView>& out,
                                    size_t& consumed) {
  consumed = 0;
  if (text.empty()) return std::nullopt;
  size_t i = 0;
  if (spec.start != 0) {
    if (text[0] != spec.start) {
      return Err(fmt::format("expected {} at start of key-value section; got {}. section was {}",
                             spec.start, text[0], text));
    }
    i = 1;
  }
  size_t seg = i;             // first byte of the current entry
  size_t value_at = std::string_view::npos;  // first byte of its value, once '=' was seen
  bool quoted = false;        // the value was a quoted string
  // Takes the entry that ends at `stop`; false for a flag where flags are not allowed.
  auto store = [&](size_t stop) {
    if (value_at == std::string_view::npos) {
      if (!spec.flags_allowed) return false;
      out.push_back(ParamView{TrimBlanks(text.substr(seg, stop - seg)), std::nullopt});
    } else {
      out.push_back(ParamView{TrimBlanks(text.substr(seg, value_at - 1 - seg)),
                              TrimBlanks(text.substr(value_at, stop - value_at))});
    }
    seg = stop + 1;
    value_at = std::string_view::npos;
    quoted = false;
    return true;
  };
  auto singleton = [&](size_t stop) {
    return Err(fmt::format("singleton param '{}' when parsing params which disallow singletons: \"{}\"",
                           TrimBlanks(text.substr(seg, stop - seg)), text));
  };
  // The bytes that end, split or quote an entry: the end character (NUL when there is
  // none), the separator, the quote and '='. Every other byte is passed over.
  for (; i < text.size(); ++i) {
    i = FindAnyOf4(text, i, spec.end, spec.separator, '"', '=');
    if (i == text.size()) break;
    const char c = text[i];
    if ((spec.end != 0 && c == spec.end) || (spec.end == 0 && c == '\0')) break;
    if (c == spec.separator) {
      if (!store(i)) return singleton(i);
      continue;
    }
    if (c == '"') {
      if (value_at == std::string_view::npos) {
        return Err(fmt::format("unexpected '\"' in parameter key in params \"{}\"", text));
      }
      if (quoted || !TrimBlanks(text.substr(value_at, i - value_at)).empty()) {
        return Err(fmt::format("unexpected '\"' in params \"{}\"", text));
      }
      const size_t close = SkipQuoted(text, i);
      if (close == std::string_view::npos) {
        return Err(fmt::format("unclosed quotes in parameter string: {}", text));
      }
      quoted = true;
      size_t j = close;
      while (j < text.size() && IsBlank(text[j])) ++j;
      if (j < text.size() && text[j] != spec.separator && text[j] != spec.end) {
        return Err(fmt::format("unexpected character {} after quoted param in \"{}\"", text[j], text));
      }
      i = close - 1;
      continue;
    }
    if (c == '=') {
      if (value_at != std::string_view::npos) {
        return Err(fmt::format("unexpected '=' char in value token: \"{}\"", text));
      }
      if (TrimBlanks(text.substr(seg, i - seg)).empty()) {
        return Err(fmt::format("key of length 0 in params \"{}\"", text));
      }
      value_at = i + 1;
      continue;
    }
  }
  if (!store(i)) return singleton(i);
  consumed = i;
  return std::nullopt;
}

std::optional<ScanError> ScanHostPort(std::string_view text, HostPortView& out) {
  out = HostPortView{};
  std::string_view port_text;
  bool has_port = false;
  if (!text.empty() && text[0] == '[') {
    // A bracketed IPv6 address holds colons of its own, so only a colon after the closing
    // bracket separates a port.
    const size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return Err(fmt::format("unescape host: invalid character \"[\" in host name"));
    }
    out.host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        return Err(fmt::format("unescape host: invalid character \"{}\" in host name", rest.substr(0, 1)));
      }
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      out.host = text;
    } else {
      out.host = text.substr(0, colon);
      port_text = text.substr(colon + 1);
      has_port = true;
    }
  }
  if (has_port && !port_text.empty()) {
    uint64_t port = 0;
    if (auto e = ScanNumber(port_text, 65535, port)) return Err("parse port: " + e->text);
    out.port = static_cast<uint16_t>(port);
  }
  return std::nullopt;
}

std::optional<ScanError> ClassifyUri(std::string_view text, UriKind& kind, std::string_view& scheme) {
  if (TrimBlanks(text) == "*") {
    kind = UriKind::kWildcard;
    return std::nullopt;
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Err(fmt::format("no ':' in URI {}", text));
  scheme = text.substr(0, colon);
  const bool sip = (scheme.size() == 3 || (scheme.size() == 4 && (scheme[3] | 0x20) == 's')) && StartsWithSip(scheme);
  kind = sip ? UriKind::kSip : UriKind::kOther;
  return std::nullopt;
}

std::optional<ScanError> ScanSipUri(std::string_view text, SipUriView& out) {
  out = SipUriView{};
  if (text.size() < 3 || !StartsWithSip(text)) {
    return Err(fmt::format("invalid SIP uri protocol name in '{}'", text));
  }
  size_t at = 3;
  if (text.size() > 3 && (text[3] == 's' || text[3] == 'S')) {
    out.secure = true;
    at = 4;
  }
  if (text.size() <= at || text[at] != ':') {
    return Err(fmt::format("no ':' after protocol name in SIP uri '{}'", text));
  }
  std::string_view body = text.substr(at + 1);
  const size_t user_end = body.find('@');
  if (user_end != std::string_view::npos) {
    std::string_view userinfo = body.substr(0, user_end);
    const size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) {
      out.user = userinfo;
    } else {
      out.user = userinfo.substr(0, colon);
      out.password = userinfo.substr(colon + 1);
    }
    body = body.substr(user_end + 1);
  }
  size_t host_end = body.find(';');
  if (host_end == std::string_view::npos) host_end = body.find('?');
  if (host_end == std::string_view::npos) host_end = body.size();
  if (auto e = ScanHostPort(body.substr(0, host_end), out.host_port)) return e;
  out.params = body.substr(host_end);
  return std::nullopt;
}


namespace {
// Equality of short texts without a library call.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
}  // namespace

size_t ScanPlainParams(std::string_view text, size_t from, std::string_view key, std::string_view& value,
                       bool quoted_values) {
  const size_t n = text.size();
  size_t i = from;
  while (i < n && text[i] == ';') {
    const size_t name_at = ++i;
    i = SpanPlain(text, i, kPlainParam);
    if (i == name_at) return std::string_view::npos;
    const std::string_view name = Slice(text, name_at, i);
    if (i < n && text[i] == '=') {
      const size_t value_at = ++i;
      if (quoted_values && i < n && text[i] == '"') {
        // A quoted string without quoted pairs, kept with its quotes as ScanParams keeps it.
        for (++i; i < n && text[i] != '"'; ++i) {
          if (text[i] == '\\' || text[i] == '\0' || text[i] == '\r' || text[i] == '\n') return std::string_view::npos;
        }
        if (i == n) return std::string_view::npos;
        ++i;
      } else {
        i = SpanPlain(text, i, kPlainParam);
      }
      if (i == value_at) return std::string_view::npos;
      if (SameText(name, key)) value = Slice(text, value_at, i);
    } else if (SameText(name, key)) {
      value = {};
    }
  }
  return i;
}

namespace {

// ScanPlainSipUri, filling `out` only when kFill is set.
template <bool kFill>
size_t ScanPlainSipUriAs(std::string_view text, SipUriView* out) {
  constexpr size_t npos = std::string_view::npos;
  if constexpr (kFill) *out = SipUriView{};
  const size_t n = text.size();
  if (n < 5 || !StartsWithSip(text)) return npos;
  size_t i = 3;
  if ((text[3] | 0x20) == 's') {
    if constexpr (kFill) out->secure = true;
    i = 4;
  }
  if (text[i] != ':') return npos;
  // The userinfo and the host-port are told apart by the '@' that ends the first. Host bytes
  // are user bytes too, so the first part is read as a host-port until a byte says otherwise.
  const size_t first = ++i;
  size_t first_colon = npos, last_colon = npos;
  i = SpanPlainHostPort(text, i, first_colon, last_colon);
  const bool user_only = i < n && IsPlain(text[i], kPlainUser);  // a byte a host never holds
  if (user_only) {
    const size_t from = i;
    i = SpanPlain(text, i, kPlainUser);
    if (first_colon == npos) {
      for (size_t k = from; k < i && first_colon == npos; ++k) {
        if (text[k] == ':') first_colon = k;
      }
    }
  }
  size_t host_at = first;
  if (i < n && text[i] == '@') {
    if constexpr (kFill) {
      if (first_colon == npos) {
        out->user = Slice(text, first, i);
      } else {
        out->user = Slice(text, first, first_colon);
        out->password = Slice(text, first_colon + 1, i);
      }
    }
    host_at = ++i;
    first_colon = last_colon = npos;
    i = SpanPlainHostPort(text, i, first_colon, last_colon);
  } else if (user_only) {
    return npos;
  }
  // As ScanHostPort: the last colon separates the port, an empty one is none.
  const size_t host_end = last_colon == npos ? i : last_colon;
  if (host_end == host_at) return npos;
  if constexpr (kFill) out->host_port.host = Slice(text, host_at, host_end);
  if (last_colon != npos && last_colon + 1 < i) {
    uint16_t port = 0;
    if (!ScanPlainPort(text, last_colon + 1, i, port)) return npos;
    if constexpr (kFill) out->host_port.port = port;
  }
  if (i < n && text[i] == ';') {
    std::string_view unused;
    const size_t end = ScanPlainParams(text, i, {}, unused);
    if (end == npos) return npos;
    if constexpr (kFill) out->params = Slice(text, i, end);
    i = end;
  }
  return i < n && text[i] == '?' ? npos : i;
}

}  // namespace

size_t ScanPlainSipUri(std::string_view text, SipUriView& out) { return ScanPlainSipUriAs<true>(text, &out); }
size_t PlainSipUriEnd(std::string_view text) { return ScanPlainSipUriAs<false>(text, nullptr); }

namespace {
// The bytes that matter when splitting an address list.
constexpr auto kAddressBytes = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view(",\"<>")) t[c] = true;
  return t;
}();
}  // namespace

std::optional<ScanError> SplitAddresses(std::string_view value, std::vector<std::string_view>& out) {
  out.clear();
  if (!Holds(value, ',')) {
    // The common case, one address: only a comma splits, and a quote never hides a blank
    // text (it is not blank itself).
    if (TrimBlanks(value).empty()) return Err("address-type header has empty body");
    out.push_back(value);
    return std::nullopt;
  }
  bool in_brackets = false;
  size_t seg = 0;
  for (size_t i = 0; i <= value.size(); ++i) {
    while (i < value.size() && !kAddressBytes[static_cast<unsigned char>(value[i])]) ++i;
    if (i == value.size() || (value[i] == ',' && !in_brackets)) {
      std::string_view part = value.substr(seg, i - seg);
      if (TrimBlanks(part).empty()) return Err("address-type header has empty body");
      out.push_back(part);
      seg = i + 1;
      continue;
    }
    const char c = value[i];
    if (c == '"') {
      const size_t close = SkipQuoted(value, i);
      if (close == std::string_view::npos) {
        // The unclosed quote is reported by the address scan with the address's own text.
        out.push_back(value.substr(seg));
        return std::nullopt;
      }
      i = close - 1;
    } else if (c == '<') {
      in_brackets = true;
    } else if (c == '>') {
      in_brackets = false;
    }
  }
  return std::nullopt;
}

std::optional<ScanError> ScanAddress(std::string_view text, AddressView& out) {
  out = AddressView{};
  std::string_view t = TrimBlanks(text);
  if (t.empty()) return Err("address-type header has empty body");
  std::string_view rest = t;
  if (t[0] == '"') {
    const size_t close = SkipQuoted(t, 0);
    if (close == std::string_view::npos) return Err(fmt::format("unclosed quotes in header text: {}", text));
    // The '<' after the display name; the name itself was just passed over.
    if (FindOutsideQuotes(t.substr(close), "<") != std::string_view::npos) {
      out.display_name = t.substr(1, close - 2);
      rest = t.substr(close);
    }
  } else if (const size_t lt = FindOutsideQuotes(t, "<"); lt != std::string_view::npos && lt > 0) {
    out.display_name = TrimBlanks(t.substr(0, lt));
    rest = t.substr(lt);
  }
  rest = TrimBlanks(rest);
  if (!rest.empty() && rest[0] == '<') {
    const size_t gt = rest.find('>', 1);
    if (gt == std::string_view::npos || gt == 1) {
      return Err(fmt::format("'<' without closing '>' in address {}", text));
    }
    out.uri = rest.substr(1, gt - 1);
    std::string_view params = rest.substr(gt + 1);
    // LWS may stand before the ';' of a parameter (RFC 3261 SEMI).
    while (!params.empty() && IsSpace(params[0])) params.remove_prefix(1);
    out.params = params;
    return std::nullopt;
  }
  if (out.display_name.has_value()) {
    return Err(fmt::format("invalid character '{}' following display name in address line; expected '<': {}",
                           rest.empty() ? ' ' : rest[0], text));
  }
  const size_t semi = rest.find(';');
  out.uri = TrimBlanks(rest.substr(0, semi));
  out.params = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi);
  // RFC 3261 20.10: a URI holding a comma, question mark or semicolon must be in brackets,
  // else its headers would be read as the address's own.
  if (Holds(out.uri, '?') || Holds(out.uri, ',')) {
    return Err(fmt::format("URI with '?' or ',' must be enclosed in '<' and '>' in address {}", text));
  }
  return std::nullopt;
}

void SplitCommas(std::string_view value, std::vector<std::string_view>& out) {
  out.clear();
  if (!Holds(value, ',') && !Holds(value, '"')) {  // the common case: one entry
    out.push_back(value);
    return;
  }
  size_t seg = 0;
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || value[i] == ',') {
      out.push_back(value.substr(seg, i - seg));
      seg = i + 1;
    } else if (value[i] == '"') {
      const size_t close = SkipQuoted(value, i);
      if (close == std::string_view::npos) {
        out.push_back(value.substr(seg));
        return;
      }
      i = close - 1;
    }
  }
}

std::optional<ScanError> ScanViaHop(std::string_view entry, ViaHopView& out) {
  out = ViaHopView{};
  const std::string_view e = TrimBlanks(entry);
  const size_t s1 = e.find('/');
  const size_t s2 = s1 == std::string_view::npos ? s1 : e.find('/', s1 + 1);
  if (s2 == std::string_view::npos) {
    std::string parts;
    size_t from = 0;
    while (true) {
      const size_t slash = entry.find('/', from);
      if (!parts.empty()) parts += ' ';
      parts.append(entry.substr(from, slash == std::string_view::npos ? slash : slash - from));
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
    return Err(fmt::format("not enough protocol parts in via header: '[{}]'", parts));
  }
  out.protocol_name = TrimBlanks(e.substr(0, s1));
  out.protocol_version = TrimBlanks(e.substr(s1 + 1, s2 - s1 - 1));
  size_t i = s2 + 1;
  while (i < e.size() && IsSpace(e[i])) ++i;
  const size_t t0 = i;
  while (i < e.size() && !IsSpace(e[i])) ++i;
  out.transport = e.substr(t0, i - t0);
  if (out.protocol_name.empty()) return Err(fmt::format("no protocol name provided in via header '{}'", entry));
  if (out.protocol_version.empty()) return Err(fmt::format("no version provided in via header '{}'", entry));
  if (out.transport.empty()) return Err(fmt::format("no transport provided in via header '{}'", entry));
  if (i == e.size()) {
    return Err(fmt::format("expected whitespace after sent-protocol part in via header '{}'", entry));
  }
  // RFC 3261 allows any LWS between the transport and the host and before the ';'.
  std::string_view sent_by = e.substr(i);
  const size_t semi = sent_by.find(';');
  if (auto err = ScanHostPort(TrimBlanks(sent_by.substr(0, semi)), out.sent_by)) return err;
  if (semi != std::string_view::npos) out.params = sent_by.substr(semi);
  return std::nullopt;
}

std::string UnquoteValue(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || SkipQuoted(raw, 0) != raw.size()) return std::string(raw);
  std::string out;
  out.reserve(raw.size() - 2);
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    if (raw[i] == '\\') ++i;
    out.push_back(raw[i]);
  }
  return out;
}

}  // namespace sipstack::sip::parser
