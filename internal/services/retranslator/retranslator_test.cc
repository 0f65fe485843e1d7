// The relay service: construction, audio-only calls, renegotiation, stops and closes that
// never wait, the platform's key-frame requests, bitrate retries and the statistics report.

#include <gmock/gmock.h>

#include "internal/services/retranslator/relay_test_util.h"
#include "test/tools/process/ports.h"

namespace retranslator {
namespace {

using namespace std::chrono_literals;
using testing::Rtp;
using RetranslatorTest = testing::RelayTest;

TEST_F(RetranslatorTest, RequiredParametersInOrder) {
  struct Case {
    const char* name;
    void (*clear)(RetranslatorParams&);
    const char* want;
  } cases[] = {
      {"logger", [](RetranslatorParams& p) { p.Logger.reset(); }, "can't create retranslator without logger"},
      {"config and webrtc", [](RetranslatorParams& p) { p.Config.reset(); p.WebRTC.reset(); },
       "can't create retranslator without config"},
      {"webrtc", [](RetranslatorParams& p) { p.WebRTC.reset(); }, "can't create retranslator without webrtc connector"},
      {"media controller", [](RetranslatorParams& p) { p.MediaController.reset(); },
       "can't create retranslator without mediacontroller"},
      {"audio", [](RetranslatorParams& p) { p.AudioParams.reset(); },
       "failed to init audio relay don't have audio media params"},
      {"audio address", [](RetranslatorParams& p) { p.SipCreds.AudioSIPPort = 70000; },
       "failed to resolve sip-audio udp address: address 127.0.0.1:70000: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Params();
    c.clear(p);
    auto made = NewRetranslator(p);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Text(), c.want);
  }
}

TEST_F(RetranslatorTest, AudioOnlyCall) {
  auto relay = Make({.video = false, .content = false});
  EXPECT_FALSE(relay->VideoLocalChanel().has_value());
  EXPECT_TRUE(relay->AudioLocalChanel().has_value());
  auto started = relay->StartVideo(ctx_, nullptr);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Text(), "failed to start video");
  EXPECT_FALSE(relay->IsSIPTransmitting());
  AwaitVoid(relay->SetKamuMainVideoBitrate(512));
  EXPECT_EQ(mc_.Calls("SetBitrateSipTranslator"), 0u);
  EXPECT_EQ(Await(relay->StartContentFromSIP(ctx_)).error().Text(), "failed to start content from sip");
  relay->StopAudio();  // never started: nothing
  relay->StartAudio(ctx_);
  relay->StartAudio(ctx_);  // one loop
  EXPECT_TRUE(relay->audioLeg()->isStarted());
}

// One address that does not resolve leaves the whole renegotiation unapplied.
TEST_F(RetranslatorTest, ReInitMediaAppliesAllOrNothing) {
  auto relay = Make({.content = false});
  auto p = relay->RetranslatorParams();
  EXPECT_EQ(p.SignalingSessionID->Load(), "session-1");
  EXPECT_FALSE(p.AudioParams.has_value());
  auto full = Params({.content = true});
  p.AudioParams = testing::MakeMedia("audio", "", 8, 8, "PCMA", 8000);
  p.ContentParams = full.ContentParams;
  p.ListenPorts = full.ListenPorts;
  testing::Peer moved;
  p.SipCreds = full.SipCreds;
  p.SipCreds.AudioSIPPort = moved.Addr().port();
  p.SipCreds.ContentRTCPPort = 70000;
  auto refused = relay->ReInitMedia(p);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "failed to resolve content rtcp address: address 127.0.0.1:70000: invalid port");
  EXPECT_EQ(relay->audioLeg()->kamuAudioPT(), 0);
  EXPECT_FALSE(relay->contentLeg());

  p.SipCreds.ContentRTCPPort = full.SipCreds.ContentRTCPPort;
  ASSERT_TRUE(relay->ReInitMedia(p).has_value());
  EXPECT_EQ(relay->audioLeg()->kamuAudioPT(), 8);
  EXPECT_TRUE(relay->contentLeg());
  ASSERT_TRUE(relay->ReInitMedia(p).has_value());
  EXPECT_EQ(CountLines("", "content already initialized"), 1u);
  // Platform audio now goes to the new address with the new payload type.
  relay->StartAudio(ctx_);
  ASSERT_TRUE(Eventually([&] {
    webrtc_->SendAudio(Rtp(8, 1, 1, 1));
    return moved.Receive(20ms).has_value();
  }));
}

// A renegotiation that adds content whose sockets cannot all be opened leaves none of them
// bound, the content RTCP socket included: the next renegotiation, once the port is free,
// adds the content on the same ports.
TEST_F(RetranslatorTest, FailedContentRenegotiationLeavesNoSocketBound) {
  auto relay = Make({.content = false});
  auto p = relay->RetranslatorParams();
  const auto full = Params({.content = true});
  p.AudioParams = full.AudioParams;
  p.ContentParams = full.ContentParams;
  p.SipCreds = full.SipCreds;
  // A port no ephemeral socket takes while the relay's socket is closed and the test binds it.
  p.ListenPorts.ContentSIPRTCPTraffic = testproc::QuietUdpPort();
  auto taken = std::make_unique<testing::Peer>();  // holds the content leg's SIP port
  p.ListenPorts.ContentSIPIncomePort = taken->Addr().port();

  auto refused = relay->ReInitMedia(p);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(), ::testing::StartsWith("failed to open sip udp connection for content: "));
  EXPECT_FALSE(relay->contentLeg());
  EXPECT_EQ(relay->rtcp()->contentRTCPUDP(), nullptr);
  // Sockets close on their strand, soon after.
  EXPECT_TRUE(Eventually([&] {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket rebound(io);
    rebound.open(boost::asio::ip::udp::v4());
    boost::system::error_code ec;
    rebound.bind(Endpoint(boost::asio::ip::make_address("127.0.0.1"), p.ListenPorts.ContentSIPRTCPTraffic), ec);
    return !ec;
  }, 5s)) << "the content RTCP port stays bound";

  taken.reset();
  auto added = relay->ReInitMedia(p);
  ASSERT_TRUE(added.has_value()) << added.error().Text();
  ASSERT_TRUE(relay->contentLeg());
  ASSERT_NE(relay->rtcp()->contentRTCPUDP(), nullptr);
  EXPECT_EQ(relay->rtcp()->contentRTCPUDP()->LocalAddr().port(), p.ListenPorts.ContentSIPRTCPTraffic);
}

// Stops and closes return at once, with full queues and nobody reading them.
TEST_F(RetranslatorTest, StopsAndCloseNeverWait) {
  auto relay = Make();
  relay->StartRetranslator(ctx_);
  relay->StartAudio(ctx_);
  ASSERT_TRUE(relay->StartVideo(ctx_, nullptr));
  ASSERT_EQ(Await(relay->StartContentFromSIP(ctx_)).has_value(), true);
  auto audioIn = *relay->AudioLocalChanel();
  auto videoIn = *relay->VideoLocalChanel();
  relay->SwitchLocalAudioTraffic(false);
  while (audioIn.TrySend(Rtp(0, 1, 1, 1))) {
  }
  while (videoIn.TrySend(Rtp(97, 1, 1, 1))) {
  }
  for (int i = 0; i < 40; ++i) relay->audioLeg()->sipMessageHandler(Rtp(101, static_cast<std::uint16_t>(10 * i + 5), 1, 1, {1, 0x80, 0, 1}));
  for (int i = 0; i < 3; ++i) {
    relay->StopAudio();
    relay->StopVideo();
    relay->StopAVC();
  }
  relay->CloseRetranslator();
  relay->CloseRetranslator();
  relay->WaitIdle();
  EXPECT_EQ(mc_.Calls("RemoveOutputTransServer"), mc_.Calls("AddVideoOutputTransServer"));
}

// A key-frame request of the platform while the endpoint presents and main video runs asks
// for both: two PLIs to the endpoint and two transcoder requests.
TEST_F(RetranslatorTest, PlatformKeyFrameRequestAsksBothStreams) {
  auto relay = Make();
  relay->StartRetranslator(ctx_);
  ASSERT_TRUE(relay->StartVideo(ctx_, nullptr));
  ASSERT_TRUE(Await(relay->StartContentFromSIP(ctx_)).has_value());
  relay->rtcp()->setVideoSsrc(0xE0);
  relay->rtcp()->setContentSsrc(0xC0);
  // Both main video outputs open (the translator's opening holds PLIs back for a second).
  ASSERT_TRUE(Eventually([&] {
    return relay->videoLeg()->transcoderAddr().has_value() && !relay->videoLeg()->sipTranslatorID().empty();
  }));
  clocks_.Advance(5s);
  ASSERT_TRUE(webrtc_->Pli().TrySend({"main", {}}));
  ASSERT_TRUE(Eventually([&] { return mc_.Calls("RequestKeyFrameTransServer") == 2; }));
  const auto asked = mc_.Requests<transcoder_server::RequestKeyFrameRequest>("RequestKeyFrameTransServer");
  std::set<std::string> ids{asked[0].id(), asked[1].id()};
  EXPECT_EQ(ids, (std::set<std::string>{relay->videoLeg()->transcoderID(), relay->contentLeg()->sipTranscoderID()}));
  ASSERT_TRUE(videoRtcp_.Receive().has_value());
  ASSERT_TRUE(contentRtcp_.Receive().has_value());
}

TEST_F(RetranslatorTest, BitrateRetriesUntilTheTranslatorExistsAndNewerRequestTakesOver) {
  mc_.Delay("AddOutputSipTranslator", 60ms);
  auto p = Params({.content = false});
  p.Timings.bitrateRetry = 50ms;  // ten tries outlast the translator's opening on a loaded machine
  auto made = NewRetranslator(p);
  ASSERT_TRUE(made.has_value());
  relay_ = std::dynamic_pointer_cast<service>(*made);
  auto relay = relay_;
  ASSERT_TRUE(relay->StartVideo(ctx_, nullptr));
  // Both start before the translator exists: the older one gives way at its next try.
  auto first = boost::asio::co_spawn(threads_.io, relay->SetKamuMainVideoBitrate(256), boost::asio::use_future);
  ASSERT_TRUE(Eventually([&] { return CountLines("", "setting sip translator bitrate to 256 kbps") == 1; }));
  AwaitVoid(relay->SetKamuMainVideoBitrate(512));
  first.get();
  const auto set = mc_.Requests<siptranslator::SetBitrateRequest>("SetBitrateSipTranslator");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].bitrate(), 512);
  EXPECT_EQ(set[0].outputid(), relay->videoLeg()->sipTranslatorID());
}

TEST_F(RetranslatorTest, ReportOfTheCallsMediaState) {
  auto relay = Make();
  relay->StartRetranslator(ctx_);
  EXPECT_EQ(reports::ToJson(relay->buildReport()).dump(), "{}");
  ASSERT_TRUE(relay->StartVideo(ctx_, nullptr));
  ASSERT_TRUE(Await(relay->StartContentFromKAMU(ctx_)).has_value());
  camEnabled_->store(false);
  EXPECT_EQ(reports::ToJson(relay->buildReport()).dump(),
            R"({"video":{"out":{"resolution":{}},"in":[{"is_enabled":true,"framerate":30,"resolution":{"width":1280,"height":720},"target_bitrate":1024}]},)"
            R"("screensharing":{"out":{"resolution":{}},"in":[{"is_enabled":true,"framerate":15,"resolution":{"width":1920,"height":1080},"target_bitrate":1024}]}})");
  ASSERT_TRUE(Eventually([&] { return !webrtc_->Reports().empty(); }));
}

}  // namespace
}  // namespace retranslator
