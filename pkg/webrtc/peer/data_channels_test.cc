#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "pkg/grpcclients/log_capture.h"
#include "pkg/webrtc/model/messages.h"
#include "pkg/webrtc/peer/ice_thread.h"
#include "pkg/webrtc/peer/sctp_channels.h"
#include "pkg/webrtc/peer/session_description.h"
#include "pkg/webrtc/peer/transport.h"
#include "test/fakes/platform/aiortc_answerer.h"
#include "test/fakes/platform/answerer.h"

namespace webrtc::peer {
namespace {

using namespace std::chrono_literals;

// The data channels of a peer as the peer drives them: on the ICE thread, what DTLS decrypted
// goes into the association, what the association sends goes out through DTLS, a GLib timeout
// of that thread ticks it. Our three channels are opened once DTLS is up.
class ChannelPeer : public TransportListener {
 public:
  explicit ChannelPeer(logger::Logger log) {
    SctpHandlers handlers;
    handlers.send = [this](std::span<const std::uint8_t> packet) {
      if (auto sent = transport->SendData(packet); !sent) Note([&] { errors.push_back(sent.error().Text()); });
    };
    handlers.channel_open = [this](const DataChannel& c) { Note([&] { opened.push_back(c); }); };
    handlers.closed = [this](const std::string& cause) { Note([&] { closed = cause; }); };
    auto made = SctpChannels::NewSctpChannels({}, std::move(handlers), std::move(log));
    EXPECT_TRUE(made) << made.error().Text();
    if (made) sctp = std::move(*made);
  }

  void OnRtp(std::span<uint8_t>) override {}
  void OnRtcp(std::span<uint8_t>) override {}
  void OnIceConnected() override {}
  void OnData(std::span<const uint8_t> data) override {
    if (auto taken = sctp->OnDtlsData(data); !taken) Note([&] { errors.push_back(taken.error().Text()); });
  }
  void OnSecure() override {
    if (auto started = sctp->Start(role); !started) Note([&] { errors.push_back(started.error().Text()); });
    for (const char* label : {"vad", "stats", "speed"}) {
      if (auto open = sctp->OpenChannel(label, "", true, std::nullopt); !open) {
        Note([&] { errors.push_back(open.error().Text()); });
      }
    }
    timer_ = g_timeout_source_new(20);
    g_source_set_callback(
        timer_,
        +[](gpointer self) -> gboolean {
          static_cast<ChannelPeer*>(self)->sctp->Tick(std::chrono::steady_clock::now());
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(timer_, IceThread::Shared().Context());
  }
  void OnFailed(const std::string& reason) override {
    Note([&] { errors.push_back(reason); });
  }

  // On the test's thread, before the transport stops: the timer and the association end on
  // the ICE thread, the ABORT going out through DTLS.
  void Close() {
    IceThread::Shared().Run([&] {
      if (timer_) {
        g_source_destroy(timer_);
        g_source_unref(timer_);
        timer_ = nullptr;
      }
      sctp->Close();
    });
  }

  template <class Pred>
  bool Wait(Pred done, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, done);
  }

  Transport* transport = nullptr;
  DtlsRole role = DtlsRole::kServer;
  std::unique_ptr<SctpChannels> sctp;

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

  GSource* timer_ = nullptr;  // the ICE thread's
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
    ASSERT_TRUE(peer_.sctp);
    TransportOptions options;
    options.local_addresses = {"127.0.0.1"};
    auto made = Transport::New(log_.Logger(), options, &peer_);
    ASSERT_TRUE(made) << made.error().Text();
    transport_ = std::move(*made);
    peer_.transport = transport_.get();
  }
  void TearDown() override {
    if (!transport_) return;
    peer_.Close();
    transport_->Stop();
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
  ChannelPeer peer_{log_.Logger()};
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
  std::vector<DataChannel> channels;
  std::uint64_t dropped = 0;
  IceThread::Shared().Run([&] {
    channels = peer_.sctp->Channels();
    dropped = peer_.sctp->DroppedMessages();
  });
  EXPECT_TRUE(channels.empty());
  EXPECT_EQ(dropped, 6u);  // a text and a binary message on each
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
