// The media controller client against the fake service: the requests each operation builds,
// what it makes of the answers, its log entries and its deadline.

#include "pkg/grpcclients/media_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "pkg/grpcclients/log_capture.h"
#include "pkg/grpcclients/test_util.h"
#include "test/fakes/fake_media_controller.h"
#include "test/fakes/fake_server.h"

namespace grpcclients {
namespace {

using testing::Await;
using testing::Plain;
using testing::LogCapture;
using testing::Threads;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives each test its own fake service, server, client and log, since GoogleTest builds a new
// fixture per test. Recorded requests and log lines therefore start empty, which lets tests index
// the first request or compare total counts.
class MediaControllerTest : public ::testing::Test {
 protected:
  // The server must start first, because Make reads its address. The 5000 ms timeout is far longer
  // than the tests' ordinary calls should need; the deadline test makes its own client with a
  // short one.
  void SetUp() override {
    server_ = fakes::FakeServer::Start({&service_});
    client_ = Make(5000);
  }

  // Every client built here writes to the same log_ and uses the organization "org-1", which the
  // request checks look for.
  std::unique_ptr<MediaController> Make(int64_t timeout_ms) {
    auto client = NewMediaController(Plain({server_->Address()}), timeout_ms, "org-1", log_.Logger());
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }

  // Runs an operation on the fixture's threads and waits for its result, so the tests can be
  // written as plain sequential code.
  template <class T>
  common::Result<T> Run(boost::asio::awaitable<common::Result<T>> task) {
    return Await(threads_.io, std::move(task));
  }

  // Members are destroyed in reverse order: the threads first, then the client, then the server,
  // and only then the service the server points to. Moving service_ below server_ would leave the
  // server with a dangling pointer during teardown.
  LogCapture log_;
  fakes::FakeMediaController service_;
  std::unique_ptr<fakes::FakeServer> server_;
  std::unique_ptr<MediaController> client_;
  Threads threads_{2};
};

// Covers both special counts and the mosaic. The count 9 shows that the mode, not the maximum,
// tells a mosaic of nine from the side panel and spotlight. The count -1 shows that negative
// values are forwarded as they are.
TEST_F(MediaControllerTest, TileModes) {
  struct Case {
    int64_t tiles;
    signalling::TileMode mode;
    int32_t max_tiles;
  };
  const std::vector<Case> cases = {
      {0, signalling::SIDEPANEL, 9}, {1, signalling::SPOTLIGHT, 9}, {9, signalling::MOSAIC, 9},
      {24, signalling::MOSAIC, 24},  {-1, signalling::MOSAIC, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tiles);
    ASSERT_TRUE(Run(client_->ChangeTiles("e1", "s1", c.tiles)).has_value());
    // The fake keeps the requests of earlier rounds, so the newest one belongs to this case.
    const auto sent = service_.Requests<signalling::ChangeTilesRequest>("ChangeTiles").back();
    EXPECT_EQ(sent.eventid(), "e1");
    EXPECT_EQ(sent.sessionid(), "s1");
    ASSERT_TRUE(sent.has_tileparams());
    ASSERT_TRUE(sent.tileparams().has_mosaicparams());
    EXPECT_EQ(sent.tileparams().mode(), c.mode);
    EXPECT_EQ(sent.tileparams().mosaicparams().maxtilescount(), c.max_tiles);
  }
  // Each round logs one line, so this looks for the line of the first case among five.
  EXPECT_THAT(log_.Messages(""), ::testing::Contains(
      "ChangeTiles() - eventID: e1, sessionID: s1, tileMode: Mode: SIDEPANEL MosaicParams { MaxTilesCount: 9 }"));
}

// Makes the same call twice with identical arguments, so the generated ID is the only thing that
// may differ. Then it makes the call fail and checks the error and the log.
TEST_F(MediaControllerTest, SipTranslatorOutputGetsAFreshIdPerCall) {
  siptranslator::Quality quality;
  quality.set_width(1280);
  quality.set_height(720);
  quality.set_bitratekbitsec(1500);
  quality.set_framerate(30);
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto id = Run(client_->AddOutputSipTranslator("e1", "10.0.0.5:40000", 96, quality, siptranslator::H264, "hide-1",
                                                  siptranslator::FACES, "sess-1"));
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    EXPECT_EQ(id->size(), 24u);
    // npos means that no character outside the 52 letters was found.
    EXPECT_EQ(id->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
    ids.insert(*id);
    const auto sent = service_.Requests<siptranslator::AddOutputRequest>("AddOutputSipTranslator").back();
    // The returned ID must be the one that was sent, otherwise the caller could not address the
    // output later.
    EXPECT_EQ(sent.output().id(), *id);
    EXPECT_EQ(sent.eventid(), "e1");
    EXPECT_EQ(sent.organizationid(), "org-1");
    EXPECT_EQ(sent.sessionid(), "sess-1");
    EXPECT_EQ(sent.output().videoaddr(), "10.0.0.5:40000");
    EXPECT_EQ(sent.output().videocodec(), siptranslator::H264);
    EXPECT_EQ(sent.output().videopayload(), 96);
    EXPECT_EQ(sent.output().videotype(), siptranslator::FACES);
    EXPECT_EQ(sent.output().hidesessionid(), "hide-1");
    EXPECT_EQ(sent.output().quality().bitratekbitsec(), 1500);
    // The client never fills in this field, so it must stay absent and not arrive as an empty
    // message.
    EXPECT_FALSE(sent.has_proxyinfo());
  }
  // A set drops duplicates, so a size of 2 proves that the two IDs differ.
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_THAT(log_.Messages("MediaControllerGrpcClient.AddOutputSipTranslator"),
              ElementsAre("prepare", "done", "prepare", "done"));
  const auto prepare = log_.Entries("MediaControllerGrpcClient.AddOutputSipTranslator")[0];
  // The video address stays readable in the logged request after RedactedText has processed it.
  EXPECT_THAT(prepare.value("req", ""), HasSubstr("VideoAddr: \"10.0.0.5:40000\""));

  service_.Fail("AddOutputSipTranslator", grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "no translator"));
  auto failed = Run(client_->AddOutputSipTranslator("e1", "a:1", 96, quality, siptranslator::H264, "", siptranslator::ALL, ""));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "RESOURCE_EXHAUSTED: no translator");
  // A failed call still ends with "done"; the failure is seen in the result, not in the message.
  EXPECT_EQ(log_.Messages("MediaControllerGrpcClient.AddOutputSipTranslator").back(), "done");
}

// Runs one request against four outcomes: a usable address, no address, an address without
// contents, and a failed RPC. An empty `error` in a case means that success is expected.
TEST_F(MediaControllerTest, TranscoderOutput) {
  transcoder_server::Quality quality;
  quality.set_width(640);
  struct Case {
    std::string name;
    std::optional<transcoder_server::AddVideoOutputResponse> answer;  // nullopt: the call fails
    std::string error;
  };
  transcoder_server::AddVideoOutputResponse good;
  // The answer's own ID has no place in TranscoderInput, so its value must not affect the result.
  good.set_id("ignored");
  good.mutable_inputaddress()->set_ip("10.1.1.1");
  good.mutable_inputaddress()->set_port(50000);
  transcoder_server::AddVideoOutputResponse no_address;
  no_address.set_id("t1");
  transcoder_server::AddVideoOutputResponse empty_address;
  // Calling the mutable accessor marks the submessage as present without setting anything in it.
  // has_inputaddress() is then true, and the case reaches the check for an empty IP.
  empty_address.mutable_inputaddress();
  const std::vector<Case> cases = {
      {"input address", good, ""},
      {"no input address", no_address, "transcoder returned no input address"},
      {"empty input address", empty_address, "transcoder returned no input address"},
      {"call fails", std::nullopt, "UNAVAILABLE: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) {
      service_.Reply("AddVideoOutputTransServer", *c.answer);
    } else {
      service_.Fail("AddVideoOutputTransServer", grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
    }
    auto input = Run(client_->AddVideoOutputTransServer("e1", "out-1", "10.0.0.5", "10.0.0.6", 40002, 9090, 97,
                                                        transcoder_server::H263, transcoder_server::H264, quality));
    if (c.error.empty()) {
      ASSERT_TRUE(input.has_value()) << input.error().Text();
      EXPECT_EQ(input->IP, "10.1.1.1");
      EXPECT_EQ(input->Port, 50000);
    } else {
      ASSERT_FALSE(input.has_value());
      EXPECT_EQ(input.error().Text(), c.error);
    }
  }
  // Apart from the random OutSSRC every round sends the same fields, so checking the last request
  // is enough.
  const auto sent = service_.Requests<transcoder_server::AddVideoOutputRequest>("AddVideoOutputTransServer").back();
  EXPECT_EQ(sent.eventid(), "e1");
  EXPECT_EQ(sent.id(), "out-1");
  EXPECT_EQ(sent.targetaddress().ip(), "10.0.0.5");
  EXPECT_EQ(sent.targetaddress().port(), 40002);
  EXPECT_EQ(sent.callbackaddress().ip(), "10.0.0.6");
  EXPECT_EQ(sent.callbackaddress().port(), 9090);
  EXPECT_EQ(sent.outpayload(), 97);
  EXPECT_EQ(sent.incodec(), transcoder_server::H263);
  EXPECT_EQ(sent.outcodec(), transcoder_server::H264);
  EXPECT_EQ(sent.quality().width(), 640);
  EXPECT_EQ(sent.organizationid(), "org-1");
  // Four rounds give four pairs, including the failed call and the two rejected answers, because
  // "done" is logged before the answer is judged.
  EXPECT_THAT(log_.Messages("MediaControllerGrpcClient.AddVideoOutputTransServer"),
              ElementsAre("prepare", "done", "prepare", "done", "prepare", "done", "prepare", "done"));
}

// Samples 200 random values and checks both their range and their spread.
TEST_F(MediaControllerTest, OutSSRCStaysBelowItsBound) {
  // The answer needs a valid address, otherwise every call would be turned into an error and the
  // loop would stop at its first assertion.
  service_.Reply("AddVideoOutputTransServer", [] {
    transcoder_server::AddVideoOutputResponse answer;
    answer.mutable_inputaddress()->set_ip("10.1.1.1");
    answer.mutable_inputaddress()->set_port(5000);
    return answer;
  }());
  std::set<uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(Run(client_->AddVideoOutputTransServer("e1", "o", "a", "b", 1, 2, 97, transcoder_server::H264,
                                                       transcoder_server::H264, {}))
                    .has_value());
  }
  for (const auto& sent : service_.Requests<transcoder_server::AddVideoOutputRequest>("AddVideoOutputTransServer")) {
    // The field is signed, so draws above 2147483647 arrive negative and would pass any upper
    // bound. The cast restores the unsigned value: -2086026383 becomes 2208940913 again, just
    // under the limit.
    const uint32_t ssrc = static_cast<uint32_t>(sent.outssrc());
    EXPECT_LT(ssrc, 2208940914u);
    seen.insert(ssrc);
  }
  // With about 2.2 billion possible values, even one repeat in 200 draws is very unlikely. The
  // margin of nine keeps chance from failing the test.
  EXPECT_GT(seen.size(), 190u);  // fresh draws, not a constant
}

// Gives every output operation a different ID, so a request sent to the wrong RPC or an ID put in
// the wrong field shows up. Each operation runs once, which is why index 0 is enough below.
TEST_F(MediaControllerTest, OutputOperationsNameTheOutput) {
  ASSERT_TRUE(Run(client_->RemoveOutputSipTranslator("e1", "st-1")).has_value());
  ASSERT_TRUE(Run(client_->RequestKeyFrameSipTranslator("e1", "st-2")).has_value());
  ASSERT_TRUE(Run(client_->SetBitrateSipTranslator("e1", "st-3", 800)).has_value());
  ASSERT_TRUE(Run(client_->SetEventLiveSiptranslator("e1", "st-4")).has_value());
  ASSERT_TRUE(Run(client_->RemoveOutputTransServer("e1", "tr-1")).has_value());
  ASSERT_TRUE(Run(client_->RequestKeyFrameTransServer("e1", "tr-2")).has_value());
  ASSERT_TRUE(Run(client_->SetBitrateTransServer("e1", "tr-3", 900)).has_value());
  ASSERT_TRUE(Run(client_->SetOutputLiveTransServer("e1", "tr-4")).has_value());
  ASSERT_TRUE(Run(client_->ChangeNoiseSuppressionStateSFU("u1", "s1", "e1", true)).has_value());

  EXPECT_EQ(service_.Requests<siptranslator::RemoveOutputRequest>("RemoveOutputSipTranslator")[0].outputid(), "st-1");
  EXPECT_EQ(service_.Requests<siptranslator::RequestKeyFrameRequest>("RequestKeyFrameSipTranslator")[0].outputid(),
            "st-2");
  const auto st_bitrate = service_.Requests<siptranslator::SetBitrateRequest>("SetBitrateSipTranslator")[0];
  EXPECT_EQ(st_bitrate.outputid(), "st-3");
  EXPECT_EQ(st_bitrate.bitrate(), 800);
  // Recorded under the RPC's name, which differs from the client method SetEventLiveSiptranslator.
  EXPECT_EQ(service_.Requests<siptranslator::SetOutputLiveRequest>("SetOutputLiveSipTranslator")[0].outputid(), "st-4");
  EXPECT_EQ(service_.Requests<transcoder_server::RemoveOutputRequest>("RemoveOutputTransServer")[0].id(), "tr-1");
  EXPECT_EQ(service_.Requests<transcoder_server::RequestKeyFrameRequest>("RequestKeyFrameTransServer")[0].id(), "tr-2");
  const auto tr_bitrate = service_.Requests<transcoder_server::SetBitrateRequest>("SetBitrateTransServer")[0];
  EXPECT_EQ(tr_bitrate.outputid(), "tr-3");
  EXPECT_EQ(tr_bitrate.bitrate(), 900);
  EXPECT_EQ(service_.Requests<transcoder_server::SetOutputLiveRequest>("SetOutputLiveTransServer")[0].id(), "tr-4");
  const auto noise = service_.Requests<sfu::ChangeNoiseSuppressionStateRequest>("ChangeNoiseSuppressionStateSFU")[0];
  EXPECT_EQ(noise.userid(), "u1");
  EXPECT_EQ(noise.sessionid(), "s1");
  EXPECT_EQ(noise.eventid(), "e1");
  EXPECT_TRUE(noise.isnoisesuppressionenabled());

  struct Case {
    std::string logger;
    std::string output_key;
    std::string output_id;
  };
  // The key that carries the output ID is not uniform: removing a SIP translator output uses
  // "output_id", while its key frame and bitrate operations use "sip_translator_id". Anyone
  // searching the logs depends on these exact keys.
  const std::vector<Case> cases = {
      {"RemoveOutputSipTranslator", "output_id", "st-1"},
      {"RequestKeyFrameSipTranslator", "sip_translator_id", "st-2"},
      {"SetBitrateSipTranslator", "sip_translator_id", "st-3"},
      {"RemoveOutputTransServer", "sip_call_id", "tr-1"},
      {"RequestKeyFrameTransServer", "sip_call_id", "tr-2"},
      {"SetBitrateTransServer", "sip_call_id", "tr-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logger);
    const auto entries = log_.Entries(c.logger);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].value("msg", ""), "done");
    EXPECT_EQ(entries[0].value("event_id", ""), "e1");
    EXPECT_EQ(entries[0].value(c.output_key, ""), c.output_id);
    // The default "?" tells a missing "resp" from an empty one. The key must be there, and an
    // answer with no fields set must give empty text.
    EXPECT_EQ(entries[0].value("resp", "?"), "");
  }
  // The keep-alive operations and noise suppression write nothing.
  EXPECT_EQ(log_.Lines(), cases.size());
}

// Goes through the skipped update, a named status, an unnamed status and a failed call, then
// compares the whole log in order.
TEST_F(MediaControllerTest, PhoneCallStatus) {
  ASSERT_TRUE(Run(client_->UpdatePhoneCallStatus("e1", "", signalling::UpdatePhoneCallStatusRequest::RINGING))
                  .has_value());
  EXPECT_EQ(service_.Calls("UpdatePhoneCallStatus"), 0u);
  // The skipped update must leave no log line either, not just make no call.
  EXPECT_EQ(log_.Lines(), 0u);

  ASSERT_TRUE(Run(client_->UpdatePhoneCallStatus("e1", "c1", signalling::UpdatePhoneCallStatusRequest::RINGING))
                  .has_value());
  // 11 stands for a status the schema does not name. Proto3 enums are open, so the number must
  // reach the service unchanged even though it has no text for the log.
  ASSERT_TRUE(Run(client_->UpdatePhoneCallStatus(
                      "e1", "c2", static_cast<signalling::UpdatePhoneCallStatusRequest::CallStatus>(11)))
                  .has_value());
  const auto sent = service_.Requests<signalling::UpdatePhoneCallStatusRequest>("UpdatePhoneCallStatus");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].callsessionid(), "c1");
  EXPECT_EQ(sent[0].status(), signalling::UpdatePhoneCallStatusRequest::RINGING);
  EXPECT_EQ(static_cast<int>(sent[1].status()), 11);

  service_.Fail("UpdatePhoneCallStatus", grpc::Status(grpc::StatusCode::INTERNAL, "boom"));
  EXPECT_FALSE(Run(client_->UpdatePhoneCallStatus("e1", "c3", signalling::UpdatePhoneCallStatusRequest::BUSY))
                   .has_value());
  // The third update logs twice, once before sending and once for the error. The empty text after
  // the second "callStatus:" is the unnamed status 11.
  EXPECT_THAT(log_.Messages(""),
              ElementsAre("UpdatePhoneCallStatus() - eventID: e1, callStatus: RINGING, callSessionID: c1",
                          "UpdatePhoneCallStatus() - eventID: e1, callStatus: , callSessionID: c2",
                          "UpdatePhoneCallStatus() - eventID: e1, callStatus: BUSY, callSessionID: c3",
                          "UpdatePhoneCallStatus() error: INTERNAL: boom"));
}

// Uses a 100 ms client against replies delayed by 500 ms, so only the deadline can end these
// calls. The two operations stand for the rest, since all of them send through the same Call.
TEST_F(MediaControllerTest, EveryCallCarriesTheDeadline) {
  const int64_t timeout_ms = 100;
  auto client = Make(timeout_ms);
  // Connect first, so that each call reaches the service within its deadline.
  ASSERT_TRUE(testing::Eventually([&] { return Run(client->ChangeTiles("e1", "s1", 0)).has_value(); }));
  // The delays are set only after the connecting call has succeeded; set earlier, ChangeTiles
  // would time out on every attempt.
  service_.Delay("UpdatePhoneCallStatus", std::chrono::milliseconds(500));
  service_.Delay("ChangeTiles", std::chrono::milliseconds(500));
  for (const std::string name : {"UpdatePhoneCallStatus", "ChangeTiles"}) {
    SCOPED_TRACE(name);
    // Both figures are read before the call and compared as differences, because the connecting
    // attempts have already added to the ChangeTiles record and may have been cancelled as well.
    const size_t cancelled = service_.Cancelled();
    const size_t calls = service_.DeadlinesLeft(name).size();
    // The phone call update needs a session ID here, since an empty one would succeed without
    // reaching the service.
    auto result = name == "ChangeTiles"
                      ? Run(client->ChangeTiles("e1", "s1", 4))
                      : Run(client->UpdatePhoneCallStatus("e1", "c1", signalling::UpdatePhoneCallStatusRequest::SUCCESS));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(grpc::StatusCode::DEADLINE_EXCEEDED)) << result.error().Text();
    // The service saw the call come with the configured deadline and end when it passed.
    const auto left = service_.DeadlinesLeft(name);
    // Exactly one more call must have arrived, so a retry after the timeout would fail the test.
    ASSERT_EQ(left.size(), calls + 1);
    EXPECT_LE(left.back(), std::chrono::milliseconds(timeout_ms) + fakes::FakeService::kDeadlineReadSlack);
    // The service may notice the cancellation slightly after the client has its result, so this
    // waits. It also settles the counter before the next round reads it.
    EXPECT_TRUE(testing::Eventually([&] { return service_.Cancelled() == cancelled + 1; }));
  }
}

// Tests the boundary value 0 as well as a negative number, and the message must quote the value
// that was refused.
TEST_F(MediaControllerTest, NonPositiveTimeoutIsRefusedAtStart) {
  for (int64_t timeout : {0, -5}) {
    SCOPED_TRACE(timeout);
    auto client = NewMediaController(Plain({server_->Address()}), timeout, "", log_.Logger());
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().Text(),
              "MK.DefaultGRPCTimeout must be a positive number of milliseconds, got " + std::to_string(timeout));
  }
}

TEST_F(MediaControllerTest, CloseFailsLaterCalls) {
  // A gRPC channel connects lazily, so one successful call is needed before its state can be
  // expected to be ready.
  ASSERT_TRUE(Run(client_->ChangeTiles("e1", "s1", 0)).has_value());
  EXPECT_EQ(client_->GetConnectionState(), GRPC_CHANNEL_READY);
  client_->Close();
  EXPECT_EQ(client_->GetConnectionState(), GRPC_CHANNEL_SHUTDOWN);
  auto after = Run(client_->RemoveOutputTransServer("e1", "o"));
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(grpc::StatusCode::CANCELLED));
  // The call must fail on the client's side, without the service ever seeing it.
  EXPECT_EQ(service_.Calls("RemoveOutputTransServer"), 0u);
}

}  // namespace
}  // namespace grpcclients
