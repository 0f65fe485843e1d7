/*
 * Sorts a SIP header name into its HeaderId without allocating or copying the name. The length
 * picks a short list of candidates, the folded first letter narrows it where several names share a
 * length, and a KnownName built at compile time then compares the name's first and last bytes as
 * integers. One-letter compact forms are settled by the letter alone and yield the same id as
 * their long form. When no candidate matches, the answer is kOther. There is no mutable shared
 * state, so calls may run in any order or thread.
 */
#include "pkg/sipstack/sip/parser/header_name.h"

#include <bit>
#include <cstring>

namespace sipstack::sip::parser {

namespace {

// Folds ASCII only and ignores the locale: bytes outside 'A' to 'Z', including those above 0x7f,
// come back unchanged.
constexpr unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c | 0x20 : c; }

// The compare of a name against a known lower-case name reads two words that together cover
// it: its first and its last `width` bytes (8, 4, 2 or 1; they overlap when the name is not
// twice as long). OR-ing 0x20 into a byte where the known name holds a letter folds an
// upper-case letter onto it and no other byte, so each word compares exactly in one step.
constexpr size_t WidthFor(size_t size) { return size >= 8 ? 8 : size >= 4 ? 4 : size >= 2 ? 2 : 1; }

// Bytes in little-endian order, the same at compile time and at run time.
inline uint64_t LoadWord(const char* p, size_t width) {
  // The zero fill matters: for widths below 8 the unused high bytes must be zero, as they are in
  // the words the KnownName constructor builds.
  unsigned char b[8] = {};
  switch (width) {
    case 8: std::memcpy(b, p, 8); break;
    case 4: std::memcpy(b, p, 4); break;
    case 2: std::memcpy(b, p, 2); break;
    default: b[0] = static_cast<unsigned char>(p[0]); break;
  }
  uint64_t v;
  std::memcpy(&v, b, 8);
  // The constructor puts byte i at bit 8 * i, so a big-endian load has to be swapped to agree with
  // it.
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// For "call-id" the size is 7 and the width 4, so head holds "call" and tail "l-id". The '-' gets
// no fold bit; with one, a carriage return (0x0d) would become 0x2d and pass for it.
struct KnownName {
  uint64_t head = 0, tail = 0;            // the first and last `width` bytes
  uint64_t head_fold = 0, tail_fold = 0;  // 0x20 where they hold a letter
  size_t size = 0;

  // `lower` must not be empty, since even width 1 reads a byte and size - width would wrap. It
  // must also be in lower case: a capital gets no fold bit and would match only a capital.
  constexpr explicit KnownName(std::string_view lower) : size(lower.size()) {
    const size_t width = WidthFor(size);
    for (size_t i = 0; i < width; ++i) {
      const auto h = static_cast<unsigned char>(lower[i]);
      const auto t = static_cast<unsigned char>(lower[size - width + i]);
      head |= uint64_t{h} << (8 * i);
      tail |= uint64_t{t} << (8 * i);
      if (h >= 'a' && h <= 'z') head_fold |= uint64_t{0x20} << (8 * i);
      if (t >= 'a' && t <= 'z') tail_fold |= uint64_t{0x20} << (8 * i);
    }
  }

  bool Matches(std::string_view name) const {
    // Must come before the loads: equal sizes keep both reads inside `name`, whose own length is
    // not looked at again.
    if (name.size() != size) return false;
    const size_t width = WidthFor(size);
    // Only the input is folded, as the stored words are lower case already. "TO" loads as 0x4f54,
    // and OR-ing 0x2020 gives 0x6f74, the head of "to".
    return (LoadWord(name.data(), width) | head_fold) == head &&
           (LoadWord(name.data() + size - width, width) | tail_fold) == tail;
  }
};

constexpr KnownName kToName{"to"}, kViaName{"via"}, kFromName{"from"}, kCSeqName{"cseq"}, kRouteName{"route"},
    kAllowName{"allow"}, kAcceptName{"accept"}, kContactName{"contact"}, kCallIdName{"call-id"},
    kExpiresName{"expires"}, kRequireName{"require"}, kSupportedName{"supported"}, kUserAgentName{"user-agent"},
    kMaxForwardsName{"max-forwards"}, kContentTypeName{"content-type"}, kRecordRouteName{"record-route"},
    kContentLengthName{"content-length"}, kSubjectName{"subject"}, kEventName{"event"},
    kAllowEventsName{"allow-events"}, kReferToName{"refer-to"}, kReferredByName{"referred-by"},
    kSessionExpiresName{"session-expires"}, kIdentityName{"identity"}, kAcceptContactName{"accept-contact"},
    kRejectContactName{"reject-contact"}, kRequestDispositionName{"request-disposition"},
    kContentEncodingName{"content-encoding"};

}  // namespace

// The name must arrive trimmed, because blanks count towards the length: "To " has size 3, is
// compared with "via" and ends as kOther. A new name needs both a constant above and a test under
// its exact length.
HeaderId LookupHeaderName(std::string_view name) {
  if (name.empty()) return HeaderId::kOther;
  // Used only to choose a candidate; Matches checks the first byte again.
  const unsigned char first = Lower(static_cast<unsigned char>(name[0]));
  switch (name.size()) {
    case 1:
      // The letter is the whole name here, so no compare is needed.
      switch (first) {
        case 't': return HeaderId::kTo;
        case 'f': return HeaderId::kFrom;
        case 'm': return HeaderId::kContact;
        case 'i': return HeaderId::kCallId;
        case 'v': return HeaderId::kVia;
        case 'l': return HeaderId::kContentLength;
        case 'c': return HeaderId::kContentType;
        case 'k': return HeaderId::kSupported;
        case 's': return HeaderId::kSubject;
        case 'o': return HeaderId::kEvent;
        case 'u': return HeaderId::kAllowEvents;
        case 'r': return HeaderId::kReferTo;
        case 'b': return HeaderId::kReferredBy;
        case 'x': return HeaderId::kSessionExpires;
        case 'y': return HeaderId::kIdentity;
        case 'a': return HeaderId::kAcceptContact;
        case 'j': return HeaderId::kRejectContact;
        case 'd': return HeaderId::kRequestDisposition;
        case 'e': return HeaderId::kContentEncoding;
        default: return HeaderId::kOther;
      }
    case 2:
      return kToName.Matches(name) ? HeaderId::kTo : HeaderId::kOther;
    case 3:
      return kViaName.Matches(name) ? HeaderId::kVia : HeaderId::kOther;
    case 4:
      if (first == 'f') return kFromName.Matches(name) ? HeaderId::kFrom : HeaderId::kOther;
      // The last candidate of a length needs no first-letter test, since Matches refuses a name
      // that begins otherwise.
      return kCSeqName.Matches(name) ? HeaderId::kCSeq : HeaderId::kOther;
    case 5:
      if (first == 'r') return kRouteName.Matches(name) ? HeaderId::kRoute : HeaderId::kOther;
      if (first == 'e') return kEventName.Matches(name) ? HeaderId::kEvent : HeaderId::kOther;
      return kAllowName.Matches(name) ? HeaderId::kAllow : HeaderId::kOther;
    case 6:
      return kAcceptName.Matches(name) ? HeaderId::kAccept : HeaderId::kOther;
    case 7:
      if (first == 'c') {
        // "contact" and "call-id" share both length and first letter, so a failed first compare
        // must go on to the second.
        if (kContactName.Matches(name)) return HeaderId::kContact;
        return kCallIdName.Matches(name) ? HeaderId::kCallId : HeaderId::kOther;
      }
      if (first == 'e') return kExpiresName.Matches(name) ? HeaderId::kExpires : HeaderId::kOther;
      if (first == 's') return kSubjectName.Matches(name) ? HeaderId::kSubject : HeaderId::kOther;
      return kRequireName.Matches(name) ? HeaderId::kRequire : HeaderId::kOther;
    case 8:
      if (first == 'r') return kReferToName.Matches(name) ? HeaderId::kReferTo : HeaderId::kOther;
      return kIdentityName.Matches(name) ? HeaderId::kIdentity : HeaderId::kOther;
    case 9:
      return kSupportedName.Matches(name) ? HeaderId::kSupported : HeaderId::kOther;
    case 10:
      return kUserAgentName.Matches(name) ? HeaderId::kUserAgent : HeaderId::kOther;
    case 11:
      return kReferredByName.Matches(name) ? HeaderId::kReferredBy : HeaderId::kOther;
    case 12:
      if (first == 'm') return kMaxForwardsName.Matches(name) ? HeaderId::kMaxForwards : HeaderId::kOther;
      if (first == 'c') return kContentTypeName.Matches(name) ? HeaderId::kContentType : HeaderId::kOther;
      if (first == 'a') return kAllowEventsName.Matches(name) ? HeaderId::kAllowEvents : HeaderId::kOther;
      return kRecordRouteName.Matches(name) ? HeaderId::kRecordRoute : HeaderId::kOther;
    case 14:
      // "accept-contact" and "reject-contact" end in the same eight bytes, so only the head word
      // tells them apart.
      if (first == 'a') return kAcceptContactName.Matches(name) ? HeaderId::kAcceptContact : HeaderId::kOther;
      if (first == 'r') return kRejectContactName.Matches(name) ? HeaderId::kRejectContact : HeaderId::kOther;
      return kContentLengthName.Matches(name) ? HeaderId::kContentLength : HeaderId::kOther;
    case 15:
      return kSessionExpiresName.Matches(name) ? HeaderId::kSessionExpires : HeaderId::kOther;
    case 16:
      return kContentEncodingName.Matches(name) ? HeaderId::kContentEncoding : HeaderId::kOther;
    case 19:
      return kRequestDispositionName.Matches(name) ? HeaderId::kRequestDisposition : HeaderId::kOther;
    // No known name has these lengths, so the name is refused without reading further.
    default:
      return HeaderId::kOther;
  }
}

}  // namespace sipstack::sip::parser
