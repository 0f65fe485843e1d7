// The resolver that never blocks, against dnsmasq and against a DNS server of the test that
// answers only when told: answers kept for their TTL (by a clock the test moves), one query
// for look-ups of one name made while it is out, and the blocking form on top of it.

#include "pkg/common/dns/resolver.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <fmt/format.h>

#include "pkg/common/async/spawn.h"
#include "pkg/common/async/test_util.h"
#include "pkg/common/dns/test_util.h"
#include "test/tools/process/dnsmasq.h"
#include "test/tools/process/process.h"

namespace common::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testproc::Process;
using testing::HeldDnsServer;

// A clock that stands still until the test moves it.
struct TestClock {
  // Shared, so the copy inside the resolver's clock function sees each later Advance.
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(0);
  AsyncResolver::Clock Clock() const {
    // Captures the pointer by value and not the TestClock, so the function stays valid after the
    // TestClock has gone.
    return [s = seconds] { return std::chrono::steady_clock::time_point(std::chrono::seconds(s->load())); };
  }
  void Advance(std::chrono::seconds by) const { *seconds += by.count(); }
};

// dnsmasq on a free port of the loopback, its records given for `ttl` seconds.
std::unique_ptr<Process> StartDnsmasq(int ttl, int& port) {
  return testproc::StartDnsmasq({fmt::format("--local-ttl={}", ttl), "--srv-host=_sip._udp.trunk.test,edge.trunk.test,5070,0,0",
                                 "--host-record=edge.trunk.test,127.0.0.7"},
                                port);
}

template <class T>
T Await(asio::io_context& io, asio::awaitable<T> task) {
  // Blocks the test's thread on the future, so other threads must be running the io_context or it
  // would never return.
  return asio::co_spawn(io, std::move(task), asio::use_future).get();
}

TEST(AsyncResolver, AnswersAreKeptForTheirTtlAndNoLonger) {
  // 600 shows an answer being kept; 0 shows one that is handed over but not stored.
  for (const int ttl : {600, 0}) {
    SCOPED_TRACE(fmt::format("TTL {}", ttl));
    int port = 0;
    auto dnsmasq = StartDnsmasq(ttl, port);
    ASSERT_NE(dnsmasq, nullptr) << "dnsmasq did not start";
    common::async::testing::Threads threads(2);
    TestClock clock;
    auto dns = AsyncResolver::New(threads.io.get_executor(), fmt::format("127.0.0.1:{}", port), clock.Clock());
    ASSERT_TRUE(dns) << dns.error().Text();
    auto srv = Await(threads.io, (*dns)->LookupSRV("sip", "udp", "trunk.test"));
    ASSERT_TRUE(srv) << srv.error().Text();
    ASSERT_EQ(srv->size(), 1u);
    EXPECT_EQ(srv->front().Target, "edge.trunk.test");
    EXPECT_EQ(srv->front().Port, 5070);
    auto ip = Await(threads.io, (*dns)->LookupIP("edge.trunk.test"));
    ASSERT_TRUE(ip) << ip.error().Text();
    EXPECT_EQ(ip->front().to_string(), "127.0.0.7");

    // The server is gone: what is kept still answers, at once, until its TTL has passed.
    dnsmasq->Signal(SIGTERM);
    // Waits for the process to end, so that no later answer can come from it.
    dnsmasq->Wait();
    // The clock still stands at 0: with TTL 600 the entry expires at 600 and is fresh, and with
    // TTL 0 there is no entry.
    EXPECT_EQ((*dns)->CachedSRV("sip", "udp", "trunk.test").has_value(), ttl > 0);
    EXPECT_EQ((*dns)->CachedIP("edge.trunk.test").has_value(), ttl > 0);
    // Moves exactly to the expiry, the first instant at which an answer must count as stale.
    clock.Advance(std::chrono::seconds(ttl));
    EXPECT_FALSE((*dns)->CachedSRV("sip", "udp", "trunk.test").has_value());
    EXPECT_FALSE((*dns)->CachedIP("edge.trunk.test").has_value());
    // With the entry stale and the server gone, the look-up has to send a query, and that must
    // fail instead of giving back the old address.
    EXPECT_FALSE(Await(threads.io, (*dns)->LookupIP("edge.trunk.test")).has_value());
    (*dns)->Cancel();
  }
}

// Starts five look-ups before the server is told to answer and expects each of them to end with
// the failure of the query.
TEST(AsyncResolver, LookupsOfOneNameWhileItsQueryIsOutShareThatQuery) {
  HeldDnsServer server;
  common::async::testing::Threads threads(2);
  auto dns = AsyncResolver::New(threads.io.get_executor(), fmt::format("127.0.0.1:{}", server.Port()));
  ASSERT_TRUE(dns) << dns.error().Text();
  constexpr int kLookups = 5;
  std::vector<std::future<IPAnswer>> answers;
  for (int i = 0; i < kLookups; ++i) {
    // Each look-up is spawned without waiting for its result, so the next ones start while the
    // query is unanswered.
    answers.push_back(asio::co_spawn(threads.io, (*dns)->LookupIP("held.test"), asio::use_future));
  }
  // Holds the test until a query has reached the server; a negative id means that none came.
  const int id = server.NextQuery();
  ASSERT_GE(id, 0) << "no query came";
  server.AnswerNoSuchName();
  for (auto& answer : answers) {
    auto got = answer.get();
    ASSERT_FALSE(got.has_value());
    // The error must name the host looked up, which the text of a stopped resolver does not do.
    EXPECT_NE(got.error().Text().find("lookup held.test"), std::string::npos) << got.error().Text();
  }
  (*dns)->Cancel();
}

// Covers both sides of Cancel: a query already sent ends with an error, and a later look-up is
// refused without being sent.
TEST(AsyncResolver, CancelEndsTheLookupsThatWait) {
  HeldDnsServer server;
  common::async::testing::Threads threads(2);
  auto dns = AsyncResolver::New(threads.io.get_executor(), fmt::format("127.0.0.1:{}", server.Port()));
  ASSERT_TRUE(dns) << dns.error().Text();
  auto pending = asio::co_spawn(threads.io, (*dns)->LookupSRV("sip", "tcp", "held.test"), asio::use_future);
  // Cancel must come after the query is out; earlier, the look-up could be refused in Query and
  // the waiting case would go untested.
  ASSERT_GE(server.NextQuery(), 0) << "no query came";
  (*dns)->Cancel();
  // The server never answers here, so it is Cancel that ends the wait.
  auto got = pending.get();
  ASSERT_FALSE(got.has_value());
  auto after = Await(threads.io, (*dns)->LookupIP("other.test"));
  ASSERT_FALSE(after.has_value());
  // This exact text comes from the refusal in Query, which shows that the look-up did not fail by
  // timing out.
  EXPECT_EQ(after.error().Text(), "dns resolver is stopped");
}

// Each blocking look-up builds its own resolver, so nothing is cached between these calls and
// dnsmasq must stay up throughout.
TEST(Resolver, BlockingLookupsAnswerThroughTheSameChannel) {
  int port = 0;
  auto dnsmasq = StartDnsmasq(60, port);
  ASSERT_NE(dnsmasq, nullptr) << "dnsmasq did not start";
  auto resolver = Resolver::New(fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(resolver) << resolver.error().Text();
  auto srv = (*resolver)->LookupSRV("sip", "udp", "trunk.test");
  ASSERT_TRUE(srv) << srv.error().Text();
  EXPECT_EQ(srv->front().Target, "edge.trunk.test");
  auto ip = (*resolver)->LookupIP("edge.trunk.test");
  ASSERT_TRUE(ip) << ip.error().Text();
  EXPECT_EQ(ip->front().to_string(), "127.0.0.7");
  // The record exists for _udp alone, so asking for _tcp gives the failure case.
  auto none = (*resolver)->LookupSRV("sip", "tcp", "trunk.test");
  ASSERT_FALSE(none);
  // A result of 0 from rfind at position 0 means that the text starts with this prefix; the c-ares
  // wording after it is left open.
  EXPECT_EQ(none.error().Text().rfind("lookup _sip._tcp.trunk.test: ", 0), 0u) << none.error().Text();
}

}  // namespace
}  // namespace common::dns
