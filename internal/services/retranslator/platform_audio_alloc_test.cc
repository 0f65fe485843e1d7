// The platform's audio on its way to the endpoint takes no memory per packet once it flows:
// from the peer's transport through the audio leg to the endpoint's socket, all on the peer's
// ICE thread. The global operator new counts the allocations of each thread
// (test_util_alloc_count); a receiver put before the audio leg's reads the count of that
// thread at every packet, so what is counted between two packets is what the thread took in
// between.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <semaphore>
#include <span>

#include "internal/services/retranslator/platform_relay_test_util.h"
#include "pkg/webrtc/peer/client.h"
#include "test/util/alloc_count.h"

namespace retranslator {
namespace {

using namespace std::chrono_literals;

// The allocation count of the receiving thread at each of the first kPackets packets, then
// the packet on to the audio leg; written on that thread, read once `full` is released.
struct Samples : webrtc::peer::PacketReceiver {
  static constexpr std::size_t kPackets = 300;
  explicit Samples(std::shared_ptr<webrtc::peer::PacketReceiver> leg) : leg(std::move(leg)) {}
  void OnPacket(std::span<uint8_t> packet) override {
    const std::size_t i = taken.fetch_add(1, std::memory_order_relaxed);
    if (i < kPackets) at[i] = testutil::ThreadAllocations();
    if (i + 1 == kPackets) full.release();
    leg->OnPacket(packet);
  }
  void OnNewStream() override { leg->OnNewStream(); }
  std::shared_ptr<webrtc::peer::PacketReceiver> leg;
  std::array<long, kPackets> at{};
  std::atomic<std::size_t> taken{0};
  std::binary_semaphore full{0};
};

using PlatformAudioAllocTest = testing::PlatformRelayTest;

TEST_F(PlatformAudioAllocTest, NoAllocationPerPacketFromThePeerToTheEndpoint) {
  ASSERT_TRUE(ConnectMedia());
  auto relay = MakeOnPeer();
  relay->StartAudio(ctx_);
  // Warm-up: the tone flows to the endpoint.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(audio_.Receive(10s).has_value()) << i;

  auto peer = platform_.conn->PeerClient();
  ASSERT_TRUE(peer);
  auto leg = peer->AudioReceiver();
  ASSERT_TRUE(leg);
  auto samples = std::make_shared<Samples>(leg);
  // The presentation arrives on the same thread; through the queue that the relay reads
  // (VideoContentChan) each of its packets takes a buffer of its own. Not this test's path:
  // it is handed to a receiver that drops it.
  struct Drop : webrtc::peer::PacketReceiver {
    void OnPacket(std::span<uint8_t>) override {}
    void OnNewStream() override {}
  };
  peer->SetVideoContentReceiver(std::make_shared<Drop>());
  peer->SetAudioReceiver(samples);
  const bool full = samples->full.try_acquire_for(30s);
  peer->SetAudioReceiver(leg);
  ASSERT_TRUE(full);
  auto& audio = *samples;

  long total = 0;
  std::string first;  // the first packets after which the thread allocated, and how often
  for (std::size_t i = 1; i < Samples::kPackets; ++i) {
    const long d = audio.at[i] - audio.at[i - 1];
    if (d && total < 10) first += " " + std::to_string(i) + ":" + std::to_string(d);
    total += d;
  }
  EXPECT_EQ(total, 0) << "allocations after packet:" << first;
  // What was sampled did reach the endpoint.
  EXPECT_TRUE(audio_.Receive(10s).has_value());
  EXPECT_EQ(relay->audioLeg()->drops().sendFailed.load(), 0u);
}

}  // namespace
}  // namespace retranslator
