#pragma once
// The conference audio (or the presentation) a peer under test receives, in a queue the test reads: each packet the
// peer hands over is copied (the test may take memory per packet where the relay may not).

#include <memory>
#include <span>

#include "pkg/common/async/chan.h"
#include "pkg/webrtc/peer/client.h"

namespace fakes::platform {

class ReceivedAudio final : public webrtc::peer::PacketReceiver {
 public:
  void OnPacket(std::span<uint8_t> packet) override { (void)packets.TrySend(webrtc::peer::Packet(packet.begin(), packet.end())); }
  void OnNewStream() override {}
  common::async::Chan<webrtc::peer::Packet> packets{webrtc::peer::kMediaQueueCapacity};
};

}  // namespace fakes::platform
