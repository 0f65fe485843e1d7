#include <gtest/gtest.h>

#include <thread>

#include "pkg/webrtc/peer/transport_test_util.h"
#include "test/fakes/platform/aiortc_answerer.h"

// The transport against aiortc, in a process of its own: no GStreamer beside it, so that the
// tsan build checks the transport's threads (the ICE thread's receive and handshake, the test's
// sends and stop) without the reports of uninstrumented GStreamer elements.
namespace webrtc::peer {
namespace {

using namespace std::chrono_literals;
using namespace transport_testing;

// The transport against aiortc, by content: our 500 Hz tone is heard on mid "1", with the data
// channels' association running beside the media on the ICE thread.
TEST_F(TransportTest, AudioIsHeardAtAiortc) {
  fakes::platform::AiortcAnswerer aiortc;
  ASSERT_TRUE(aiortc.Started());
  auto t = Make({"vad", "stats", "speed"});
  ASSERT_TRUE(t);
  ASSERT_TRUE(Connect(aiortc, *t)) << recorder_.failure;
  ASSERT_TRUE(aiortc.WaitLine("connected"));
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(t->SendRtp(MidOnePacket(i, 500)));
    std::this_thread::sleep_for(20ms);  // the stream's own pace
  }
  EXPECT_TRUE(aiortc.WaitLine("tone 500")) << [&] {
    std::string all;
    for (const auto& l : aiortc.Lines()) all += l.substr(0, 80) + "\n";
    return all;
  }();
  // Its 1000 Hz tone of mid "0" reaches us, and our channels reached it.
  EXPECT_TRUE(recorder_.Wait([&] { return !recorder_.rtp.empty(); }));
  for (const char* label : {"vad", "stats", "speed"}) EXPECT_TRUE(aiortc.WaitLine(std::string("channel ") + label));
  t->Stop();
}

}  // namespace
}  // namespace webrtc::peer
