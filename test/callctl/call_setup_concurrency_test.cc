// Calls closed from two sides at once: the caller's BYE crossing an operator's hang-up
// (CloseCallExecution), many calls in parallel; and the stop of the service with live calls.
// Each call closes once: one close callback, one BYE at most from us, every port back.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <boost/asio/steady_timer.hpp>

#include <map>
#include <random>
#include <sstream>
#include <set>

#include "test/callctl/call_rig.h"
#include "test/callctl/sipp_trace.h"
#include "test/util/files.h"

namespace callctl {
namespace {

constexpr std::string_view kOffer =
    "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";

std::size_t Count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(CallSetupConcurrency, ByeCrossingHangUp) {
  CallRig rig;
  rig.Platform().ApplyScript({{"rooms", {Room("1234567", "ev-1")}}});
  const double ports = CallRig::PortsUsed(), online = CallRig::CallsOnline();
  constexpr int kPeers = 4, kCallsEach = 50;
  std::atomic<int> answered{0}, our_byes_over{0};
  std::vector<std::thread> peers;
  std::mutex keys_mu;
  std::vector<std::string> keys;
  for (int p = 0; p < kPeers; ++p) {
    peers.emplace_back([&, p] {
      Caller caller(rig.SipPort());
      auto& peer = caller.peer;
      for (int i = 0; i < kCallsEach; ++i) {
        const std::string call_id = "cross-" + std::to_string(p) + "-" + std::to_string(i);
        peer.Send(rig.SipPort(), peer.InviteText(call_id, "1234567", std::string(kOffer)));
        const std::string ok = caller.Next(call_id, "SIP/2.0 ");
        if (!ok.starts_with("SIP/2.0 200")) continue;
        ++answered;
        const std::string key = CallKey(call_id, ok);
        {
          std::lock_guard lock(keys_mu);
          keys.push_back(key);
        }
        peer.Send(rig.SipPort(), peer.InDialog("ACK", call_id, ToTag(ok), 1));
        // The hang-up and the caller's BYE at the same moment.
        if (auto call = rig.Manager().GetCall(key)) {
          // The task holds the call: the BYE crossing it may take the table's reference first.
          asio::co_spawn(
              rig.Executor(), [call] { return call->CloseCallExecution("stopped by SIP Admin API user"); },
              asio::detached);
        }
        peer.Send(rig.SipPort(), peer.InDialog("BYE", call_id, ToTag(ok), 2));
        // Our answer to that BYE comes whoever closed first.
        caller.Next(call_id, "SIP/2.0 ");
      }
      caller.Drain(std::chrono::milliseconds(600));
      for (const auto& [call_id, vias] : caller.byes)
        if (vias.size() > 1) ++our_byes_over;
    });
  }
  for (auto& t : peers) t.join();
  EXPECT_EQ(answered.load(), kPeers * kCallsEach);
  EXPECT_EQ(our_byes_over.load(), 0) << "one BYE at most from us per call";
  for (const auto& key : keys) {
    auto record = rig.FinishedRecord(key);
    ASSERT_TRUE(record) << key;
    EXPECT_TRUE(record->Status == "FINISHED: terminated by remote sip endpoint" ||
                record->Status == "FINISHED: stopped by SIP Admin API user")
        << record->Status;
  }
  const std::string log = rig.Log().Text();
  EXPECT_EQ(Count(log, "Call exit by command from: "), keys.size()) << "one close per call";
  EXPECT_EQ(Count(log, "call don't exists"), 0u) << "one close callback per call";
  EXPECT_TRUE(rig.WaitFor([&] { return CallRig::PortsUsed() == ports && CallRig::CallsOnline() == online; }));
}

// The log lines of one call.
std::string CallLines(const std::string& log, const std::string& call_id) {
  std::string lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(call_id) != std::string::npos) lines += line + "\n";
  return lines;
}

// SIPp places 200 calls at 20 a second; each ends 200 ms after its ACK by SIPp's BYE, while
// the test hangs each up (CloseCallExecution) at a random moment from 0 to 400 ms after it
// went "ACTIVE", so that many of the two cross.
TEST(CallSetupConcurrency, SippByesCrossingHangUps) {
  CallRig rig;
  rig.Platform().ApplyScript({{"rooms", {Room("1234567", "ev-1")}}});
  const double ports = CallRig::PortsUsed(), online = CallRig::CallsOnline();
  testutil::TempDir dir{"sipp-crossing"};
  const std::string log = dir.File("sipp.log");
  constexpr std::size_t kCalls = 200;
  auto sipp = testproc::Process::Start(
      {"sipp", "127.0.0.1:" + std::to_string(rig.SipPort()), "-sf",
       testutil::SourcePath("test/sipp/call_bye_crossing_uac.xml"), "-s", "1234567", "-i", "127.0.0.1", "-p",
       std::to_string(testproc::FreeSipPort()), "-mp", std::to_string(testproc::FreeUdpPort()), "-r", "20", "-m",
       std::to_string(kCalls), "-nostdin", "-timeout", "120s", "-timeout_error", "-trace_msg", "-message_file",
       log + ".msg", "-trace_err", "-error_file", log + ".err"},
      {.log = log + ".out"});
  ASSERT_NE(sipp, nullptr);
  std::set<std::string> seen;
  std::mt19937 random(20);
  std::uniform_int_distribution<int> delay_ms(0, 400);
  std::atomic<int> hung_up{0};
  std::future<int> exited = std::async(std::launch::async, [&] { return sipp->Wait(); });
  while (exited.wait_for(5ms) != std::future_status::ready) {
    // Every call in the table, from its INVITE on (some are still being confirmed when
    // SIPp's BYE comes).
    for (const auto& record : rig.Db().GetActiveCallsList()) {
      if (seen.contains(record.ID)) continue;
      auto call = rig.Manager().GetCall(record.ID);
      if (!call) continue;
      seen.insert(record.ID);
      auto timer = std::make_shared<asio::steady_timer>(rig.Executor(), std::chrono::milliseconds(delay_ms(random)));
      timer->async_wait([call, timer, &hung_up](boost::system::error_code) {
        ++hung_up;
        asio::co_spawn(
            timer->get_executor(), [call] { return call->CloseCallExecution("stopped by SIP Admin API user"); },
            asio::detached);
      });
    }
  }
  // What is checked is the server's side. SIPp may count a call failed when a loaded server's
  // copy of a 200 comes after SIPp's side of the call ended; it must not have crashed.
  const int sipp_status = exited.get();
  ASSERT_TRUE(sipp_status == 0 || sipp_status == 1) << testutil::ReadFile(log + ".err") << testutil::ReadFile(log + ".out");
  EXPECT_TRUE(rig.WaitFor([&] { return hung_up.load() == static_cast<int>(seen.size()); }));
  ASSERT_TRUE(rig.WaitFor([&] { return rig.Db().GetFinishedCallsList().size() == kCalls; }));
  const auto byes = ByesIn(testutil::ReadFile(log + ".msg"));
  for (const auto& [call_id, vias] : byes) EXPECT_EQ(vias.size(), 1u) << "one BYE at most from us: " << call_id;
  std::size_t ours = 0;
  for (const auto& record : rig.Db().GetFinishedCallsList()) {
    EXPECT_TRUE(record.Status == "FINISHED: terminated by remote sip endpoint" ||
                record.Status == "FINISHED: stopped by SIP Admin API user")
        << record.Status;
    const std::string call_id = record.ID.substr(0, record.ID.rfind('_')) + "@127.0.0.1";
    // A BYE of ours only where the hang-up closed the call (it sends none when the caller's
    // BYE ended the dialog meanwhile).
    if (record.Status != "FINISHED: stopped by SIP Admin API user")
      EXPECT_FALSE(byes.contains(call_id)) << call_id << "\n" << CallLines(rig.Log().Text(), call_id);
    else
      ++ours;
  }
  EXPECT_LE(byes.size(), ours);
  const std::string text = rig.Log().Text();
  EXPECT_EQ(Count(text, "Call exit by command from: "), kCalls) << "one close per call";
  EXPECT_EQ(Count(text, "call don't exists"), 0u) << "one close callback per call";
  EXPECT_TRUE(rig.WaitFor([&] { return CallRig::PortsUsed() == ports && CallRig::CallsOnline() == online; }));
}

TEST(CallSetupConcurrency, StopWithLiveCallsSendsOneByeEach) {
  CallRig rig;
  rig.Platform().ApplyScript({{"rooms", {Room("1234567", "ev-1")}}});
  const double ports = CallRig::PortsUsed();
  SipPeer peer;
  std::vector<std::string> keys;
  for (int i = 0; i < 10; ++i) {
    const std::string call_id = "live-" + std::to_string(i);
    peer.Send(rig.SipPort(), peer.InviteText(call_id, "1234567", std::string(kOffer)));
    const std::string ok = FinalAnswer(peer);
    ASSERT_TRUE(ok.starts_with("SIP/2.0 200")) << ok << rig.Find(CallKey(call_id, ok)).value_or(database::datatypes::Call{}).Status;
    peer.Send(rig.SipPort(), peer.InDialog("ACK", call_id, ToTag(ok), 1));
    keys.push_back(CallKey(call_id, ok));
  }
  ASSERT_TRUE(rig.WaitFor([&] {
    for (const auto& key : keys) {
      auto record = rig.Find(key);
      if (!record || record->Status != "ACTIVE") return false;
    }
    return true;
  }));
  rig.Manager().Stop(10s);
  std::set<std::string> byes;
  while (true) {
    std::string message = peer.Next(std::chrono::milliseconds(500));
    if (message.empty()) break;
    if (message.starts_with("BYE ")) byes.insert(HeaderValue(message, "Call-ID"));
  }
  EXPECT_EQ(byes.size(), 10u);
  for (const auto& key : keys) {
    auto record = rig.FinishedRecord(key);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Status, "FINISHED: service stopped");
  }
  EXPECT_EQ(CallRig::PortsUsed(), ports);
}

}  // namespace
}  // namespace callctl
