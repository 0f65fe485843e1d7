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
};

// The kind of a header name (trimmed, any case; compact forms included).
HeaderId LookupHeaderName(std::string_view name);

// The full lower-case name of a kind ("call-id" for both "Call-ID" and "i"); empty for kOther.
// A static text, which outlives every message.
inline std::string_view LowerName(HeaderId id) {
  // In the order of HeaderId.
  static constexpr std::string_view kNames[] = {
      {},      "to",           "from",           "contact", "call-id",    "cseq",
      "via",   "max-forwards", "content-length", "expires", "user-agent", "allow",
      "content-type", "accept", "require", "supported", "route", "record-route"};
  static_assert(std::size(kNames) == static_cast<size_t>(HeaderId::kRecordRoute) + 1);
  const auto i = static_cast<size_t>(id);
  return i < std::size(kNames) ? kNames[i] : std::string_view();
}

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
