// The platform's audio on its way to the endpoint takes no memory per packet once it flows:
// from the peer's appsink through the audio leg to the endpoint's socket, all on the peer's
// streaming thread. The global operator new counts the allocations of each thread
// (test_util_alloc_count); a probe on the audio appsink's pad reads the count of its streaming
// thread at every packet, so what is counted between two packets is what that thread took in
// between.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <semaphore>
#include <string>
#include <string_view>

#include "internal/services/retranslator/platform_relay_test_util.h"
#include "test/util/alloc_count.h"

namespace retranslator {
namespace {

using namespace std::chrono_literals;

// The allocation count of the streaming thread at each of the first kPackets packets of one
// appsink; written on that thread, read once `full` is released.
struct Samples {
  static constexpr std::size_t kPackets = 300;
  std::array<long, kPackets> at{};
  std::atomic<std::size_t> taken{0};
  std::binary_semaphore full{0};
};

GstPadProbeReturn Sample(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto& samples = *static_cast<Samples*>(data);
  const std::size_t i = samples.taken.fetch_add(1, std::memory_order_relaxed);
  if (i < Samples::kPackets) samples.at[i] = testutil::ThreadAllocations();
  if (i + 1 == Samples::kPackets) samples.full.release();
  return GST_PAD_PROBE_OK;
}

using PlatformAudioAllocTest = testing::PlatformRelayTest;

TEST_F(PlatformAudioAllocTest, NoAllocationPerPacketFromThePeerToTheEndpoint) {
  ASSERT_TRUE(ConnectMedia());
  auto relay = MakeOnPeer();
  relay->StartAudio(ctx_);
  // Warm-up: the tone flows to the endpoint, every received stream has its appsink.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(audio_.Receive(10s).has_value()) << i;

  // The probe goes on the conference audio's appsink, the one whose stream is audio.
  GstElement* pipeline = platform_.conn->PeerClient()->Pipeline();
  GstPad* pad = nullptr;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (!pad && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "appsink") {
      GstPad* sink = gst_element_get_static_pad(element, "sink");
      GstCaps* caps = gst_pad_get_current_caps(sink);
      const char* media = caps ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "media") : nullptr;
      if (media && std::string_view(media) == "audio") pad = sink;
      else gst_object_unref(sink);
      if (caps) gst_caps_unref(caps);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  ASSERT_TRUE(pad);
  Samples audio;
  const gulong probe = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, Sample, &audio, nullptr);
  const bool full = audio.full.try_acquire_for(30s);
  gst_pad_remove_probe(pad, probe);
  gst_object_unref(pad);
  ASSERT_TRUE(full);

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
