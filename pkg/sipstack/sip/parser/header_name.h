#pragma once
// Interned header names: every header line is classified once, by a switch on its length
// and a case-insensitive compare, into the kind that decides its parser. The canonical
// lower-case name is static text, so grouping headers needs no allocation.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace sipstack::sip::parser {

enum class HeaderId : uint8_t {
  kOther,  // any header without a parser of its own, kept under its name as written
  kTo,
  kFrom,
  kContact,
  kCallId,
  kCSeq,
  kVia,
  kMaxForwards,
  kContentLength,
  kExpires,
  kUserAgent,
  kAllow,
  kContentType,
  kAccept,
  kRequire,
  kSupported,
  kRoute,
  kRecordRoute,
  // Headers kept as text under their name, named here for their compact forms (RFC 3261
  // 7.3.3 and the extensions that register one), so that a compact and a long line of one
  // header form one group.
  kSubject,             // s
  kEvent,               // o
  kAllowEvents,         // u
  kReferTo,             // r
  kReferredBy,          // b
  kSessionExpires,      // x
  kIdentity,            // y
  kAcceptContact,       // a
  kRejectContact,       // j
  kRequestDisposition,  // d
  kContentEncoding,     // e
};

// The kind of a header name (trimmed, any case; compact forms included).
HeaderId LookupHeaderName(std::string_view name);

// The full names of the kinds as RFC 3261 writes them, in the order of HeaderId.
inline constexpr std::string_view kHeaderNames[] = {
    {},        "To",          "From",           "Contact",      "Call-ID",     "CSeq",
    "Via",     "Max-Forwards", "Content-Length", "Expires",     "User-Agent",  "Allow",
    "Content-Type", "Accept", "Require",        "Supported",    "Route",       "Record-Route",
    "Subject", "Event",       "Allow-Events",   "Refer-To",     "Referred-By", "Session-Expires",
    "Identity", "Accept-Contact", "Reject-Contact", "Request-Disposition", "Content-Encoding"};
static_assert(std::size(kHeaderNames) == static_cast<size_t>(HeaderId::kContentEncoding) + 1);

namespace header_name_detail {
// kHeaderNames in lower case, made at compile time.
inline constexpr size_t kNameRoom = 24;
struct LowerNames {
  char text[std::size(kHeaderNames)][kNameRoom] = {};
  constexpr LowerNames() {
    for (size_t i = 0; i < std::size(kHeaderNames); ++i) {
      for (size_t j = 0; j < kHeaderNames[i].size(); ++j) {
        const char c = kHeaderNames[i][j];
        text[i][j] = c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
      }
    }
  }
};
inline constexpr LowerNames kLowerNames{};
}  // namespace header_name_detail

// The full name of a kind ("Call-ID" for both "Call-ID" and "i"); empty for kOther. A static
// text.
inline std::string_view CanonicalName(HeaderId id) {
  const auto i = static_cast<size_t>(id);
  return i < std::size(kHeaderNames) ? kHeaderNames[i] : std::string_view();
}

// The same in lower case, the name of the kind's group ("call-id"); empty for kOther. A static
// text, which outlives every message.
inline std::string_view LowerName(HeaderId id) {
  const auto i = static_cast<size_t>(id);
  if (i >= std::size(kHeaderNames)) return {};
  return std::string_view(header_name_detail::kLowerNames.text[i], kHeaderNames[i].size());
}

// Whether the kind is one of the headers kept as text that are named only for their compact
// form (kSubject and after).
inline bool IsTextKind(HeaderId id) { return id >= HeaderId::kSubject; }

// ASCII case-insensitive equality; header names and schemes are ASCII by grammar.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x |= 0x20;
    if (y >= 'A' && y <= 'Z') y |= 0x20;
    if (x != y) return false;
  }
  return true;
}

}  // namespace sipstack::sip::parser
