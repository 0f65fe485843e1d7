// The encoder: every value is checked against the kind its attribute type expects and against
// the width of its field before a byte is written.

#include <array>
#include <cstddef>

#include "pkg/rfcbfcp/bfcp.h"

namespace rfcbfcp {
namespace {

using Bytes = std::vector<uint8_t>;
using common::Fail;
using common::Result;

// The highest primitive buildHeader writes. The decoder also takes 91 to 93, so such a message can
// be read but ToBytes refuses to write it again.
constexpr uint8_t kMaxEncodedPrimitive = 18;
// The primitives the decoder accepts (1 to 17, 91, 92, 93): no list of more can be honest.
constexpr std::size_t kAcceptedPrimitives = 20;

// The type fills the upper seven bits and the mandatory flag the lowest: type 5, mandatory, gives
// 0x0B.
uint8_t TypeByte(int type, bool mandatory) { return static_cast<uint8_t>((type << 1) | (mandatory ? 1 : 0)); }

// Fills up to a 32-bit word with at most three zeros. Because every attribute ends on a word,
// buildHeader can divide the total by 4 without a remainder.
void Pad(Bytes& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

// An attribute of a header, a value and its padding; `value` leaves Length at most 255.
Bytes Attr(int type, bool mandatory, std::span<const uint8_t> value) {
  Bytes out;
  // Two header bytes and up to three of padding, so the vector is allocated once.
  out.reserve(value.size() + 5);
  out.push_back(TypeByte(type, mandatory));
  // Length counts the header and the value but not the padding: "Ann" gives 5 although the
  // attribute takes 8 bytes.
  out.push_back(static_cast<uint8_t>(2 + value.size()));
  out.insert(out.end(), value.begin(), value.end());
  Pad(out);
  return out;
}

// An id of 0 to 65535 from an int or a uint16_t.
Result<uint16_t> IdValue(const AttrValue& value) {
  // A uint16_t fits by its type; only an int needs the range check below.
  if (const auto* u = std::get_if<uint16_t>(&value)) return *u;
  const auto* i = std::get_if<int>(&value);
  if (!i) return Fail("unknown id type");
  // Checked before the cast, which would otherwise wrap: 65536 would be written as id 0.
  if (*i < 0 || *i > 0xFFFF) return Fail("id number size can't fit in 2 bytes");
  return static_cast<uint16_t>(*i);
}

// Gives the int ids of the grouped structs the same range check as ids passed as attribute values.
Result<uint16_t> IdNumber(int id) { return IdValue(AttrValue(id)); }

// A grouped attribute: header, the 2-byte id, then the nested attributes (already padded).
Result<Bytes> Grouped(int type, bool mandatory, uint16_t id, const std::vector<Bytes>& nested) {
  // The second byte is a placeholder for Length, which is known only after the nested attributes
  // are in.
  Bytes out{TypeByte(type, mandatory), 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)};
  for (const auto& n : nested) out.insert(out.end(), n.begin(), n.end());
  // The Length is one byte: a longer group cannot be written truthfully.
  if (out.size() > 0xFF) return Fail("grouped attribute can't be bigger then byte size");
  // Unlike in a plain attribute, Length here covers the padding of the nested ones: 4 bytes of
  // header and id and two nested statuses of 8 give 20, or 0x14. The nested parts end on a word,
  // so the group needs no Pad of its own, and the largest one that fits is 252 bytes.
  out[1] = static_cast<uint8_t>(out.size());
  return out;
}

// Appends the attribute `built` when it succeeded; false with `error` set otherwise.
bool Append(std::vector<Bytes>& nested, Result<Bytes> built, common::Error& error) {
  if (!built) {
    error = built.error();
    return false;
  }
  // Success with no bytes means an attribute left out, as infoAsBytes reports for an empty text.
  if (!built->empty()) nested.push_back(std::move(*built));
  return true;
}

// Both value structs have the same layout on the wire, so only the id and the two texts are picked
// out of whichever one is held. The pointers refer into `value` and are used only during this
// call.
Result<Bytes> beneficiaryInfoAttrBuild(int type, const AttrValue& value, bool mandatory) {
  int id = 0;
  const std::string* name = nullptr;
  const std::string* uri = nullptr;
  if (const auto* b = std::get_if<GroupedBeneficiaryInfoData>(&value)) {
    id = b->BeneficiaryID, name = &b->UserDisplayName, uri = &b->UserURI;
  } else if (const auto* r = std::get_if<GroupedRequestByInformationData>(&value)) {
    id = r->RequestedByID, name = &r->UserDisplayName, uri = &r->UserURI;
  } else {
    return Fail("beneficiary information invalid attr type format");
  }
  auto number = IdNumber(id);
  if (!number) return std::unexpected(number.error());
  std::vector<Bytes> nested;
  common::Error error;
  // The || stops at the first failure, so `error` holds the reason of that one. The order of the
  // calls is the order on the wire.
  if (!Append(nested, infoAsBytes(kUserDisplayName, *name, mandatory), error) ||
      !Append(nested, infoAsBytes(kUserURI, *uri, mandatory), error)) {
    return std::unexpected(error);
  }
  return Grouped(type, mandatory, *number, nested);
}

// Serves the overall status, whose id is the floor request, and the status of one floor, whose id
// is the floor. The nested REQUEST-STATUS is written even when status and queue are 0; the text
// only when it is not empty.
Result<Bytes> floorReqInfoAttrBuild(int type, const AttrValue& value, bool mandatory) {
  int id = 0;
  const RequestStatusValue* status = nullptr;
  const std::string* info = nullptr;
  if (const auto* o = std::get_if<GroupedOverallRequestStatusInfoData>(&value)) {
    id = o->FloorRequestID, status = &o->RequestStatus, info = &o->StatusInfo;
  } else if (const auto* f = std::get_if<GroupedFloorRequestStatusInfoData>(&value)) {
    id = f->FloorID, status = &f->RequestStatus, info = &f->StatusInfo;
  } else {
    return Fail("invalid type in request info attr build");
  }
  auto number = IdNumber(id);
  if (!number) return std::unexpected(number.error());
  std::vector<Bytes> nested;
  common::Error error;
  if (!Append(nested, requestInfoAsBytes(kRequestStatus, *status, mandatory), error) ||
      !Append(nested, infoAsBytes(kStatusInfo, *info, mandatory), error)) {
    return std::unexpected(error);
  }
  return Grouped(type, mandatory, *number, nested);
}

Result<Bytes> floorRequestInfoAttrBuild(int type, const AttrValue& value, bool mandatory) {
  const auto* f = std::get_if<GroupedFloorRequestInfoData>(&value);
  if (!f) return Fail("floor request invalid type");
  // The group has no id field of its own: it takes the one in ORS, which is written again in the
  // nested overall status. Request 12 therefore appears as 00 0C in both headers.
  auto number = IdNumber(f->ORS.FloorRequestID);
  if (!number) return std::unexpected(number.error());
  std::vector<Bytes> nested;
  common::Error error;
  if (!Append(nested, floorReqInfoAttrBuild(kOverallRequestStatus, f->ORS, mandatory), error) ||
      !Append(nested, floorReqInfoAttrBuild(kFloorRequestStatusAttr, f->FloorReqStatus, mandatory), error)) {
    return std::unexpected(error);
  }
  // Id 0 stands for no beneficiary; a name or URI set beside it is then not written either. The
  // requester below follows the same rule.
  if (f->BeneficiaryInfo.BeneficiaryID != 0 &&
      !Append(nested, beneficiaryInfoAttrBuild(kBeneficiaryInformation, f->BeneficiaryInfo, mandatory), error)) {
    return std::unexpected(error);
  }
  if (f->RequestedByInfo.RequestedByID != 0 &&
      !Append(nested, beneficiaryInfoAttrBuild(kRequestedByInformation, f->RequestedByInfo, mandatory), error)) {
    return std::unexpected(error);
  }
  // Priority 0 is left out of the group, while a top-level kPriority entry of 0 is written.
  if (f->Priority != 0 && !Append(nested, priorityAttrAsBytes(kPriority, f->Priority, mandatory), error)) {
    return std::unexpected(error);
  }
  if (!Append(nested, infoAsBytes(kParticipantProvidedInfo, f->ParticipantProvidedInfo, mandatory), error)) {
    return std::unexpected(error);
  }
  return Grouped(type, mandatory, *number, nested);
}

// Encodes the entries one after another in the order given, with no sorting or check for repeats.
// The first entry that fails ends the whole build, and its error is returned in place of any
// bytes.
Result<Bytes> marshalAttr(const std::vector<AttrEntry>& entries) {
  Bytes out;
  for (const auto& e : entries) {
    Result<Bytes> built;
    switch (e.Type) {
      case kBeneficiaryID:
      case kFloorID:
      case kFloorRequestID: built = idAttrAsBytes(e.Type, e.Value, e.Mandatory); break;
      case kPriority: built = priorityAttrAsBytes(e.Type, e.Value, e.Mandatory); break;
      case kRequestStatus: built = requestInfoAsBytes(e.Type, e.Value, e.Mandatory); break;
      case kErrorCode: built = errorCodeAsBytes(e.Type, e.Value, e.Mandatory); break;
      case kErrorInfo:
      case kParticipantProvidedInfo:
      case kStatusInfo:
      case kUserDisplayName:
      case kUserURI: built = infoAsBytes(e.Type, e.Value, e.Mandatory); break;
      case kSupportedAttributes: built = supportedAttributeAsBytes(e.Type, e.Value, e.Mandatory); break;
      case kSupportedPrimitives: built = supportedPrimitivesAsBytes(e.Type, e.Value, e.Mandatory); break;
      case kBeneficiaryInformation:
      case kFloorRequestInformation:
      case kRequestedByInformation:
      case kFloorRequestStatusAttr:
      case kOverallRequestStatus: built = groupedAttrAsBytes(e.Type, e.Value, e.Mandatory); break;
      default: continue;  // outside 1 to 18: skipped
    }
    if (!built) return built;
    out.insert(out.end(), built->begin(), built->end());
  }
  return out;
}

// `attr_bytes` must be a multiple of 4, as marshalAttr leaves it; the division drops a remainder
// silently. The largest payload is 65535 words, or 262140 bytes.
Result<std::array<uint8_t, kHeaderSize>> buildHeader(const NewMsg& m, std::size_t attr_bytes) {
  if (m.Primitive > kMaxEncodedPrimitive) return Fail("invalid primitive number");
  // Payload Length counts words in 16 bits.
  if (attr_bytes / 4 > 0xFFFF) return Fail("message too big for its payload length");
  const auto words = static_cast<uint16_t>(attr_bytes / 4);
  // The casts keep the low bits and refuse nothing: conference 0x1'0000'0001 is written as 1 and
  // transaction 0x1'0008 as 8.
  const auto conf = static_cast<uint32_t>(m.ConferenceID);
  const auto tx = static_cast<uint16_t>(m.TransactionID);
  const auto user = static_cast<uint16_t>(m.UserID);
  // The version takes the top three bits and the response flag is 0x10, so a version 1 response
  // starts with 0x30. Bit 0x08 stays clear; the decoder refuses a message that has it as
  // fragmented.
  return std::array<uint8_t, kHeaderSize>{
      static_cast<uint8_t>(((m.Version & 0x7) << 5) | (m.IsResponse ? 0x10 : 0)),
      m.Primitive,
      static_cast<uint8_t>(words >> 8),
      static_cast<uint8_t>(words & 0xFF),
      static_cast<uint8_t>(conf >> 24),
      static_cast<uint8_t>(conf >> 16),
      static_cast<uint8_t>(conf >> 8),
      static_cast<uint8_t>(conf),
      static_cast<uint8_t>(tx >> 8),
      static_cast<uint8_t>(tx),
      static_cast<uint8_t>(user >> 8),
      static_cast<uint8_t>(user),
  };
}

}  // namespace

// The id is written high byte first: 258 becomes 01 02. With the header that makes exactly four
// bytes, so no padding follows.
Result<Bytes> idAttrAsBytes(int type, const AttrValue& value, bool mandatory) {
  auto id = IdValue(value);
  if (!id) return std::unexpected(id.error());
  const std::array<uint8_t, 2> v{static_cast<uint8_t>(*id >> 8), static_cast<uint8_t>(*id & 0xFF)};
  return Attr(type, mandatory, v);
}

// Takes whole and floating numbers; a fraction is cut off toward zero, so 2.9 is written as 2.
// Values out of range are moved to the nearest limit instead of being refused.
Result<Bytes> priorityAttrAsBytes(int type, const AttrValue& value, bool mandatory) {
  long long priority = 0;
  if (const auto* i = std::get_if<int>(&value)) priority = *i;
  else if (const auto* u = std::get_if<uint16_t>(&value)) priority = *u;
  else if (const auto* f = std::get_if<float>(&value)) priority = static_cast<long long>(*f);
  else if (const auto* d = std::get_if<double>(&value)) priority = static_cast<long long>(*d);
  else return Fail("unknown priority type");
  // Highest is 4; nothing ranks below Lowest.
  if (priority > 4) priority = 4;
  if (priority < 0) priority = 0;
  // The priority sits in the top three bits, which the limits above make sure of: 4 gives 0x80 and
  // 2 gives 0x40. The second byte is zero.
  const std::array<uint8_t, 2> v{static_cast<uint8_t>(priority << 5), 0};
  return Attr(type, mandatory, v);
}

Result<Bytes> requestInfoAsBytes(int type, const AttrValue& value, bool mandatory) {
  const auto* s = std::get_if<RequestStatusValue>(&value);
  if (!s) return Fail("invalid request info type format");
  // Status and queue get one byte each, and a value out of range is an error here, not clamped as
  // a priority is.
  if (s->Status < 0 || s->Status > 7) return Fail("invalid status in request status answer");
  if (s->Queue < 0 || s->Queue > 0xFF) return Fail("queue number is bigger then 1 byte size");
  const std::array<uint8_t, 2> v{static_cast<uint8_t>(s->Status), static_cast<uint8_t>(s->Queue)};
  return Attr(type, mandatory, v);
}

Result<Bytes> errorCodeAsBytes(int type, const AttrValue& value, bool mandatory) {
  const auto* e = std::get_if<ErrorCodeAttributeParams>(&value);
  if (!e) return Fail("invalid error code type format");
  // Only the codes that ErrorCodeText has a text for, 1 to 14, can be written, so the cast to one
  // byte below loses nothing.
  if (ErrorCodeText(e->Code).empty()) return Fail("unknown error code");
  Bytes v{static_cast<uint8_t>(e->Code)};
  // Only this code carries details, the types that were not understood; for other codes Message is
  // ignored. Each type is shifted as in an attribute header with the low bit clear: 30 becomes
  // 0x3C.
  if (e->Code == static_cast<int>(ErrorCode::kUnknownMandatoryAttribute)) {
    for (int t : e->Message) v.push_back(static_cast<uint8_t>(t << 1));
  }
  // Length stays at 253 or less, which leaves room for the code and 250 types.
  if (2 + v.size() > 253) return Fail("error code body length can't be bigger then byte size");
  return Attr(type, mandatory, v);
}

Result<Bytes> infoAsBytes(int type, const AttrValue& value, bool mandatory) {
  const auto* text = std::get_if<std::string>(&value);
  if (!text) return Fail("unknown error info value type");
  // No bytes and no error: an empty text leaves the attribute out instead of writing one with an
  // empty value.
  if (text->empty()) return Bytes{};
  // 253 bytes and the two of the header give 255, the most that the one-byte Length can hold.
  if (text->size() > 253) return Fail("error info string too big");
  return Attr(type, mandatory, std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
}

// Writes one byte for a type, shifted left by one: 18 becomes 0x24. An empty list is an error,
// unlike an empty text in infoAsBytes.
Result<Bytes> supportedAttributeAsBytes(int type, const AttrValue& value, bool mandatory) {
  const auto* list = std::get_if<std::vector<int>>(&value);
  if (!list) return Fail("unknown attributes value type");
  if (list->empty()) return Fail("attributes list can't be empty");
  if (list->size() > 253) return Fail("can't set list of attributes with length bigger than byte size");
  Bytes v;
  for (int t : *list) {
    if (t >= 0 && t <= 253) v.push_back(static_cast<uint8_t>(t << 1));
  }
  return Attr(type, mandatory, v);
}

Result<Bytes> supportedPrimitivesAsBytes(int type, const AttrValue& value, bool mandatory) {
  const auto* list = std::get_if<std::vector<uint8_t>>(&value);
  if (!list) return Fail("unknown primitive list type must be slice of bytes");
  if (list->empty()) return Fail("list of supported primitives can't be nil");
  if (list->size() > kAcceptedPrimitives) return Fail("there is only 17 supported primitives do to rfc");
  Bytes v;
  for (uint8_t p : *list) {
    // Higher numbers are dropped without an error, so 1 to 17 with 91, 92 and 93 gives 17 bytes
    // and a Length of 19.
    if (p <= kGoodbyeAck) v.push_back(p);
  }
  return Attr(type, mandatory, v);
}

// Picks the builder by type for top-level entries; floorRequestInfoAttrBuild calls the same
// builders directly for its nested groups.
Result<Bytes> groupedAttrAsBytes(int type, const AttrValue& value, bool mandatory) {
  switch (type) {
    case kBeneficiaryInformation:
    case kRequestedByInformation: return beneficiaryInfoAttrBuild(type, value, mandatory);
    case kFloorRequestInformation: return floorRequestInfoAttrBuild(type, value, mandatory);
    case kFloorRequestStatusAttr:
    case kOverallRequestStatus: return floorReqInfoAttrBuild(type, value, mandatory);
    default: return Fail("invalid grouped type");
  }
}

Result<Bytes> NewMsg::ToBytes() const {
  // The attributes come first because the header carries their size in words. A failure in either
  // step returns the error and no partial message.
  auto attrs = marshalAttr(Attributes);
  if (!attrs) return attrs;
  auto header = buildHeader(*this, attrs->size());
  if (!header) return std::unexpected(header.error());
  Bytes out(header->begin(), header->end());
  out.insert(out.end(), attrs->begin(), attrs->end());
  return out;
}

}  // namespace rfcbfcp
