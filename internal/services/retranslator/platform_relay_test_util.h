#pragma once
// The relay's test bed on the real platform connector and WebRTC peer, against the fake
// platform's signalling service and answering peer.

#include <memory>
#include <string>

#include "internal/services/retranslator/relay_test_util.h"
#include "test/fakes/platform/platform_link.h"

namespace retranslator::testing {

class PlatformRelayTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(platform_.Start(log_.Logger()));
    auto session = platform_.ConnectSignalling(threads_.io.get_executor(), "room");
    ASSERT_TRUE(session) << session.error().Text();
  }
  void TearDown() override {
    RelayTest::TearDown();
    platform_.Stop(threads_.io.get_executor());
  }
  common::Result<std::string> ConnectMedia() { return platform_.ConnectMedia(threads_.io.get_executor()); }
  std::shared_ptr<fakes::platform::Answerer> Last() { return platform_.LastAnswerer(); }
  std::shared_ptr<service> MakeOnPeer(const RelaySetup& setup = {.video = false, .content = false}) {
    return Make(setup, platform_.conn);
  }

  fakes::platform::PlatformLink platform_;
};

}  // namespace retranslator::testing
