#include "pkg/common/async/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "pkg/common/async/test_util.h"

namespace common::async {
namespace {

TEST(BlockingPool, ResultComesBackOnTheCallersExecutor) {
  testing::Threads threads(2);
  BlockingPool pool({.threads = 2, .queue = 4});
  std::promise<std::pair<std::optional<int>, bool>> done;
  asio::co_spawn(
      threads.io,
      [&]() -> asio::awaitable<void> {
        const auto worker = std::this_thread::get_id();
        std::thread::id ran_on;
        const auto job = [&] {
          ran_on = std::this_thread::get_id();
          return 42;
        };
        auto result = co_await pool.Run(job);
        done.set_value({result, ran_on != worker});
      },
      asio::detached);
  auto [result, elsewhere] = done.get_future().get();
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(elsewhere) << "the job ran on a pool thread";
}

// A full queue refuses at once: the job is not run and the caller gets nullopt.
TEST(BlockingPool, FullQueueRefusesWithoutRunning) {
  testing::Threads threads(1);
  // Declared before the pool, which joins its worker when it goes: the worker may still be
  // inside release.wait() when the test body ends.
  std::latch release(1);
  std::promise<void> started;
  BlockingPool pool({.threads = 1, .queue = 1});
  ASSERT_TRUE(pool.TrySubmit([&] {
    started.set_value();
    release.wait();
  }));
  started.get_future().wait();
  ASSERT_TRUE(pool.TrySubmit([] {}));  // waits behind the running job
  std::atomic<bool> ran{false};
  std::promise<std::optional<int>> refused;
  asio::co_spawn(
      threads.io,
      [&]() -> asio::awaitable<void> {
        const auto job = [&] {
          ran = true;
          return 1;
        };
        refused.set_value(co_await pool.Run(job));
      },
      asio::detached);
  EXPECT_EQ(refused.get_future().get(), std::nullopt);
  release.count_down();
  EXPECT_FALSE(ran);
}

// The owner may destroy the pool once a job's effect is seen, while the thread that submitted
// it is still returning from TrySubmit (ThreadSanitizer reports the pool's wake-up touching
// a destroyed pool otherwise).
TEST(BlockingPool, DestroyedAsSoonAsTheJobIsSeenWhileItsSubmitterReturns) {
  for (int round = 0; round < 200; ++round) {
    auto pool = std::make_unique<BlockingPool>(BlockingPool::Options{.threads = 2, .queue = 4});
    std::promise<void> ran;
    std::thread submitter([&] { ASSERT_TRUE(pool->TrySubmit([&] { ran.set_value(); })); });
    ran.get_future().wait();
    pool.reset();
    submitter.join();
  }
}

}  // namespace
}  // namespace common::async
