// The content leg with the fake transcoder forwarders: one direction at a time with the
// relay's refusal texts, stop steps once per real start, start failures as results, and the
// presentation both ways.

#include <gmock/gmock.h>

#include "internal/services/retranslator/relay_test_util.h"

namespace retranslator {
namespace {

using namespace std::chrono_literals;
using testing::Rtp;
using ContentRelayTest = testing::RelayTest;

std::string Text(const common::Result<void>& r) { return r ? "" : r.error().Text(); }

TEST_F(ContentRelayTest, OneDirectionAtATimeAndOneStopStepPerStart) {
  auto relay = Make({.video = false});
  ASSERT_EQ(Text(Await(relay->StartContentFromSIP(ctx_))), "");
  EXPECT_TRUE(relay->IsSIPTransmitting());
  EXPECT_EQ(webrtc_->Count("StartScreenSharing"), 1u);
  // Refused while the endpoint presents: nothing of the running direction is touched.
  EXPECT_EQ(Text(Await(relay->StartContentFromKAMU(ctx_))), "can't start content from kamu: now streaming content from sip");
  EXPECT_EQ(Text(Await(relay->StartContentFromSIP(ctx_))), "");  // already relayed
  EXPECT_TRUE(relay->IsSIPTransmitting());
  EXPECT_EQ(mc_.Calls("RemoveOutputTransServer"), 0u);
  EXPECT_EQ(webrtc_->Count("StopScreenSharing"), 0u);
  EXPECT_EQ(mc_.Calls("AddVideoOutputTransServer"), 1u);

  AwaitVoid(relay->StopContentFromSIP());
  EXPECT_FALSE(relay->IsSIPTransmitting());
  EXPECT_EQ(webrtc_->Count("StopScreenSharing"), 1u);
  EXPECT_EQ(mc_.Calls("RemoveOutputTransServer"), 1u);
  AwaitVoid(relay->StopContentFromSIP());  // a second stop does nothing
  EXPECT_EQ(mc_.Calls("RemoveOutputTransServer"), 1u);

  ASSERT_EQ(Text(Await(relay->StartContentFromKAMU(ctx_))), "");
  EXPECT_EQ(Text(Await(relay->StartContentFromSIP(ctx_))), "can't start content from sip: now streaming content from kamu");
  EXPECT_EQ(relay->rtcp()->contentOutputID(), relay->contentLeg()->kamuTranscoderID());
  EXPECT_TRUE(webrtc_->WaitCount("WritePLIContent", 1));  // a key frame of the platform's presentation
  AwaitVoid(relay->StopContentFromKAMU());
  EXPECT_EQ(mc_.Calls("RemoveOutputTransServer"), 2u);
  EXPECT_EQ(webrtc_->Count("StopScreenSharing"), 1u);  // only the endpoint's presentation is announced
  EXPECT_EQ(relay->rtcp()->contentOutputID(), "");

  // Both outputs were removed under the event they were made in, with the same IDs each time.
  const auto removed = mc_.Requests<transcoder_server::RemoveOutputRequest>("RemoveOutputTransServer");
  EXPECT_EQ(removed[0].id(), relay->contentLeg()->sipTranscoderID());
  EXPECT_EQ(removed[1].id(), relay->contentLeg()->kamuTranscoderID());
}

TEST_F(ContentRelayTest, StartFailuresAreTheStartsResult) {
  auto relay = Make({.video = false});
  webrtc_->FailStartScreenSharing("signalling closed");
  EXPECT_EQ(Text(Await(relay->StartContentFromSIP(ctx_))), "failed to notify sfu about content from sip signalling closed");
  EXPECT_FALSE(relay->IsSIPTransmitting());
  EXPECT_EQ(mc_.Calls("RemoveOutputTransServer"), 1u);  // the output it opened is undone
  webrtc_->FailStartScreenSharing("");

  mc_.Fail("AddVideoOutputTransServer", grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "no transcoder"));
  const auto refused = Text(Await(relay->StartContentFromKAMU(ctx_)));
  EXPECT_THAT(refused, ::testing::HasSubstr("no transcoder"));
  EXPECT_EQ(mc_.Calls("RemoveOutputTransServer"), 1u);  // nothing opened, nothing removed

  webrtc_->SetConnected(false);
  EXPECT_EQ(Text(Await(relay->StartContentFromSIP(ctx_))), "can't start content from sip: webrtc not connected");
  EXPECT_EQ(Text(Await(relay->StartContentFromKAMU(ctx_))), "can't start content from kamu: webrtc not connected");
  EXPECT_EQ(mc_.Calls("AddVideoOutputTransServer"), 2u);
}

TEST_F(ContentRelayTest, PresentationBothWays) {
  auto relay = Make({.video = false});
  ASSERT_EQ(Text(Await(relay->StartContentFromSIP(ctx_))), "");
  auto output = forwarders_.Newest("_content");
  ASSERT_TRUE(output.has_value());
  const auto add = mc_.Requests<transcoder_server::AddVideoOutputRequest>("AddVideoOutputTransServer").at(0);
  EXPECT_EQ(add.quality().width(), 1920);
  EXPECT_EQ(add.quality().framerate(), 15);
  EXPECT_EQ(add.outpayload(), 100);
  const Endpoint sip(boost::asio::ip::make_address("127.0.0.1"), relay->contentLeg()->localPort());
  for (std::uint16_t s = 0; s < 10; ++s) content_.SendTo(sip, Rtp(99, 100 + s, 3000u * s, 0xC0));
  ASSERT_TRUE(forwarders_.WaitReceived(output->id, 10));
  EXPECT_EQ(forwarders_.Received(output->id)[3], Rtp(99, 103, 9000, 0xC0));  // unchanged
  ASSERT_TRUE(webrtc_->WaitWritten("content video", 10));
  const auto written = webrtc_->Written("content video");
  for (std::size_t i = 1; i < written.size(); ++i) EXPECT_EQ(testing::SeqOf(written[i]), testing::SeqOf(written[i - 1]) + 1);
  AwaitVoid(relay->StopContentFromSIP());

  webrtc_->SetMime("video/H264");
  ASSERT_EQ(Text(Await(relay->StartContentFromKAMU(ctx_))), "");
  const auto kamu = mc_.Requests<transcoder_server::AddVideoOutputRequest>("AddVideoOutputTransServer").back();
  EXPECT_EQ(kamu.incodec(), transcoder_server::H264);
  EXPECT_EQ(kamu.outpayload(), 99);
  EXPECT_EQ(kamu.quality().bitratekbitsec(), 768);
  const auto got = PlatformContentAtTheEndpoint();
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(testing::PayloadTypeOf(got[i]), 99);  // as the transcoder stamped it
    EXPECT_EQ(testing::SeqOf(got[i]), 700 + i);
  }
}

// A start from the platform takes the presentation's type as its first packet names it; with
// none in time, VP8.
TEST_F(ContentRelayTest, PlatformPresentationTypeWithoutAPacketIsVP8) {
  auto relay = Make({.video = false});
  webrtc_->SetMime("");
  ASSERT_EQ(Text(Await(relay->StartContentFromKAMU(ctx_))), "");
  EXPECT_EQ(mc_.Requests<transcoder_server::AddVideoOutputRequest>("AddVideoOutputTransServer").back().incodec(),
            transcoder_server::VP8);
  EXPECT_EQ(CountLines("ContentRelay",
                       "starting content from kamu: didn't get mime type, using default (vp8), sip codec type is 'H264'"),
            1u);
}

TEST_F(ContentRelayTest, PlatformPresentationTypeComesWithItsFirstPacket) {
  mimeTypeWait_ = 1h;  // only the packet ends the wait
  auto relay = Make({.video = false});
  webrtc_->SetMime("");
  auto started = boost::asio::co_spawn(threads_.io, relay->StartContentFromKAMU(ctx_), boost::asio::use_future);
  ASSERT_TRUE(webrtc_->WaitMimeAsked(2));  // asked, found none, waiting
  webrtc_->SetMime("video/H264");  // as the peer does before it hands the first packet over
  ASSERT_TRUE(webrtc_->SendContent(Rtp(96, 1, 0, 0x77)));
  ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(Text(started.get()), "");
  EXPECT_EQ(mc_.Requests<transcoder_server::AddVideoOutputRequest>("AddVideoOutputTransServer").back().incodec(),
            transcoder_server::H264);
  EXPECT_EQ(CountLines("ContentRelay", "starting content from kamu: kamu MIME type is 'video/H264', sip codec type is 'H264'"),
            1u);
}

// The SIP-side output's pings: three failures are only logged, the fourth also ends the
// sharing notice while the presentation goes on.
TEST_F(ContentRelayTest, FourthFailedPingEndsSharingNotice) {
  auto relay = Make({.video = false});
  mc_.Fail("SetOutputLiveTransServer", grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  ASSERT_EQ(Text(Await(relay->StartContentFromSIP(ctx_))), "");
  ASSERT_TRUE(webrtc_->WaitCount("StopScreenSharing", 1));
  EXPECT_EQ(mc_.Calls("SetOutputLiveTransServer"), 4u);
  EXPECT_TRUE(relay->IsSIPTransmitting());
}

}  // namespace
}  // namespace retranslator
