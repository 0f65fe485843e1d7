#pragma once
// The Binary Floor Control Protocol codec (RFC 8855 numbering, BFCP over UDP): messages built
// from a header and an ordered list of attribute entries, and datagrams decoded into a flat
// list of attributes, where a grouped attribute is one entry and the attributes nested in it
// follow as entries of their own, in wire order. Stateless; fragmented messages are not
// supported.
//
//   NewMsg msg{.Version = 1, .IsResponse = true, .Primitive = kFloorRequestStatus, ...};
//   msg.Attributes.push_back({kFloorRequestInformation, GroupedFloorRequestInfoData{...}, true});
//   common::Result<std::vector<uint8_t>> bytes = msg.ToBytes();
//
//   common::Result<Message> m = Unmarshal(datagram);  // m.error().KindValue(): the error code

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/common/error.h"

namespace rfcbfcp {

// The common header.
inline constexpr std::size_t kHeaderSize = 12;

// Primitives.
inline constexpr uint8_t kFloorRequest = 1;
inline constexpr uint8_t kFloorRelease = 2;
inline constexpr uint8_t kFloorRequestQuery = 3;
inline constexpr uint8_t kFloorRequestStatus = 4;
inline constexpr uint8_t kUserQuery = 5;
inline constexpr uint8_t kUserStatus = 6;
inline constexpr uint8_t kFloorQuery = 7;
inline constexpr uint8_t kFloorStatus = 8;
inline constexpr uint8_t kChairAction = 9;
inline constexpr uint8_t kChairActionAck = 10;
inline constexpr uint8_t kHello = 11;
inline constexpr uint8_t kHelloAck = 12;
inline constexpr uint8_t kError = 13;
inline constexpr uint8_t kFloorRequestStatusAck = 14;
inline constexpr uint8_t kFloorStatusAck = 15;
inline constexpr uint8_t kGoodbye = 16;
inline constexpr uint8_t kGoodbyeAck = 17;

// Attribute types.
inline constexpr int kBeneficiaryID = 1;
inline constexpr int kFloorID = 2;
inline constexpr int kFloorRequestID = 3;
inline constexpr int kPriority = 4;
inline constexpr int kRequestStatus = 5;
inline constexpr int kErrorCode = 6;
inline constexpr int kErrorInfo = 7;
inline constexpr int kParticipantProvidedInfo = 8;
inline constexpr int kStatusInfo = 9;
inline constexpr int kSupportedAttributes = 10;
inline constexpr int kSupportedPrimitives = 11;
inline constexpr int kUserDisplayName = 12;
inline constexpr int kUserURI = 13;
inline constexpr int kBeneficiaryInformation = 14;
inline constexpr int kFloorRequestInformation = 15;
inline constexpr int kRequestedByInformation = 16;
inline constexpr int kFloorRequestStatusAttr = 17;
inline constexpr int kOverallRequestStatus = 18;

// Request-status values.
inline constexpr int kPending = 1;
inline constexpr int kAccepted = 2;
inline constexpr int kGranted = 3;
inline constexpr int kDenied = 4;
inline constexpr int kCancelled = 5;
inline constexpr int kReleased = 6;
inline constexpr int kRevoked = 7;

// Error codes (the kind of a decoder's error is one of these).
enum class ErrorCode : int {
  kNone = 0,
  kConferenceDoesNotExist = 1,
  kUserDoesNotExist = 2,
  kUnknownPrimitive = 3,
  kUnknownMandatoryAttribute = 4,
  kUnauthorizedOperation = 5,
  kInvalidFloorID = 6,
  kFloorRequestIDDoesNotExist = 7,
  kMaxOngoingFloorRequests = 8,
  kUseTLS = 9,
  kUnableToParseMessage = 10,
  kUseDTLS = 11,
  kUnsupportedVersion = 12,
  kIncorrectMessageLength = 13,
  kGenericError = 14,
};

// The text of an error code; empty for a code outside the table.
std::string_view ErrorCodeText(int code);

// Values of the encoder's attribute entries.
struct RequestStatusValue {
  int Status = 0;
  int Queue = 0;
};
struct ErrorCodeAttributeParams {
  int Code = 0;
  std::vector<int> Message;  // the unknown attribute types reported with code 4
};
struct GroupedBeneficiaryInfoData {
  int BeneficiaryID = 0;
  std::string UserDisplayName;
  std::string UserURI;
};
struct GroupedRequestByInformationData {
  int RequestedByID = 0;
  std::string UserDisplayName;
  std::string UserURI;
};
struct GroupedOverallRequestStatusInfoData {
  int FloorRequestID = 0;
  RequestStatusValue RequestStatus;
  std::string StatusInfo;
};
struct GroupedFloorRequestStatusInfoData {
  int FloorID = 0;
  RequestStatusValue RequestStatus;
  std::string StatusInfo;
};
struct GroupedFloorRequestInfoData {
  GroupedOverallRequestStatusInfoData ORS;
  GroupedFloorRequestStatusInfoData FloorReqStatus;
  GroupedRequestByInformationData RequestedByInfo;
  GroupedBeneficiaryInfoData BeneficiaryInfo;
  int Priority = 0;
  std::string ParticipantProvidedInfo;
};

// Every kind an entry can carry; each attribute type takes the kinds its builder accepts
// (ids: int or uint16_t; PRIORITY: those and float or double; texts: std::string;
// SUPPORTED-ATTRIBUTES: std::vector<int>; SUPPORTED-PRIMITIVES: std::vector<uint8_t>).
using AttrValue =
    std::variant<int, uint16_t, float, double, std::string, std::vector<int>, std::vector<uint8_t>, RequestStatusValue,
                 ErrorCodeAttributeParams, GroupedBeneficiaryInfoData, GroupedRequestByInformationData,
                 GroupedOverallRequestStatusInfoData, GroupedFloorRequestStatusInfoData, GroupedFloorRequestInfoData>;

struct AttrEntry {
  int Type = 0;
  AttrValue Value;
  bool Mandatory = true;
};

// A message to send.
struct NewMsg {
  int Version = 1;
  bool IsResponse = false;
  uint8_t Primitive = 0;
  int64_t ConferenceID = 0;  // low 32 bits written
  int64_t TransactionID = 0;  // low 16 bits written
  int64_t UserID = 0;         // low 16 bits written
  std::vector<AttrEntry> Attributes;

  // The datagram, or the first error met.
  common::Result<std::vector<uint8_t>> ToBytes() const;
};

// The attribute builders, one per kind: the attribute's bytes with their padding. Entries of
// a grouped attribute take its M bit.
common::Result<std::vector<uint8_t>> idAttrAsBytes(int type, const AttrValue& value, bool mandatory);
common::Result<std::vector<uint8_t>> priorityAttrAsBytes(int type, const AttrValue& value, bool mandatory);
common::Result<std::vector<uint8_t>> requestInfoAsBytes(int type, const AttrValue& value, bool mandatory);
common::Result<std::vector<uint8_t>> errorCodeAsBytes(int type, const AttrValue& value, bool mandatory);
common::Result<std::vector<uint8_t>> infoAsBytes(int type, const AttrValue& value, bool mandatory);
common::Result<std::vector<uint8_t>> supportedAttributeAsBytes(int type, const AttrValue& value, bool mandatory);
common::Result<std::vector<uint8_t>> supportedPrimitivesAsBytes(int type, const AttrValue& value, bool mandatory);
common::Result<std::vector<uint8_t>> groupedAttrAsBytes(int type, const AttrValue& value, bool mandatory);

// One decoded attribute: its type, the Length byte as received, and its value bytes.
struct Attribute {
  int Type = 0;
  uint8_t Length = 0;
  std::vector<uint8_t> Value;
  bool operator==(const Attribute&) const = default;
};

// A decoded message; it owns all its bytes.
struct Message {
  uint8_t Primitive = 0;
  int Version = 1;
  bool IsResponse = false;
  bool IsError = false;
  int ErrorCode = 0;
  std::string ErrorMsg;
  std::string ErrorInfo;
  uint16_t payloadLen = 0;
  uint32_t ConferenceID = 0;
  uint16_t TransactionID = 0;
  uint16_t UserID = 0;
  std::vector<Attribute> Attributes;
};

// Decodes one datagram. A refusal's error carries the RFC 8855 code that describes it as its
// kind (ErrorCode) and says what was wrong in its text: a datagram shorter than the header is
// "Unable to Parse Message", a version other than 1 or 2 "Unsupported Version".
common::Result<Message> Unmarshal(std::span<const uint8_t> datagram);

// The header fields of a datagram as they stand, 0 where it is cut short, nothing checked and
// no attribute read (Version is the raw 3-bit field): what an Error answering a datagram that
// Unmarshal refused takes from it.
Message ReadHeader(std::span<const uint8_t> datagram);

// "%+v" text of a decoded message, for log lines.
std::string String(const Message& message);

}  // namespace rfcbfcp
