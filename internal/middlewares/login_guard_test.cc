// The brute-force limit and the remembered successes, on a clock in the test's hand.

#include <gtest/gtest.h>

#include <thread>

#include "internal/middlewares/login_limiter.h"
#include "internal/middlewares/success_cache.h"

namespace middlewares {
namespace {

using namespace std::chrono_literals;

// Time for the limiter and the cache under test, moved only by Advance. Now() hands out a closure
// that captures this, so the clock has to outlive the object given it; each test declares the
// clock first, so it is destroyed last. The start is 1000 s past the clock's epoch, which puts a
// default-made locked_until already in the past.
struct FakeClock {
  std::atomic<std::int64_t> ns{1'000'000'000'000};
  std::function<std::chrono::steady_clock::time_point()> Now() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns.load())); };
  }
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

TEST(LoginLimiter, TenFailuresWithinTheWindowLockThePair) {
  FakeClock clock;
  LoginLimiter limiter({.now = clock.Now()});
  // Nine failures 30 s apart fall at 0 to 240 s and the tenth at 270 s, so all ten are inside the
  // ten-minute window.
  for (int i = 0; i < 9; ++i) {
    limiter.Failed("alice", "10.0.0.1");
    clock.Advance(30s);
  }
  EXPECT_FALSE(limiter.Locked("alice", "10.0.0.1"));
  limiter.Failed("alice", "10.0.0.1");
  EXPECT_TRUE(limiter.Locked("alice", "10.0.0.1"));
  EXPECT_FALSE(limiter.Locked("alice", "10.0.0.2")) << "the same login from another address";
  EXPECT_FALSE(limiter.Locked("bob", "10.0.0.1")) << "another login from the same address";
  // The lock runs from the tenth failure, and the clock has not moved since. At 10 min the test
  // now < locked_until is already false, so the pair opens exactly then.
  clock.Advance(10min - 1s);
  EXPECT_TRUE(limiter.Locked("alice", "10.0.0.1"));
  clock.Advance(1s);
  EXPECT_FALSE(limiter.Locked("alice", "10.0.0.1")) << "unlocked after ten minutes";
}

TEST(LoginLimiter, OldFailuresLeaveTheWindow) {
  FakeClock clock;
  LoginLimiter limiter({.now = clock.Now()});
  for (int i = 0; i < 9; ++i) limiter.Failed("alice", "");
  // A failure exactly one window old is dropped, so the next one counts alone.
  clock.Advance(10min);
  limiter.Failed("alice", "");
  EXPECT_FALSE(limiter.Locked("alice", "")) << "nine failures ten minutes ago no longer count";
}

TEST(LoginLimiter, SuccessClearsThePairsCount) {
  FakeClock clock;
  LoginLimiter limiter({.now = clock.Now()});
  // Both addresses stand one failure short of the limit.
  for (int i = 0; i < 9; ++i) {
    limiter.Failed("alice", "10.0.0.1");
    limiter.Failed("alice", "10.0.0.2");
  }
  limiter.Succeeded("alice", "10.0.0.1");
  for (int i = 0; i < 9; ++i) limiter.Failed("alice", "10.0.0.1");
  EXPECT_FALSE(limiter.Locked("alice", "10.0.0.1"));
  limiter.Failed("alice", "10.0.0.1");
  EXPECT_TRUE(limiter.Locked("alice", "10.0.0.1"));
  limiter.Failed("alice", "10.0.0.2");
  EXPECT_TRUE(limiter.Locked("alice", "10.0.0.2")) << "a success from one address leaves the other's count";
}

// Many logins from many tasks: every failure is counted (also under TSan). Each pair gets
// exactly 16, so a limit of 16 locks every one of them.
TEST(LoginLimiter, ConcurrentFailures) {
  FakeClock clock;
  LoginLimiter limiter({.max_failures = 16, .now = clock.Now()});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // 4 threads times 200 failures over 50 logins makes 16 for each; one lost count would leave
      // a login at 15 and unlocked.
      for (int i = 0; i < 200; ++i) limiter.Failed("user" + std::to_string(i % 50), "10.0.0.1");
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(limiter.Locked("user" + std::to_string(i), "10.0.0.1")) << i;
}

TEST(SuccessCache, KeyedByStoredFormAndPassword) {
  FakeClock clock;
  SuccessCache cache({.now = clock.Now()});
  cache.Remember("$argon2id$stored-1", "pw-1");
  EXPECT_TRUE(cache.Hit("$argon2id$stored-1", "pw-1"));
  EXPECT_FALSE(cache.Hit("$argon2id$stored-1", "pw-2")) << "another password";
  EXPECT_FALSE(cache.Hit("$argon2id$stored-2", "pw-1")) << "a changed stored form";
  clock.Advance(59s);
  EXPECT_TRUE(cache.Hit("$argon2id$stored-1", "pw-1"));
  // The hit at 59 s did not renew the entry, so it ends 60 s after Remember.
  clock.Advance(1s);
  EXPECT_FALSE(cache.Hit("$argon2id$stored-1", "pw-1")) << "remembered for 60 s only";
}

TEST(SuccessCache, BoundedSize) {
  FakeClock clock;
  SuccessCache cache({.max_entries = 3, .now = clock.Now()});
  // The clock stands still, so nothing has expired when the map is full: s3, s6 and s9 each empty
  // it first, and s9 ends up alone.
  for (int i = 0; i < 10; ++i) cache.Remember("s" + std::to_string(i), "p");
  EXPECT_TRUE(cache.Hit("s9", "p"));
}

}  // namespace
}  // namespace middlewares
