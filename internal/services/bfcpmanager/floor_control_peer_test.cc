// Floor control in both roles with the platform side real: the connector and its WebRTC peer
// against the fake platform's signalling service and answering webrtcbin. The endpoint's
// presentation reaches the answerer's mid "4"; the answerer's VP8 presentation on mid "5"
// reaches the endpoint once the floor is granted to it.

#include "internal/services/bfcpmanager/floor_control_test_util.h"
#include "test/fakes/platform/platform_link.h"

namespace bfcpmanager::testing {
namespace {

class FloorControlPeerTest : public FloorControlTest {
 protected:
  void SetUp() override {
    FloorControlTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(platform_.Start(log_.Logger()));
    auto session = platform_.ConnectSignalling(threads_.io.get_executor(), "room");
    ASSERT_TRUE(session) << session.error().Text();
    auto media = platform_.ConnectMedia(threads_.io.get_executor());
    ASSERT_TRUE(media) << media.error().Text();
  }
  void TearDown() override {
    FloorControlTest::TearDown();
    platform_.Stop(threads_.io.get_executor());
  }

  std::shared_ptr<webrtc::connector::IWebRTCConnection> Link() override { return platform_.conn; }
  bool ContentAtThePlatform(std::size_t count) override {
    return platform_.LastAnswerer()->WaitReceived("4", count, 20s);
  }
  std::size_t ScreenSharing(bool on) override {
    return platform_.Requests(on ? "client:request:screensharing_switch_on" : "client:request:screensharing_switch_off");
  }
  // The answerer presents all along: once the floor is the endpoint's, its content, through
  // the platform presentation's transcoder, reaches the endpoint with the content's payload type.
  void PlatformContentReachesTheEndpoint() override {
    auto output = forwarders_.Newest("_kamucontent");
    ASSERT_TRUE(output.has_value());
    ASSERT_TRUE(forwarders_.WaitReceived(output->id, 5));
    for (int i = 0; i < 5; ++i) {
      auto d = content_.Receive();
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(retranslator::testing::PayloadTypeOf(*d), 99);
    }
  }

  fakes::platform::PlatformLink platform_;
};

TEST_F(FloorControlPeerTest, ServerRole) { ServerRole(); }

TEST_F(FloorControlPeerTest, ClientRole) { ClientRole(); }

}  // namespace
}  // namespace bfcpmanager::testing
