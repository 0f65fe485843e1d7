#pragma once
// Tests only: what the transport's tests share: a listener that keeps what the transport hands
// up, the offer's sections as the peer makes them, and mid "1"'s tone packets.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/grpcclients/log_capture.h"
#include "pkg/webrtc/model/messages.h"
#include "pkg/webrtc/peer/session_description.h"
#include "pkg/webrtc/peer/transport.h"
#include "test/fakes/platform/media_check.h"

namespace webrtc::peer::transport_testing {

using namespace std::chrono_literals;

// What the transport hands up, kept for the test's thread.
class Recorder : public TransportListener {
 public:
  void OnRtp(std::span<uint8_t> packet) override {
    Notify([&] { rtp.emplace_back(packet.begin(), packet.end()); });
  }
  void OnRtcp(std::span<uint8_t> packet) override {
    Notify([&] { rtcp.emplace_back(packet.begin(), packet.end()); });
  }
  void OnIceConnected() override {
    Notify([&] { ice = true; });
  }
  void OnSecure() override {
    Notify([&] { secure = true; });
  }
  void OnFailed(const std::string& reason) override {
    Notify([&] { failure = reason; });
  }
  // Waits for `done` (under the lock) for up to `limit`.
  template <class Pred>
  bool Wait(Pred done, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, done);
  }
  template <class F>
  void Notify(F f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    changed.notify_all();
  }

  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> rtp, rtcp;
  bool ice = false, secure = false;
  std::string failure;
};

constexpr uint32_t kAudioSsrc = 0x1234'5678;

// The offer's sections as the peer makes them: mids "0" to "5" (audio received, two audio and
// two video sent, video received) and the data channels'.
inline std::vector<OfferSection> Sections() {
  const std::vector<SdpCodec> pcmu = {{0, "PCMU", 8000, 0, ""}};
  const std::vector<SdpCodec> video = {{96, "VP8", 90000, 0, ""}, {98, "VP9", 90000, 0, ""}};
  return {{"0", "audio", "recvonly", pcmu},           {"1", "audio", "sendonly", pcmu, kAudioSsrc},
          {"2", "audio", "sendonly", pcmu, 0x2222'2222}, {"3", "video", "sendonly", video, 0x3333'3333},
          {"4", "video", "sendonly", video, 0x4444'4444}, {"5", "video", "recvonly", video},
          {"6", "application", "", {}}};
}

inline std::string CompressedOffer(const Transport& t) {
  auto offer = model::CompressSessionDescription({"offer", WriteOffer(t.Local(), Sections(), "peer-test", 1)});
  EXPECT_TRUE(offer);
  return offer ? *offer : "";
}

inline Answer ReadCompressed(const std::string& compressed) {
  auto answer = model::DecompressSessionDescription(compressed);
  EXPECT_TRUE(answer);
  auto read = ReadAnswer(answer ? answer->SDP : "");
  EXPECT_TRUE(read) << (read ? "" : read.error().Text());
  return read ? *read : Answer{};
}

// A far end's answer (the fake platform's webrtcbin, aiortc) to the transport's offer, read.
template <class FarEnd>
Answer AnswerOf(FarEnd& far, const Transport& t) {
  auto compressed = far.Answer(CompressedOffer(t));
  EXPECT_TRUE(compressed);
  return compressed ? ReadCompressed(*compressed) : Answer{};
}

// Our tone packet of mid "1": PCMU, our SSRC.
inline std::vector<uint8_t> MidOnePacket(int i, double hz) {
  auto p = fakes::platform::ToneAudioPacket(i, hz);
  p[1] = static_cast<uint8_t>(p[1] & 0x80);  // PT 0
  for (int k = 0; k < 4; ++k) p[8 + k] = static_cast<uint8_t>(kAudioSsrc >> (24 - 8 * k));
  return p;
}

class TransportTest : public ::testing::Test {
 protected:
  std::unique_ptr<Transport> Make(std::vector<std::string> data_channels = {}) {
    TransportOptions options;
    options.local_addresses = {"127.0.0.1"};
    options.data_channels = std::move(data_channels);
    auto t = Transport::New(log_.Logger(), options, &recorder_);
    EXPECT_TRUE(t) << (t ? "" : t.error().Text());
    return t ? std::move(*t) : nullptr;
  }
  // Starts `t` on the far end's answer and waits until media can flow; false when it failed
  // (the cause in recorder_.failure).
  template <class FarEnd>
  bool Connect(FarEnd& far, Transport& t) {
    if (!t.Start(AnswerOf(far, t).transport)) return false;
    return recorder_.Wait([&] { return recorder_.secure || !recorder_.failure.empty(); }) && recorder_.secure;
  }
  grpcclients::testing::LogCapture log_;
  Recorder recorder_;
};

}  // namespace webrtc::peer::transport_testing
