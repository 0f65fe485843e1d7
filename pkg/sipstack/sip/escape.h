#pragma once
// The one percent-escaping of SIP printers and parsers. Printers escape user and password
// (kEscapeUserInfo), host (kEscapeHost) and parameter names and values (kEscapeParam); parsers
// unescape with the same modes, and with kEscapeZone for the zone of a bracketed IPv6 host.
//
// kEscapeParam leaves every byte that may stand unescaped in a URI parameter or a header
// parameter (RFC 3261 token, paramchar, host and IPv6 reference) as it is, so that a peer's tag
// or branch such as "a+b" or a received=[2001:db8::1] prints back byte for byte. It escapes the
// bytes that would end or split a parameter (; ? & = , and the blank where unquoted), quotes,
// angle brackets, the percent sign itself, control bytes and every byte from 0x80.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/error.h"

namespace sipstack::sip {

enum class EscapeMode : std::uint8_t {
  kEscapeUserInfo = 1,
  kEscapeHost = 2,
  kEscapeZone = 3,
  kEscapeParam = 4,
  // Parameters of a header (Via, To, From, Contact), which RFC 3261 does not percent-encode:
  // kEscapeParam except that '%' stays as it is, so a peer's "tag=a%41" prints back unchanged.
  // The parser keeps these values as written, without unescaping.
  kEscapeHeaderParam = 5,
};

// Whether `c` is written as %XX in `mode`.
bool ShouldEscape(unsigned char c, EscapeMode mode);

// The escaped text (upper-case hex). In kEscapeParam mode a blank stays a blank: the parameter
// printer quotes values that hold one.
std::string Escape(std::string_view text, EscapeMode mode);
// Appends the escaped text to `out`; the printers' form, which copies nothing twice.
void AppendEscaped(std::string& out, std::string_view text, EscapeMode mode);

// The decoded text, or an error of kind kEscape ("invalid URL escape \"%1\"") or kInvalidHost
// ("invalid character \" \" in host name"). A plus sign stays a plus sign.
common::Result<std::string> Unescape(std::string_view text, EscapeMode mode);
// The same into `out`, which a parser reuses: on success `out` holds the decoded text; on
// failure the error, and `out` is unspecified.
std::optional<common::Error> UnescapeInto(std::string_view text, EscapeMode mode, std::string& out);
// Whether a host decodes to itself without error: no escape and no byte a host may not hold.
bool IsPlainHost(std::string_view host);

// The text between double quotes, with a backslash before a quote or backslash and control and
// non-printable bytes as backslash escapes (the form the error texts use).
std::string Quote(std::string_view text);

}  // namespace sipstack::sip
