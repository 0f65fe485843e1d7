/*
 * Exercises client registration from outside: one table test of the refresh delay, and tests that
 * send real REGISTERs over loopback UDP to SIPp, to Kamailio or to a port where nobody answers.
 * The fixture runs the stack on its own threads and collects each reported RegisterState under a
 * mutex, while the test thread blocks in States until enough have come. A test starts its
 * registrar first, then the fixture, then the registration, and judges the client by the states
 * and by SIPp's exit code.
 */
#include "pkg/sipua/ua/register.h"

#include <chrono>
#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pkg/common/async/test_util.h"
#include "pkg/sipstack/sip/parser/header_parser.h"
#include "pkg/sipstack/sip/test_util.h"
#include "pkg/sipua/ua/test_util.h"
#include "test/tools/process/process.h"
#include "test/util/files.h"

namespace sipua::ua {
namespace {

using namespace std::chrono_literals;

// The cases cover each arm of the maximum. For 60 the margin wins (60 - 10 = 50 s), at 20 margin
// and half are equal (10 s), for 15 the half wins (7.5 s against 5 s), and for 1 the floor of 1 s
// beats the half of 0.5 s.
TEST(ClientRegisterDelay, NeverATightLoop) {
  struct Case {
    std::uint32_t expiration;
    common::async::Duration want;
  };
  const Case cases[] = {
      {3600, 3590s}, {60, 50s}, {20, 10s}, {15, 7500ms}, {10, 5s}, {3, 1500ms}, {2, 1s}, {1, 1s},
  };
  for (const auto& c : cases) EXPECT_EQ(Register::RefreshDelay(c.expiration), c.want) << c.expiration;
  // The unit scales the whole result: 7.5 units of 100 ms are 750 ms. The refresh test below
  // relies on this to see a refresh without waiting for real seconds.
  EXPECT_EQ(Register::RefreshDelay(15, 100ms), 750ms) << "scaled seconds";
}

// The stack and the user agent on a loopback port; the registrar is SIPp.
class ClientRegisterFixture : public testing::LoopbackUserAgent {
 public:
  // With T1 at 10 ms a transaction nobody answers gives up after 64 * 10 = 640 ms, which keeps the
  // failure test short.
  explicit ClientRegisterFixture(common::async::Duration t1 = 10ms) : LoopbackUserAgent(t1) {}

  // Runs on a thread of the stack, not on the test's, so the list is shared and needs the lock.
  void OnState(const RegisterState& state) {
    std::lock_guard lock(mu_);
    states_.push_back(state);
    cv_.notify_all();
  }
  // The first `n` states, waiting for them at most 30 s.
  std::vector<RegisterState> States(std::size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is checked before the first wait, so states that came before the call count
    // too. When the time runs out the states so far are returned, perhaps fewer than asked for;
    // that is why callers assert the size before they index.
    cv_.wait_for(lock, 30s, [&] { return states_.size() >= n; });
    return states_;
  }

  // alice@127.0.0.1, with the password "alice-pw" when `with_credentials`.
  account::Profile Alice(bool with_credentials) const {
    std::optional<account::AuthInfo> auth;
    if (with_credentials) auth = account::AuthInfo{.AuthUser = "alice", .Realm = "", .Password = "alice-pw", .Ha1 = ""};
    return account::NewProfile(*sip::parser::ParseUri("sip:alice@127.0.0.1"), "", auth, 3600, ua->Stack().get());
  }
  // A registration with the registrar at 127.0.0.1:`port`, its first REGISTER answered.
  std::shared_ptr<Register> Start(int port, const account::Profile& profile, std::uint32_t expiry, std::any data = {},
                                  RegisterOptions options = {}) {
    auto registrar = sip::parser::ParseUri("sip:127.0.0.1:" + std::to_string(port));
    // The coroutine runs on the fixture's threads and the future carries its result back, so the
    // test thread may block on it without stopping the stack.
    auto started = asio::co_spawn(threads.io,
                                  Register::SendRegister(ua, profile, *registrar, expiry, std::move(data), "udp",
                                                         [this](const RegisterState& s) { OnState(s); }, options),
                                  asio::use_future);
    // A start that hangs gives null here rather than blocking in get(); a start that fails gives
    // null below. Callers assert the pointer before they use it.
    if (started.wait_for(60s) != std::future_status::ready) return nullptr;
    auto reg = started.get();
    EXPECT_TRUE(reg);
    return reg ? *reg : nullptr;
  }


 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RegisterState> states_;
};

// A registrar's answer echoes the top Via and the From of the request, so these two read from the
// response what the client had sent.
std::string Branch(const sip::Response& r) { return sip::testing::TopBranch(r); }
// The From and its tag are dereferenced unchecked: use it on answers to requests that carried a
// tag.
std::string FromTag(const sip::Response& r) { return **r.From()->params->Get("tag"); }

TEST(ClientRegister, RefreshKeepsCallIdAndTagWithNextCSeqAndNewBranch) {
  const int registrar_port = testproc::FreeUdpPort();
  const std::string scenario = testutil::SourcePath("test/sipp/register_refresh_uas.xml");
  // SIPp tells calls apart by Call-ID and ends after one call (-m 1). The challenge, the retry and
  // the refresh must therefore share a Call-ID for the scenario to run to its end.
  auto registrar = testproc::Process::Start({"sipp", "-sf", scenario, "-i", "127.0.0.1", "-p",
                                             std::to_string(registrar_port), "-m", "1", "-nostdin", "-timeout", "60s"});
  ASSERT_TRUE(registrar);

  ClientRegisterFixture f;
  // Expires: 15 refreshes after 7.5 "seconds" of 100 ms.
  auto reg = f.Start(registrar_port, f.Alice(true), 15, std::string("user data"), {.second = 100ms});
  ASSERT_TRUE(reg);

  // The challenge is not a state of its own: the first state is the answer to the retry, the
  // second the answer to the refresh some 750 ms later.
  auto states = f.States(2);
  ASSERT_EQ(states.size(), 2u);
  for (const auto& s : states) {
    EXPECT_EQ(s.StatusCode, 200);
    EXPECT_EQ(s.Expiration, 15u);
    EXPECT_EQ(std::any_cast<std::string>(s.UserData), "user data");
    ASSERT_TRUE(s.Response);
  }
  const auto& first = *states[0].Response;
  const auto& refresh = *states[1].Response;
  // REGISTER 1 is challenged and its retry goes out as 2, so the refresh has to be 3; a refresh
  // numbered from the first request would repeat 2.
  EXPECT_EQ(first.CSeq()->seq_no, 2u) << "the retry with credentials";
  EXPECT_EQ(refresh.CSeq()->seq_no, 3u) << "above the retry";
  EXPECT_EQ(refresh.CallID()->Text(), first.CallID()->Text());
  EXPECT_EQ(FromTag(refresh), FromTag(first));
  EXPECT_NE(Branch(refresh), Branch(first));

  // Stopped before waiting for SIPp, or a third REGISTER would fall due 750 ms after the second.
  reg->Stop();
  EXPECT_EQ(registrar->Wait(), 0) << "SIPp saw the scenario through, the digest retry verified";
}

TEST(ClientRegister, ExpiryZeroUnregistersWithoutRefresh) {
  const int registrar_port = testproc::FreeUdpPort();
  const std::string scenario = testutil::SourcePath("test/sipp/register_unregister_uas.xml");
  auto registrar = testproc::Process::Start({"sipp", "-sf", scenario, "-i", "127.0.0.1", "-p",
                                             std::to_string(registrar_port), "-m", "1", "-nostdin", "-timeout", "60s"});
  ASSERT_TRUE(registrar);
  ClientRegisterFixture f;
  // The returned registration is dropped at once: with expiry 0 nothing has to stay alive for a
  // refresh.
  ASSERT_TRUE(f.Start(registrar_port, f.Alice(false), 0));
  auto states = f.States(1);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].StatusCode, 200);
  EXPECT_EQ(states[0].Expiration, 0u);
  EXPECT_EQ(registrar->Wait(), 0) << "SIPp saw Expires: 0";
}

TEST(ClientRegister, KamailioRegistrarWithDigest) {
  // Kamailio's registrar behind www_challenge, the password in its config, no database.
  const int port = testproc::FreeUdpPort();
  const testutil::TempDir scratch("client-register-kamailio");
  const std::string dir = scratch.path();
  const std::string cfg = dir + "/kamailio.cfg";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before Kamailio reads it. Doubled braces are fmt's escape for single ones; the lone
  // pair after the listen address takes the port.
  std::ofstream(cfg) << fmt::format(R"(#!KAMAILIO
debug=2
log_stderror=yes
children=1
listen=udp:127.0.0.1:{}
mpath="/usr/lib/x86_64-linux-gnu/kamailio/modules/"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "pv.so"
loadmodule "siputils.so"
loadmodule "textops.so"
loadmodule "auth.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
modparam("usrloc", "db_mode", 0)
request_route {{
  if (is_method("REGISTER")) {{
    if (!pv_www_authenticate("kamailio.test", "alice-pw", "0")) {{
      www_challenge("kamailio.test", "1");
      exit;
    }}
    consume_credentials();
    if (!save("location")) sl_reply_error();
    exit;
  }}
  sl_send_reply("404", "Not here");
}}
)", port);
  auto kamailio = testproc::Process::Start({"kamailio", "-f", cfg, "-D", "-E"}, {.log = dir + "/kamailio.log"});
  ASSERT_TRUE(kamailio);

  // T1 of 100 ms: Kamailio has 6.4 s to start answering.
  ClientRegisterFixture f(100ms);
  // At 60 real seconds the refresh is due after 50 s, far beyond this test, so the second state
  // below can come from the explicit unregistering.
  auto reg = f.Start(port, f.Alice(true), 60);
  ASSERT_TRUE(reg);
  auto states = f.States(1);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].StatusCode, 200) << states[0].Reason;
  EXPECT_EQ(states[0].Expiration, 60u) << "registered: Kamailio's Contact carries the expiry";

  auto unregistered = asio::co_spawn(f.threads.io, reg->SendRegister(0), asio::use_future);
  // Checked before get(), which would otherwise block without limit.
  ASSERT_EQ(unregistered.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(unregistered.get());
  // States returns the whole list from the start, so the unregistering is at index 1.
  states = f.States(2);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].StatusCode, 200) << states[1].Reason;
  EXPECT_EQ(states[1].Expiration, 0u) << "no binding left";
  reg->Stop();
}

TEST(ClientRegister, RefusalIsReportedWithoutRefresh) {
  // Nobody answers: the transaction times out (408 after 64*T1 of the stack's timers).
  ClientRegisterFixture f;
  // The start itself succeeds although no registrar exists: a missing answer is an outcome for the
  // handler, not an error of SendRegister.
  ASSERT_TRUE(f.Start(testproc::FreeUdpPort(), f.Alice(false), 60));
  auto states = f.States(1);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].StatusCode, 408);
  EXPECT_EQ(states[0].Expiration, 0u);
}

}  // namespace
}  // namespace sipua::ua
