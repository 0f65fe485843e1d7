/*
 * Checks the signalling messages in both directions: requests and session descriptions are encoded
 * and compared with saved texts, while server messages are decoded and read field by field.
 * Incoming text goes through two stages, DecodeMessage for the envelope and then ReadRecord for
 * the typed record inside its Params, and the tests cover the errors of each stage separately.
 * Compressed payloads are checked through the ShellEncode and ShellDecode test helpers, so the
 * code under test is not its own judge. The last test feeds every saved input, and damaged copies
 * of it, to the fuzz entry point.
 */
#include "pkg/webrtc/model/messages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "pkg/webrtc/reports/client_stat_msg.h"
#include "test/util/files.h"
#include "tools/pkg/pubsub/tools/encode.h"
#include "tools/pkg/pubsub/tools/shell_decode.h"

// Declared by hand, so it must be kept in step with the definition: C linkage carries no parameter
// types, and the linker would not notice a changed signature.
extern "C" int SignallingFuzzOne(const uint8_t* data, size_t size);

namespace webrtc::model {
namespace {

using pubsub::tools::testing::ShellDecode;
using pubsub::tools::testing::ShellEncode;

std::filesystem::path TestData() { return testutil::SourcePath("pkg/webrtc/model/testdata"); }

// A golden file's text without the line ends that close it.
std::string Golden(const std::filesystem::path& path) {
  std::string text = testutil::ReadFile(path);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. After an empty file the test goes on and compares with an empty text.
  EXPECT_FALSE(text.empty()) << path;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Only '\n' is stripped: a golden file saved with "\r\n" would keep its last '\r' and fail the
  // comparison.
  return text;
}

// The comparison is of whole texts, so key order and spacing count as well as values.
TEST(Requests, EncodeAsTheGoldenFilesHoldThem) {
  struct Case {
    // The file's name under golden/ without ".json"; it also labels the failure.
    std::string golden;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"sdp_offer", EncodeRequest(kMethodSDPOffer, ToJson(SDPReq{.Offer = "T0ZGRVI=", .Transceivers = OfferTransceivers()}))},
      {"subscribe", EncodeRequest(kMethodSubscribe, ToJson(SubscribeParams{"ev-1", "cs-2", "2.0"}))},
      {"unsubscribe", EncodeRequest(kMethodUnsubscribe, ToJson(SubscribeParams{"ev-1", "cs-2", ""}))},
      {"mic_state_change", EncodeRequest(kMethodMicStateChange, ToJson(ChangeStateParams{true}))},
      {"cam_state_change", EncodeRequest(kMethodCamStateChange, ToJson(ChangeStateParams{false}))},
      {"screensharing_switch_on", EncodeRequest(kMethodScreenSharingOn)},
      {"screensharing_switch_off", EncodeRequest(kMethodScreenSharingOff)},
      {"im_here_confirm", EncodeRequest(kMethodImHere)},
      {"conf_speakers_state", EncodeRequest(kMethodConfSpeakersState, ConfSpeakersStateParams("sess-9"))},
      {"get_screensharing_from_user",
       EncodeRequest(kMethodGetScreenSharing, ToJson(ScreenSharingParams{"u-7", "sess-9", "5", ""}))},
      {"access_code_check", EncodeRequest(kMethodAccessCodeCheck, AccessCodeCheckParams("4711"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    EXPECT_EQ(c.encoded, Golden(TestData() / "golden" / (c.golden + ".json")));
  }
}

TEST(Requests, StatisticsReportTravelsCompressedAsAJsonText) {
  // Video is filled in, Screensharing is present but left at its defaults, and Client has only
  // some fields set, so one golden text shows how each degree of filling is written.
  reports::CClientStatMsg report;
  report.Video = reports::Video{
      .Out = {.IsEnabled = true, .Framerate = 25, .Resolution = {1280, 720}, .TargetBitrate = 900, .Mid = 3},
      .In = {{.Resolution = {0, 360}, .FreezeCount = 2}}};
  report.Screensharing = reports::Screensharing{};  // never measured: "out":{"resolution":{}}
  report.Client = reports::Client{.CPULoad = 12, .RAMUsageKbyte = 2048};
  auto text = pubsub::tools::Encode(reports::ToJson(report), true);
  ASSERT_TRUE(text);
  // The decoded text is compared, not the compressed bytes: different gzip implementations or
  // settings may compress the same text differently.
  EXPECT_EQ(ShellDecode(*text, true), Golden(TestData() / "golden/client_stat.json"));

  std::string request = EncodeRequest(kMethodClientStatZip, OrderedJson(*text));
  std::string golden = Golden(TestData() / "golden/client_stat_zip.json");
  // The golden request holds '@' where the compressed report belongs. Base64 has no characters
  // that JSON must escape, so the text can be put in as it is. Without an '@' in the file, replace
  // would throw, since find returns npos.
  golden.replace(golden.find('@'), 1, *text);
  EXPECT_EQ(request, golden);

  // With no section set the report is an empty object, unlike the present but unmeasured
  // Screensharing above, which still leaves its keys.
  auto empty = pubsub::tools::Encode(reports::ToJson(reports::CClientStatMsg{}), true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(ShellDecode(*empty, true), "{}");
}

TEST(SessionDescriptions, OfferIsJsonGzipBase64AndAnswerIsReadBack) {
  const std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  auto offer = CompressSessionDescription({"offer", sdp});
  ASSERT_TRUE(offer);
  // In this raw literal \r\n is a backslash and a letter, the JSON escapes, whereas `sdp` holds
  // the real control characters.
  EXPECT_EQ(ShellDecode(*offer, true), R"({"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"})");

  // The keys come in the other order and "x" is unknown; neither may disturb the reading.
  auto answer = DecompressSessionDescription(ShellEncode(R"({"sdp":"v=0\r\n","type":"answer","x":1})"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Type, "answer");
  EXPECT_EQ(answer->SDP, "v=0\r\n");

  struct Case {
    std::string name;
    std::string compressed;
    std::string error;
  };
  // Each input passes the layers before the one it breaks: "plain text" is valid base64 but no
  // gzip, "{oops" unpacks well but is no JSON, and the last is JSON with a number where the SDP
  // text belongs. The error therefore tells which layer refused.
  for (const Case& c : std::vector<Case>{
           {"not base64", "%%%%", "illegal base64 data at input byte 0"},
           {"not gzip", pubsub::tools::EncodeBase64("plain text"), "gzip: invalid data"},
           {"not json", ShellEncode("{oops"), "invalid session description: not a JSON document"},
           {"sdp not a text", ShellEncode(R"({"type":"answer","sdp":5})"),
            "json: cannot unmarshal number into field \"sdp\" of type string"},
       }) {
    SCOPED_TRACE(c.name);
    auto out = DecompressSessionDescription(c.compressed);
    // Fatal, because the error may be read only from a result that holds one.
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.error);
  }
}

TEST(SessionDescriptions, AnswerParams) {
  struct Case {
    std::string params;
    std::string answer;  // empty: an error
    std::string error;
  };
  // Null params have an error of their own; an array, a non-text answer and a missing answer share
  // the other.
  for (const Case& c : std::vector<Case>{
           {R"({"answer":"QUJD","other":1})", "QUJD", ""},
           {"null", "", "sdp answer params from webrtc is nil"},
           {R"(["QUJD"])", "", "sdp answer from webrtc has no answer text"},
           {R"({"answer":7})", "", "sdp answer from webrtc has no answer text"},
           {R"({})", "", "sdp answer from webrtc has no answer text"},
       }) {
    SCOPED_TRACE(c.params);
    auto out = AnswerFromParams(Json::parse(c.params));
    if (c.answer.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Text(), c.error);
    } else {
      // The result is compared with the text directly, so an unexpected error fails the check
      // without being dereferenced.
      EXPECT_EQ(out, c.answer);
    }
  }
}

TEST(ServerMessages, YouJoinedReadsEveryField) {
  // DecodeMessage leaves Params as JSON; the method, checked below, tells which record type to
  // read them as.
  auto decoded = DecodeMessage(Golden(TestData() / "you_joined.json"));
  ASSERT_FALSE(decoded.error);
  EXPECT_EQ(decoded.message.ID, 1);
  EXPECT_EQ(decoded.message.Method, kServerYouJoined);
  auto p = ReadRecord<YouJoinParams>(decoded.message.Params);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Event.ID, "ev-1");
  EXPECT_EQ(p->Event.Name, "Weekly");
  EXPECT_TRUE(p->Event.IsOnCloud);
  EXPECT_EQ(p->Event.Slug, "weekly");
  EXPECT_EQ(p->Event.PSTN.Number, "+100");
  EXPECT_EQ(p->Event.PSTN.Pin, 1234);
  // Fatal, since the next line indexes the second element.
  ASSERT_EQ(p->Event.PredefinedPhoneNumbers.size(), 2u);
  EXPECT_EQ(p->Event.PredefinedPhoneNumbers[1].PhoneNumber, "+300");
  EXPECT_TRUE(p->EventParams.IsGuestAccess);
  EXPECT_FALSE(p->EventParams.IsWaitingRoomEnabled);
  EXPECT_TRUE(p->EventParams.IsAccessOnlyWithModerators);
  EXPECT_TRUE(p->EventParams.ChatAllowedParams.IsEnabled);
  EXPECT_EQ(p->EventParams.ChatAllowedParams.DisableReason, "none");
  EXPECT_TRUE(p->EventParams.IsWebinar);
  EXPECT_TRUE(p->EventParams.IsAudioRecord);
  // "is_enable" is the key of the allowed-params records; "is_enabled" there is unknown.
  EXPECT_FALSE(p->EventParams.RecordAllowedParams.IsEnabled);
  EXPECT_FALSE(p->EventParams.PhoneCallAllowedParams.IsEnabled);
  EXPECT_EQ(p->EventParams.PhoneCallAllowedParams.DisableReason, "policy");
  EXPECT_EQ(p->EventOrganization.Name, "Org");
  EXPECT_EQ(p->SecondsFromStart, 42);
  EXPECT_EQ(p->IcePolicy, "all");
  ASSERT_EQ(p->IceServers.size(), 2u);
  // Comparing the whole record also checks that the URLs keep their order.
  EXPECT_EQ(p->IceServers[0],
            (TurnServer{"u", "c", {"turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349"}}));
  EXPECT_EQ(p->IceServers[1], (TurnServer{"", "", {"stun:127.0.0.1:3478"}}));
  EXPECT_EQ(p->PreferredCodecs.Video.Codec, "H264");
  EXPECT_TRUE(p->PreferredCodecs.Video.IsPreferHardware);
  EXPECT_TRUE(p->PreferredCodecs.Video.Svc.IsEnabled);  // SVC reads "is_enabled"
  EXPECT_EQ(p->PreferredCodecs.Video.Svc.Profile, "L1T3");
  EXPECT_EQ(p->PreferredCodecs.ScreenSharing.Codec, "VP8");
}

TEST(ServerMessages, ConferenceStateWithNullRecords) {
  auto decoded = DecodeMessage(Golden(TestData() / "conf_speakers_state.json"));
  ASSERT_FALSE(decoded.error);
  auto p = ReadRecord<ConferenceStateParams>(decoded.message.Params);
  ASSERT_TRUE(p) << p.error().Text();
  // The record is optional and is dereferenced below, so its absence must end the test here.
  ASSERT_TRUE(p->BreakOutRooms);
  EXPECT_EQ(p->BreakOutRooms->ParentEventID, "ev-0");
  EXPECT_TRUE(p->BreakOutRooms->BreakOutRoomOpened);
  ASSERT_EQ(p->BreakOutRooms->BreakoutRooms.size(), 2u);
  EXPECT_EQ(p->BreakOutRooms->BreakoutRooms[1].Title, "Room B");
  ASSERT_EQ(p->Speakers.size(), 1u);
  EXPECT_EQ(p->Speakers[0].SessionID, "s-1");
  EXPECT_TRUE(p->Speakers[0].MicState);
  EXPECT_TRUE(p->Speakers[0].CamMirroringState);
  EXPECT_EQ(p->Speakers[0].WebinarRole, "speaker");
  EXPECT_TRUE(p->SpeakersInWaitingRoom.empty());
  EXPECT_FALSE(p->ScreenSharing);  // null: nobody presents
}

// The lenient reading: a missing key is zero, an unknown one is ignored, a wrong type fails
// the whole record.
TEST(ServerMessages, ReadRules) {
  struct Case {
    std::string params;
    std::string error;  // empty: reads
  };
  // An int field takes only whole numbers that fit: 1.5 has a fraction, and 18446744073709551615
  // is 2^64-1, which a plain conversion to a signed integer would turn into -1. A null is accepted
  // for a bool or an int. When the params themselves are no object, the error names no field.
  for (const Case& c : std::vector<Case>{
           {R"({})", ""},
           {R"({"unknown":{"deep":[1]}})", ""},
           {R"({"allow_reconnect":true,"code":4001,"message":"bye"})", ""},
           {R"({"allow_reconnect":null,"code":null})", ""},
           {R"({"code":"4001"})", "json: cannot unmarshal string into field \"code\" of type int"},
           {R"({"code":1.5})", "json: cannot unmarshal number into field \"code\" of type int"},
           {R"({"code":18446744073709551615})", "json: cannot unmarshal number into field \"code\" of type int"},
           {R"({"allow_reconnect":"yes"})", "json: cannot unmarshal string into field \"allow_reconnect\" of type bool"},
           {R"({"message":["a"]})", "json: cannot unmarshal array into field \"message\" of type string"},
           {R"("text")", "json: cannot unmarshal string of type object"},
       }) {
    SCOPED_TRACE(c.params);
    auto p = ReadRecord<ConferenceDisconnectParams>(Json::parse(c.params));
    if (c.error.empty()) {
      ASSERT_TRUE(p) << p.error().Text();
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Text(), c.error);
    }
  }
  // The table checks only that this input reads; here its values are checked too.
  auto full = ReadRecord<ConferenceDisconnectParams>(Json::parse(R"({"allow_reconnect":true,"code":4001,"message":"bye"})"));
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->AllowReconnect);
  EXPECT_EQ(full->Code, 4001);
  EXPECT_EQ(full->Message, "bye");

  // A wrong type deep inside fails the outer record too.
  auto nested = ReadRecord<YouJoinParams>(Json::parse(R"({"ice_servers":[{"urls":"stun:x"}]})"));
  ASSERT_FALSE(nested);
  // The error names the innermost field, "urls", and not the path through "ice_servers".
  EXPECT_EQ(nested.error().Text(), "json: cannot unmarshal string into field \"urls\" of type array");
  // The rule holds for list elements too: "a" is fine, but the 2 fails the whole record.
  auto list = ReadRecord<WebinarModeParams>(Json::parse(R"({"speakers_id":["a",2]})"));
  ASSERT_FALSE(list);
}

TEST(ServerMessages, Envelope) {
  struct Case {
    std::string raw;
    std::string method;
    bool not_json;
    std::string error;  // empty: none
  };
  // `not_json` separates text that does not parse, the empty text included, from valid JSON of the
  // wrong shape, such as [1,2]. The method survives a bad id: "server:mute_one" is still reported
  // beside the error. The "result" and "error" keys of an envelope do not make decoding fail.
  for (const Case& c : std::vector<Case>{
           {R"({"id":2128506,"jsonrpc":"2.0","method":"server:conf_complete","params":{}})", "server:conf_complete", false, ""},
           {R"({"method":"server:mute_all","result":1,"error":{}})", "server:mute_all", false, ""},
           {R"({"id":"x","method":"server:mute_one"})", "server:mute_one", false,
            "json: cannot unmarshal string into field \"id\" of type int"},
           {R"({"method":7})", "", false, "json: cannot unmarshal number into field \"method\" of type string"},
           {R"([1,2])", "", false, "json: cannot unmarshal array of type BaseRequest"},
           {"not json", "", true, "invalid character in message: not a JSON document"},
           {"", "", true, "invalid character in message: not a JSON document"},
       }) {
    SCOPED_TRACE(c.raw);
    auto d = DecodeMessage(c.raw);
    EXPECT_EQ(d.message.Method, c.method);
    EXPECT_EQ(d.not_json, c.not_json);
    EXPECT_EQ(d.error ? d.error->Text() : "", c.error);
  }
  // Params may be any JSON value and are passed on unchanged; a message without them gets null.
  auto with_params = DecodeMessage(R"({"method":"m","params":[1,"two",true]})");
  EXPECT_EQ(with_params.message.Params, Json::parse(R"([1,"two",true])"));
  EXPECT_TRUE(DecodeMessage(R"({"method":"m"})").message.Params.is_null());
}

// The fuzz entry over the saved inputs and random mutations of them: nothing crashes.
TEST(SignallingFuzz, CorpusAndMutations) {
  std::vector<std::string> seeds;
  // The directory iterator does not descend into subfolders, so "golden" is listed beside its
  // parent.
  for (const auto& dir : {TestData(), TestData() / "golden", TestData().parent_path() / "fuzz/corpus"}) {
    // Iterating a missing folder would throw.
    if (!std::filesystem::exists(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      if (entry.is_regular_file()) seeds.push_back(testutil::ReadFile(entry.path()));
  }
  // Keeps the test from passing by having found next to nothing to run.
  ASSERT_GE(seeds.size(), 10u);
  // The fixed seed repeats the same random numbers on every run, but the order of directory
  // entries is unspecified, so the mutations a given file gets may differ between machines.
  std::mt19937 rng(7);
  for (const auto& seed : seeds) {
    SignallingFuzzOne(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
    // With the least allowed ten seeds this makes 10 * 301 = 3010 calls, counting the unchanged
    // input.
    for (int i = 0; i < 300; ++i) {
      std::string m = seed;
      // Up to three bytes change, as a position may be drawn twice. The empty check prevents a
      // modulo by zero.
      for (int k = 0; k < 3 && !m.empty(); ++k) m[rng() % m.size()] = static_cast<char>(rng());
      // About one copy in four is also cut short. The new length runs from 0 to the present size,
      // so a 10-byte input ends with 0 to 10 bytes and never grows; the + 1 also keeps the divisor
      // above zero for an empty one.
      if (rng() % 4 == 0) m.resize(rng() % (m.size() + 1));
      SignallingFuzzOne(reinterpret_cast<const uint8_t*>(m.data()), m.size());
    }
  }
}

}  // namespace
}  // namespace webrtc::model
