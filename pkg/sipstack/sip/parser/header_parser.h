#pragma once
// Text to SIP values: start lines, URIs, host and port, parameter lists, name-addresses and
// header lines. All functions are pure and never crash on any input; a failure is an error
// with the system's text. Call control and the user agent call ParseUri, ParseSipUri and
// ParseAddressValue directly on texts from configuration and headers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/sipstack/sip/header.h"
#include "pkg/sipstack/sip/message.h"
#include "pkg/sipstack/sip/params.h"
#include "pkg/sipstack/sip/uri.h"
#include "pkg/sipstack/sip/parser/header_name.h"
#include "pkg/sipstack/sip/parser/value_scan.h"

namespace sipstack::sip::parser {

struct RequestLine {
  RequestMethod method;
  Uri recipient;
  std::string sip_version;
};
common::Result<RequestLine> ParseRequestLine(std::string_view line);

// A request line read in place. The method (case-sensitive, RFC 3261 7.1: kept as written) and
// the version are given by where they lie in the line, so that any copy of the line reads
// them; the Request-URI is built into `recipient`, or only checked.
struct RequestLineParts {
  uint32_t method_len = 0;  // the method is line[0, method_len), as written
  uint32_t version_at = 0, version_len = 0;
  Uri recipient;
  // Set when the Request-URI was only checked: it is line[recipient_at, + recipient_len),
  // known to parse, and `recipient` is left empty.
  bool recipient_deferred = false;
  uint32_t recipient_at = 0, recipient_len = 0;
};
// Whether `line` has exactly two blanks, as a request line has; they are `first` and `last`.
bool RequestLineBlanks(std::string_view line, size_t& first, size_t& last);
// Reads a request line whose two blanks are known. With `defer_plain_uri`, a Request-URI of
// the plain shape (see ScanPlainSipUri) is checked but not built.
common::Result<void> ParseRequestLineAt(std::string_view line, size_t first, size_t last, RequestLineParts& out,
                                        bool defer_plain_uri);

struct StatusLine {
  std::string sip_version;
  uint16_t status_code = 0;
  std::string reason;
};
common::Result<StatusLine> ParseStatusLine(std::string_view line);

// A status line read in place, its texts given by where they lie in the line.
struct StatusLineParts {
  uint32_t version_len = 0;  // the version is line[0, version_len)
  uint16_t status_code = 0;
  uint32_t reason_at = 0, reason_len = 0;
};
// On failure `out` may hold the parts read before it.
common::Result<void> ParseStatusLineParts(std::string_view line, StatusLineParts& out);

// A sip:, sips: or "*" URI.
common::Result<Uri> ParseUri(std::string_view text);
// A URI as a message carries it in its Request-URI, From, To or Contact: ParseUriInto, or an
// opaque URI of any other scheme (RFC 3261 25.1 absoluteURI), kept as written so that the
// user agent can answer it (416 Unsupported URI Scheme) and print it back unchanged.
common::Result<void> ParseAnyUriInto(std::string_view text, Uri& target);
// The same into `target`, which is overwritten in full (the parser's hot path: a URI is
// built where it will live, never moved).
common::Result<void> ParseUriInto(std::string_view text, Uri& target);
// Fills `target` in full: the parsed URI, or on failure the parts read before it.
common::Result<void> ParseSipUri(std::string_view text, Uri& target);

struct HostPort {
  std::string host;
  MaybePort port;
};
common::Result<HostPort> ParseHostPort(std::string_view text);

struct ParsedParams {
  Params params;
  size_t consumed = 0;
};
// `unescape` decodes names and values (URI parameters and headers); header parameters are
// tokens in which '%' is an ordinary byte, so they are kept as written.
common::Result<ParsedParams> ParseParams(std::string_view text, const ParamSpec& spec, bool unescape);

struct AddressValue {
  MaybeString display_name;
  Uri uri;
  Params params;
};
common::Result<AddressValue> ParseAddressValue(std::string_view text);
common::Result<std::vector<AddressValue>> ParseAddressValues(std::string_view value);

// One unfolded header line ("Name: value").
common::Result<HeaderList> ParseHeader(std::string_view line);
// The value of a header whose kind is known (name trimmed, as written; value trimmed): the
// headers it gives are appended to `out`; on failure `out` is as it was.
common::Result<void> ParseHeaderValue(HeaderId id, std::string_view name, std::string_view value, HeaderList& out);

// For a Via, From, To, Call-ID or CSeq value: true when ParseHeaderValue accepts it, with the
// match key it carries read into `out` (its text a view of `value`), all without building a
// header. False when ParseHeaderValue refuses it, and also for a value that only decoding can
// tell (an escape, a URI of another scheme): the caller parses those.
bool ReadLineKey(HeaderId id, std::string_view value, LineKey& out);

// The sent-by of a Via value of the common shape that ReadLineKey reads in one pass: one hop,
// `protocol/version/transport host[:port];params` of plain bytes, the host a name or an IPv4
// address (no colon in it). Views into `value`, as the Via header decoded from it holds them.
struct PlainSentBy {
  std::string_view transport;
  std::string_view host;
  std::optional<Port> port;
  std::string_view params;  // from the first ';' to the end
};
// False for a value of any other shape (the caller decodes those).
bool ReadPlainSentBy(std::string_view value, PlainSentBy& out);
// Whether ParseHeaderValue may refuse a value of the kind (else it takes any text).
inline bool MayFail(HeaderId id) {
  switch (id) {
    case HeaderId::kTo:
    case HeaderId::kFrom:
    case HeaderId::kContact:
    case HeaderId::kCallId:
    case HeaderId::kCSeq:
    case HeaderId::kVia:
    case HeaderId::kMaxForwards:
    case HeaderId::kContentLength:
    case HeaderId::kExpires:
    case HeaderId::kContentType:
    case HeaderId::kRoute:
    case HeaderId::kRecordRoute: return true;
    default: return false;
  }
}
// For a value of any other kind but Content-Length: true when ParseHeaderValue accepts it
// for certain, checked without building a header; false when it refuses it, and also for a
// value that only parsing can tell (a Contact of several addresses): the caller parses those.
bool LineDecodes(HeaderId id, std::string_view value);
// The header of a Content-Length value, which ParseHeaderValue gives, and its number.
common::Result<HeaderPtr> ParseContentLength(std::string_view value, uint32_t& number);

}  // namespace sipstack::sip::parser
