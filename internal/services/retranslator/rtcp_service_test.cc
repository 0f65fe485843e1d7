// The RTCP handlers and PLI senders against the fake media controller over real gRPC, with
// the endpoint's sockets on 127.0.0.1 and clocks the test moves.

#include <gmock/gmock.h>

#include <future>

#include <boost/asio/strand.hpp>

#include "internal/services/retranslator/test_util.h"
#include "pkg/common/async/spawn.h"

namespace retranslator {
namespace {

using namespace std::chrono_literals;
using testing::RtcpServiceTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace rtcp = sipua::media::rtp::rtcp;

const Endpoint kFrom(boost::asio::ip::make_address("127.0.0.1"), 9);

// The endpoint's FIR and PLI alike: of a burst after a quiet minute the first five reach the
// SIP translator as key-frame requests, the sixth is throttled, a seventh 7 s after the sixth
// is let through.
TEST_F(RtcpServiceTest, FirAndPliBurstsAreThrottledFromTheSixth) {
  svc_->setSipTranslatorID("out-1");
  struct Case {
    const char* name;
    rtcp::Packet request;
    const char* throttled;
  } cases[] = {
      {"FIR", rtcp::FullIntraRequest{0xE0, 0, {{0x77, 1}}}, "throttling FIR request, translator ID 'out-1"},
      {"PLI", rtcp::PictureLossIndication{0xE0, 0x77}, "throttling PLI request, translator ID 'out-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = mc_.Calls("RequestKeyFrameSipTranslator");
    const auto request = Bytes({c.request});
    clocks_.Advance(60s);  // a quiet minute
    for (int i = 0; i < 6; ++i) {
      svc_->handleRtcpFromMainVideoSip(request, kFrom);
      clocks_.Advance(1s);
    }
    svc_->PendingRequests().BlockingWait();
    EXPECT_EQ(mc_.Calls("RequestKeyFrameSipTranslator") - before, 5u);
    clocks_.Advance(6s);  // the seventh comes 7 s after the sixth
    svc_->handleRtcpFromMainVideoSip(request, kFrom);
    svc_->PendingRequests().BlockingWait();
    const auto sent = mc_.Requests<siptranslator::RequestKeyFrameRequest>("RequestKeyFrameSipTranslator");
    ASSERT_EQ(sent.size() - before, 6u);
    EXPECT_EQ(sent.back().eventid(), "event-1");
    EXPECT_EQ(sent.back().outputid(), "out-1");
    const auto lines = Messages("RTCP.HandleRTCPFromMainVideoSIP");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.throttled), 1);
  }
}

// A flood of PLIs within one second asks five key frames, and each of its lines is written
// once, the count of those held back going with the next.
TEST_F(RtcpServiceTest, PliFloodAsksFiveKeyFramesAndLogsOncePerSecond) {
  svc_->setSipTranslatorID("out-1");
  clocks_.Advance(60s);
  const auto pli = Bytes({rtcp::PictureLossIndication{0xE0, 0x77}});
  for (int i = 0; i < 200; ++i) svc_->handleRtcpFromMainVideoSip(pli, kFrom);
  svc_->PendingRequests().BlockingWait();
  EXPECT_EQ(mc_.Calls("RequestKeyFrameSipTranslator"), 5u);
  EXPECT_THAT(Messages("RTCP.HandleRTCPFromMainVideoSIP"),
              ElementsAre("PictureLossIndication: {SenderSSRC:224 MediaSSRC:119}",
                          "throttling PLI request, translator ID 'out-1"));
  clocks_.Advance(1100ms);
  svc_->handleRtcpFromMainVideoSip(pli, kFrom);
  const auto entries = log_.Entries("RTCP.HandleRTCPFromMainVideoSIP");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2].value("suppressed", 0), 199);
  EXPECT_EQ(entries[3].value("suppressed", 0), 194);
  svc_->PendingRequests().BlockingWait();
  EXPECT_EQ(mc_.Calls("RequestKeyFrameSipTranslator"), 5u);
}

TEST_F(RtcpServiceTest, PliToTheEndpointAtMostOncePerSecondPerMedium) {
  clocks_.Advance(2s);
  svc_->requestSipMainVideoKeyFrame();  // no RTP from the endpoint yet
  EXPECT_THAT(Messages("RTCP"), ElementsAre("failed to send rtcp main video pli request: video rtcp is nil or empty SSRC"));
  EXPECT_TRUE(Take(video_).empty());

  svc_->setVideoSsrc(0xE0);
  svc_->setVideoTranslatorSsrc(0x77);
  svc_->setContentSsrc(0xC0);
  clocks_.Advance(2s);
  svc_->requestSipMainVideoKeyFrame();
  svc_->requestSipContentKeyFrame();
  clocks_.Advance(500ms);
  svc_->requestSipMainVideoKeyFrame();  // 0.5 s after: nothing
  svc_->requestSipContentKeyFrame();
  clocks_.Advance(700ms);
  svc_->requestSipMainVideoKeyFrame();  // 1.2 s after the first: the second PLI
  const auto video = Take(video_);
  ASSERT_EQ(video.size(), 2u);
  for (const auto& d : video) EXPECT_EQ(d, (std::vector<rtcp::Packet>{rtcp::PictureLossIndication{0x77, 0xE0}}));
  const auto content = Take(content_);
  ASSERT_EQ(content.size(), 1u);
  const auto& pli = std::get<rtcp::PictureLossIndication>(content[0].at(0));
  EXPECT_EQ(pli.MediaSSRC, 0xC0u);
  EXPECT_EQ(pli.SenderSSRC, svc_->localContentSsrc());  // our own, never the endpoint's
  EXPECT_NE(pli.SenderSSRC, 0xC0u);
}

// Each RTCP socket takes only the endpoint's datagrams: from the address its SDP names, or
// the first source that sends (behind NAT) until the SDP's address itself sends. A third
// party's key-frame requests ask nothing, and its audio RTCP does not count as the endpoint's.
TEST_F(RtcpServiceTest, OnlyTheEndpointsRtcpIsTaken) {
  svc_->setSipTranslatorID("out-1");
  svc_->setContentOutputID(svc_->kamuContentID());
  const Endpoint third(boost::asio::ip::make_address("127.0.0.1"), 10);
  const auto pli = Bytes({rtcp::PictureLossIndication{0xE0, 0x77}});
  const auto report = Bytes({rtcp::ReceiverReport{0xA0, {}, {}}});
  svc_->handleRtcpFromMainVideoSip(pli, video_.local_endpoint());
  svc_->handleRtcpFromMainVideoSip(pli, third);
  svc_->handleRtcpFromContentSip(pli, kFrom);  // the first source, the SDP's address silent
  svc_->handleRtcpFromContentSip(pli, third);
  svc_->handleRtcpFromContentSip(pli, content_.local_endpoint());  // the SDP's address after all
  svc_->handleRtcpFromContentSip(pli, kFrom);
  svc_->handleRtcpFromAudioSip(report, audio_.local_endpoint());
  const auto heard = svc_->lastAudioRtcpIncome();
  clocks_.Advance(2s);
  svc_->handleRtcpFromMainVideoSip(pli, third);
  svc_->handleRtcpFromAudioSip(report, third);
  svc_->PendingRequests().BlockingWait();
  EXPECT_EQ(mc_.Calls("RequestKeyFrameSipTranslator"), 1u);
  EXPECT_EQ(mc_.Calls("RequestKeyFrameTransServer"), 2u);
  EXPECT_EQ(svc_->lastAudioRtcpIncome(), heard);
  const std::string dropped = "dropped a packet from 127.0.0.1:10: the endpoint sends from another address";
  // One line a second per socket: the video's two drops are 2 s apart.
  for (const auto& [log, lines] : {std::pair{"RTCP.HandleRTCPFromMainVideoSIP", 2}, std::pair{"RTCP.HandleRTCPFromContentSIP", 1},
                                   std::pair{"RTCP.handleRTCPFromAudioSIP", 1}}) {
    SCOPED_TRACE(log);
    const auto written = Messages(log);
    EXPECT_EQ(std::count(written.begin(), written.end(), dropped), lines);
  }
}

TEST_F(RtcpServiceTest, IvrPictureKeyFramesGoToTheLocalPlayerAndNeverStall) {
  muted_->store(false);
  const auto pli = Bytes({rtcp::PictureLossIndication{0xE0, 0x77}});
  for (int i = 0; i < 8; ++i) svc_->handleRtcpFromMainVideoSip(pli, kFrom);  // returns although 5 are pending
  EXPECT_EQ(svc_->localKeyFrame().Size(), 5u);
  svc_->PendingRequests().BlockingWait();
  EXPECT_EQ(mc_.TotalCalls(), 0u);
}

TEST_F(RtcpServiceTest, CompoundReceiverReportAndPliGiveOneDebugLineAndOneRequest) {
  svc_->setSipTranslatorID("out-2");
  const rtcp::ReceiverReport rr{0xE0, {rtcp::ReceptionReport{0x77, 0, 0, 10, 0, 0, 0}}, {}};
  svc_->handleRtcpFromMainVideoSip(Bytes({rr, rtcp::PictureLossIndication{0xE0, 0x77}}), kFrom);
  svc_->PendingRequests().BlockingWait();
  EXPECT_EQ(mc_.Calls("RequestKeyFrameSipTranslator"), 1u);
  const auto entries = log_.Entries("RTCP.HandleRTCPFromMainVideoSIP");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["level"], "[DEBUG]");
  EXPECT_THAT(entries[0]["msg"].get<std::string>(), StartsWith("ReceiverReport: {SSRC:224 Reports:[{SSRC:119"));
  EXPECT_EQ(entries[1]["msg"], "PictureLossIndication: {SenderSSRC:224 MediaSSRC:119}");
}

TEST_F(RtcpServiceTest, ContentFirAndPliAskTheContentTranscoder) {
  // While the platform presentation's output is closed, the requests reach nothing.
  svc_->handleRtcpFromContentSip(Bytes({rtcp::PictureLossIndication{0xC0, 0x1}}), kFrom);
  svc_->PendingRequests().BlockingWait();
  EXPECT_EQ(mc_.Calls("RequestKeyFrameTransServer"), 0u);
  svc_->setContentOutputID(svc_->kamuContentID());
  svc_->handleRtcpFromContentSip(Bytes({rtcp::PictureLossIndication{0xC0, 0x1}}), kFrom);
  svc_->handleRtcpFromContentSip(Bytes({rtcp::FullIntraRequest{0xC0, 0, {{0x1, 3}}}}), kFrom);
  svc_->handleRtcpFromContentSip(Bytes({rtcp::TransportLayerNack{0xC0, 0x1, {{5, 0}}}}), kFrom);
  svc_->PendingRequests().BlockingWait();
  const auto sent = mc_.Requests<transcoder_server::RequestKeyFrameRequest>("RequestKeyFrameTransServer");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].eventid(), "event-1");
  EXPECT_EQ(sent[0].id(), svc_->kamuContentID());
  EXPECT_THAT(svc_->kamuContentID(), ::testing::MatchesRegex("call-1_[a-zA-Z]{4}_kamucontent"));
}

TEST_F(RtcpServiceTest, FailedRequestIsLogged) {
  svc_->setSipTranslatorID("out-3");
  mc_.Fail("RequestKeyFrameSipTranslator", grpc::Status(grpc::StatusCode::UNAVAILABLE, "translator gone"));
  svc_->handleRtcpFromMainVideoSip(Bytes({rtcp::PictureLossIndication{0xE0, 0x77}}), kFrom);
  svc_->PendingRequests().BlockingWait();
  EXPECT_THAT(Messages("RTCP.HandleRTCPFromMainVideoSIP"),
              ::testing::Contains(StartsWith("failed to request kamu main video key frame from sip translator ID 'out-3': ")));
}

TEST_F(RtcpServiceTest, UndecodableFloodLogsOncePerSecondWithACount) {
  const std::vector<std::uint8_t> bad = {0x41, 0xc9, 0x00, 0x01, 0, 0, 0, 1};
  for (int i = 0; i < 100; ++i) svc_->handleRtcpFromMainVideoSip(bad, kFrom);
  clocks_.Advance(1s);
  svc_->handleRtcpFromMainVideoSip(bad, kFrom);
  const auto entries = log_.Entries("RTCP.HandleRTCPFromMainVideoSIP");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["msg"], "rtpRTCPVideo err: rtcp: packet 1: version 1, want 2");
  EXPECT_FALSE(entries[0].contains("suppressed"));
  EXPECT_EQ(entries[1]["msg"], "rtpRTCPVideo err: rtcp: packet 1: version 1, want 2");
  EXPECT_EQ(entries[1]["suppressed"], 99);
  svc_->handleRtcpFromAudioSip(bad, kFrom);
  EXPECT_THAT(Messages("RTCP.handleRTCPFromAudioSIP"), ElementsAre("Unmarshal err: rtcp: packet 1: version 1, want 2"));
}

TEST_F(RtcpServiceTest, AudioRtcpWatch) {
  clocks_.Advance(10s);
  svc_->checkAudioRtcp();  // 10 s is not yet too long
  clocks_.Advance(1ms);
  svc_->checkAudioRtcp();
  svc_->checkAudioRtcp();  // once
  svc_->handleRtcpFromAudioSip(Bytes({rtcp::ReceiverReport{0xA0, {}, {}}}), kFrom);
  svc_->checkAudioRtcp();
  clocks_.Advance(11s);
  svc_->checkAudioRtcp();
  EXPECT_THAT(Messages("RTCP"), ElementsAre("audio rtcp packets wasn't received in some time",
                                            "audio rtcp packets receive resumed",
                                            "audio rtcp packets wasn't received in some time"));
  // The task itself ends with its context.
  common::async::Signal ctx;
  std::promise<void> ended;
  common::async::Spawn(boost::asio::make_strand(threads_.io), svc_->keepLiveWorker(ctx), {.on_exit = [&ended] { ended.set_value(); }});
  ctx.Close();
  EXPECT_EQ(ended.get_future().wait_for(20s), std::future_status::ready);
}

TEST_F(RtcpServiceTest, ReadsItsSocketsOnceStarted) {
  common::async::Signal ctx;
  svc_->StartMainVideo(ctx);
  svc_->setSipTranslatorID("out-4");
  const auto pli = Bytes({rtcp::PictureLossIndication{0xE0, 0x77}});
  video_.send_to(boost::asio::buffer(pli), svc_->videoRTCPUDP()->LocalAddr());
  EXPECT_TRUE(grpcclients::testing::Eventually([&] { return mc_.Calls("RequestKeyFrameSipTranslator") == 1; }, 20s));
  ctx.Close();
}

}  // namespace
}  // namespace retranslator
