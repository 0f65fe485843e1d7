#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "pkg/grpcclients/log_capture.h"
#include "pkg/webrtc/model/messages.h"
#include "pkg/webrtc/peer/session_description.h"
#include "pkg/webrtc/peer/transport.h"
#include "test/fakes/platform/aiortc_answerer.h"
#include "test/fakes/platform/answerer.h"

namespace webrtc::peer {
namespace {

using namespace std::chrono_literals;

// What the transport reports of its data channels, kept for the test's thread.
class ChannelPeer : public TransportListener {
 public:
  void OnRtp(std::span<uint8_t>) override {}
  void OnRtcp(std::span<uint8_t>) override {}
  void OnIceConnected() override {}
  void OnDataChannelOpen(const DataChannel& c) override {
    Note([&] { opened.push_back(c); });
  }
  void OnDataChannelsClosed(const std::string& cause) override {
    Note([&] { closed = cause; });
  }
  void OnFailed(const std::string& reason) override {
    Note([&] { errors.push_back(reason); });
  }

  template <class Pred>
  bool Wait(Pred done, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, done);
  }

  DtlsRole role = DtlsRole::kServer;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<DataChannel> opened;
  std::vector<std::string> errors;
  std::string closed;

 private:
  template <class F>
  void Note(F f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    changed.notify_all();
  }
};

// The offer's sections as the peer makes them, the data channels' last.
std::vector<OfferSection> Sections() {
  const std::vector<SdpCodec> pcmu = {{0, "PCMU", 8000, 0, ""}};
  const std::vector<SdpCodec> video = {{96, "VP8", 90000, 0, ""}};
  return {{"0", "audio", "recvonly", pcmu},           {"1", "audio", "sendonly", pcmu, 0x1111'1111},
          {"2", "audio", "sendonly", pcmu, 0x2222'2222}, {"3", "video", "sendonly", video, 0x3333'3333},
          {"4", "video", "sendonly", video, 0x4444'4444}, {"5", "video", "recvonly", video},
          {"6", "application", "", {}}};
}

class DataChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TransportOptions options;
    options.local_addresses = {"127.0.0.1"};
    options.data_channels = {"vad", "stats", "speed"};
    auto made = Transport::New(log_.Logger(), options, &peer_);
    ASSERT_TRUE(made) << made.error().Text();
    transport_ = std::move(*made);
  }
  void TearDown() override {
    if (transport_) transport_->Stop();
  }

  std::string Offer() {
    auto offer = model::CompressSessionDescription(
        {"offer", WriteOffer(transport_->Local(), Sections(), "channels-test", 1)});
    EXPECT_TRUE(offer);
    return offer ? *offer : "";
  }
  // Starts the transport on the far end's answer; the association starts once DTLS is up, in
  // the role the answer's a=setup gives us.
  void Start(const std::optional<std::string>& compressed) {
    ASSERT_TRUE(compressed);
    auto sdp = model::DecompressSessionDescription(*compressed);
    ASSERT_TRUE(sdp);
    auto answer = ReadAnswer(sdp->SDP);
    ASSERT_TRUE(answer) << answer.error().Text();
    ASSERT_EQ(answer->sections.back().kind, "application");
    EXPECT_EQ(answer->sections.back().sctp_port, 5000);
    EXPECT_EQ(answer->transport.sctp_port, 5000);
    peer_.role = answer->transport.setup == "passive" ? DtlsRole::kClient : DtlsRole::kServer;
    ASSERT_TRUE(transport_->Start(answer->transport));
  }
  // Our three channels acknowledged, on the stream ids of our role, with nothing gone wrong.
  void ExpectOpened() {
    ASSERT_TRUE(peer_.Wait([&] { return peer_.opened.size() == 3 || !peer_.errors.empty(); }));
    std::lock_guard lock(peer_.mu);
    EXPECT_TRUE(peer_.errors.empty()) << peer_.errors.front();
    std::vector<std::pair<std::uint16_t, std::string>> opened;
    for (const auto& c : peer_.opened) {
      EXPECT_TRUE(c.local);
      EXPECT_TRUE(c.ordered);
      EXPECT_FALSE(c.max_retransmits);
      opened.emplace_back(c.stream_id, c.label);
    }
    std::sort(opened.begin(), opened.end());
    const std::uint16_t first = peer_.role == DtlsRole::kServer ? 1 : 0;
    EXPECT_EQ(opened, (std::vector<std::pair<std::uint16_t, std::string>>{
                          {first, "vad"}, {first + 2, "stats"}, {first + 4, "speed"}}));
    EXPECT_TRUE(peer_.closed.empty()) << peer_.closed;
  }

  grpcclients::testing::LogCapture log_;
  ChannelPeer peer_;
  std::unique_ptr<Transport> transport_;
};

// Our association against aiortc's, through our DTLS: the three channels we open are
// announced to aiortc, which names each, and acknowledged to us.
TEST_F(DataChannelsTest, OurChannelsOpenAtAiortc) {
  fakes::platform::AiortcAnswerer aiortc;
  ASSERT_TRUE(aiortc.Started());
  Start(aiortc.Answer(Offer()));
  for (const char* label : {"vad", "stats", "speed"}) {
    EXPECT_TRUE(aiortc.WaitLine(std::string("channel ") + label)) << label;
  }
  ExpectOpened();
}

// What aiortc sends on our channels is read and dropped, and its closing a channel (a reset
// of its outgoing stream) closes ours too: aiortc's channel is closed once we have answered.
TEST_F(DataChannelsTest, MessagesAreDroppedAndAiortcsClosesCloseOurs) {
  fakes::platform::AiortcAnswerer aiortc(false, /*talk_on_channels=*/true);
  ASSERT_TRUE(aiortc.Started());
  Start(aiortc.Answer(Offer()));
  ExpectOpened();
  for (const char* label : {"vad", "stats", "speed"}) {
    EXPECT_TRUE(aiortc.WaitLine(std::string("closed ") + label)) << label;
  }
  const auto channels = transport_->DataChannels();
  EXPECT_TRUE(channels.open.empty());
  EXPECT_EQ(channels.dropped_messages, 6u);  // a text and a binary message on each
  std::lock_guard lock(peer_.mu);
  EXPECT_TRUE(peer_.errors.empty()) << peer_.errors.front();
  EXPECT_TRUE(peer_.closed.empty()) << peer_.closed;
}

// The same against the fake platform's webrtcbin.
TEST_F(DataChannelsTest, OurChannelsOpenAtWebrtcbin) {
  fakes::platform::Answerer answerer;
  Start(answerer.Answer(Offer()));
  ASSERT_TRUE(answerer.WaitDataChannels(3));
  EXPECT_THAT(answerer.DataChannels(), testing::UnorderedElementsAre("vad", "stats", "speed"));
  ExpectOpened();
}

}  // namespace
}  // namespace webrtc::peer
