// The confirmation watcher on its real timer, the one run of call set-up that takes its 32 s.

#include <gtest/gtest.h>

#include "test/callctl/call_rig.h"

namespace callctl {
namespace {

constexpr std::string_view kAudioOffer =
    "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";

nlohmann::json RoomsScript() { return {{"rooms", {Room("1234567", "ev-1")}}}; }

// The one run of the confirmation watcher on its real 32 s (label "slow"): an ACK withheld
// closes the call with "call not confirmed", not before.
TEST(CallSetupSlow, UnconfirmedCallClosesAfterItsRealTimeout) {
  CallRig rig({.script = RoomsScript()});
  SipPeer peer;
  peer.Send(rig.SipPort(), peer.InviteText("noack32", "1234567", std::string(kAudioOffer)));
  std::string ok;
  while (ok.empty() || ok.starts_with("SIP/2.0 1")) ok = peer.Until("SIP/2.0 ");
  ASSERT_EQ(StatusLine(ok), "SIP/2.0 200 OK") << rig.Find(CallKey("noack32", ok)).value_or(database::datatypes::Call{}).Status;
  const auto answered = std::chrono::steady_clock::now();
  const std::string key = CallKey("noack32", ok);
  auto record = rig.Record(key, [](const auto& r) { return !r.End.empty(); }, 60s);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Status, "FINISHED: call not confirmed");
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 31s);
}

}  // namespace
}  // namespace callctl
