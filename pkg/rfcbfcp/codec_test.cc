// The BFCP codec against the bytes RFC 8855 gives each message, its refusals with their
// codes and texts, and tshark's BFCP dissector as an independent reader of what we write.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/rfcbfcp/bfcp.h"
#include "pkg/rfcbfcp/test_datagrams.h"
#include "test/util/tshark.h"

namespace rfcbfcp {
namespace {

using testing::Bytes;
using testing::Hex;

// The attribute types of a decoded message in wire order. Nested attributes are entries of the
// same flat list, so a group 18 that holds a 5 gives 18, 5.
std::vector<int> Types(const Message& m) {
  std::vector<int> out;
  for (const auto& a : m.Attributes) out.push_back(a.Type);
  return out;
}

// Checks each sample twice: the encoder's bytes against the table's, then those bytes, decoded,
// against the fields the message was built from. The round trip alone would let a mistake shared
// by encoder and decoder pass.
TEST(RfcBfcpTest, EncodesEachSampleToItsBytesAndReadsItBack) {
  for (const auto& sample : testing::EncodeSamples()) {
    SCOPED_TRACE(sample.name);
    auto bytes = sample.msg.ToBytes();
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
    // Compared as hex text, so that a failure prints two readable rows of bytes.
    EXPECT_EQ(fmt::format("{:02X}", fmt::join(*bytes, " ")), fmt::format("{:02X}", fmt::join(sample.bytes, " ")));
    auto decoded = Unmarshal(*bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    EXPECT_EQ(decoded->Primitive, sample.msg.Primitive);
    EXPECT_EQ(decoded->Version, sample.msg.Version);
    EXPECT_EQ(decoded->IsResponse, sample.msg.IsResponse);
    // The message holds 64-bit ids but the header carries only their low 32 or 16 bits, so the
    // casts cut the expected values in the same way: a transaction id of 65537 reads back as 1.
    EXPECT_EQ(decoded->ConferenceID, static_cast<uint32_t>(sample.msg.ConferenceID));
    EXPECT_EQ(decoded->TransactionID, static_cast<uint16_t>(sample.msg.TransactionID));
    EXPECT_EQ(decoded->UserID, static_cast<uint16_t>(sample.msg.UserID));
    EXPECT_EQ(Types(*decoded), sample.types);
  }
}

TEST(RfcBfcpTest, WorkedExampleDecodesToItsFiveEntries) {
  const Bytes bytes = testing::EncodeSamples().front().bytes;
  auto m = Unmarshal(bytes);
  ASSERT_TRUE(m.has_value());
  // Counted in 4-byte words after the header: the 5 words are the 20 bytes of attribute 15.
  EXPECT_EQ(m->payloadLen, 5);
  // Each row is type, Length and value. A Length counts the attribute's two header bytes and, in a
  // group, what is nested in it: 18 has 4 bytes of its own and a status of 4, so 8, and 15 has 4
  // of its own and two such groups, so 4 + 8 + 8 = 20. The Value of a group is only its leading
  // id, as the nested attributes follow as entries. The value 3, 0 is status 3 (granted) at queue
  // position 0.
  const std::vector<Attribute> expected = {
      {15, 20, {0, 0}}, {18, 8, {0, 0}}, {5, 4, {3, 0}}, {17, 8, {0, 1}}, {5, 4, {3, 0}},
  };
  EXPECT_EQ(m->Attributes, expected);
  EXPECT_FALSE(m->IsError);
}

TEST(RfcBfcpTest, EncoderRefusals) {
  struct Case {
    std::string name;
    NewMsg msg;
    std::string error;
  };
  // Wraps one entry in a message with a valid primitive, so that a refusal can only come from that
  // entry.
  auto with = [](AttrEntry e) { return NewMsg{.Primitive = kFloorRequest, .Attributes = {std::move(e)}}; };
  // The wrong-kind rows use values that AttrValue can hold but the builder for that type does not
  // take, a mismatch that shows only at run time. Length is one byte and counts the two header
  // bytes too, so a text of 254 bytes would need 256, one more than fits. In the last row each
  // text fits by itself, with 202 and 102 bytes, but padded to 204 and 104 and added to the
  // group's own 4 they make 312.
  const std::vector<Case> cases = {
      {"primitive above 18", NewMsg{.Primitive = 19, .Attributes = {}}, "invalid primitive number"},
      {"id of a text", with({kFloorID, std::string("1"), true}), "unknown id type"},
      {"id 65536", with({kFloorID, 65536, true}), "id number size can't fit in 2 bytes"},
      {"negative id", with({kBeneficiaryID, -1, true}), "id number size can't fit in 2 bytes"},
      {"priority of a text", with({kPriority, std::string("high"), true}), "unknown priority type"},
      {"request status of an int", with({kRequestStatus, 3, true}), "invalid request info type format"},
      {"status 8", with({kRequestStatus, RequestStatusValue{8, 0}, true}), "invalid status in request status answer"},
      {"queue 256", with({kRequestStatus, RequestStatusValue{3, 256}, true}), "queue number is bigger then 1 byte size"},
      {"error code of an int", with({kErrorCode, 10, true}), "invalid error code type format"},
      {"error code 15", with({kErrorCode, ErrorCodeAttributeParams{15, {}}, true}), "unknown error code"},
      {"error code 4 with 251 types", with({kErrorCode, ErrorCodeAttributeParams{4, std::vector<int>(251, 30)}, true}),
       "error code body length can't be bigger then byte size"},
      {"text of an int", with({kErrorInfo, 5, true}), "unknown error info value type"},
      {"text of 254 bytes", with({kUserURI, std::string(254, 'u'), true}), "error info string too big"},
      {"attributes of bytes", with({kSupportedAttributes, std::vector<uint8_t>{1}, true}), "unknown attributes value type"},
      {"no attributes", with({kSupportedAttributes, std::vector<int>{}, true}), "attributes list can't be empty"},
      {"254 attributes", with({kSupportedAttributes, std::vector<int>(254, 1), true}),
       "can't set list of attributes with length bigger than byte size"},
      {"primitives of ints", with({kSupportedPrimitives, std::vector<int>{1}, true}),
       "unknown primitive list type must be slice of bytes"},
      {"no primitives", with({kSupportedPrimitives, std::vector<uint8_t>{}, true}), "list of supported primitives can't be nil"},
      {"21 primitives", with({kSupportedPrimitives, std::vector<uint8_t>(21, 1), true}),
       "there is only 17 supported primitives do to rfc"},
      {"beneficiary of a status", with({kBeneficiaryInformation, RequestStatusValue{}, true}),
       "beneficiary information invalid attr type format"},
      {"floor request information of a beneficiary", with({kFloorRequestInformation, GroupedBeneficiaryInfoData{}, true}),
       "floor request invalid type"},
      {"floor request status of a beneficiary", with({kFloorRequestStatusAttr, GroupedBeneficiaryInfoData{}, true}),
       "invalid type in request info attr build"},
      {"nested status above 7", with({kOverallRequestStatus, GroupedOverallRequestStatusInfoData{1, {9, 0}, ""}, true}),
       "invalid status in request status answer"},
      {"group longer than its Length byte",
       with({kBeneficiaryInformation, GroupedBeneficiaryInfoData{1, std::string(200, 'n'), std::string(100, 'u')}, true}),
       "grouped attribute can't be bigger then byte size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = c.msg.ToBytes();
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().Text(), c.error);
  }
  // Called directly to reach the builder's own refusal of a type that is not a group.
  auto grouped = groupedAttrAsBytes(kFloorID, 1, true);
  ASSERT_FALSE(grouped.has_value());
  EXPECT_EQ(grouped.error().Text(), "invalid grouped type");
  // An empty text is no error: the builder succeeds with no bytes at all, not even an attribute
  // header.
  auto empty = infoAsBytes(kErrorInfo, std::string(), true);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Datagrams with odd shapes that still decode. The version, the primitive and the list of types
// show what was kept and what was passed over.
TEST(RfcBfcpTest, DecoderEdges) {
  struct Case {
    std::string name;
    Bytes datagram;
    int version;
    uint8_t primitive;
    std::vector<int> types;
  };
  // The first byte holds the version in its top three bits, then the response bit 0x10 and the
  // fragment bit 0x08, so 0x50 is a version 2 response. An attribute starts with its type times
  // two plus the M bit: 0x13 is type 9 with M set, 0x3C is type 30 without it. That type 30 has
  // Length 6 and is padded to 8 bytes, so the reader must step over 8 to find the floor id at 05.
  // The payload length counts whole words, and up to three bytes beyond them are not refused.
  const std::vector<Case> cases = {
      {"header only", Hex("20 0B 00 00 00 00 00 01 00 01 00 01"), 1, 11, {}},
      {"payload shorter than a word", Hex("20 0B 00 00 00 00 00 01 00 01 00 01 05 04 00"), 1, 11, {}},
      {"three bytes after the last word", Hex("20 08 00 01 00 00 00 01 00 01 00 01 13 04 6F 6B 00 00 00"), 1, 8, {9}},
      {"primitive 91", Hex("20 5B 00 00 00 00 00 01 00 01 00 01"), 1, 91, {}},
      {"version 2 from 0x40", Hex("40 0C 00 00 00 00 00 01 00 01 00 01"), 2, 12, {}},
      {"version 2 response from 0x50", Hex("50 0C 00 00 00 00 00 01 00 01 00 01"), 2, 12, {}},
      {"optional unknown type skipped", Hex("20 01 00 03 00 00 00 01 00 01 00 01 3C 06 AA BB CC DD 00 00 05 04 00 01"),
       1, 1, {2}},
      {"fixed attribute cut short keeps what is there", Hex("20 01 00 01 00 00 00 01 00 01 00 01 05 04 00 01 07 04 01"), 1,
       1, {2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Unmarshal(c.datagram);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(m->Version, c.version);
    EXPECT_EQ(m->Primitive, c.primitive);
    EXPECT_EQ(Types(*m), c.types);
  }
  // The last attribute claims Length 4, so two value bytes, but the datagram ends after one; the
  // decoded value has that single byte.
  auto cut = Unmarshal(cases.back().datagram);
  EXPECT_EQ(cut->Attributes.back().Value, Bytes{1});

  // An Error response: 0D 06 is type 6 with M set and Length 6, which covers the two header bytes,
  // the code 0x63 = 99 and the three bytes of "hi!"; two zero bytes pad it to 8. Code 99 is
  // outside the table, so the message text stays empty while the code and the info are kept.
  auto error99 = Unmarshal(Hex("30 0D 00 02 00 00 00 01 00 01 00 01 0D 06 63 68 69 21 00 00"));
  ASSERT_TRUE(error99.has_value());
  EXPECT_TRUE(error99->IsError);
  EXPECT_EQ(error99->ErrorCode, 99);
  EXPECT_EQ(error99->ErrorMsg, "");
  EXPECT_EQ(error99->ErrorInfo, "hi!");
  // Picked by its place in the sample table, which has to stay an Error message with code 10; a
  // sample inserted before it would shift the index.
  auto error10 = Unmarshal(*testing::EncodeSamples()[10].msg.ToBytes());
  ASSERT_TRUE(error10.has_value());
  EXPECT_EQ(error10->ErrorMsg, "Unable to Parse Message");
  // The priority sits in the top three bits of its first value byte: 0xE0 is 111 and five zero
  // bits, so 7.
  auto priority7 = Unmarshal(Hex("20 01 00 01 00 00 00 01 00 01 00 01 09 04 E0 00"));
  ASSERT_TRUE(priority7.has_value());
  EXPECT_EQ(priority7->Attributes.at(0).Value, (Bytes{0, 0}));  // above 4 reads as 0
}

// Each refusal is checked for its code and its exact text, because several different faults share
// one code and only the text tells them apart.
TEST(RfcBfcpTest, DecoderRefusals) {
  struct Case {
    std::string name;
    Bytes datagram;
    ErrorCode code;
    std::string error;
  };
  // A Length below 2 cannot be right, since it counts the two header bytes, and a reader that
  // stepped by a Length of 0 would stay on the same attribute. That holds for an optional unknown
  // type too, which is otherwise skipped. In the two group rows the outer attribute 15 claims 20
  // bytes that are not there, yet the error names the nested attribute that is cut: first a header
  // of the single byte 0B, then a text of Length 8 with only two of its six bytes. 0x3D is type 30
  // again, now with M set, so it is refused instead of skipped.
  const std::vector<Case> cases = {
      {"short header", Hex("20 0B 00 00 00 00 00 01 00 01 00"), ErrorCode::kUnableToParseMessage,
       "bfcp message don't have enough elements"},
      {"empty datagram", Bytes{}, ErrorCode::kUnableToParseMessage, "bfcp message don't have enough elements"},
      {"version 0", Hex("00 0C 00 00 00 00 00 01 00 01 00 01"), ErrorCode::kUnsupportedVersion, "unsupported version"},
      {"version 3", Hex("60 0C 00 00 00 00 00 01 00 01 00 01"), ErrorCode::kUnsupportedVersion, "unsupported version"},
      {"version 4", Hex("80 01 00 00 00 00 00 01 00 01 00 01"), ErrorCode::kUnsupportedVersion, "unsupported version"},
      {"version 7", Hex("F0 01 00 00 00 00 00 01 00 01 00 01"), ErrorCode::kUnsupportedVersion, "unsupported version"},
      {"F bit", Hex("28 0B 00 00 00 00 00 01 00 01 00 01"), ErrorCode::kGenericError,
       "bfcp message fragmented, for now not supported"},
      {"primitive 18", Hex("20 12 00 00 00 00 00 01 00 01 00 01"), ErrorCode::kUnknownPrimitive, "unsupported primitive"},
      {"primitive 0", Hex("20 00 00 00 00 00 00 01 00 01 00 01"), ErrorCode::kUnknownPrimitive, "unsupported primitive"},
      {"payload length one word too many", Hex("20 01 00 02 00 00 00 01 00 01 00 01 05 04 00 01"),
       ErrorCode::kIncorrectMessageLength, "invalid payload length"},
      {"payload length one word short", Hex("20 01 00 00 00 00 00 01 00 01 00 01 05 04 00 01"),
       ErrorCode::kIncorrectMessageLength, "invalid payload length"},
      {"attribute past the end", Hex("20 08 00 01 00 00 00 01 00 01 00 01 13 0A 6F 6B"),
       ErrorCode::kIncorrectMessageLength, "attribute past the end of the message"},
      {"length below 2", Hex("20 08 00 01 00 00 00 01 00 01 00 01 0F 01 00 00"), ErrorCode::kIncorrectMessageLength,
       "attribute length below 2"},
      {"optional unknown type of length 0", Hex("20 08 00 01 00 00 00 01 00 01 00 01 3C 00 00 00"),
       ErrorCode::kIncorrectMessageLength, "attribute length below 2"},
      {"priority of length 0", Hex("20 01 00 01 00 00 00 01 00 01 00 01 09 00 40 00"), ErrorCode::kIncorrectMessageLength,
       "priority attribute of length 0"},
      {"grouped entries past the datagram", Hex("20 04 00 02 00 00 00 01 00 01 00 01 1F 14 00 00 25 08 00 00 0B"),
       ErrorCode::kIncorrectMessageLength, "truncated attribute header"},
      {"nested text past the datagram", Hex("20 04 00 03 00 00 00 01 00 01 00 01 1F 14 00 00 25 0C 00 00 13 08 6F 6B"),
       ErrorCode::kIncorrectMessageLength, "attribute past the end of the message"},
      {"unknown mandatory type", Hex("20 01 00 02 00 00 00 01 00 01 00 01 3D 04 00 00 05 04 00 01"),
       ErrorCode::kUnknownMandatoryAttribute, "unknown mandatory attribute"},
      {"mandatory type 0", Hex("20 01 00 01 00 00 00 01 00 01 00 01 01 04 00 00"), ErrorCode::kUnknownMandatoryAttribute,
       "unknown mandatory attribute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Unmarshal(c.datagram);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().Is(c.code)) << m.error().KindValue();
    EXPECT_EQ(m.error().Text(), c.error);
  }
  // The texts are looked up by number, as a received code is a plain integer; 0 stands for no
  // error and has no text.
  EXPECT_EQ(ErrorCodeText(13), "Incorrect Message Length");
  EXPECT_EQ(ErrorCodeText(12), "Unsupported Version");
  EXPECT_EQ(ErrorCodeText(14), "Generic Error");
  EXPECT_EQ(ErrorCodeText(0), "");
}

// The header of a refused datagram, as an Error answering it needs it: every field that is
// there, 0 for those cut off, nothing checked.
TEST(RfcBfcpTest, ReadHeaderTakesWhatIsThere) {
  struct Case {
    std::string name;
    Bytes datagram;
    int version;
    bool response;
    uint8_t primitive;
    uint32_t conference;
    uint16_t transaction, user;
  };
  // The first row breaks several of Unmarshal's rules, with version 7, primitive 99 and a payload
  // length of 9 words before a single byte, and its fields are still read. A two-byte field cut in
  // the middle keeps the byte that is there as its high one: a user id of which only 01 arrived
  // reads as 0x100. One byte is enough for the version and the response bit, as 0x50 shows.
  const std::vector<Case> cases = {
      {"whole header, version 7", Hex("F0 63 00 09 00 01 02 03 BE EF 00 2A 01"), 7, true, 99, 0x10203, 0xBEEF, 42},
      {"cut in the user id", Hex("20 01 00 00 00 00 00 05 00 07 01"), 1, false, 1, 5, 7, 0x100},
      {"cut in the transaction id", Hex("20 01 00 00 00 00 00 05 00"), 1, false, 1, 5, 0, 0},
      {"one byte", Hex("50"), 2, true, 0, 0, 0, 0},
      {"empty", Bytes{}, 0, false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Message h = ReadHeader(c.datagram);
    EXPECT_EQ(h.Version, c.version);
    EXPECT_EQ(h.IsResponse, c.response);
    EXPECT_EQ(h.Primitive, c.primitive);
    EXPECT_EQ(h.ConferenceID, c.conference);
    EXPECT_EQ(h.TransactionID, c.transaction);
    EXPECT_EQ(h.UserID, c.user);
    // Holds for the first row as well, where a byte follows the header.
    EXPECT_TRUE(h.Attributes.empty());
  }
}

// tshark's dissector reads every datagram the encoder wrote as we do: the primitive and the
// attribute types in wire order, nested ones included. (tshark 4.0 takes only version-1
// headers for BFCP; our own requests are all version 1.)
TEST(RfcBfcpTest, TsharkReadsWhatWeWrite) {
  std::vector<std::string> datagrams;
  std::vector<std::string> expected;
  std::vector<std::string> names;
  for (const auto& sample : testing::EncodeSamples()) {
    if (sample.msg.Version != 1) continue;
    // Filled only after the version check, together with the other two lists, so that one index
    // means the same sample in all three.
    names.push_back(sample.name);
    auto bytes = sample.msg.ToBytes();
    ASSERT_TRUE(bytes.has_value());
    // A string serves here as a plain byte container; built from a pair of iterators, it keeps
    // zero bytes.
    datagrams.emplace_back(bytes->begin(), bytes->end());
    // The primitive, a space and the types joined by commas, the same shape that the two columns
    // of a tshark row are put into below.
    expected.push_back(fmt::format("{} {}", sample.msg.Primitive, fmt::join(sample.types, ",")));
  }
  // All datagrams go through one call, and the rows are matched to them by position.
  auto rows = testutil::Tshark(datagrams, "bfcp", 5070, {"bfcp.primitive", "bfcp.attribute_type"});
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  // Has to stop the test when it fails: with a row too many or too few, the loop would compare
  // rows with the wrong samples or run past the lists.
  ASSERT_EQ(rows->size(), datagrams.size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    SCOPED_TRACE(names[i]);
    auto& row = (*rows)[i];
    EXPECT_EQ(row["bfcp.primitive"] + " " + row["bfcp.attribute_type"], expected[i]);
  }
  // Pins one expectation to a literal, so the comparison does not rest on the sample table alone:
  // primitive 4, then group 15 holding 18 and 17, each followed by its nested status 5.
  EXPECT_EQ(expected.front(), "4 15,18,5,17,5");
}

}  // namespace
}  // namespace rfcbfcp
