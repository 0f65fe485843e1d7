// The faults a deployment of several instances behind Kamailio's dispatcher meets: an instance
// killed or drained under calls, the platform killed or unreachable, an instance restarted
// after it was killed during administration writes. Every part runs in a network namespace of
// its own (test/deploy/rig.h); the timers of the balancer and the servers are scaled down.
// Each test prints its figures (calls lost against calls live, detection times, resources
// before and after) for bench/RESULTS.md.

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/callctl/e2e_util.h"
#include "test/deploy/rig.h"

namespace deploy {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Whether a child that ended is waiting to be reaped (kill(pid, 0) still succeeds then).
bool Zombie(pid_t pid) {
  const std::string stat = testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Figure(const std::string& name, double value) {
  ::testing::Test::RecordProperty(name, fmt::format("{:.0f}", value));
  std::cout << "figure " << name << " = " << value << "\n";
}

// Waits (bounded) until `done` holds.
template <typename Fn>
bool Eventually(Fn done, std::chrono::milliseconds guard = 20s) {
  const auto until = Clock::now() + guard;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// What an idle instance holds: compared before and after a fault.
struct Footprint {
  int threads = 0, fds = 0;
  double calls = 0, ports = 0;
};

// INVITEs sent straight to a SIP address every 50 ms until `process` has ended, each under a
// Call-ID of its own, and the final answers that came back.
struct DrainAnswers {
  int refused = 0, accepted = 0;
  std::string lines;  // the status lines seen
};
DrainAnswers InvitesUntilGone(const std::string& address, testproc::Process& process) {
  DrainAnswers answers;
  testproc::BoundSocket sock(SOCK_DGRAM, 0, "0.0.0.0");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(Rig::kSipPort);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  const auto alive = [&process] { return kill(process.Pid(), 0) == 0 && !Zombie(process.Pid()); };
  for (int n = 0; alive() && n < 400; ++n) {
    const std::string invite = fmt::format(
        "INVITE sip:1234567@{0}:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 10.50.0.30:{1};branch=z9hG4bK-drain-{2}\r\n"
        "From: <sip:drain@10.50.0.30>;tag=d{2}\r\nTo: <sip:1234567@{0}>\r\nCall-ID: drain-{2}\r\n"
        "CSeq: 1 INVITE\r\nContact: <sip:drain@10.50.0.30:{1}>\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
        address, sock.port, n);
    sendto(sock.fd, invite.data(), invite.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // The next INVITE goes as soon as this one has its final answer, or after 50 ms without.
    for (auto until = Clock::now() + 50ms; Clock::now() < until;) {
      pollfd p{sock.fd, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      char buf[4096];
      const ssize_t got = recv(sock.fd, buf, sizeof buf, 0);
      if (got <= 0) continue;
      const std::string line(buf, std::find(buf, buf + got, '\r'));
      if (line.starts_with("SIP/2.0 1")) continue;
      answers.lines += line + "\n";
      if (line.starts_with("SIP/2.0 503")) ++answers.refused;
      if (line.starts_with("SIP/2.0 2")) ++answers.accepted;
      break;
    }
  }
  return answers;
}

class DeployFaults : public ::testing::Test {
 protected:
  void StartRig(RigOptions options = {}, bool balancer = true) {
    rig_ = std::make_unique<Rig>(options);
    if (!rig_->Ready()) GTEST_SKIP() << rig_->Why();
    ASSERT_TRUE(rig_->StartPlatform()) << testutil::ReadFile(rig_->Dir().File("platform.err"));
    for (int i = 1; i <= options.instances; ++i)
      ASSERT_TRUE(rig_->StartInstance(i, kInitialPassword)) << testutil::ReadFile(rig_->InstanceLog(i));
    if (balancer) ASSERT_TRUE(rig_->StartBalancer()) << testutil::ReadFile(rig_->BalancerLog());
  }

  double Online(int i) { return rig_->Metric(i, "sip_calls_online"); }
  double OnlineAll() {
    double n = 0;
    for (int i = 1; i <= rig_->Options().instances; ++i) n += std::max(0.0, Online(i));
    return n;
  }

  Footprint Idle(int i) {
    return {rig_->Threads(i), rig_->Fds(i), Online(i), rig_->Metric(i, "sip_udp_rtp_ports_used")};
  }
  // Waits (bounded) until instance i is back to `base`: no call, no port, no more descriptors
  // than then, and no more threads but the few a pool may start on first demand (a thread left
  // per call would be many more).
  void ExpectBackTo(int i, const Footprint& base) {
    Footprint now;
    const bool back = Eventually([&] {
      now = Idle(i);
      return now.calls == 0 && now.ports == 0 && now.threads <= base.threads + kPoolSlack && now.fds <= base.fds;
    });
    EXPECT_TRUE(back) << "instance " << i << ": calls " << now.calls << ", ports " << now.ports << ", threads "
                      << now.threads << " (before " << base.threads << "), fds " << now.fds << " (before "
                      << base.fds << ")";
    Figure(fmt::format("sip{}_threads_before", i), base.threads);
    Figure(fmt::format("sip{}_threads_after", i), now.threads);
    Figure(fmt::format("sip{}_fds_before", i), base.fds);
    Figure(fmt::format("sip{}_fds_after", i), now.fds);
  }

  // Calls that stay up until the server ends them (or `hold` passes), all answered.
  Callers HeldCalls(int calls, std::chrono::milliseconds hold) {
    auto callers = rig_->StartCallers({.calls = calls, .rate = 20, .hold = hold, .guard = 90s});
    EXPECT_TRUE(Eventually([&] { return OnlineAll() == calls; }, 30s)) << "calls up: " << OnlineAll();
    return callers;
  }

  std::size_t BalancerLines(const std::string& part) {
    return callctl::Count(testutil::ReadFile(rig_->BalancerLog()), part);
  }
  std::string Uri(int i) { return fmt::format("sip:{}:{}", rig_->InstanceAddress(i), Rig::kSipPort); }

  static constexpr const char* kInitialPassword = "Deploy-admin-passw0rd";
  static constexpr int kPoolSlack = 2;
  std::unique_ptr<Rig> rig_;
};

// Killed under a steady call rate: the calls live on the killed instance are lost (their
// platform side learns it when the instance's signalling connections close with its process);
// the balancer stops choosing it within its detection window, new calls land on the live
// instances, and the calls of those are not disturbed.
TEST_F(DeployFaults, InstanceKilledUnderSteadyRate) {
  StartRig();
  // 4 calls a second, each up 3 s: about four calls live on each instance.
  auto callers = rig_->StartCallers({.calls = 40, .rate = 4, .hold = 3s, .guard = 90s});
  ASSERT_TRUE(Eventually([&] { return Online(2) >= 3; }, 30s)) << Online(2);
  const double live = Online(2);
  const auto killed = Clock::now();
  EXPECT_EQ(rig_->StopInstance(2, SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(rig_->WaitDestination(2, false)) << testutil::ReadFile(rig_->BalancerLog());
  const auto detected = Clock::now();
  const auto result = callers.Wait();
  Figure("calls_live_on_killed", live);
  Figure("calls_lost", static_cast<double>(result.failed));
  Figure("detect_ms", Ms(detected - killed));
  // Lost: the calls live on it, and at most one more that it answered after they were counted.
  EXPECT_EQ(result.created, 40);
  EXPECT_GE(result.failed, 1) << result.log;
  EXPECT_LE(result.failed, static_cast<long>(live) + 1) << result.log;
  EXPECT_EQ(result.succeeded + result.failed, result.created) << result.log;

  // After the detection window, nothing goes to it: every call is answered by a live instance
  // at once, and the balancer never waits on the dead one again.
  const auto timeouts = BalancerLines("instance " + Uri(2) + " did not answer");
  const auto after = rig_->Call({.calls = 12, .rate = 5, .hold = 200ms});
  EXPECT_EQ(after.succeeded, 12) << after.log;
  EXPECT_EQ(BalancerLines("instance " + Uri(2) + " did not answer"), timeouts);
  EXPECT_FALSE(rig_->Dispatcher().empty());
  for (const auto& d : rig_->Dispatcher()) EXPECT_EQ(d.Active(), d.uri != Uri(2)) << d.uri << " " << d.flags;
}

// SIGTERM: the instance ends its live calls with BYE, deregisters from service discovery,
// refuses what reaches it meanwhile with 503 (which the balancer fails over on), and exits 255;
// once it is gone the balancer sends it nothing.
TEST_F(DeployFaults, InstanceDrainedOnSigterm) {
  StartRig();
  const std::string id = rig_->RegisteredID(2);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(rig_->Agent().InCatalog(id));
  auto held = HeldCalls(9, 60s);
  const double live = Online(2);
  // New calls come while it drains (from SIPp's start on, a moment after the signal).
  const auto signalled = Clock::now();
  rig_->Instance(2)->Signal(SIGTERM);
  // INVITEs straight to it from the moment it logs the signal, on a thread of their own: the
  // drain can be over before the stream's SIPp has started.
  std::optional<DrainAnswers> drain;
  std::thread straight([&] {
    if (callctl::FileHas(rig_->InstanceLog(2), "gracefulDown - signal", 30s, 2ms))
      drain = InvitesUntilGone(rig_->InstanceAddress(2), *rig_->Instance(2));
  });
  auto stream = rig_->StartCallers({.calls = 20, .rate = 10, .hold = 300ms});
  straight.join();
  ASSERT_TRUE(drain.has_value()) << "no signal logged";
  const DrainAnswers& drain_answers = *drain;
  EXPECT_EQ(rig_->Instance(2)->Wait(30s), 255) << testutil::ReadFile(rig_->InstanceLog(2));
  const auto exited = Clock::now();
  EXPECT_FALSE(rig_->Agent().InCatalog(id));
  EXPECT_TRUE(callctl::FileHas(rig_->InstanceLog(2), "deregister service " + id + " complete"));
  ASSERT_TRUE(rig_->WaitDestination(2, false));
  const auto detected = Clock::now();

  const auto streamed = stream.Wait();
  EXPECT_EQ(streamed.succeeded, 20) << streamed.log;
  Figure("calls_live_on_drained", live);
  Figure("drain_ms", Ms(exited - signalled));
  Figure("detect_after_exit_ms", Ms(detected - exited));
  Figure("refused_503_through_balancer", static_cast<double>(BalancerLines("instance " + Uri(2) + " refused INVITE")));
  // What it answered to the INVITEs sent straight to it from the moment it logged the signal:
  // 503 while it closed its calls, nothing once its SIP stack was down; never a 200.
  EXPECT_GE(drain_answers.refused, 1) << drain_answers.lines;
  EXPECT_EQ(drain_answers.accepted, 0) << drain_answers.lines;
  Figure("refused_503_straight_during_drain", drain_answers.refused);

  // Nothing reaches it now: calls are answered at once by the others.
  const auto timeouts = BalancerLines("instance " + Uri(2) + " did not answer");
  const auto after = rig_->Call({.calls = 9, .rate = 5, .hold = 200ms});
  EXPECT_EQ(after.succeeded, 9) << after.log;
  EXPECT_EQ(BalancerLines("instance " + Uri(2) + " did not answer"), timeouts);

  // The other two drain their calls too: every held call was ended by a server's BYE.
  EXPECT_EQ(rig_->StopInstance(1, SIGTERM), 255);
  EXPECT_EQ(rig_->StopInstance(3, SIGTERM), 255);
  const auto result = held.Wait();
  EXPECT_EQ(result.server_byes, 9) << result.log;
  EXPECT_EQ(result.failed, 0) << result.log;
}

// SIGTERM while a call is still being set up (its room look-up is slow): the call is not left
// without an answer, nor answered and forgotten. It is refused 503 (the balancer would try the
// next instance), or answered and then ended with BYE like every live call.
TEST_F(DeployFaults, CallInSetUpWhenDrainStarts) {
  json script = callctl::DefaultPlatformScript();
  script["rpcs"] = {{"GetEventBySipNumber", {{"delay_ms", 1500}}}};
  rig_ = std::make_unique<Rig>(RigOptions{.instances = 1});
  if (!rig_->Ready()) GTEST_SKIP() << rig_->Why();
  ASSERT_TRUE(rig_->StartPlatform(script));
  ASSERT_TRUE(rig_->StartInstance(1, kInitialPassword)) << testutil::ReadFile(rig_->InstanceLog(1));
  auto callers = rig_->StartCallers({.calls = 1, .hold = 5s, .guard = 30s, .target = rig_->InstanceAddress(1)});
  ASSERT_TRUE(callctl::FileHas(rig_->InstanceLog(1), "starting new incoming sip call"));
  EXPECT_EQ(rig_->StopInstance(1, SIGTERM), 255);
  const auto result = callers.Wait();
  EXPECT_TRUE(result.server_byes == 1 || callctl::Count(result.log, "received 'SIP/2.0 503") == 1) << result.log;
}

// One instance past its admission bound (one call in set-up at a time, held by a call whose
// room look-up is slow): every new INVITE the balancer sends it is refused 503 at once and
// tried on the next instance, so every call is answered, none after more than 2 s.
TEST_F(DeployFaults, InstancePastItsAdmissionBound) {
  json script = callctl::DefaultPlatformScript();
  script["rooms"].push_back({{"number", "7777777"}, {"slug", "room-slow"}, {"id", "ev-slow"},
                             {"organization", "org-1"}, {"params", {"guest_access"}}, {"lookup_delay_ms", 8000}});
  rig_ = std::make_unique<Rig>(RigOptions{.connect_timeout_sec = 10});
  if (!rig_->Ready()) GTEST_SKIP() << rig_->Why();
  ASSERT_TRUE(rig_->StartPlatform(script)) << testutil::ReadFile(rig_->Dir().File("platform.err"));
  for (int i = 1; i <= 3; ++i) {
    const std::string extra = i == 2 ? "SipLimits:\n  MaxCallsInSetup: 1\n" : "";
    ASSERT_TRUE(rig_->StartInstance(i, kInitialPassword, extra)) << testutil::ReadFile(rig_->InstanceLog(i));
  }
  ASSERT_TRUE(rig_->StartBalancer()) << testutil::ReadFile(rig_->BalancerLog());

  auto hog = rig_->StartCallers({.calls = 1, .hold = 200ms, .guard = 30s, .target = rig_->InstanceAddress(2),
                                 .room = "7777777"});
  ASSERT_TRUE(callctl::FileHas(rig_->InstanceLog(2), "starting new incoming sip call"));
  const auto refused_before = BalancerLines("instance " + Uri(2) + " refused INVITE");
  const auto result = rig_->Call({.calls = 20, .rate = 10, .hold = 300ms, .guard = 30s, .rtt = true});
  const auto refused = BalancerLines("instance " + Uri(2) + " refused INVITE") - refused_before;
  EXPECT_EQ(result.created, 20);
  EXPECT_EQ(result.succeeded, 20) << result.log;
  ASSERT_EQ(result.setup_ms.size(), 20u);
  const double slowest = *std::max_element(result.setup_ms.begin(), result.setup_ms.end());
  EXPECT_LE(slowest, 2000) << "a caller waited past 2 s for its answer";
  EXPECT_GE(refused, 1u) << "the balancer sent the bounded instance nothing";
  Figure("overload_refused_503_through_balancer", static_cast<double>(refused));
  Figure("overload_slowest_setup_ms", slowest);
  EXPECT_EQ(hog.Wait().succeeded, 1) << "the call in set-up is answered in its time";
}

// The platform's process killed in the middle of calls: every call is ended by its server with
// a BYE within the calls' hold (20 s; the callers would end them then), and each instance comes
// back to what it held before: no call, no port, no more threads or descriptors.
TEST_F(DeployFaults, PlatformKilledMidCall) {
  StartRig();
  // One call on each first, so that what is made once per process exists before the baseline.
  ASSERT_EQ(rig_->Call({.calls = 3, .rate = 10, .hold = 200ms}).succeeded, 3);
  std::vector<Footprint> before;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(Eventually([&] { return Online(i) == 0; }));
    before.push_back(Idle(i));
  }
  auto held = HeldCalls(9, 20s);
  const auto killed = Clock::now();
  rig_->KillPlatform();
  const auto result = held.Wait();
  Figure("platform_gone_all_byes_ms", Ms(Clock::now() - killed));
  EXPECT_EQ(result.server_byes, 9) << result.log;
  EXPECT_EQ(result.caller_byes, 0) << result.log;
  for (int i = 1; i <= 3; ++i) ExpectBackTo(i, before[i - 1]);
}

// The platform unreachable when the INVITE comes (its address dropped by nftables in the
// instance's namespace): every INVITE gets a final refusal before the callers' guard, the
// connect timeout and 3 s, and nothing is left behind.
TEST_F(DeployFaults, PlatformUnreachableAtInvite) {
  StartRig({.instances = 1}, false);
  const std::string sip1 = rig_->InstanceAddress(1);
  ASSERT_EQ(rig_->Call({.calls = 1, .hold = 200ms, .target = sip1}).succeeded, 1);
  ASSERT_TRUE(Eventually([&] { return Online(1) == 0; }));
  const auto before = Idle(1);
  const std::string rules = rig_->Dir().File("drop-platform.nft");
  testutil::WriteFile(rules, fmt::format("table inet drop_platform {{\n  chain out {{\n    type filter hook output priority 0;\n"
                                         "    ip daddr {} drop\n  }}\n}}\n",
                                         rig_->PlatformAddress()));
  ASSERT_EQ(rig_->RunIn("sip1", {"nft", "-f", rules}), 0) << testutil::ReadFile(rig_->Dir().File("commands.log"));
  const auto connect = std::chrono::seconds(rig_->Options().connect_timeout_sec);
  const auto sent = Clock::now();
  const auto result = rig_->Call({.calls = 3, .rate = 10, .hold = 200ms,
                                  .guard = std::chrono::duration_cast<std::chrono::seconds>(connect + 3s), .target = sip1});
  Figure("unreachable_answer_ms", Ms(Clock::now() - sent));
  EXPECT_EQ(result.created, 3);
  EXPECT_EQ(result.failed, 3) << result.log;
  // Each call ended on a final answer that is not 200, none on the guard.
  EXPECT_EQ(callctl::Count(result.log, "unexpected message"), 3u) << result.log;
  ExpectBackTo(1, before);
}

// Killed during administration writes and started again on its storage: every write that was
// acknowledged is there, and it takes calls again.
TEST_F(DeployFaults, RestartAfterKillKeepsAcknowledgedWrites) {
  StartRig({.instances = 1}, false);
  constexpr const char* kPassword = "Deploy-admin-passw0rd-changed";
  ASSERT_EQ(rig_->Admin(1, kInitialPassword, "PUT", "/api/v1/users/00000000-0000-0000-0000-000000000000/change_password",
                        json{{"password", kPassword}}.dump())
                .first,
            200);
  std::mutex mu;
  std::vector<std::string> users, trunks;
  json settings_acked, settings_sent;
  std::atomic<int> acked{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int n = 0; !stop; ++n) {
      const auto user = rig_->Admin(1, kPassword, "POST", "/api/v1/users",
                                    json{{"name", fmt::format("user{}", n)},
                                         {"mail", fmt::format("user{}@example.test", n)},
                                         {"role", "operator"},
                                         {"password", "Operator-Pw-1"},
                                         {"enabled", true}}
                                        .dump());
      const json settings = {{"call_policy",
                              {{"deny_calls_to_cloud_rooms", false},
                               {"deny_calls_to_3rd_party_cloud_rooms", n % 2 == 0},
                               {"deny_calls_to_3rd_party_onprem_rooms", false}}}};
      {
        std::lock_guard lock(mu);
        settings_sent = settings;
      }
      const auto put = rig_->Admin(1, kPassword, "PUT", "/api/v1/settings", settings.dump());
      const auto trunk = rig_->Admin(
          1, kPassword, "POST", "/api/v1/trunks",
          json{{"name", fmt::format("trunk{}", n)},
               {"routes", {{{"address", rig_->CallerAddress()}, {"port", 5999}, {"transport", "udp"}}}},
               {"call_profile_id", "00000000-0000-0000-0000-000000000000"},
               {"cli_number", ""},
               {"ignore_incoming_port", false},
               {"ignore_incoming_transport", false}}
              .dump());
      std::lock_guard lock(mu);
      if (user.first == 200) users.push_back(json::parse(user.second, nullptr, false).value("id", ""));
      if (put.first == 200) settings_acked = settings;
      if (trunk.first == 200) trunks.push_back(json::parse(trunk.second, nullptr, false).value("id", ""));
      if (user.first != 200 && put.first != 200 && trunk.first != 200) return;  // the instance is gone
      ++acked;
    }
  });
  ASSERT_TRUE(Eventually([&] { return acked >= 5; }, 60s));
  EXPECT_EQ(rig_->StopInstance(1, SIGKILL), 128 + SIGKILL);
  stop = true;
  writer.join();
  Figure("writes_acknowledged", acked);

  ASSERT_TRUE(rig_->StartInstance(1, kInitialPassword)) << testutil::ReadFile(rig_->InstanceLog(1));
  std::lock_guard lock(mu);
  for (const auto& id : users) {
    const auto got = rig_->Admin(1, kPassword, "GET", "/api/v1/users/" + id);
    EXPECT_EQ(got.first, 200) << id << ": " << got.second;
  }
  for (const auto& id : trunks) {
    const auto got = rig_->Admin(1, kPassword, "GET", "/api/v1/trunks/" + id);
    EXPECT_EQ(got.first, 200) << id << ": " << got.second;
  }
  // The settings are the last acknowledged ones, or the ones sent after them unanswered.
  const auto got = rig_->Admin(1, kPassword, "GET", "/api/v1/settings");
  ASSERT_EQ(got.first, 200) << got.second;
  const auto stored = json::parse(got.second, nullptr, false);
  EXPECT_TRUE(stored == settings_acked || stored == settings_sent) << stored;

  const auto call = rig_->Call({.calls = 2, .rate = 10, .hold = 200ms, .target = rig_->InstanceAddress(1)});
  EXPECT_EQ(call.succeeded, 2) << call.log;
}

}  // namespace
}  // namespace deploy
