/*
 * Pairs messages with the exact bytes they must encode to and with the attribute types a decode of
 * those bytes must list. Small helpers build the common message parts, and EncodeSamples assembles
 * the whole table anew on each call. The samples cover the limits of the encoder: clamped
 * priorities, the longest text, dropped list entries, skipped types and header numbers cut to
 * their field width.
 */
#pragma once
// The messages of the codec tests with the bytes each must give: the encoder's table, read
// back by our decoder and by tshark, and the seeds of the fuzz corpus.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rfcbfcp/bfcp.h"
#include "test/util/corpus.h"

namespace rfcbfcp::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(std::string_view text) { return testutil::HexBytes(text); }

// A FLOOR-REQUEST-INFORMATION of one floor with the same status in both nested statuses.
inline GroupedFloorRequestInfoData FloorInfo(int request_id, int floor_id, int status) {
  // Fields not set here keep their defaults, which leaves the optional attributes out of the
  // worked example.
  GroupedFloorRequestInfoData info;
  info.ORS.FloorRequestID = request_id;
  info.ORS.RequestStatus = {status, 0};
  info.FloorReqStatus.FloorID = floor_id;
  info.FloorReqStatus.RequestStatus = {status, 0};
  return info;
}

struct EncodeSample {
  std::string name;
  NewMsg msg;
  Bytes bytes;                // what ToBytes must give
  // The decoder's list is flat: a group is followed by its nested attributes as entries of their
  // own, so {18, 5} is an overall status with a request status inside.
  std::vector<int> types;     // the attribute types the decoder lists, in order
};

inline NewMsg WorkedExample() {
  return {.Version = 1, .IsResponse = true, .Primitive = kFloorRequestStatus, .ConferenceID = 1, .TransactionID = 5,
          .UserID = 2, .Attributes = {{kFloorRequestInformation, FloorInfo(0, 1, kGranted), true}}};
}

inline std::vector<EncodeSample> EncodeSamples() {
  // A version 1 request with one attribute and fixed ids, so the expected bytes of these samples
  // start with 20, the primitive and the payload length, then 00 00 00 07 00 03 00 09.
  auto one = [](uint8_t primitive, AttrEntry entry) {
    return NewMsg{.Version = 1, .Primitive = primitive, .ConferenceID = 7, .TransactionID = 3, .UserID = 9,
                  .Attributes = {std::move(entry)}};
  };
  const std::string text253(253, 'x');
  std::vector<uint8_t> primitives;
  for (uint8_t p = 1; p <= 17; ++p) primitives.push_back(p);
  // Makes 20 entries, the longest list supportedPrimitivesAsBytes accepts.
  primitives.insert(primitives.end(), {91, 92, 93});
  std::vector<int> attributes;
  for (int t = 1; t <= 18; ++t) attributes.push_back(t);

  std::vector<EncodeSample> s;
  s.push_back({"worked example", WorkedExample(),
               Hex("30 04 00 05 00 00 00 01 00 05 00 02 1F 14 00 00 25 08 00 00 0B 04 03 00 23 08 00 01 0B 04 03 00"),
               {15, 18, 5, 17, 5}});
  s.push_back({"overall status without text",
               one(kFloorStatus, {kOverallRequestStatus, GroupedOverallRequestStatusInfoData{7, {kGranted, 0}, ""}, true}),
               Hex("20 08 00 02 00 00 00 07 00 03 00 09 25 08 00 07 0B 04 03 00"), {18, 5}});
  // The group's Length is 4 for header and id, 4 for the status and 4 for "ok": 12, or 0x0C.
  s.push_back({"overall status with a two-byte text",
               one(kFloorStatus, {kOverallRequestStatus, GroupedOverallRequestStatusInfoData{7, {kGranted, 2}, "ok"}, true}),
               Hex("20 08 00 03 00 00 00 07 00 03 00 09 25 0C 00 07 0B 04 03 02 13 04 6F 6B"), {18, 5, 9}});
  s.push_back({"priority 7 written as 4", one(kFloorRequest, {kPriority, 7, true}),
               Hex("20 01 00 01 00 00 00 07 00 03 00 09 09 04 80 00"), {4}});
  // Passed as a double: 2.9 is cut to 2, and 2 shifted left by five is 0x40.
  s.push_back({"priority 2", one(kFloorRequest, {kPriority, 2.9, true}),
               Hex("20 01 00 01 00 00 00 07 00 03 00 09 09 04 40 00"), {4}});
  s.push_back({"floor id 65535", one(kFloorRequest, {kFloorID, 65535, true}),
               Hex("20 01 00 01 00 00 00 07 00 03 00 09 05 04 FF FF"), {2}});
  // Without the mandatory flag type 3 gives 06, not 07.
  s.push_back({"floor request id as uint16_t, not mandatory", one(kFloorRelease, {kFloorRequestID, uint16_t{258}, false}),
               Hex("20 02 00 01 00 00 00 07 00 03 00 09 06 04 01 02"), {3}});
  // 91 to 93 are dropped on writing. The 17 bytes left give Length 0x13, and one zero fills the
  // fifth word.
  s.push_back({"supported primitives 1 to 17, 91, 92, 93", one(kHelloAck, {kSupportedPrimitives, primitives, true}),
               Hex("20 0C 00 05 00 00 00 07 00 03 00 09 17 13 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 00"),
               {11}});
  s.push_back({"supported attributes 1 to 18", one(kHelloAck, {kSupportedAttributes, attributes, true}),
               Hex("20 0C 00 05 00 00 00 07 00 03 00 09 15 14 02 04 06 08 0A 0C 0E 10 12 14 16 18 1A 1C 1E 20 22 24"),
               {10}});
  {
    // Length is 2 + 253 = 255, or FF. One byte of padding makes 256 bytes, which the header counts
    // as 64 words, or 0x40.
    Bytes expected = Hex("20 08 00 40 00 00 00 07 00 03 00 09 13 FF");
    expected.insert(expected.end(), text253.begin(), text253.end());
    expected.push_back(0);
    s.push_back({"status text of 253 bytes", one(kFloorStatus, {kStatusInfo, text253, true}), expected, {9}});
  }
  s.push_back({"error code 10 without details",
               one(kError, {kErrorCode, ErrorCodeAttributeParams{10, {}}, true}),
               Hex("20 0D 00 01 00 00 00 07 00 03 00 09 0D 03 0A 00"), {6}});
  // Length 5 counts header, code and two types; three zeros of padding complete the second word.
  s.push_back({"error code 4 naming unknown types",
               one(kError, {kErrorCode, ErrorCodeAttributeParams{4, {30, 40}}, true}),
               Hex("20 0D 00 02 00 00 00 07 00 03 00 09 0D 05 04 3C 50 00 00 00"), {6}});
  {
    GroupedFloorRequestInfoData full = FloorInfo(12, 1, kPending);
    // Only the overall status gets a queue position; the floor's own status keeps 0, so the two
    // nested statuses differ.
    full.ORS.RequestStatus.Queue = 3;
    full.BeneficiaryInfo = {5, "Ann", "sip:a@b"};
    // Empty texts are left out, so this group is just its header and id, with Length 4.
    full.RequestedByInfo = {6, "", ""};
    full.Priority = 3;
    full.ParticipantProvidedInfo = "slides";
    // The parts add up to the group's Length: 4 + 8 + 8 + 24 + 4 + 4 + 8 = 60, or 15 words in the
    // header.
    s.push_back({"floor request information with every part", one(kFloorRequestStatus, {kFloorRequestInformation, full, true}),
                 Hex("20 04 00 0F 00 00 00 07 00 03 00 09 "
                     "1F 3C 00 0C "                                // FLOOR-REQUEST-INFORMATION, Length 60
                     "25 08 00 0C 0B 04 01 03 "                    // OVERALL-REQUEST-STATUS
                     "23 08 00 01 0B 04 01 00 "                    // FLOOR-REQUEST-STATUS
                     "1D 18 00 05 19 05 41 6E 6E 00 00 00 1B 09 73 69 70 3A 61 40 62 00 00 00 "  // BENEFICIARY-INFORMATION
                     "21 04 00 06 "                                // REQUESTED-BY-INFORMATION
                     "09 04 60 00 "                                // PRIORITY High
                     "11 08 73 6C 69 64 65 73"),                   // PARTICIPANT-PROVIDED-INFO
                 {15, 18, 5, 17, 5, 14, 12, 13, 16, 4, 8}});
  }
  // Each id is wider than its field and only the low bits are written: 1, 8 and 3. Without
  // attributes the message is the 12-byte header alone.
  s.push_back({"hello of version 2 without attributes",
               NewMsg{.Version = 2, .Primitive = kHello, .ConferenceID = 0x1'0000'0001, .TransactionID = 0x1'0008,
                      .UserID = 0x2'0003, .Attributes = {}},
               Hex("40 0B 00 00 00 00 00 01 00 08 00 03"), {}});
  // The mandatory flag does not matter here: the encoder passes over the entry and the payload
  // length is 0.
  s.push_back({"type outside 1 to 18 skipped", one(kFloorRequest, {30, 5, true}),
               Hex("20 01 00 00 00 00 00 07 00 03 00 09"), {}});
  return s;
}

}  // namespace rfcbfcp::testing
