#pragma once
// The grammar of header values and URIs over string views: each function cuts its text into
// views of the same text and reports a failure as the system's error text. Nothing here
// allocates on success except where a caller's callback does; turning the views into
// message values is the job of header_parser.cc.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sipstack::sip::parser {

// Failure texts are built only on the failure path.
struct ScanError {
  std::string text;
};

// A view that may be absent: a flag parameter, a URI without user, an address without
// display name.
using MaybeView = std::optional<std::string_view>;

struct ParamView {
  std::string_view name;
  MaybeView value;  // raw, a quoted value keeps its quotes so that it prints back unchanged
};

struct ParamSpec {
  char start;  // 0 for none
  char separator;
  char end;  // 0 for none
  bool flags_allowed;
};

inline constexpr ParamSpec kUriParams{';', ';', '?', true};
inline constexpr ParamSpec kUriHeaders{'?', '&', 0, false};
inline constexpr ParamSpec kViaParams{';', ';', 0, true};
inline constexpr ParamSpec kAddressParams{';', ';', ',', true};

// Cuts a parameter list. `consumed` is the count of bytes used (the whole text, or up to
// the end character). Entries found before a failure stay in `out`.
std::optional<ScanError> ScanParams(std::string_view text, const ParamSpec& spec,
                                    std::vector<ParamView>& out, size_t& consumed);

struct HostPortView {
  std::string_view host;  // raw, brackets of an IPv6 address kept
  std::optional<uint16_t> port;
};
std::optional<ScanError> ScanHostPort(std::string_view text, HostPortView& out);

struct SipUriView {
  bool secure = false;
  MaybeView user;      // raw (escaped)
  MaybeView password;  // raw (escaped)
  HostPortView host_port;
  std::string_view params;   // from the ';' on, or empty
  std::string_view headers;  // from the '?' on, or empty
};
// `text` is a whole sip: or sips: URI.
std::optional<ScanError> ScanSipUri(std::string_view text, SipUriView& out);

enum class UriKind { kSip, kWildcard, kOther };
// Tells the kind of a URI text; for kOther, `scheme` is the scheme as written.
std::optional<ScanError> ClassifyUri(std::string_view text, UriKind& kind, std::string_view& scheme);

struct AddressView {
  MaybeView display_name;  // between the quotes, raw (quoted pairs kept)
  std::string_view uri;    // the URI text
  std::string_view params;  // from the ';' on, or empty
};
// Splits a header value at the commas that stand outside quotes and angle brackets.
std::optional<ScanError> SplitAddresses(std::string_view value, std::vector<std::string_view>& out);
std::optional<ScanError> ScanAddress(std::string_view text, AddressView& out);

struct ViaHopView {
  std::string_view protocol_name, protocol_version, transport;
  HostPortView sent_by;
  std::string_view params;  // from the ';' on, or empty
};
std::optional<ScanError> ScanViaHop(std::string_view entry, ViaHopView& out);
// Splits at commas outside quoted strings.
void SplitCommas(std::string_view value, std::vector<std::string_view>& out);

// Unsigned decimal of at most `max`; leading zeros allowed; the text whole.
std::optional<ScanError> ScanNumber(std::string_view text, uint64_t max, uint64_t& out);

// Splits at runs of blanks and tabs (a leading run gives an empty first part).
void SplitByWhitespace(std::string_view text, std::vector<std::string_view>& out);
// The same into `parts`, of which the first `max_parts` are stored; returns the count of all.
size_t SplitByWhitespace(std::string_view text, std::string_view* parts, size_t max_parts);

// The common shapes, read in one pass. Each answers npos (or false) for anything unusual,
// and the caller then takes the general scan above; what they accept, the general scan
// accepts too, with the same views.

// Byte classes of those shapes: bytes that need no escape, trimming or quoting.
enum : uint8_t {
  kPlainUser = 1,    // user, password and ':' (a userinfo needs no decoding)
  kPlainHost = 2,    // host name or IPv4 address, and ':' before the port
  kPlainParam = 4,   // name or value of a parameter
  kPlainToken = 8,   // protocol, version, transport, method
  kPlainDigit = 16,
  kPlainName = 32,   // host bytes but ':'
};
inline constexpr std::array<uint8_t, 256> kPlainBytes = [] {
  std::array<uint8_t, 256> t{};
  auto add = [&t](std::string_view chars, uint8_t bits) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bits;
  };
  constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  add(kAlnum, kPlainUser | kPlainHost | kPlainParam | kPlainToken | kPlainName);
  add("0123456789", kPlainDigit);
  add("-._", kPlainUser | kPlainHost | kPlainParam | kPlainToken | kPlainName);
  add(":", kPlainUser | kPlainHost);
  add("!~*'()+$&=", kPlainUser);
  add("!~*'()+`/:$[]&", kPlainParam);
  add("!~*'+`", kPlainToken);
  return t;
}();
// "sip" in any case at the start of `s`.
inline bool StartsWithSip(std::string_view s) {
  return s.size() >= 3 && (s[0] | 0x20) == 's' && (s[1] | 0x20) == 'i' && (s[2] | 0x20) == 'p';
}

inline bool IsPlain(char c, uint8_t bits) { return (kPlainBytes[static_cast<unsigned char>(c)] & bits) != 0; }

// The index of the first byte at or after `from` that is not plain in `bit` (one class), or
// the size of `text`. Four bytes a step while four are left, each with its own exit: most
// spans are short, and their end is then found at the byte that ends them.
inline size_t SpanPlain(std::string_view text, size_t from, uint8_t bit) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = from;
  for (; i + 4 <= n; i += 4) {
    if ((kPlainBytes[p[i]] & bit) == 0) return i;
    if ((kPlainBytes[p[i + 1]] & bit) == 0) return i + 1;
    if ((kPlainBytes[p[i + 2]] & bit) == 0) return i + 2;
    if ((kPlainBytes[p[i + 3]] & bit) == 0) return i + 3;
  }
  while (i < n && (kPlainBytes[p[i]] & bit)) ++i;
  return i;
}

// text[from..to) as a view, without the checks of substr (the callers' indexes are in range).
inline std::string_view Slice(std::string_view text, size_t from, size_t to) { return {text.data() + from, to - from}; }

// A port of one to five digits at text[from..to); false when it is not one.
inline bool ScanPlainPort(std::string_view text, size_t from, size_t to, uint16_t& port) {
  if (to <= from || to - from > 5) return false;
  uint32_t v = 0;
  for (size_t i = from; i < to; ++i) {
    if (!IsPlain(text[i], kPlainDigit)) return false;
    v = v * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// The host-port of plain bytes that starts at text[from]: the index past it, with the first
// and last colon in it (npos when none).
inline size_t SpanPlainHostPort(std::string_view text, size_t from, size_t& first_colon, size_t& last_colon) {
  size_t i = SpanPlain(text, from, kPlainName);
  while (i < text.size() && text[i] == ':') {
    if (first_colon == std::string_view::npos) first_colon = i;
    last_colon = i;
    i = SpanPlain(text, i + 1, kPlainName);
  }
  return i;
}

// A sip: or sips: URI at the start of `text`: userinfo and host of plain bytes, a port of at
// most five digits, parameters of plain bytes; no escape, header, IPv6 or empty host. Returns
// the index just past it: the size of `text`, or the first byte no such URI holds. What it
// fills is what ScanSipUri fills for the text cut there.
size_t ScanPlainSipUri(std::string_view text, SipUriView& out);
// The same index, for a caller that needs none of the parts.
size_t PlainSipUriEnd(std::string_view text);

// A list of plain entries (";name" or ";name=value", neither empty) that begins at
// text[from], which is ';'. Returns the index just past it, npos for an entry of another
// shape. `value` gets the value of the last entry named `key`, empty for a flag, and is left
// as it was when there is none. With `quoted_values` (a list that is scanned again when it
// is built, never only cut), a value may also be a quoted string without quoted pairs, which
// `value` gets with its quotes.
size_t ScanPlainParams(std::string_view text, size_t from, std::string_view key, std::string_view& value,
                       bool quoted_values = false);


// Index of the first byte of `targets` outside double-quoted strings (quoted pairs honoured);
// npos when none.
size_t FindOutsideQuotes(std::string_view text, std::string_view targets);

// The contents of a whole quoted string (a raw value as ScanParams keeps it) with its quoted
// pairs resolved; any other text as it stands.
std::string UnquoteValue(std::string_view raw);

}  // namespace sipstack::sip::parser
