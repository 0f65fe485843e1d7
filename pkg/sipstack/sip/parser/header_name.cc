#include "pkg/sipstack/sip/parser/header_name.h"

namespace sipstack::sip::parser {

namespace {

constexpr unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c | 0x20 : c; }

// `lower` is already lower case, so only one side is folded.
bool MatchesLower(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (Lower(static_cast<unsigned char>(name[i])) != static_cast<unsigned char>(lower[i])) return false;
  }
  return true;
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(static_cast<unsigned char>(a[i])) != Lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

HeaderId LookupHeaderName(std::string_view name) {
  if (name.empty()) return HeaderId::kOther;
  const unsigned char first = Lower(static_cast<unsigned char>(name[0]));
  switch (name.size()) {
    case 1:
      switch (first) {
        case 't': return HeaderId::kTo;
        case 'f': return HeaderId::kFrom;
        case 'm': return HeaderId::kContact;
        case 'i': return HeaderId::kCallId;
        case 'v': return HeaderId::kVia;
        case 'l': return HeaderId::kContentLength;
        case 'c': return HeaderId::kContentType;
        case 'k': return HeaderId::kSupported;
        default: return HeaderId::kOther;
      }
    case 2:
      return MatchesLower(name, "to") ? HeaderId::kTo : HeaderId::kOther;
    case 3:
      return MatchesLower(name, "via") ? HeaderId::kVia : HeaderId::kOther;
    case 4:
      if (first == 'f') return MatchesLower(name, "from") ? HeaderId::kFrom : HeaderId::kOther;
      return MatchesLower(name, "cseq") ? HeaderId::kCSeq : HeaderId::kOther;
    case 5:
      if (first == 'r') return MatchesLower(name, "route") ? HeaderId::kRoute : HeaderId::kOther;
      return MatchesLower(name, "allow") ? HeaderId::kAllow : HeaderId::kOther;
    case 6:
      return MatchesLower(name, "accept") ? HeaderId::kAccept : HeaderId::kOther;
    case 7:
      if (first == 'c') {
        if (MatchesLower(name, "contact")) return HeaderId::kContact;
        return MatchesLower(name, "call-id") ? HeaderId::kCallId : HeaderId::kOther;
      }
      if (first == 'e') return MatchesLower(name, "expires") ? HeaderId::kExpires : HeaderId::kOther;
      return MatchesLower(name, "require") ? HeaderId::kRequire : HeaderId::kOther;
    case 9:
      return MatchesLower(name, "supported") ? HeaderId::kSupported : HeaderId::kOther;
    case 10:
      return MatchesLower(name, "user-agent") ? HeaderId::kUserAgent : HeaderId::kOther;
    case 12:
      if (first == 'm') return MatchesLower(name, "max-forwards") ? HeaderId::kMaxForwards : HeaderId::kOther;
      if (first == 'c') return MatchesLower(name, "content-type") ? HeaderId::kContentType : HeaderId::kOther;
      return MatchesLower(name, "record-route") ? HeaderId::kRecordRoute : HeaderId::kOther;
    case 14:
      return MatchesLower(name, "content-length") ? HeaderId::kContentLength : HeaderId::kOther;
    default:
      return HeaderId::kOther;
  }
}

std::string_view LowerName(HeaderId id) {
  switch (id) {
    case HeaderId::kOther: return {};
    case HeaderId::kTo: return "to";
    case HeaderId::kFrom: return "from";
    case HeaderId::kContact: return "contact";
    case HeaderId::kCallId: return "call-id";
    case HeaderId::kCSeq: return "cseq";
    case HeaderId::kVia: return "via";
    case HeaderId::kMaxForwards: return "max-forwards";
    case HeaderId::kContentLength: return "content-length";
    case HeaderId::kExpires: return "expires";
    case HeaderId::kUserAgent: return "user-agent";
    case HeaderId::kAllow: return "allow";
    case HeaderId::kContentType: return "content-type";
    case HeaderId::kAccept: return "accept";
    case HeaderId::kRequire: return "require";
    case HeaderId::kSupported: return "supported";
    case HeaderId::kRoute: return "route";
    case HeaderId::kRecordRoute: return "record-route";
  }
  return {};
}

}  // namespace sipstack::sip::parser
