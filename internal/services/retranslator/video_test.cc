// The main video leg with the fake transcoder and SIP translator forwarders: the outputs it
// asks for, media both ways, the camera state, liveness pings, release and re-opening.

#include <gmock/gmock.h>

#include "internal/services/retranslator/relay_test_util.h"

namespace retranslator {
namespace {

using namespace std::chrono_literals;
using testing::RelaySetup;
using testing::Rtp;
using ::testing::ElementsAre;
using VideoRelayTest = testing::RelayTest;

TEST_F(VideoRelayTest, MediaBothWaysThroughTheOutputs) {
  auto relay = Make({.content = false});
  relay->StartAudio(ctx_);
  ASSERT_TRUE(relay->StartVideo(ctx_, nullptr));
  ASSERT_TRUE(forwarders_.WaitOutputs(2));
  ASSERT_TRUE(Eventually([&] { return !relay->videoLeg()->sipTranslatorID().empty(); }));
  auto transcoder = forwarders_.Newest("_kamumain");
  ASSERT_TRUE(transcoder.has_value());
  EXPECT_THAT(transcoder->id, ::testing::MatchesRegex("call-1_[a-zA-Z]{4}_kamumain"));
  const auto add = mc_.Requests<transcoder_server::AddVideoOutputRequest>("AddVideoOutputTransServer").at(0);
  EXPECT_EQ(add.eventid(), "event-1");
  EXPECT_EQ(add.outpayload(), 98);
  EXPECT_EQ(add.incodec(), transcoder_server::H264);
  EXPECT_EQ(add.outcodec(), transcoder_server::VP8);
  EXPECT_EQ(add.quality().width(), 640);
  EXPECT_EQ(add.callbackaddress().port(), 7001);

  // The endpoint's camera, unchanged, to the transcoder once its input is known; its output,
  // renumbered, to the peer.
  const auto sipPort = Endpoint(boost::asio::ip::make_address("127.0.0.1"), relay->videoLeg()->localPort());
  ASSERT_TRUE(Eventually([&] { return relay->videoLeg()->transcoderAddr().has_value(); }));
  for (std::uint16_t s = 1; s < 12; ++s) video_.SendTo(sipPort, Rtp(97, s, 3000u * s, 0xCAFE));
  ASSERT_TRUE(forwarders_.WaitReceived(transcoder->id, 11));
  const auto in = forwarders_.Received(transcoder->id);
  for (std::uint16_t s = 1; s < 12; ++s) EXPECT_EQ(in[s - 1], Rtp(97, s, 3000u * s, 0xCAFE));
  ASSERT_TRUE(webrtc_->WaitWritten("main video", 11));
  const auto out = webrtc_->Written("main video");
  for (std::size_t i = 1; i < out.size(); ++i) {
    EXPECT_EQ(testing::SeqOf(out[i]), static_cast<std::uint16_t>(testing::SeqOf(out[i - 1]) + 1));
  }
  EXPECT_EQ(testing::PayloadTypeOf(out[0]), 98);

  // The conference picture from the translator, renumbered, to the endpoint.
  const auto translator = mc_.Requests<siptranslator::AddOutputRequest>("AddOutputSipTranslator").at(0);
  EXPECT_EQ(translator.output().videopayload(), 97);
  EXPECT_EQ(translator.output().hidesessionid(), "session-1");
  EXPECT_EQ(translator.sessionid(), "translator-session");
  for (std::uint16_t s = 0; s < 5; ++s) ASSERT_TRUE(forwarders_.SendFromTranslator(Rtp(0, 500 + s, 9000u * s, 0)));
  std::vector<std::vector<std::uint8_t>> seen;
  for (int i = 0; i < 5; ++i) {
    auto d = video_.Receive();
    ASSERT_TRUE(d.has_value());
    seen.push_back(*d);
  }
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(testing::SeqOf(seen[i]), testing::SeqOf(seen[i - 1]) + 1);
  EXPECT_EQ(testing::PayloadTypeOf(seen[0]), 97);
  // The translator's stream arrived: the call may ask for key frames.
  EXPECT_TRUE(Eventually([&] { return readyForPli_->load(); }));
}

TEST_F(VideoRelayTest, FacesOnlyWithDualVideoAndBFCP) {
  struct Case {
    bool dual, bfcp;
    siptranslator::VideoType want;
  } cases[] = {{true, true, siptranslator::FACES}, {true, false, siptranslator::ALL}, {false, true, siptranslator::ALL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dual * 2 + c.bfcp);
    const std::size_t before = mc_.Calls("AddOutputSipTranslator");
    auto relay = Make({.content = false, .dual = c.dual, .bfcp = c.bfcp});
    ASSERT_TRUE(relay->StartVideo(ctx_, nullptr));
    ASSERT_TRUE(Eventually([&] { return mc_.Calls("AddOutputSipTranslator") > before; }));
    EXPECT_EQ(mc_.Requests<siptranslator::AddOutputRequest>("AddOutputSipTranslator").back().output().videotype(), c.want);
    relay->CloseRetranslator();
    relay->WaitIdle();
  }
}

TEST_F(VideoRelayTest, CameraOffAfterSilenceAndKeyFrameAfterItReturns) {
  // The camera periods run on real timers and the PLI limit (one a second) on the test's clock,
  // so nothing here may depend on where a period ends: the opened translator restarts the PLI
  // limit, and the clock moves past it once, before any video, so exactly one key frame request
  // can reach the endpoint, and only the watcher's camera-on asks for one, after an "off" and
  // video again. A first period that ends before the first packet is counted turns the camera
  // off and on by itself; its PLI is then the one.
  auto relay = Make({.content = false});
  ASSERT_TRUE(relay->StartVideo(ctx_, nullptr));
  ASSERT_TRUE(Eventually([&] { return mc_.Calls("SetOutputLiveSipTranslator") >= 1; }));
  clocks_.Advance(2s);
  const Endpoint sip(boost::asio::ip::make_address("127.0.0.1"), relay->videoLeg()->localPort());
  video_.SendTo(sip, Rtp(97, 1, 0, 0xCAFE));
  ASSERT_TRUE(webrtc_->WaitCount("SetVideoMainState(true)", 1));  // the first packet
  ASSERT_TRUE(webrtc_->WaitCount("SetVideoMainState(false)", 1));  // a silent period
  ASSERT_TRUE(Eventually([&] { return !camEnabled_->load(); }));
  // Video again: the camera is reported on at the next period, and a PLI follows.
  ASSERT_TRUE(Eventually([&] {
    video_.SendTo(sip, Rtp(97, 2, 0, 0xCAFE));
    return videoRtcp_.Pending() > 0;
  }));
  EXPECT_TRUE(webrtc_->WaitCount("SetVideoMainState(true)", 2));
  auto pli = videoRtcp_.Receive();
  ASSERT_TRUE(pli.has_value());
  auto decoded = sipua::media::rtp::rtcp::Unmarshal(*pli);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_TRUE(std::holds_alternative<sipua::media::rtp::rtcp::PictureLossIndication>(decoded->at(0)));
  EXPECT_EQ(std::get<sipua::media::rtp::rtcp::PictureLossIndication>(decoded->at(0)).MediaSSRC, 0xCAFEu);
}

TEST_F(VideoRelayTest, LivenessPingsAndSixthFailureEndsTheWatcher) {
  auto relay = Make({.content = false});
  ASSERT_TRUE(relay->StartVideo(ctx_, nullptr));
  ASSERT_TRUE(Eventually([&] { return mc_.Calls("SetOutputLiveSipTranslator") >= 2 && mc_.Calls("SetOutputLiveTransServer") >= 2; }));
  const auto id = relay->videoLeg()->transcoderID();
  EXPECT_EQ(mc_.Requests<transcoder_server::SetOutputLiveRequest>("SetOutputLiveTransServer").back().id(), id);
  mc_.Fail("SetOutputLiveTransServer", grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  ASSERT_TRUE(Eventually([&] { return CountLines("VideoRelay", "to much sip transcoder errors exit from watcher") == 1; }));
  const auto pings = mc_.Calls("SetOutputLiveTransServer");
  const auto translatorPings = mc_.Calls("SetOutputLiveSipTranslator");
  ASSERT_TRUE(Eventually([&] { return mc_.Calls("SetOutputLiveSipTranslator") >= translatorPings + 3; }));
  EXPECT_EQ(mc_.Calls("SetOutputLiveTransServer"), pings);  // no more pings of that output
}

// Released outputs are removed under the event they were made in, also after a move.
TEST_F(VideoRelayTest, ReleaseAndReopenRemoveEachUnderItsCreationEvent) {
  auto relay = Make({.content = false});
  ASSERT_TRUE(relay->StartVideo(ctx_, nullptr));
  ASSERT_TRUE(Eventually([&] { return !relay->videoLeg()->sipTranslatorID().empty() && forwarders_.Outputs().size() == 2; }));
  const auto firstTranscoder = relay->videoLeg()->transcoderID();
  const auto firstTranslator = relay->videoLeg()->sipTranslatorID();
  eventID_->Store("event-2");  // the call moved
  relay->SetPreviousEventID("event-1");
  relay->FreeMediaResources();
  ASSERT_TRUE(Eventually([&] { return mc_.Calls("RemoveOutputTransServer") == 1 && mc_.Calls("RemoveOutputSipTranslator") == 1; }));
  const auto removedTranscoder = mc_.Requests<transcoder_server::RemoveOutputRequest>("RemoveOutputTransServer").at(0);
  EXPECT_EQ(removedTranscoder.eventid(), "event-1");
  EXPECT_EQ(removedTranscoder.id(), firstTranscoder);
  const auto removedTranslator = mc_.Requests<siptranslator::RemoveOutputRequest>("RemoveOutputSipTranslator").at(0);
  EXPECT_EQ(removedTranslator.eventid(), "event-1");
  EXPECT_EQ(removedTranslator.outputid(), firstTranslator);
  EXPECT_FALSE(readyForPli_->load());

  relay->OpenMediaResources();
  ASSERT_TRUE(Eventually([&] { return forwarders_.Outputs().size() == 4 && !relay->videoLeg()->sipTranslatorID().empty(); }));
  EXPECT_NE(relay->videoLeg()->transcoderID(), firstTranscoder);
  EXPECT_EQ(mc_.Requests<transcoder_server::AddVideoOutputRequest>("AddVideoOutputTransServer").back().eventid(), "event-2");
  relay->StopVideo();
  ASSERT_TRUE(Eventually([&] { return mc_.Calls("RemoveOutputTransServer") == 2 && mc_.Calls("RemoveOutputSipTranslator") == 2; }));
  EXPECT_EQ(mc_.Requests<transcoder_server::RemoveOutputRequest>("RemoveOutputTransServer").at(1).eventid(), "event-2");
}

// A release while the outputs are still being made removes them once they exist.
TEST_F(VideoRelayTest, ReleaseDuringOpeningRemovesTheLateOutputs) {
  mc_.Delay("AddVideoOutputTransServer", 300ms);
  auto relay = Make({.content = false});
  ASSERT_TRUE(relay->StartVideo(ctx_, nullptr));
  ASSERT_TRUE(Eventually([&] { return mc_.Calls("AddVideoOutputTransServer") == 1; }));
  relay->FreeMediaResources();
  ASSERT_TRUE(Eventually([&] { return mc_.Calls("RemoveOutputTransServer") == 1; }));
  EXPECT_EQ(mc_.Calls("SetOutputLiveTransServer"), 0u);
  EXPECT_TRUE(relay->videoLeg()->transcoderID().empty());
}

TEST_F(VideoRelayTest, TwoQuickStartsRunOneLoop) {
  auto relay = Make({.content = false});
  ASSERT_TRUE(relay->StartVideo(ctx_, nullptr));
  ASSERT_TRUE(relay->StartVideo(ctx_, nullptr));
  ASSERT_TRUE(Eventually([&] { return mc_.Calls("AddOutputSipTranslator") >= 1 && mc_.Calls("AddVideoOutputTransServer") >= 1; }));
  relay->StopVideo();
  relay->WaitIdle();
  EXPECT_EQ(CountLines("VideoRelay", "starting main video retranslator"), 1u);
  EXPECT_EQ(mc_.Calls("AddVideoOutputTransServer"), 1u);
  EXPECT_EQ(mc_.Calls("AddOutputSipTranslator"), 1u);
}

// The run loop stops and starts the video at once while the old run still removes what it
// released: the new run keeps the leg started and its own outputs, which carry the camera.
TEST_F(VideoRelayTest, StartRightAfterStopKeepsTheNewRunsOutputs) {
  mc_.Delay("RemoveOutputTransServer", 300ms);  // the old run's way out takes a while
  auto relay = Make({.content = false});
  auto& leg = *relay->videoLeg();
  ASSERT_TRUE(relay->StartVideo(ctx_, nullptr));
  ASSERT_TRUE(Eventually([&] { return !leg.sipTranslatorID().empty() && leg.transcoderAddr().has_value(); }));
  relay->FreeMediaResources();
  ASSERT_TRUE(Eventually([&] { return mc_.Calls("RemoveOutputTransServer") == 1; }));
  for (int i = 0; i < 3; ++i) {
    relay->StopVideo();
    ASSERT_TRUE(relay->StartVideo(ctx_, nullptr));
  }
  // Every output but the newest run's pair removed; that pair is the leg's, and live.
  const auto settled = [&] {
    const auto transcoder = forwarders_.Newest("_kamumain");
    const auto translator = forwarders_.Newest("");
    return mc_.Calls("AddVideoOutputTransServer") == mc_.Calls("RemoveOutputTransServer") + 1 &&
           mc_.Calls("AddOutputSipTranslator") == mc_.Calls("RemoveOutputSipTranslator") + 1 && transcoder &&
           translator && transcoder->id == leg.transcoderID() && translator->id == leg.sipTranslatorID() &&
           leg.transcoderAddr().has_value();
  };
  ASSERT_TRUE(Eventually(settled)) << mc_.Calls("AddVideoOutputTransServer") << " made, "
                                   << mc_.Calls("RemoveOutputTransServer") << " removed";
  EXPECT_TRUE(leg.isStarted());
  const auto transcoder = forwarders_.Newest("_kamumain");
  const auto sipPort = Endpoint(boost::asio::ip::make_address("127.0.0.1"), leg.localPort());
  for (std::uint16_t s = 1; s <= 3; ++s) video_.SendTo(sipPort, Rtp(97, s, 3000u * s, 0xCAFE));
  EXPECT_TRUE(forwarders_.WaitReceived(transcoder->id, 3));
  relay->StopVideo();
  EXPECT_TRUE(Eventually([&] {
    return mc_.Calls("AddVideoOutputTransServer") == mc_.Calls("RemoveOutputTransServer") &&
           mc_.Calls("AddOutputSipTranslator") == mc_.Calls("RemoveOutputSipTranslator");
  }));
}

// A media controller that never answers: its error is logged, the SIP side works on.
TEST_F(VideoRelayTest, PlatformThatNeverAnswersGivesItsErrorAudioGoesOn) {
  mc_.Delay("AddVideoOutputTransServer", 5s);
  mc_.Delay("AddOutputSipTranslator", 5s);
  auto relay = Make({.content = false});
  relay->StartAudio(ctx_);
  ASSERT_TRUE(relay->StartVideo(ctx_, nullptr));
  ASSERT_TRUE(Eventually([&] {
    auto lines = log_.Messages("VideoRelay");
    return std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("failed to start main video transcoder: "); }) == 1;
  }));
  const Endpoint to = relay->audioLeg()->stream()->LocalAddr();
  audio_.SendTo(to, Rtp(0, 1, 160, 1));
  EXPECT_TRUE(webrtc_->WaitWritten("main audio", 1));
}

}  // namespace
}  // namespace retranslator
