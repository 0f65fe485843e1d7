// The platform's media on its way out takes no memory per packet once it flows: the
// conference audio from the peer's transport through the audio leg to the endpoint's socket,
// the presentation through the content leg to the transcoder's socket, all on the peer's ICE
// thread. The global operator new counts the allocations of each thread
// (test_util_alloc_count); a receiver put before the leg's own reads the count of that thread
// at every packet, so what is counted between two packets is what the thread took in between,
// the other stream's packets and the peer's RTCP included.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <semaphore>
#include <span>
#include <string>
#include <vector>

#include "internal/services/retranslator/platform_relay_test_util.h"
#include "pkg/webrtc/peer/client.h"
#include "test/util/alloc_count.h"

namespace retranslator {
namespace {

using namespace std::chrono_literals;

// The allocation count of the receiving thread at each of the first packets, each packet then
// handed on to the leg's receiver; written on that thread, read once `full` is released.
struct Samples : webrtc::peer::PacketReceiver {
  Samples(std::shared_ptr<webrtc::peer::PacketReceiver> leg, std::size_t packets) : leg(std::move(leg)), at(packets) {}
  void OnPacket(std::span<uint8_t> packet) override {
    const std::size_t i = taken.fetch_add(1, std::memory_order_relaxed);
    if (i < at.size()) at[i] = testutil::ThreadAllocations();
    if (i + 1 == at.size()) full.release();
    leg->OnPacket(packet);
  }
  void OnNewStream() override { leg->OnNewStream(); }
  std::shared_ptr<webrtc::peer::PacketReceiver> leg;
  std::vector<long> at;
  std::atomic<std::size_t> taken{0};
  std::binary_semaphore full{0};
};

// What the receiving thread of the peer's audio (or presentation) allocated over the next
// `packets` packets: empty when nothing, else the first packets after which it did, and how
// often.
std::string AllocationsPerPacket(webrtc::peer::Client& peer, bool audio, std::size_t packets) {
  auto leg = audio ? peer.AudioReceiver() : peer.VideoContentReceiver();
  if (!leg) return "no receiver";
  auto samples = std::make_shared<Samples>(leg, packets);
  const auto set = [&](std::shared_ptr<webrtc::peer::PacketReceiver> r) {
    audio ? peer.SetAudioReceiver(std::move(r)) : peer.SetVideoContentReceiver(std::move(r));
  };
  set(samples);
  const bool full = samples->full.try_acquire_for(30s);
  set(leg);
  if (!full) return "fewer than " + std::to_string(packets) + " packets";
  long total = 0;
  std::string first;
  for (std::size_t i = 1; i < packets; ++i) {
    const long d = samples->at[i] - samples->at[i - 1];
    if (d && total < 10) first += " " + std::to_string(i) + ":" + std::to_string(d);
    total += d;
  }
  return total == 0 ? "" : std::to_string(total) + " allocations, after packet:" + first;
}

using PlatformAudioAllocTest = testing::PlatformRelayTest;
using PlatformPresentationAllocTest = testing::PlatformRelayTest;

TEST_F(PlatformAudioAllocTest, NoAllocationPerPacketFromThePeerToTheEndpoint) {
  ASSERT_TRUE(ConnectMedia());
  auto relay = MakeOnPeer();
  relay->StartAudio(ctx_);
  // Warm-up: the tone flows to the endpoint.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(audio_.Receive(10s).has_value()) << i;

  auto peer = platform_.conn->PeerClient();
  ASSERT_TRUE(peer);
  EXPECT_EQ(AllocationsPerPacket(*peer, true, 300), "");
  // What was sampled did reach the endpoint.
  EXPECT_TRUE(audio_.Receive(10s).has_value());
  EXPECT_EQ(relay->audioLeg()->drops().sendFailed.load(), 0u);
}

TEST_F(PlatformPresentationAllocTest, NoAllocationPerPacketFromThePeerToTheTranscoder) {
  ASSERT_TRUE(ConnectMedia());
  auto relay = MakeOnPeer({.video = false, .content = true});
  ASSERT_TRUE(Await(relay->StartContentFromKAMU(ctx_)));
  auto output = forwarders_.Newest("_kamucontent");
  ASSERT_TRUE(output.has_value());
  // Warm-up: the platform's presentation (15 frames a second) flows to the transcoder.
  ASSERT_TRUE(forwarders_.WaitReceived(output->id, 15));

  auto peer = platform_.conn->PeerClient();
  ASSERT_TRUE(peer);
  EXPECT_EQ(AllocationsPerPacket(*peer, false, 60), "");
  // What was sampled did reach the transcoder, and the endpoint after it.
  EXPECT_TRUE(forwarders_.WaitReceived(output->id, 75));
  EXPECT_TRUE(content_.Receive(10s).has_value());
  EXPECT_EQ(relay->contentLeg()->drops().sendFailed.load(), 0u);
}

}  // namespace
}  // namespace retranslator
