// The platform's media on its way out takes no memory per packet once it flows: the
// conference audio from the peer's appsink through the audio leg to the endpoint's socket, the
// presentation from its appsink through the content leg to the transcoder's socket, each on the
// peer's streaming thread. The global operator new counts the allocations of each thread
// (test_util_alloc_count); a probe on the appsink's pad reads the count of its streaming thread
// at every packet, so what is counted between two packets is what that thread took in between.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "internal/services/retranslator/platform_relay_test_util.h"
#include "test/util/alloc_count.h"

namespace retranslator {
namespace {

using namespace std::chrono_literals;

// The allocation count of the streaming thread at each of the first packets of one appsink;
// written on that thread, read once `full` is released.
struct Samples {
  explicit Samples(std::size_t packets) : at(packets) {}
  std::vector<long> at;
  std::atomic<std::size_t> taken{0};
  std::binary_semaphore full{0};
};

GstPadProbeReturn Sample(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto& samples = *static_cast<Samples*>(data);
  const std::size_t i = samples.taken.fetch_add(1, std::memory_order_relaxed);
  if (i < samples.at.size()) samples.at[i] = testutil::ThreadAllocations();
  if (i + 1 == samples.at.size()) samples.full.release();
  return GST_PAD_PROBE_OK;
}

// The sink pad of the peer's appsink whose stream is of `media` ("audio", "video"); unref it.
GstPad* AppsinkPad(GstElement* pipeline, std::string_view media) {
  GstPad* pad = nullptr;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (!pad && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "appsink") {
      GstPad* sink = gst_element_get_static_pad(element, "sink");
      GstCaps* caps = gst_pad_get_current_caps(sink);
      const char* kind = caps ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "media") : nullptr;
      if (kind && std::string_view(kind) == media) pad = sink;
      else gst_object_unref(sink);
      if (caps) gst_caps_unref(caps);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return pad;
}

// What the streaming thread of the `media` appsink allocated over the next `packets` packets:
// empty when nothing, else the first packets after which it did, and how often.
std::string AllocationsPerPacket(GstElement* pipeline, std::string_view media, std::size_t packets) {
  GstPad* pad = AppsinkPad(pipeline, media);
  if (!pad) return "no appsink of " + std::string(media);
  Samples samples(packets);
  const gulong probe = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, Sample, &samples, nullptr);
  const bool full = samples.full.try_acquire_for(30s);
  gst_pad_remove_probe(pad, probe);
  gst_object_unref(pad);
  if (!full) return "fewer than " + std::to_string(packets) + " packets";
  long total = 0;
  std::string first;
  for (std::size_t i = 1; i < packets; ++i) {
    const long d = samples.at[i] - samples.at[i - 1];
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
  // Warm-up: the tone flows to the endpoint, every received stream has its appsink.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(audio_.Receive(10s).has_value()) << i;

  EXPECT_EQ(AllocationsPerPacket(platform_.conn->PeerClient()->Pipeline(), "audio", 300), "");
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

  EXPECT_EQ(AllocationsPerPacket(platform_.conn->PeerClient()->Pipeline(), "video", 60), "");
  // What was sampled did reach the transcoder, and the endpoint after it.
  EXPECT_TRUE(forwarders_.WaitReceived(output->id, 75));
  EXPECT_TRUE(content_.Receive(10s).has_value());
  EXPECT_EQ(relay->contentLeg()->drops().sendFailed.load(), 0u);
}

}  // namespace
}  // namespace retranslator
