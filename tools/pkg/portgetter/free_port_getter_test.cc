/*
 * Checks the port search against real sockets on the host. Each search test first finds a run of
 * ports that is free at that moment, then builds a getter over it and compares the ports handed
 * out with offsets from the run's start. Some tests hold a socket of their own to make a port
 * busy. Others cover exhaustion, release, the top of the port range and concurrent callers.
 */
#include "tools/pkg/portgetter/free_port_getter.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace portgetter {
namespace {

// A socket the test holds on `port` of 0.0.0.0, as another process would.
class Held {
 public:
  // A TCP holder also listens, as a real server would. Tests check ok() first, because a failed
  // bind would leave the port free and the expectation meaningless.
  Held(int type, int port) : fd_(::socket(AF_INET, type, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && (type != SOCK_STREAM || ::listen(fd_, 1) == 0);
  }
  ~Held() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// A run of `n` ports free right now, below the kernel's ephemeral range (where tests that bind
// port 0 get theirs), chosen at random so parallel test runs rarely meet.
int FreeRun(int n) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    // The distribution includes both ends, so the last port of a run is at most 31999.
    int base = std::uniform_int_distribution<int>(20000, 32000 - n)(rng);
    bool free = true;
    for (int p = base; free && p < base + n; ++p) free = IsPortFree(p);
    if (free) return base;
  }
  ADD_FAILURE() << "no run of " << n << " free ports";
  return 20000;
}

std::string Exhausted(int min, int max) {
  return "no free udp port in range " + std::to_string(min) + " to " + std::to_string(max);
}

TEST(FreePortGetter, BlocksOfTwoUpToTheBoundThenExhaustedAndReuse) {
  int b = FreeRun(12);
  FreePortGetter getter(b, b + 10, 2);
  // Five blocks of two fill the range; the next candidate, b + 10, is not below the bound, so the
  // sixth call fails.
  for (int want : {b, b + 2, b + 4, b + 6, b + 8}) EXPECT_EQ(getter.GetFreePort(), want);
  auto none = getter.GetFreePort();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), Exhausted(b, b + 10));
  // Each search starts again from the lowest port, so a block released in the middle is found.
  getter.DeletePort(b + 4);
  EXPECT_EQ(getter.GetFreePort(), b + 4);
  // Marks are kept under a block's first port, so the second port of the block at b + 4 releases
  // nothing.
  getter.DeletePort(b + 5);  // never handed out: ignored
  EXPECT_FALSE(getter.GetFreePort());
}

TEST(FreePortGetter, BlocksOfOneNeverHandOutTheUpperBound) {
  int b = FreeRun(11);
  FreePortGetter getter(b, b + 10, 1);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(getter.GetFreePort(), b + i);
  EXPECT_FALSE(getter.GetFreePort());
}

TEST(FreePortGetter, SinglePortRange) {
  int b = FreeRun(1);
  FreePortGetter getter(b, b, 2);
  // The first candidate is probed before the bound is checked, so equal bounds still give one
  // port. The next candidate, b + 2, is past the bound.
  EXPECT_EQ(getter.GetFreePort(), b);
  auto none = getter.GetFreePort();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), Exhausted(b, b));
}

TEST(FreePortGetter, BlockWithAnyPortTakenForTcpOrUdpIsSkipped) {
  struct Case {
    std::string name;
    int type;
    int offset;  // of the held port from the range's start
    int want;    // offset of the first port handed out
  };
  // A socket on b + 1 spoils the whole block b to b + 1, so the answer is b + 2. One on b + 3
  // touches only the second block, and b is still handed out.
  for (const Case& c : std::vector<Case>{
           {"udp on the rtcp port", SOCK_DGRAM, 1, 2},
           {"udp on the rtp port", SOCK_DGRAM, 0, 2},
           {"tcp listener on the rtcp port", SOCK_STREAM, 1, 2},
           {"tcp listener on the rtp port", SOCK_STREAM, 0, 2},
           {"udp on a later block", SOCK_DGRAM, 3, 0},
       }) {
    SCOPED_TRACE(c.name);
    int b = FreeRun(10);
    Held held(c.type, b + c.offset);
    ASSERT_TRUE(held.ok());
    FreePortGetter getter(b, b + 10, 2);
    EXPECT_EQ(getter.GetFreePort(), b + c.want);
  }
}

TEST(FreePortGetter, BusyElsewhereIsProbedAgainOnEverySearch) {
  int b = FreeRun(4);
  FreePortGetter getter(b, b + 4, 2);
  {
    Held held(SOCK_DGRAM, b);
    ASSERT_TRUE(held.ok());
    // A failed probe leaves no mark on b, so the search after this scope closes the socket can
    // hand it out.
    EXPECT_EQ(getter.GetFreePort(), b + 2);
  }
  EXPECT_EQ(getter.GetFreePort(), b) << "the other socket is gone";
}

TEST(FreePortGetter, OpenUpperBoundStopsAtTheHighestPort) {
  struct Case {
    int min, step;
    std::vector<int> handed;
  };
  // A maximum of 0 sets the bound at 65536. From 65532 in steps of 4, the block 65532 to 65535
  // just fits and the next candidate reaches the bound.
  for (const Case& c : std::vector<Case>{
           {65530, 2, {65530, 65532, 65534}},
           {65532, 4, {65532}},
           {65533, 3, {65533}},
           {65534, 3, {}},  // 65534..65536 would wrap
           {65535, 1, {65535}},
       }) {
    SCOPED_TRACE(c.min);
    bool all_free = true;
    for (int p = c.min; p <= 65535; ++p) all_free = all_free && IsPortFree(p);
    if (!all_free) GTEST_SKIP() << "something on this host holds a port from " << c.min;
    FreePortGetter getter(c.min, 0, c.step);
    for (int want : c.handed) EXPECT_EQ(getter.GetFreePort(), want);
    auto none = getter.GetFreePort();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(), Exhausted(c.min, 0));
  }
}

TEST(FreePortGetter, ConcurrentCallersNeverShareAPort) {
  constexpr int kThreads = 6, kEach = 5;
  // That is 62 ports for 30 blocks of two, which leaves one spare block should another process
  // take a port meanwhile.
  int b = FreeRun(kThreads * kEach * 2 + 2);
  FreePortGetter getter(b, b + kThreads * kEach * 2 + 2, 2);
  std::mutex mu;
  std::multiset<int> got;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto port = getter.GetFreePort();
        ASSERT_TRUE(port);
        std::lock_guard lock(mu);
        got.insert(*port);
      }
    });
  for (auto& t : threads) t.join();
  // A failed assertion in a thread ends only that thread's function, so the total of 30 is checked
  // here. The multiset keeps duplicates, and a port handed out twice would make the set smaller.
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), got.size());
}

TEST(IsPortFree, OutOfRangePortsAreNeverFree) {
  // Cut to 16 bits, 65536 would become 0 and 70000 would become 4464, so the range check has to
  // come before the bind.
  for (int port : {-1, 0, 65536, 70000}) {
    SCOPED_TRACE(port);
    EXPECT_FALSE(IsPortFree(port));
  }
}

}  // namespace
}  // namespace portgetter
