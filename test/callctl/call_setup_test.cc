// Call set-up against a real calls manager (test/callctl/call_rig.h): INVITE to 200 and BYE,
// room numbers, delayed offers, CANCEL, re-INVITE, INFO and UPDATE, the confirmation watcher;
// records, gauges and the fake platform's requests read directly.

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "internal/services/database/datatypes/call_time.h"
#include "pkg/flatsdp/reader.h"
#include "test/callctl/call_rig.h"
#include "test/callctl/recording_call.h"
#include "test/fakes/recording_retranslator.h"

namespace callctl {
namespace {

using nlohmann::json;

// Drives a calls manager inside the test process with hand-written SIP datagrams and checks what
// comes back. A test builds a CallRig from a JSON script for the fake platform, a SipPeer sends an
// INVITE, and Final steps over the provisional answers. The To tag of the final answer then does
// two jobs: it addresses the later requests of the dialog, and with the Call-ID it forms the key
// of the call's record and of the live call. Records, gauges and the platform's request log are
// filled while the manager works, so many checks poll for them instead of reading once.
constexpr std::string_view kAudioOffer =
    "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n";
// Differs from kAudioOffer in its origin version, its port and its codecs: PCMU is gone, so an
// answer to this offer can be told from the earlier one by having PCMA alone.
constexpr std::string_view kOtherAudioOffer =
    "v=0\r\no=peer 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40002 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n";

// Two rooms exist, one with a plain number and one with a leading plus. Any other number, such as
// 7654321, gets a not-found error from the platform even when its form is right.
json RoomsScript() { return {{"rooms", {Room("1234567", "ev-1"), Room("+123456", "ev-2")}}}; }

// The m=audio port of an SDP body, or -1.
int AudioPort(const std::string& sdp) {
  // The searched text is 8 characters long, so the parse starts at the port and stops at the space
  // after it: "m=audio 40000 RTP/AVP 0" gives 40000.
  const auto at = sdp.find("m=audio ");
  return at == std::string::npos ? -1 : std::stoi(sdp.substr(at + 8));
}

// Counts overlapping matches too, as the search goes on one character after the last hit. The
// tests use it on log lines, where a count before and after a step shows what that step logged.
std::size_t Count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Checks the form alone, since the actual times depend on when the test runs.
bool IsCallTime(const std::string& text) { return database::datatypes::ParseCallTime(text).has_value(); }

class CallSetupTest : public ::testing::Test {
 protected:
  // The final answer; the provisional ones before it go to `peer.skipped`.
  std::string Final(SipPeer& peer) {
    // Loops because a call can send several provisional answers, here 100 and then 180, before the
    // final one. An empty message also ends the loop, so a missing answer reaches the caller as an
    // empty string and fails its status check.
    for (;;) {
      std::string message = peer.Until("SIP/2.0 ");
      if (message.empty() || !message.starts_with("SIP/2.0 1")) return message;
      peer.skipped.push_back(message);
    }
  }
  // A call answered and acknowledged: its 200.
  // Whether the call of `key` comes to its room's waiting room.
  static bool InWaitingRoom(CallRig& rig, const std::string& key) {
    // The call is looked up anew on each poll: it may not be in the manager yet, or may be gone
    // already, and a null result just counts as not waiting.
    return rig.WaitFor([&] {
      auto c = rig.Manager().GetCall(key);
      return c && c->GetAtomicSignals().InWaitingRoom.load();
    });
  }
  // Takes a call through INVITE, 200 and ACK, then waits for the manager to mark it initialized,
  // so that a following request meets a started call. Any answer other than 200 is returned at
  // once without an ACK, so callers must check the status line before they use the result.
  std::string Established(CallRig& rig, SipPeer& peer, const std::string& call_id, std::string_view sdp = kAudioOffer) {
    peer.Send(rig.SipPort(), peer.InviteText(call_id, "1234567", std::string(sdp)));
    std::string ok = Final(peer);
    if (!ok.starts_with("SIP/2.0 200")) return ok;
    // The ACK of a 200 repeats the CSeq number of its INVITE, here 1. Later requests in the dialog
    // must count up from there.
    peer.Send(rig.SipPort(), peer.InDialog("ACK", call_id, ToTag(ok), 1));
    rig.WaitFor([&] {
      auto c = rig.Manager().GetCall(CallKey(call_id, ok));
      return c && c->GetAtomicSignals().IsCallInitialized.load();
    });
    return ok;
  }
};

TEST_F(CallSetupTest, EarlyOfferToByeLeavesAFinishedRecordAndNoPort) {
  CallRig rig({.script = RoomsScript()});
  // The gauges are read through static functions and not through this rig, so the test compares
  // them with their values before the call and does not expect zero.
  const double ports = CallRig::PortsUsed(), online = CallRig::CallsOnline();
  SipPeer peer;
  peer.Send(rig.SipPort(), peer.InviteText("early1", "1234567", std::string(kAudioOffer)));
  const std::string ok = Final(peer);
  ASSERT_EQ(StatusLine(ok), "SIP/2.0 200 OK") << ok;
  // An ASSERT, as the two lines below index the first two provisional answers and would read past
  // the end if fewer had come.
  ASSERT_GE(peer.skipped.size(), 2u);
  EXPECT_EQ(StatusLine(peer.skipped[0]), "SIP/2.0 100 Trying");
  EXPECT_EQ(StatusLine(peer.skipped[1]), "SIP/2.0 180 Ringing");
  const int port = AudioPort(Body(ok));
  EXPECT_GE(port, rig.Config().SIP.MinSipUdpPort);
  EXPECT_LE(port, rig.Config().SIP.MaxSipUdpPort);
  // The default call profile's audio codecs that the offer has: PCMU and PCMA.
  EXPECT_NE(Body(ok).find("PCMU/8000"), std::string::npos) << Body(ok);
  // The offer has no opus, so the answer must not bring it in, although the profile has it: our
  // own offer in the delayed-offer test lists opus/48000.
  EXPECT_EQ(Body(ok).find("opus"), std::string::npos);
  // One call holds twelve ports while it lives, even for an offer with a single audio line. All
  // twelve must be back at the end of the test.
  EXPECT_EQ(CallRig::PortsUsed(), ports + 12);
  EXPECT_EQ(CallRig::CallsOnline(), online + 1);
  const std::string key = CallKey("early1", ok);
  peer.Send(rig.SipPort(), peer.InDialog("ACK", "early1", ToTag(ok), 1));
  // The record turns ACTIVE after the ACK. Waiting for that makes the check of the user request
  // below meaningful, as set-up has then gone far enough to have asked, and it must have asked
  // once.
  ASSERT_TRUE(rig.Record(key, [](const auto& r) { return r.Status == "ACTIVE"; }));
  EXPECT_EQ(rig.Platform().Api().Requests<proto::GetUserForSIPRequest>("GetUserForSIP").size(), 1u);
  peer.Send(rig.SipPort(), peer.InDialog("BYE", "early1", ToTag(ok), 2));
  EXPECT_EQ(StatusLine(peer.Until("SIP/2.0 ")), "SIP/2.0 200 OK");
  auto record = rig.FinishedRecord(key);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Status, "FINISHED: terminated by remote sip endpoint");
  EXPECT_EQ(record->Direction, "Incoming");
  EXPECT_EQ(record->KamuRoom, "1234567");
  EXPECT_EQ(record->KamuSlug, "slug-ev-1");
  EXPECT_EQ(record->TrunkName, "default");
  EXPECT_EQ(record->Bandwidth, 1920);
  EXPECT_TRUE(IsCallTime(record->Start)) << record->Start;
  EXPECT_TRUE(IsCallTime(record->End)) << record->End;
  // Polled, because the record can be finished a moment before the ports and the online gauge are
  // given back.
  EXPECT_TRUE(rig.WaitFor([&] { return CallRig::PortsUsed() == ports && CallRig::CallsOnline() == online; }));
  EXPECT_EQ(rig.Manager().GetCall(key), nullptr);
}

TEST_F(CallSetupTest, RoomNumbers) {
  CallRig rig({.script = RoomsScript()});
  // One dialled user part with the answer it must get. looked_up tells whether the platform may be
  // asked at all, which separates numbers refused by our own check from those the platform
  // refuses.
  struct Case {
    std::string user;
    std::string status;
    std::string record_status;  // of a refused call; empty: answered
    bool looked_up;
  };
  // Seven digits, or a plus and six digits, pass the form check. Six or eight digits and letters
  // are refused with 404 before any look-up. An empty user and 0000000 are answered without a
  // look-up, while 7654321 is well formed but unknown to the platform and so ends in 503.
  const std::vector<Case> cases = {
      {"1234567", "SIP/2.0 200 OK", "", true},
      {"+123456", "SIP/2.0 200 OK", "", true},
      {"123456", "SIP/2.0 404 Not Found", "FAILED: invalid conference number", false},
      {"12345678", "SIP/2.0 404 Not Found", "FAILED: invalid conference number", false},
      {"abcdefg", "SIP/2.0 404 Not Found", "FAILED: invalid conference number", false},
      {"", "SIP/2.0 200 OK", "", false},
      {"0000000", "SIP/2.0 200 OK", "", false},
      {"7654321", "SIP/2.0 503 Service Unavailable", "FAILED: GetEventIDBySIPNumber error: NOT_FOUND: event not found", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("user '" + c.user + "'");
    SipPeer peer;
    // The cases share one rig, so each needs its own Call-ID, from room1 to room8, to keep its
    // record apart from the others.
    const std::string call_id = "room" + std::to_string(++n);
    const double ports = CallRig::PortsUsed();
    // The platform's counter runs on over all cases, so it is read before the INVITE and must then
    // grow by one or stay the same.
    const auto lookups = rig.Platform().Api().Calls("GetEventBySipNumber");
    peer.Send(rig.SipPort(), peer.InviteText(call_id, c.user, std::string(kAudioOffer)));
    const std::string answer = Final(peer);
    EXPECT_EQ(StatusLine(answer), c.status);
    EXPECT_EQ(rig.Platform().Api().Calls("GetEventBySipNumber"), lookups + (c.looked_up ? 1 : 0));
    if (c.looked_up) {
      // The cases run one after another, so the newest request belongs to this one. The number
      // must arrive as dialled: "+123456" keeps its plus.
      auto request = rig.Platform().Api().Requests<proto::GetEventBySIPNumberRequest>("GetEventBySipNumber").back();
      EXPECT_EQ(request.sip_number(), c.user);
    }
    const std::string key = CallKey(call_id, answer);
    if (c.record_status.empty()) {
      peer.Send(rig.SipPort(), peer.InDialog("ACK", call_id, ToTag(answer), 1));
      peer.Send(rig.SipPort(), peer.InDialog("BYE", call_id, ToTag(answer), 2));
      EXPECT_EQ(StatusLine(peer.Until("SIP/2.0 2")), "SIP/2.0 200 OK");
      auto record = rig.FinishedRecord(key);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->Status, "FINISHED: terminated by remote sip endpoint");
    } else {
      // The ACK of a refusal belongs to the INVITE's own transaction in SIP and must carry the
      // same branch. The ACK of a 200, sent in the other arm, is a transaction of its own and
      // takes no such argument.
      peer.Send(rig.SipPort(), peer.InDialog("ACK", call_id, ToTag(answer), 1, "", "", SipPeer::InviteBranch(call_id)));
      auto record = rig.FinishedRecord(key);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->Status, c.record_status);
    }
    // Waits for the ports of this case to return, or the next case would start from a count that
    // is still falling.
    EXPECT_TRUE(rig.WaitFor([&] { return CallRig::PortsUsed() == ports; }));
  }
}

TEST_F(CallSetupTest, RoomLookupThatFailsAnswers503) {
  json script = RoomsScript();
  // Code 14 is gRPC's UNAVAILABLE, and the record shows it by that name with the scripted message
  // behind it. The caller sees the same 503 as for an unknown room; the record is what tells the
  // two apart.
  script["rpcs"] = {{"GetEventBySipNumber", {{"fail", {{"code", 14}, {"message", "platform down"}}}}}};
  CallRig rig({.script = script});
  SipPeer peer;
  const double ports = CallRig::PortsUsed();
  peer.Send(rig.SipPort(), peer.InviteText("down1", "1234567", std::string(kAudioOffer)));
  const std::string answer = Final(peer);
  EXPECT_EQ(StatusLine(answer), "SIP/2.0 503 Service Unavailable");
  auto record = rig.FinishedRecord(CallKey("down1", answer));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Status, "FAILED: GetEventIDBySIPNumber error: UNAVAILABLE: platform down");
  // Read once without polling: when the record of this refused call is finished, its ports must
  // already be back.
  EXPECT_EQ(CallRig::PortsUsed(), ports);
}

// The drain ends every call, also those still being set up: a live call gets our BYE, an
// INVITE whose room is still being looked up is refused 503 at once (a balancer in front
// tries another instance) and what its set-up built is released when the look-up returns.
TEST_F(CallSetupTest, DrainEndsCallsInSetUpToo) {
  json script = RoomsScript();
  // The delay holds for both calls. The first one sits through it inside Established, while the
  // second must still be in its look-up when the manager is stopped.
  script["rpcs"] = {{"GetEventBySipNumber", {{"delay_ms", 1500}}}};
  CallRig rig({.script = script});
  const double ports = CallRig::PortsUsed(), online = CallRig::CallsOnline();
  Caller live(rig.SipPort());
  const std::string ok = Established(rig, live.peer, "live1");
  ASSERT_EQ(StatusLine(ok), "SIP/2.0 200 OK") << ok;
  SipPeer setting_up;
  setting_up.Send(rig.SipPort(), setting_up.InviteText("setup1", "1234567", std::string(kAudioOffer)));
  // The first such log line comes from live1, the second from setup1. Without this wait the stop
  // could begin before the second INVITE has reached the manager, and no call would be in set-up.
  ASSERT_TRUE(rig.Log().WaitForCount("starting new incoming sip call", 2));
  // Stop runs on its own thread, so that this one can read the 503 and the BYE while the drain is
  // going on. Up to the join there are EXPECTs and no ASSERT: an early return would destroy a
  // joinable thread, which terminates the process.
  std::thread stop([&] { rig.Manager().Stop(10s); });
  const std::string refused = Final(setting_up);
  EXPECT_EQ(StatusLine(refused), "SIP/2.0 503 Service Unavailable");
  EXPECT_FALSE(live.Next("live1", "BYE ").empty());
  stop.join();
  auto record = rig.FinishedRecord(CallKey("setup1", refused));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Status, "FINISHED: service stopped");
  record = rig.FinishedRecord(CallKey("live1", ok));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Status, "FINISHED: service stopped");
  EXPECT_EQ(CallRig::PortsUsed(), ports);
  EXPECT_EQ(CallRig::CallsOnline(), online);
}

TEST_F(CallSetupTest, DelayedOfferTakesTheAnswerFromTheAck) {
  CallRig rig({.script = RoomsScript()});
  // A missing body can be announced by a zero length or by no length line at all. Both must be
  // taken as a request for our offer.
  for (auto length : {SipPeer::Length::kZero, SipPeer::Length::kAbsent}) {
    SCOPED_TRACE(length == SipPeer::Length::kZero ? "Content-Length 0" : "no Content-Length");
    SipPeer peer;
    const std::string call_id = length == SipPeer::Length::kZero ? "delayed0" : "delayedN";
    peer.Send(rig.SipPort(), peer.InviteText(call_id, "1234567", "", length));
    const std::string ok = Final(peer);
    ASSERT_EQ(StatusLine(ok), "SIP/2.0 200 OK");
    // Our offer: the call profile's template with our address and ports.
    const std::string offer = Body(ok);
    EXPECT_NE(offer.find("o=kamu "), std::string::npos) << offer;
    EXPECT_NE(offer.find("opus/48000"), std::string::npos) << offer;
    EXPECT_GT(AudioPort(offer), 0);
    // The same SDP that serves as an offer elsewhere is the caller's answer here, carried by the
    // ACK.
    peer.Send(rig.SipPort(), peer.InDialog("ACK", call_id, ToTag(ok), 1, std::string(kAudioOffer), "application/sdp"));
    const std::string key = CallKey(call_id, ok);
    auto record = rig.Record(key, [](const auto& r) { return r.Status == "ACTIVE"; });
    ASSERT_TRUE(record);
    EXPECT_NE(record->Audio, "");
    auto c = rig.Manager().GetCall(key);
    ASSERT_NE(c, nullptr);
    // The INVITE had no SDP, so a remote description on the call can have come from the ACK alone.
    EXPECT_TRUE(c->GetCallSDP()->RemoteSDP.has_value());
    peer.Send(rig.SipPort(), peer.InDialog("BYE", call_id, ToTag(ok), 2));
    EXPECT_EQ(StatusLine(peer.Until("SIP/2.0 2")), "SIP/2.0 200 OK");
  }
}

TEST_F(CallSetupTest, AckWithBadSdpEndsTheCall) {
  CallRig rig({.script = RoomsScript()});
  const double ports = CallRig::PortsUsed();
  SipPeer peer;
  peer.Send(rig.SipPort(), peer.InviteText("badack", "1234567", "", SipPeer::Length::kZero));
  const std::string ok = Final(peer);
  ASSERT_EQ(StatusLine(ok), "SIP/2.0 200 OK");
  peer.Send(rig.SipPort(), peer.InDialog("ACK", "badack", ToTag(ok), 1, "this is no SDP", "application/sdp"));
  // The test sends no answer to this BYE. The record must be finished and the ports returned all
  // the same.
  const std::string bye = peer.Until("BYE ");
  ASSERT_FALSE(bye.empty());
  auto record = rig.FinishedRecord(CallKey("badack", ok));
  ASSERT_TRUE(record);
  // Compares the start only, as the rest of the status is the text of the parse error.
  EXPECT_TRUE(record->Status.starts_with("FAILED: HandleDelayedOfferAck error: ")) << record->Status;
  EXPECT_TRUE(rig.WaitFor([&] { return CallRig::PortsUsed() == ports; }));
  EXPECT_EQ(rig.Manager().GetCall(CallKey("badack", ok)), nullptr);
}

// CANCEL at three moments: as soon as the INVITE left (the 100 may not be out yet), after the
// 180 while the room is looked up, and crossing our 200. Each call ends at once with one
// record and no port held.
TEST_F(CallSetupTest, CancelAtEveryMoment) {
  // Holding the look-up for 200 ms leaves a gap between the 180 and the 200 in which a CANCEL can
  // arrive. The last case simply waits the gap out.
  json script = RoomsScript();
  script["rpcs"] = {{"GetEventBySipNumber", {{"delay_ms", 200}}}};
  CallRig rig({.script = script});
  enum class When { kAtOnce, kAfterRinging, kCrossingOk };
  struct Case {
    std::string name;
    When when;
  };
  const std::vector<Case> cases = {{"at once", When::kAtOnce},
                                   {"after 180", When::kAfterRinging},
                                   {"crossing 200", When::kCrossingOk}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double ports = CallRig::PortsUsed(), online = CallRig::CallsOnline();
    SipPeer peer;
    const std::string call_id = "cancel-" + std::to_string(static_cast<int>(c.when));
    peer.Send(rig.SipPort(), peer.InviteText(call_id, "1234567", std::string(kAudioOffer)));
    std::string tagged;  // an answer that carries our tag
    if (c.when == When::kAfterRinging) tagged = peer.Until("SIP/2.0 180");
    if (c.when == When::kCrossingOk) tagged = Final(peer);
    // A CANCEL must match the INVITE it ends: the same branch, the same CSeq number 1, and a To
    // header without our tag, even when the 180 has already given one.
    const std::string cancel = peer.InDialog("CANCEL", call_id, "", 1, "", "", SipPeer::InviteBranch(call_id));
    peer.Send(rig.SipPort(), cancel);
    std::string key;
    if (c.when == When::kCrossingOk) {
      ASSERT_EQ(StatusLine(tagged), "SIP/2.0 200 OK");
      // This CANCEL comes too late to stop anything. It gets a 200 of its own, but the call stays
      // up until the BYE below.
      EXPECT_EQ(StatusLine(peer.Until("SIP/2.0 2")), "SIP/2.0 200 OK") << "the CANCEL's own answer";
      // Our 200 stands: the caller acknowledges and hangs up.
      peer.Send(rig.SipPort(), peer.InDialog("ACK", call_id, ToTag(tagged), 1));
      peer.Send(rig.SipPort(), peer.InDialog("BYE", call_id, ToTag(tagged), 2));
      EXPECT_EQ(StatusLine(peer.Until("SIP/2.0 200")), "SIP/2.0 200 OK");
      key = CallKey(call_id, tagged);
    } else {
      // Asks for 487 by number, since provisional answers and the CANCEL's own 200 can arrive
      // before it. The call's key is then taken from the tag in this 487, as a CANCEL sent at once
      // may precede any tagged answer.
      const std::string terminated = peer.Until("SIP/2.0 487");
      ASSERT_EQ(StatusLine(terminated), "SIP/2.0 487 Request Terminated");
      peer.Send(rig.SipPort(), peer.InDialog("ACK", call_id, ToTag(terminated), 1, "", "", SipPeer::InviteBranch(call_id)));
      key = CallKey(call_id, terminated);
    }
    auto record = rig.FinishedRecord(key);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Status, "FINISHED: terminated by remote sip endpoint");
    // The 5 s limit lies far below the 32 s of the real confirmation timeout, so ports kept until
    // that timer fires would fail this check.
    EXPECT_TRUE(rig.WaitFor([&] { return CallRig::PortsUsed() == ports && CallRig::CallsOnline() == online; }, 5s))
        << "no port held for the confirmation watcher";
    EXPECT_EQ(rig.Manager().GetCall(key), nullptr);
  }
}

TEST_F(CallSetupTest, ReInvites) {
  CallRig rig({.script = RoomsScript()});
  SipPeer peer;
  const std::string ok = Established(rig, peer, "reinv1");
  ASSERT_EQ(StatusLine(ok), "SIP/2.0 200 OK");
  const std::string tag = ToTag(ok);
  struct Case {
    std::string name;
    std::string sdp;
    SipPeer::Length length;
    std::string status;
    bool same_sdp;
  };
  // The order matters. The first two cases must leave the answer as it was, the third changes it,
  // and the bad SDP comes last because it ends the call that all cases share.
  const std::vector<Case> cases = {
      {"same SDP", std::string(kAudioOffer), SipPeer::Length::kCounted, "SIP/2.0 200 OK", true},
      {"no body", "", SipPeer::Length::kZero, "SIP/2.0 200 OK", true},
      {"new SDP", std::string(kOtherAudioOffer), SipPeer::Length::kCounted, "SIP/2.0 200 OK", false},
      {"bad SDP", "m=nothing", SipPeer::Length::kCounted, "SIP/2.0 488 Not Acceptable Here", false},
  };
  int cseq = 1;
  // Holds our latest SDP, starting with the one from the first 200 and replaced after each
  // accepted re-INVITE. "Same" therefore means the same as in the round before.
  std::string local = Body(ok);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++cseq;
    // The To tag and a rising CSeq, 2 to 5 over the four cases, make this a request inside the
    // live dialog. Without the tag it would be a new call.
    peer.Send(rig.SipPort(), peer.InviteText("reinv1", "1234567", c.sdp, c.length, tag, cseq));
    const std::string answer = Final(peer);
    ASSERT_EQ(StatusLine(answer), c.status);
    if (c.status != "SIP/2.0 200 OK") {
      // The ACK of the 488 repeats the branch of this very re-INVITE, which is why the branch is
      // built from cseq as well as from the Call-ID.
      peer.Send(rig.SipPort(), peer.InDialog("ACK", "reinv1", tag, cseq, "", "", SipPeer::InviteBranch("reinv1", cseq)));
      break;
    }
    peer.Send(rig.SipPort(), peer.InDialog("ACK", "reinv1", tag, cseq));
    if (c.same_sdp) {
      EXPECT_EQ(Body(answer), local) << "byte-identical";
    } else {
      EXPECT_NE(Body(answer), local);
      // The new offer has PCMA without PCMU, and the answer must follow it rather than keep the
      // codecs agreed before.
      EXPECT_NE(Body(answer).find("PCMA/8000"), std::string::npos);
      EXPECT_EQ(Body(answer).find("PCMU/8000"), std::string::npos);
    }
    local = Body(answer);
  }
  // The bad SDP closes the call: our BYE.
  EXPECT_FALSE(peer.Until("BYE ").empty());
  auto record = rig.FinishedRecord(CallKey("reinv1", ok));
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->Status.starts_with("FAILED: handle incoming re-Invite: error parsing remote sdp")) << record->Status;
  // A re-INVITE of no live call.
  SipPeer other;
  // The Call-ID is unknown, but the To tag claims an existing dialog, so the request must be
  // turned down and not start a call.
  other.Send(rig.SipPort(), other.InviteText("nocall", "1234567", std::string(kAudioOffer), SipPeer::Length::kCounted, "notours", 5));
  // (The user agent answers it, with its own reason phrase.)
  EXPECT_TRUE(StatusLine(Final(other)).starts_with("SIP/2.0 481 ")) << "481";
}

// Past the bound on calls in set-up a new INVITE is answered 503 with Retry-After at once,
// taking no port and leaving no record, each copy alike, while the requests of a live call (re-INVITE, INFO,
// BYE) are answered as ever; once the call in set-up has ended its join, new calls are taken
// again. (Each call's join ends in the room's waiting room here.)
TEST_F(CallSetupTest, CallsPastTheSetUpBoundAre503AndLiveCallsGoOn) {
  json script = RoomsScript();
  // The platform answers each subscription by putting the call in the waiting room. That ends the
  // join and frees the place in set-up, which the bound of one below makes visible.
  script["subscribe_reply"] = "server:you_joined_to_waiting_room";
  CallRig rig({.script = script, .configure = [](config::Config& cfg) { cfg.SipLimits.MaxCallsInSetup = 1; }});
  SipPeer live;
  const std::string ok = Established(rig, live, "live1");
  ASSERT_EQ(StatusLine(ok), "SIP/2.0 200 OK") << ok;
  const std::string tag = ToTag(ok);
  // live1 must have given its place back first, or slow1 would be the call that is refused.
  ASSERT_TRUE(InWaitingRoom(rig, CallKey("live1", ok)));

  // The next call holds the one place while its room look-up waits at the platform.
  rig.Platform().ApplyScript({{"rpcs", {{"GetEventBySipNumber", {{"delay_ms", 3000}}}}}});
  const auto lookups = [&] {
    return rig.Platform().Api().Requests<proto::GetEventBySIPNumberRequest>("GetEventBySipNumber").size();
  };
  const std::size_t looked_up = lookups();
  SipPeer slow;
  slow.Send(rig.SipPort(), slow.InviteText("slow1", "1234567", std::string(kAudioOffer)));
  // Once the look-up has reached the platform, slow1 surely holds the one place. The 3 s delay is
  // the time in which the refusal and the live call's requests below have to be seen.
  ASSERT_TRUE(rig.WaitFor([&] { return lookups() == looked_up + 1; }));
  const double ports = CallRig::PortsUsed();

  SipPeer refused;
  refused.Send(rig.SipPort(), refused.InviteText("refused1", "1234567", std::string(kAudioOffer)));
  const std::string busy = Final(refused);
  ASSERT_EQ(StatusLine(busy), "SIP/2.0 503 Service Unavailable") << busy;
  EXPECT_EQ(HeaderValue(busy, "Retry-After"), "5");
  EXPECT_EQ(CallRig::PortsUsed(), ports) << "no port for a refused call";
  EXPECT_FALSE(rig.Find(CallKey("refused1", busy))) << "no record for a refused call";
  // A copy of the refused INVITE gets the same answer; a copy of the INVITE of the call in
  // set-up goes to its transaction, not refused though the bound holds (its answer below).
  refused.Send(rig.SipPort(), refused.InviteText("refused1", "1234567", std::string(kAudioOffer)));
  // Compares the whole message, To tag included, so a copy must not be given a freshly made
  // refusal.
  EXPECT_EQ(Final(refused), busy) << "a copy of a refused INVITE";
  slow.Send(rig.SipPort(), slow.InviteText("slow1", "1234567", std::string(kAudioOffer)));
  refused.Send(rig.SipPort(), refused.InDialog("ACK", "refused1", ToTag(busy), 1, "", "",
                                               SipPeer::InviteBranch("refused1")));

  // The live call's requests pass while the bound holds.
  live.Send(rig.SipPort(), live.InviteText("live1", "1234567", std::string(kAudioOffer), SipPeer::Length::kCounted,
                                           tag, 2));
  EXPECT_EQ(StatusLine(Final(live)), "SIP/2.0 200 OK");
  live.Send(rig.SipPort(), live.InDialog("ACK", "live1", tag, 2));
  // An INFO without a body still gets its 200 and leaves the call alive.
  live.Send(rig.SipPort(), live.InDialog("INFO", "live1", tag, 3));
  EXPECT_EQ(StatusLine(Final(live)), "SIP/2.0 200 OK");
  EXPECT_NE(rig.Manager().GetCall(CallKey("live1", ok)), nullptr);

  // The call in set-up is answered and ends its join; its place is free again.
  const std::string slow_ok = Final(slow);
  ASSERT_EQ(StatusLine(slow_ok), "SIP/2.0 200 OK") << slow_ok;
  slow.Send(rig.SipPort(), slow.InDialog("ACK", "slow1", ToTag(slow_ok), 1));
  ASSERT_TRUE(InWaitingRoom(rig, CallKey("slow1", slow_ok)));
  // Replaces the delayed reply, so that next1 depends on the freed place and not on a slow
  // look-up.
  rig.Platform().ApplyScript({{"rpcs", {{"GetEventBySipNumber", {{"ok", true}}}}}});
  SipPeer next;
  const std::string next_ok = Established(rig, next, "next1");
  EXPECT_EQ(StatusLine(next_ok), "SIP/2.0 200 OK") << next_ok;

  for (const auto& [peer, call_id, answer] : {std::tuple{&live, "live1", &ok}, std::tuple{&slow, "slow1", &slow_ok},
                                             std::tuple{&next, "next1", &next_ok}}) {
    // CSeq 9 is above any number used in these dialogs, the highest being 3 on live1, so one value
    // serves all three calls.
    peer->Send(rig.SipPort(), peer->InDialog("BYE", call_id, ToTag(*answer), 9));
    EXPECT_EQ(StatusLine(peer->Until("SIP/2.0 ")), "SIP/2.0 200 OK") << call_id;
  }
}

// A call keeps its place in set-up past its 200, while it joins its room (the platform here
// never answers the subscription): a second INVITE is refused 503 though the first has its
// answer. The place comes back when the call ends, and when its join waits on a person (the
// room's waiting room).
TEST_F(CallSetupTest, PlaceInSetUpIsHeldUntilTheJoinEnds) {
  // Unlike the test above, the script names no reply to the subscription, so a join stays open
  // after the 200.
  CallRig rig({.script = RoomsScript(), .configure = [](config::Config& cfg) { cfg.SipLimits.MaxCallsInSetup = 1; }});
  // Tries one more call and tells whether it was refused in full: 503 and a Retry-After of 5. It
  // also acknowledges the refusal and checks that the attempt took no port, so it can be used
  // repeatedly on one rig.
  const auto refused = [&](const std::string& call_id) {
    const double ports = CallRig::PortsUsed();
    SipPeer peer;
    peer.Send(rig.SipPort(), peer.InviteText(call_id, "1234567", std::string(kAudioOffer)));
    const std::string busy = Final(peer);
    peer.Send(rig.SipPort(), peer.InDialog("ACK", call_id, ToTag(busy), 1, "", "", SipPeer::InviteBranch(call_id)));
    EXPECT_EQ(CallRig::PortsUsed(), ports) << call_id;
    return StatusLine(busy) == "SIP/2.0 503 Service Unavailable" && HeaderValue(busy, "Retry-After") == "5";
  };
  SipPeer first;
  const std::string first_ok = Established(rig, first, "joining1");
  ASSERT_EQ(StatusLine(first_ok), "SIP/2.0 200 OK") << first_ok;
  auto& signalling = rig.Platform().Signalling();
  // Counts the subscriptions of all calls so far, hence 1 for the first call and 2 once the second
  // has joined in. Waiting for them proves that a call is past its 200 and inside its join.
  const auto subscribed = [&](std::size_t calls) {
    return signalling.WaitFor([&] {
      const auto methods = signalling.Methods();
      return static_cast<std::size_t>(std::count(methods.begin(), methods.end(),
                                                 "client:main:request:subscribe:conference")) >= calls;
    });
  };
  ASSERT_TRUE(subscribed(1));
  EXPECT_TRUE(refused("past1")) << "the first call is answered, not joined";

  // The first call ends: its place comes back.
  const auto first_call = rig.Manager().GetCall(CallKey("joining1", first_ok));
  ASSERT_NE(first_call, nullptr);
  first.Send(rig.SipPort(), first.InDialog("BYE", "joining1", ToTag(first_ok), 2));
  EXPECT_EQ(StatusLine(first.Until("SIP/2.0 ")), "SIP/2.0 200 OK");
  // The 200 to the BYE can come before the call has wound up. The pointer taken before the BYE
  // allows its stop signal to be read even when the manager no longer lists the call.
  ASSERT_TRUE(rig.WaitFor([&] { return first_call->IsCallStopped().IsClosed(); }));
  SipPeer second;
  const std::string second_ok = Established(rig, second, "joining2");
  ASSERT_EQ(StatusLine(second_ok), "SIP/2.0 200 OK") << second_ok;
  EXPECT_TRUE(refused("past2"));

  // The platform puts the second call in its waiting room: it waits on the host, not on us.
  ASSERT_TRUE(subscribed(2));
  // Sent after the second subscription was seen, so that the event meets a call that is already
  // waiting for it.
  signalling.PushEvent("server:you_joined_to_waiting_room", json::object());
  ASSERT_TRUE(InWaitingRoom(rig, CallKey("joining2", second_ok)));
  SipPeer third;
  const std::string third_ok = Established(rig, third, "joining3");
  // joining2 is still up at this point, so the place was freed by the waiting room and not by the
  // end of a call.
  EXPECT_EQ(StatusLine(third_ok), "SIP/2.0 200 OK") << third_ok;
  for (const auto& [peer, call_id, answer] :
       {std::tuple{&second, "joining2", &second_ok}, std::tuple{&third, "joining3", &third_ok}}) {
    peer->Send(rig.SipPort(), peer->InDialog("BYE", call_id, ToTag(*answer), 9));
    EXPECT_EQ(StatusLine(peer->Until("SIP/2.0 ")), "SIP/2.0 200 OK") << call_id;
  }
}

TEST_F(CallSetupTest, InfoUpdateAndUnknownDialogs) {
  // The clock for the INFO throttle, moved by hand. The rig reads it through a reference, so it is
  // declared before the rig and outlives it.
  std::atomic<int64_t> now_ms{1000};
  RigOptions options{.script = RoomsScript()};
  options.timings.Now = [&] { return std::chrono::milliseconds(now_ms.load()); };
  CallRig rig(options);
  SipPeer peer;
  const std::string ok = Established(rig, peer, "info1");
  ASSERT_EQ(StatusLine(ok), "SIP/2.0 200 OK");
  const std::string tag = ToTag(ok);
  int cseq = 1;
  // Each call raises cseq, as requests within a dialog need rising numbers, and returns the status
  // line of the answer.
  auto info = [&](const std::string& body, const std::string& type) {
    peer.Send(rig.SipPort(), peer.InDialog("INFO", "info1", tag, ++cseq, body, type));
    return StatusLine(peer.Until("SIP/2.0 "));
  };
  // INFO keys reach the started call's DTMF handler as command keys: "2#" moves the tiles.
  EXPECT_EQ(info("Signal=2\r\nDuration=160\r\n", "application/dtmf-relay"), "SIP/2.0 200 OK");
  EXPECT_EQ(info("Signal=#\r\nDuration=160\r\n", "application/dtmf-relay"), "SIP/2.0 200 OK");
  EXPECT_TRUE(rig.Log().Contains("dtmf key press detected by INFO: 2"));
  // The 200 to the INFO does not wait for the command to be carried out, so the platform's request
  // is polled for.
  EXPECT_TRUE(CallRig::WaitFor([&] { return rig.Platform().MediaController().Calls("ChangeTiles") == 1; }));
  const auto tiles = rig.Platform().MediaController().Requests<signalling::ChangeTilesRequest>("ChangeTiles");
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0].tileparams().mosaicparams().maxtilescount(), 24);
  const std::string fast_update =
      "<media_control><vc_primitive><to_encoder><picture_fast_update/></to_encoder></vc_primitive></media_control>";
  struct Step {
    int64_t at_ms;
    bool passes;
  };
  // With the base of 10000 the clock reads 10000, 10050 and 10120. The second request comes 50 ms
  // after one that passed and is skipped; the third comes 120 ms after it and passes.
  for (const Step& s : {Step{0, true}, Step{50, false}, Step{120, true}}) {
    SCOPED_TRACE(s.at_ms);
    now_ms = 10000 + s.at_ms;
    const auto throttled = Count(rig.Log().Text(), "InfoThrottler: time throttled, skipping key frame request");
    // A throttled request is answered 200 like any other, so the log line is the sign that it was
    // skipped.
    EXPECT_EQ(info(fast_update, "application/media_control+xml"), "SIP/2.0 200 OK");
    EXPECT_EQ(Count(rig.Log().Text(), "InfoThrottler: time throttled, skipping key frame request"),
              throttled + (s.passes ? 0 : 1));
  }
  // Asked just for its Allow header, which the 405 to the UPDATE must repeat.
  peer.Send(rig.SipPort(), peer.InDialog("OPTIONS", "info1", tag, ++cseq));
  const std::string options_ok = peer.Until("SIP/2.0 ");
  peer.Send(rig.SipPort(), peer.InDialog("UPDATE", "info1", tag, ++cseq));
  const std::string update = peer.Until("SIP/2.0 ");
  EXPECT_EQ(StatusLine(update), "SIP/2.0 405 Method Not Allowed");
  EXPECT_EQ(HeaderValue(update, "Allow"), HeaderValue(options_ok, "Allow"));
  EXPECT_NE(HeaderValue(update, "Allow"), "");
  for (const char* method : {"INFO", "BYE"}) {
    SCOPED_TRACE(method);
    // The Call-ID is that of a live call but the tag is not ours, so neither method may touch it.
    // The BYE with the right tag below still finds the call.
    peer.Send(rig.SipPort(), peer.InDialog(method, "info1", "notours", ++cseq, "Signal=1", "application/dtmf-relay"));
    EXPECT_EQ(StatusLine(peer.Until("SIP/2.0 ")), "SIP/2.0 481 Call/Transaction Does Not Exist");
  }
  // The call's throttle entry goes with it.
  peer.Send(rig.SipPort(), peer.InDialog("BYE", "info1", tag, ++cseq));
  EXPECT_EQ(StatusLine(peer.Until("SIP/2.0 ")), "SIP/2.0 200 OK");
  ASSERT_TRUE(rig.FinishedRecord(CallKey("info1", ok)));
}

TEST_F(CallSetupTest, UnconfirmedCallIsClosedByItsWatcher) {
  RigOptions options{.script = RoomsScript()};
  // Shortens the wait for the ACK, which this test leaves out on purpose, so the watcher fires
  // after 200 ms.
  options.timings.ConfirmTimeout = std::chrono::milliseconds(200);
  CallRig rig(options);
  const double ports = CallRig::PortsUsed();
  SipPeer peer;
  peer.Send(rig.SipPort(), peer.InviteText("noack", "1234567", std::string(kAudioOffer)));
  const std::string ok = Final(peer);
  ASSERT_EQ(StatusLine(ok), "SIP/2.0 200 OK");
  auto record = rig.FinishedRecord(CallKey("noack", ok));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Status, "FINISHED: call not confirmed");
  EXPECT_TRUE(rig.Log().Contains("closed due to no call confirmation"));
  EXPECT_TRUE(rig.WaitFor([&] { return CallRig::PortsUsed() == ports; }));
}

// The key frame an INFO asks for, by its stream_id, on a recording call with a relay: the
// label of the remote's slides line asks for the platform's content, any other for main video.
TEST_F(CallSetupTest, KeyFrameByStreamId) {
  std::atomic<int64_t> now_ms{0};
  RigOptions options{.script = RoomsScript()};
  options.timings.Now = [&] { return std::chrono::milliseconds(now_ms.load()); };
  CallRig rig(options);
  auto relay = std::make_shared<fakes::RecordingRetranslator>();
  // The key joins the Call-ID and our tag with an underscore, so the INFOs below, sent for "kf"
  // with the tag "ourtag", find this call without any INVITE.
  auto recording = std::make_shared<RecordingCall>(rig.ManagerPtr(), "kf_ourtag", "eid", "ev-1");
  recording->SetServices({.Relay = relay, .MediaPlayer = nullptr, .BFCPService = nullptr});
  const std::string slides =
      "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 40000 RTP/AVP 0\r\nm=video 40002 RTP/AVP 109\r\na=rtpmap:109 H264/90000\r\na=label:1\r\n"
      "m=video 40004 RTP/AVP 109\r\na=rtpmap:109 H264/90000\r\na=content:slides\r\na=label:2\r\n";
  // Label 1 marks the plain video line and label 2 the one with content:slides. The stream_id of
  // an INFO is matched against these labels.
  recording->SetSDP({.LocalSDP = std::nullopt, .RemoteSDP = *flatsdp::Parse(slides)});
  rig.Manager().AddCall("kf_ourtag", recording);
  struct Case {
    std::string stream;
    bool content;
  };
  SipPeer peer;
  int cseq = 0;
  // An empty stream_id matches no label and falls to the main video, just as label 1 does.
  for (const Case& c : {Case{"2", true}, Case{"1", false}, Case{"", false}}) {
    SCOPED_TRACE("stream_id " + c.stream);
    now_ms += 1000;  // past the throttle
    // Both recorders keep adding to their lists over the cases, so each case compares with the
    // counts from before its INFO.
    const auto relay_before = relay->Calls();
    const auto call_before = recording->Calls();
    const auto content_before = std::count(relay_before.begin(), relay_before.end(), "RequestKamuContentKeyFrame");
    const auto main_before = std::count(call_before.begin(), call_before.end(), "RequestVideoKeyFrame");
    peer.Send(rig.SipPort(), peer.InDialog("INFO", "kf", "ourtag", ++cseq,
                                           "<media_control><vc_primitive><to_encoder><picture_fast_update/>"
                                           "</to_encoder><stream_id>" + c.stream + "</stream_id></vc_primitive></media_control>",
                                           "application/media_control+xml"));
    EXPECT_EQ(StatusLine(peer.Until("SIP/2.0 ")), "SIP/2.0 200 OK");
    const auto calls = relay->Calls();
    const auto asked = recording->Calls();
    // Checks both recorders in each case: a request must reach its own target once and leave the
    // other alone.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "RequestKamuContentKeyFrame") - content_before, c.content ? 1 : 0);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "RequestVideoKeyFrame") - main_before, c.content ? 0 : 1);
  }
  // The test added this call by hand and no BYE ends it, so it also takes it out again.
  rig.Manager().DeleteCall("kf_ourtag");
}

}  // namespace
}  // namespace callctl
