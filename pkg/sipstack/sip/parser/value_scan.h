#pragma once
// The grammar of header values and URIs over string views: each function cuts its text into
// views of the same text and reports a failure as the system's error text. Nothing here
// allocates on success except where a caller's callback does; turning the views into
// message values is the job of header_parser.cc.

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

// Index of the first byte of `targets` outside double-quoted strings (quoted pairs honoured);
// npos when none.
size_t FindOutsideQuotes(std::string_view text, std::string_view targets);

}  // namespace sipstack::sip::parser
