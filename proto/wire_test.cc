// Wire bytes of the records, checked against encodings worked out by hand from the protobuf
// encoding rules: the numbers that the schemas skip, reserve or declare out of order must land
// exactly where the platform's peers read them.
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proto/api_client/api_client.pb.h"
#include "proto/audiohub/audiohub.pb.h"
#include "proto/mediacontroller/mediacontroller.pb.h"
#include "proto/sfu/sfu.pb.h"
#include "proto/signalling/signalling.pb.h"
#include "proto/sipserver/sipserver.pb.h"
#include "proto/siptranslator/siptranslator.pb.h"
#include "proto/transcoder_server/transcoder_server.pb.h"

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// The output has the exact shape of the tables below, lower-case digit pairs with one space
// between them and none at either end, because the tests compare it as a string. No bytes give an
// empty string.
std::string ToHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned because a plain char may be signed: a key byte such as 0x82
  // would then be negative, and b >> 4 would index before the start of kDigits.
  for (unsigned char b : bytes) {
    // The separator goes in front of a byte, not behind it, so the first byte gets none and
    // nothing has to be trimmed at the end.
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

// The reverse of ToHex, and just as strict about the layout: two digits and one separator per
// byte. A doubled space would shift the pairs after it, and std::stoi throws when a pair does not
// start with a hex digit.
std::string FromHex(const std::string& hex) {
  std::string out;
  // The step of 3 jumps over two digits and a space. For "32 02" (size 5), i takes 0 and 3, then
  // stops at 6. Writing i + 1 < size rather than subtracting from size keeps an empty string from
  // wrapping around, so it yields no bytes.
  for (size_t i = 0; i + 1 < hex.size(); i += 3) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// One row of the encoding table. The record is held behind a factory that returns the base class
// Message, so rows for unrelated generated types fit in one vector and go through the same loop.
struct WireCase {
  std::string name;
  std::function<std::unique_ptr<Message>()> make;
  std::string hex;  // the expected encoding, byte by byte
};

// Turns a filling function for one record type into a factory for the base class. M has to be
// named at the call: it cannot be deduced from a lambda, and naming it is also what gives the
// rows' `auto& m` parameter its type.
template <typename M>
std::function<std::unique_ptr<Message>()> Make(std::function<void(M&)> fill) {
  // The capture is by copy because `fill` is a parameter and is gone by the time the table calls
  // the factory. The lambda returns a unique_ptr to M, which std::function converts to a
  // unique_ptr to Message.
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return m;
  };
}

// Each row is checked both ways: the filled record must serialise to the hex, and the hex must
// parse to an equal record. A key is the field number times 8 plus the wire type, written as a
// varint; type 0 is a varint value, type 2 a length followed by that many bytes.
TEST(WireTest, RecordsEncodeToTheirBytesAndDecodeBack) {
  const std::vector<WireCase> cases = {
      // signalling: skipped and out-of-order numbers.
      {"StartEventRequest with only SfuRawVersion",
       Make<signalling::StartEventRequest>([](auto& m) { m.set_sfurawversion("v1"); }),
       "32 02 76 31"},
      {"UserRequestMeta fields from 16 on have two-byte keys",
       Make<signalling::UserRequestMeta>([](auto& m) {
         // Field 16 with wire type 2 has the key 16 * 8 + 2 = 130, which no longer fits in seven
         // bits and becomes 82 01. The second field is number 19: 19 * 8 + 2 = 154, or 9a 01.
         m.set_sdkname("x");
         m.set_androidsource("y");
       }),
       "82 01 01 78 9a 01 01 79"},
      {"JoinUserRequest with every field set", Make<signalling::JoinUserRequest>([](auto& m) {
         // The fields come out by number, not in the order of these calls. The version is set
         // before the nested records, yet its 3a (field 7) follows the 32 (field 6) of
         // UserRequestMeta. Numbers 5 and 8 do not occur: the keys go from 22 to 32 and from 3a to
         // 48.
         m.set_userid("u");
         m.set_sessionid("s");
         m.set_eventid("e");
         m.set_socketcontrollersessionid("c");
         m.set_version("7");
         m.set_ishidden(true);
         m.mutable_userrequestmeta()->set_ip("i");
         m.mutable_userinfo()->set_isusecloudresources(true);
       }),
       "0a 01 75 12 01 73 1a 01 65 22 01 63 32 03 0a 01 69 3a 01 37 48 01 52 02 08 01"},
      {"GetUserDetailInfoResponse with zero enums writes nothing",
       Make<signalling::GetUserDetailInfoResponse>([](auto& m) {
         // Both values are the zero of their enums, and these fields do not track presence, so
         // setting them cannot be told from leaving them alone.
         m.set_protocoltype(signalling::UDP);
         m.set_directiontype(signalling::OUTGOING);
       }),
       ""},
      {"ChangeTilesRequest as sent for a tile count of 0",
       Make<signalling::ChangeTilesRequest>([](auto& m) {
         m.set_eventid("e");
         m.set_sessionid("s");
         // The nested lengths add up from the inside: MosaicParams is 08 09, two bytes; with its
         // key and length it takes four, and the mode's 08 01 makes six, hence 1a 06.
         m.mutable_tileparams()->set_mode(signalling::SIDEPANEL);
         m.mutable_tileparams()->mutable_mosaicparams()->set_maxtilescount(9);
       }),
       "0a 01 65 12 01 73 1a 06 08 01 12 02 08 09"},
      {"MosaicParams with a negative count takes ten bytes",
       Make<signalling::MosaicParams>([](auto& m) { m.set_maxtilescount(-1); }),
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"UpdatePhoneCallStatusRequest keeps a status the schema does not name",
       Make<signalling::UpdatePhoneCallStatusRequest>([](auto& m) {
         m.set_eventid("e");
         m.set_callsessionid("c");
         // The cast makes a value that has no name in the enum. Proto3 enums are open, so 11 is
         // written as 18 0b and comes back as 11 when parsed, instead of being dropped or turned
         // into zero.
         m.set_status(static_cast<signalling::UpdatePhoneCallStatusRequest::CallStatus>(11));
       }),
       "0a 01 65 12 01 63 18 0b"},

      // The media controller's requests.
      {"AddOutputRequest: Quality is 8, HideSessionID 7, ProxyInfo absent",
       Make<siptranslator::AddOutputRequest>([](auto& m) {
         m.set_eventid("e");
         m.mutable_output()->set_id("o");
         // Quality is set before HideSessionID but written after it, as 8 follows 7. The output's
         // length 0a is 3 bytes for the id, 3 for HideSessionID and 4 for Quality.
         m.mutable_output()->mutable_quality()->set_width(1);
         m.mutable_output()->set_hidesessionid("h");
         m.set_organizationid("g");
         m.set_sessionid("s");
       }),
       "0a 01 65 12 0a 0a 01 6f 3a 01 68 42 02 08 01 22 01 67 2a 01 73"},
      {"AddVideoOutputRequest: an SSRC from 2^31 up travels negative",
       Make<transcoder_server::AddVideoOutputRequest>(
           [](auto& m) { m.set_outssrc(static_cast<int32_t>(UINT32_C(0x83A9C371))); }),
       "38 f1 86 a7 9d f8 ff ff ff ff 01"},
      {"AddVideoOutputRequest: CallbackAddress is 10, Quality 12, OrganizationID 13",
       Make<transcoder_server::AddVideoOutputRequest>([](auto& m) {
         // The port alone makes the address 10 01, so the port is field 2 there; likewise 20 02
         // shows the frame rate as field 4 of Quality. The outer keys 52, 62 and 6a are 10, 12 and
         // 13 with wire type 2.
         m.mutable_callbackaddress()->set_port(1);
         m.mutable_quality()->set_framerate(2);
         m.set_organizationid("g");
       }),
       "52 02 10 01 62 02 20 02 6a 01 67"},
      {"ChangeNoiseSuppressionStateRequest",
       Make<sfu::ChangeNoiseSuppressionStateRequest>([](auto& m) {
         m.set_userid("u");
         m.set_sessionid("s");
         m.set_eventid("e");
         m.set_isnoisesuppressionenabled(true);
       }),
       "0a 01 75 12 01 73 1a 01 65 20 01"},

      // Audio hub: the same names under different numbers.
      {"AttachSpeakerReq: UserID 16 has a two-byte key, EventID is 4",
       Make<proto::AttachSpeakerReq>([](auto& m) {
         m.set_userid("u");
         m.set_eventid("e");
       }),
       "22 01 65 82 01 01 75"},
      {"AttachSpeakerReq with the zero codec writes nothing",
       Make<proto::AttachSpeakerReq>([](auto& m) { m.set_audiocodec(proto::OPUS); }), ""},
      {"AttachSpeakerReq with G722",
       Make<proto::AttachSpeakerReq>([](auto& m) { m.set_audiocodec(proto::G722); }), "28 01"},
      {"StartSpeechRecordRequest: userInfo 7 before ProxyInfo 11 on the wire",
       Make<proto::StartSpeechRecordRequest>([](auto& m) {
         // ProxyInfo is filled first on purpose of order: its key 5a (field 11) must still come
         // after 3a (field 7). Inside them, the policy is field 3 (1a) and the service id field 1
         // (0a).
         m.mutable_proxyinfo()->set_serviceid("p");
         m.mutable_userinfo()->set_targetdcpolicy("d");
       }),
       "3a 03 1a 01 64 5a 03 0a 01 70"},
      {"DeleteAllSpeakersFromSFUReq carries ProxyInfo as 3",
       Make<proto::DeleteAllSpeakersFromSFUReq>([](auto& m) { m.mutable_proxyinfo(); }), "1a 00"},
      {"SetNoiseSuppressionStateReq carries ProxyInfo as 4",
       Make<proto::SetNoiseSuppressionStateReq>([](auto& m) { m.mutable_proxyinfo(); }), "22 00"},
      {"StopRecordAudioToFileRequest carries ProxyInfo as 2",
       Make<proto::StopRecordAudioToFileRequest>([](auto& m) { m.mutable_proxyinfo(); }), "12 00"},
      {"LaunchReq carries ProxyInfo as 11",
       Make<proto::LaunchReq>([](auto& m) { m.mutable_proxyinfo(); }), "5a 00"},
      {"SetMicStateReq: EventID is 2",
       Make<proto::SetMicStateReq>([](auto& m) { m.set_eventid("e"); }), "12 01 65"},
      {"ConnectSFUDirectResp: the port is 2",
       Make<proto::ConnectSFUDirectResp>([](auto& m) { m.set_audiohubudpport(5004); }), "10 8c 27"},
      {"ConnectAnotherAudiohubResp: the answer is 2",
       Make<proto::ConnectAnotherAudiohubResp>([](auto& m) { m.set_answer("a"); }), "12 01 61"},

      // SFU.
      {"ReceiveOfferRequest: a map entry under 9", Make<sfu::ReceiveOfferRequest>([](auto& m) {
         (*m.mutable_transceivers())["t"].set_id("x");
       }),
       "4a 08 0a 01 74 12 03 0a 01 78"},
      {"ConnectToAnotherSFURequest: OffererID 6 after SdpOffer 4 on the wire",
       Make<sfu::ConnectToAnotherSFURequest>([](auto& m) {
         m.set_offererid("o");
         m.set_sdpoffer("s");
       }),
       "22 01 73 32 01 6f"},
      {"StartEventRequest: ProxyInfo 5 before AudioHubID 6 on the wire",
       Make<sfu::StartEventRequest>([](auto& m) {
         m.set_audiohubid("a");
         // Calling the mutable accessor is enough to make a submessage present, even with nothing
         // set in it. It is then written as its key and a length of zero, here 2a 00.
         m.mutable_proxyinfo();
       }),
       "2a 00 32 01 61"},

      // Client API: explicit presence, maps and empty records.
      {"Translation with an empty StopUserID carries it",
       Make<proto::Translation>([](auto& m) { m.set_stopuserid(""); }), "2a 00"},
      {"Translation with an empty Error carries it",
       Make<proto::Translation>([](auto& m) { m.set_error(""); }), "42 00"},
      {"Translation with an empty ServerURL carries nothing",
       Make<proto::Translation>([](auto& m) { m.set_serverurl(""); }), ""},
      {"UpdateEventParamsResponse is zero bytes",
       Make<proto::UpdateEventParamsResponse>([](auto&) {}), ""},
      {"FeedbackResponse is zero bytes", Make<proto::FeedbackResponse>([](auto&) {}), ""},
      {"CreateInviteRequest with an empty IntermediateID carries it",
       Make<proto::CreateInviteRequest>([](auto& m) { m.set_intermediateid(""); }), "22 00"},
      {"CreateInviteRequest with an empty ValidBefore carries it",
       Make<proto::CreateInviteRequest>([](auto& m) { m.mutable_validbefore(); }), "2a 00"},
      {"InviteInfo.User with an empty IntermediateID carries it",
       Make<proto::InviteInfo>([](auto& m) { m.mutable_user()->set_intermediateid(""); }),
       "22 02 1a 00"},
      {"PredefinedPhoneNumbers with no numbers carries only its EventID",
       Make<proto::PredefinedPhoneNumbers>([](auto& m) { m.set_eventid("e"); }), "0a 01 65"},
      {"PredefinedPhoneNumbers empty", Make<proto::PredefinedPhoneNumbers>([](auto&) {}), ""},
      {"RecordSpeechTaskCreateRequest with the first status writes nothing",
       Make<proto::RecordSpeechTaskCreateRequest>(
           [](auto& m) { m.set_status(proto::record_in_progress); }),
       ""},
      {"RecordSpeechTaskUpdateRequest with status error",
       Make<proto::RecordSpeechTaskUpdateRequest>([](auto& m) { m.set_status(proto::error); }),
       "10 05"},
      {"GetDLPSettingsResponse with a TLS record of two false flags",
       Make<proto::GetDLPSettingsResponse>([](auto& m) { m.mutable_tls(); }), "32 00"},
      {"UpdateUserRequest with an empty Email wrapper",
       Make<proto::UpdateUserRequest>([](auto& m) { m.mutable_email()->set_value(""); }), "12 00"},
      {"UpdateUserRequest with empty Status and false IsDeleted",
       Make<proto::UpdateUserRequest>([](auto& m) {
         // Neither of these fields tracks presence, so an empty string and false leave no bytes.
         // The Email row above differs because a wrapper is a submessage, which is written once
         // present, even around an empty value.
         m.set_status("");
         m.set_isdeleted(false);
       }),
       ""},
      {"NullableTS with null",
       Make<proto::NullableTS>([](auto& m) { m.set_null(google::protobuf::NULL_VALUE); }), "08 00"},
      {"NullableTS with data", Make<proto::NullableTS>([](auto& m) { m.mutable_data(); }), "12 00"},
      {"NullableTS with neither", Make<proto::NullableTS>([](auto&) {}), ""},
      {"GetOrganizationIDsByDomainNamesResponse puts its entries under 3",
       Make<proto::GetOrganizationIDsByDomainNamesResponse>(
           [](auto& m) { (*m.mutable_organizationids())["d"] = "o"; }),
       "1a 06 0a 01 64 12 01 6f"},
      {"OrgPolicyParamsList starts at 2", Make<proto::OrgPolicyParamsList>([](auto& m) {
         // The two keys are 12 (field 2) and 42 (field 8). Both submessages hold a single true in
         // their field 1, so their bodies are the same 08 01 and only the outer number tells them
         // apart.
         m.mutable_cloudconfsaccessblockbyuseripenabled()->set_value(true);
         m.mutable_alertbeforesharing()->set_enabled(true);
       }),
       "12 02 08 01 42 02 08 01"},
      {"RemoveBreakoutRoomsRequest carries its list as 2",
       Make<proto::RemoveBreakoutRoomsRequest>([](auto& m) { m.add_breakout_romms_id("b"); }),
       "12 01 62"},
      {"GetEventByIDRequest as sent",
       Make<proto::GetEventByIDRequest>([](auto& m) { m.set_event_id("e"); }), "0a 01 65"},
      {"CheckAccessCodeResponse with negative counts",
       Make<proto::CheckAccessCodeResponse>([](auto& m) {
         m.set_issuccess(true);
         // A negative int32 is sign-extended to 64 bits before it is written, so it takes ten
         // bytes. The low 31 bits of INT32_MIN are zero, giving four 80 bytes; bit 31 and those
         // above it are ones, which start in the fifth byte, f8.
         m.set_countfaultattempts(INT32_MIN);
       }),
       "08 01 10 80 80 80 80 f8 ff ff ff ff 01"},
  };
  for (const auto& c : cases) {
    // The trace adds the row's name to a failure, which would otherwise show only a line shared by
    // the whole table.
    SCOPED_TRACE(c.name);
    const auto message = c.make();
    // Comparing hex rather than raw bytes keeps a failure readable. It is an EXPECT, so the
    // decoding below is still checked when the encoding differs.
    EXPECT_EQ(ToHex(message->SerializeAsString()), c.hex);
    // New() makes an empty record of the same concrete type, which the loop knows only as a
    // Message. The caller owns the result, hence the unique_ptr.
    std::unique_ptr<Message> decoded(message->New());
    // The input is the table's hex, not the bytes just produced, so the decoder is checked against
    // the expected encoding and not against its own encoder. A failed parse ends the whole test,
    // including the rows that follow.
    ASSERT_TRUE(decoded->ParseFromString(FromHex(c.hex)));
    // The comparison also sees presence: a record with an empty optional string differs from one
    // where that string was never set.
    EXPECT_TRUE(MessageDifferencer::Equals(*message, *decoded)) << decoded->ShortDebugString();
  }
}

// Here `make` gives an empty record that serves only as the target of the parse.
struct UnknownCase {
  std::string name;
  std::function<std::unique_ptr<Message>()> make;
  std::string hex;  // a field under a number the record does not know
  // This is the number in the first key of the hex: 50 is 80 = 10 * 8 + 0, so field 10, and 0a is
  // 1 * 8 + 2, so field 1.
  int unknown_number;
};

// A peer that sends a number the record skips is read, not refused: the field lands among the
// unknown fields and the record's own fields stay empty.
TEST(WireTest, NumbersTheRecordSkipsAreReadAsUnknownFields) {
  const std::vector<UnknownCase> cases = {
      {"OrgPolicyParamsList field 1", Make<proto::OrgPolicyParamsList>([](auto&) {}), "08 01", 1},
      {"RemoveBreakoutRoomsRequest field 1", Make<proto::RemoveBreakoutRoomsRequest>([](auto&) {}),
       "0a 01 78", 1},
      {"GetOrganizationIDsByDomainNamesResponse entries under 1",
       Make<proto::GetOrganizationIDsByDomainNamesResponse>([](auto&) {}),
       "0a 06 0a 01 64 12 01 6f", 1},
      {"AttachSpeakerReq reserved 10", Make<proto::AttachSpeakerReq>([](auto&) {}), "50 01", 10},
      {"ReceiveOfferRequest reserved 8", Make<sfu::ReceiveOfferRequest>([](auto&) {}), "40 01", 8},
      {"Output field 6", Make<siptranslator::Output>([](auto&) {}), "30 01", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = c.make();
    ASSERT_TRUE(message->ParseFromString(FromHex(c.hex)));
    const auto* reflection = message->GetReflection();
    std::vector<const google::protobuf::FieldDescriptor*> known;
    // ListFields reports only the fields that are set, so an empty list means the input did not
    // end up in any field of the schema.
    reflection->ListFields(*message, &known);
    EXPECT_TRUE(known.empty());
    const auto& unknown = reflection->GetUnknownFields(*message);
    // A length-delimited field counts once whatever it holds: the map entry 0a 06 ... is a single
    // unknown field, its inner keys left unparsed. The assertion stops the test before field(0) is
    // read from an empty set.
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), c.unknown_number);
    // Kept unknown fields travel on unchanged.
    EXPECT_EQ(ToHex(message->SerializeAsString()), c.hex);
  }
}

// These checks go through the generated has_ accessors, the way code that uses the records tells
// "sent but empty" from "not sent".
TEST(WireTest, PresenceTellsAnEmptyValueFromAnAbsentOne) {
  proto::Translation translation;
  // 2a is 5 * 8 + 2, the key of StopUserID, and 00 is its length: the string is there with no
  // characters in it.
  ASSERT_TRUE(translation.ParseFromString(FromHex("2a 00")));
  EXPECT_TRUE(translation.has_stopuserid());
  EXPECT_FALSE(translation.has_error());
  // Empty input is a valid record with nothing set. ParseFromString clears the message first, so
  // the StopUserID from the parse above does not survive into this one.
  ASSERT_TRUE(translation.ParseFromString(""));
  EXPECT_FALSE(translation.has_stopuserid());

  proto::GetDLPSettingsResponse dlp;
  ASSERT_TRUE(dlp.ParseFromString(""));
  EXPECT_FALSE(dlp.has_tls());
  ASSERT_TRUE(dlp.ParseFromString(FromHex("32 00")));
  EXPECT_TRUE(dlp.has_tls());

  proto::UpdateUserRequest user;
  // 12 00 is field 2 with an empty wrapper inside. The email counts as given, with an empty value,
  // while the name was not sent at all.
  ASSERT_TRUE(user.ParseFromString(FromHex("12 00")));
  EXPECT_TRUE(user.has_email());
  EXPECT_FALSE(user.has_name());

  proto::NullableTS ts;
  // The two members share a oneof, so at most one is set at a time. NULL_VALUE is zero, yet the
  // member still counts as set, because a oneof records which member was chosen.
  ts.set_null(google::protobuf::NULL_VALUE);
  EXPECT_EQ(ts.kind_case(), proto::NullableTS::kNull);
  // Merely asking for the mutable submessage selects it and clears the null; no field of it has to
  // be written.
  ts.mutable_data();
  EXPECT_EQ(ts.kind_case(), proto::NullableTS::kData);
  EXPECT_FALSE(ts.has_null());
  // Switching back drops the data again, so the last member set wins in either direction.
  ts.set_null(google::protobuf::NULL_VALUE);
  EXPECT_FALSE(ts.has_data());

  // A present pstn with PIN 0 is a room number "0"; only an absent one means none.
  proto::Event event;
  // 52 is 10 * 8 + 2, so this is field 10 with an empty body. The PIN itself is not in the input,
  // and reading it gives the default 0.
  ASSERT_TRUE(event.ParseFromString(FromHex("52 00")));
  EXPECT_TRUE(event.has_pstn());
  EXPECT_EQ(event.pstn().pin(), 0);
}

// The expected text is the whole single-line form, so spacing, quotes and field order must match
// too.
struct TextCase {
  std::string name;
  std::function<std::unique_ptr<Message>()> make;
  std::string text;
};

// The text form is what the logs show: it must carry the schemas' own field names.
TEST(TextFormTest, RecordsPrintWithTheSchemasNames) {
  const std::vector<TextCase> cases = {
      {"ChangeTilesRequest", Make<signalling::ChangeTilesRequest>([](auto& m) {
         m.set_eventid("e");
         m.set_sessionid("s");
         m.mutable_tileparams()->set_mode(signalling::SIDEPANEL);
         m.mutable_tileparams()->mutable_mosaicparams()->set_maxtilescount(9);
       }),
       R"(EventID: "e" SessionID: "s" TileParams { Mode: SIDEPANEL MosaicParams { MaxTilesCount: 9 } })"},
      {"MOSAIC is the zero value and is not printed", Make<signalling::TileParams>([](auto& m) {
         // Setting the zero value leaves no trace in the text, so a reader of the logs sees no
         // Mode at all for a mosaic.
         m.set_mode(signalling::MOSAIC);
         m.mutable_mosaicparams()->set_maxtilescount(24);
       }),
       "MosaicParams { MaxTilesCount: 24 }"},
      {"GetUserForSIPRequest", Make<proto::GetUserForSIPRequest>([](auto& m) {
         m.set_fromusername("alice");
         m.set_role(proto::GetUserForSIPRequest::DEVICE);
         m.set_organizationid("org");
       }),
       R"(FromUsername: "alice" Role: DEVICE OrganizationID: "org")"},
      {"UpdatePhoneCallStatusRequest with an unnamed status",
       Make<signalling::UpdatePhoneCallStatusRequest>([](auto& m) {
         // With no name to print for 11, the text form falls back to the bare number, so the value
         // is still visible.
         m.set_status(static_cast<signalling::UpdatePhoneCallStatusRequest::CallStatus>(11));
       }),
       "Status: 11"},
      {"AddVideoOutputRequest", Make<transcoder_server::AddVideoOutputRequest>([](auto& m) {
         m.set_id("o");
         m.mutable_targetaddress()->set_ip("10.0.0.1");
         m.mutable_targetaddress()->set_port(4000);
         m.set_incodec(transcoder_server::H264);
         m.set_outcodec(transcoder_server::VP8);
       }),
       R"(ID: "o" TargetAddress { IP: "10.0.0.1" Port: 4000 } InCodec: H264 OutCodec: VP8)"},
      {"RestartDeadSFUResponse",
       Make<mediacontroller::RestartDeadSFUResponse>([](auto& m) { m.add_deadsesionids("x"); }),
       R"(deadSesionIDs: "x")"},
      {"RemoveBreakoutRoomsRequest",
       Make<proto::RemoveBreakoutRoomsRequest>([](auto& m) { m.add_breakout_romms_id("b"); }),
       R"(breakout_romms_id: "b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary record lives until the end of this full expression, long enough for its text
    // to be built and compared.
    EXPECT_EQ(c.make()->ShortDebugString(), c.text);
  }
}

// The generated name lookup is checked apart from the text form because the two differ for an
// unnamed value.
TEST(TextFormTest, CallStatusNamesAreTheLoggedTexts) {
  using Request = signalling::UpdatePhoneCallStatusRequest;
  EXPECT_EQ(Request::CallStatus_Name(Request::NOT_AVAILABLE), "NOT_AVAILABLE");
  EXPECT_EQ(Request::CallStatus_Name(Request::ERROR), "ERROR");
  // The lookup gives an empty string here, where the text form prints 11. Code that logs only this
  // name shows nothing for such a status.
  EXPECT_EQ(Request::CallStatus_Name(static_cast<Request::CallStatus>(11)), "");
}

struct JsonCase {
  std::string name;
  std::function<std::unique_ptr<Message>()> make;
  std::string json;
};

// As with the wire bytes, each row is written and read back, but the names are proved only by the
// exact string comparison.
TEST(JsonFormTest, RecordsUseTheirJsonNames) {
  const std::vector<JsonCase> cases = {
      {"AlertBeforeSharingOrgPolicyParam has JSON names of its own",
       Make<proto::AlertBeforeSharingOrgPolicyParam>([](auto& m) {
         // The key is_enabled matches neither the accessor's name nor what the default rule would
         // produce, so the schema must give it explicitly.
         m.set_enabled(true);
         m.mutable_values()->set_ru("r");
       }),
       R"({"is_enabled":true,"values":{"RU":"r"}})"},
      {"VideoStream follows the standard rule",
       Make<signalling::VideoStream>([](auto& m) { m.set_is_enabled(true); }),
       R"({"isEnabled":true})"},
      {"UserSession keeps userID", Make<proto::UserSession>([](auto& m) { m.set_userid("u"); }),
       R"({"userID":"u"})"},
      {"GetEventBySIPNumberRequest",
       Make<proto::GetEventBySIPNumberRequest>([](auto& m) { m.set_sip_number("1234567"); }),
       R"({"sipNumber":"1234567"})"},
      {"StartCallRequest keeps the mixed case", Make<sipserver::StartCallRequest>([](auto& m) {
         // Protobuf's default rule only removes underscores and capitalises the letter after each.
         // A name without underscores keeps its leading capital, so EventID does not become
         // eventID.
         m.set_eventid("e");
         m.set_callsessionid("c");
       }),
       R"({"EventID":"e","CallSessionID":"c"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = c.make();
    std::string json;
    // The default options add no whitespace and leave out unset fields, which is why the expected
    // strings are compact and list just what the row filled in.
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(*message, &json).ok());
    EXPECT_EQ(json, c.json);
    std::unique_ptr<Message> decoded(message->New());
    // The JSON parser accepts a field's original schema name as well as its JSON name, so this
    // step alone would not notice a changed JSON name. Under the default options it does refuse a
    // key it does not know.
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(c.json, decoded.get()).ok());
    EXPECT_TRUE(MessageDifferencer::Equals(*message, *decoded));
  }
}

}  // namespace
