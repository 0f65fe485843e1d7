#include "pkg/common/async/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "pkg/common/async/spawn.h"
#include "pkg/common/async/test_util.h"

namespace common::async {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::io_context;

TEST(Timer, FiresOnceAndReArmingReplacesTheExpiry) {
  io_context io;
  Timer timer(io.get_executor());
  int first = 0, second = 0;
  timer.Arm(1ms, [&] { ++first; });
  timer.Arm(2ms, [&] { ++second; });
  EXPECT_TRUE(timer.IsArmed());
  io.run();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_FALSE(timer.IsArmed());
  EXPECT_FALSE(timer.Cancel()) << "nothing armed any more";
}

TEST(Timer, CancelCallsOffTheExpiry) {
  io_context io;
  Timer timer(io.get_executor());
  int fired = 0;
  timer.Arm(0ms, [&] { ++fired; });
  EXPECT_TRUE(timer.Cancel());
  io.run();
  EXPECT_EQ(fired, 0);
}

// The expiry is already queued on the strand (the strand is busy while it expires); a Cancel
// or Arm made on the strand before it runs must still drop it.
TEST(Timer, StaleExpiryQueuedBehindTheOwnerIsDropped) {
  for (bool rearm : {false, true}) {
    SCOPED_TRACE(rearm);
    testing::Threads threads(2);
    auto strand = boost::asio::make_strand(threads.io);
    Timer timer(strand);
    std::atomic<int> stale = 0, fresh = 0;
    std::promise<void> done;
    boost::asio::post(strand, [&] {
      timer.Arm(0ms, [&] { ++stale; });
      std::this_thread::sleep_for(50ms);  // the other thread's reactor queues the expiry meanwhile
      if (rearm) {
        timer.Arm(1ms, [&] {
          ++fresh;
          done.set_value();
        });
      } else {
        timer.Cancel();
        boost::asio::post(strand, [&] { boost::asio::post(strand, [&] { done.set_value(); }); });
      }
    });
    done.get_future().wait();
    threads.Join();
    EXPECT_EQ(stale, 0);
    EXPECT_EQ(fresh, rearm ? 1 : 0);
  }
}

TEST(Timer, DestroyedWhileArmedNeverRuns) {
  io_context io;
  int fired = 0;
  {
    Timer timer(io.get_executor());
    timer.Arm(0ms, [&] { ++fired; });
  }
  io.run();
  EXPECT_EQ(fired, 0);
}

TEST(Timer, ExceptionInACallbackIsLogged) {
  std::string line;
  SetExceptionLog([&](std::string_view task, std::string_view what) { line = std::string(task) + ": " + std::string(what); });
  io_context io;
  Timer timer(io.get_executor());
  timer.Arm(0ms, [] { throw std::runtime_error("late"); });
  EXPECT_NO_THROW(io.run());
  SetExceptionLog(nullptr);
  EXPECT_EQ(line, "timer: late");
}

TEST(SleepFor, StopEndsTheSleepEarly) {
  io_context io;
  Signal stop;
  std::optional<bool> long_sleep, short_sleep;
  Spawn(io, [&]() -> awaitable<void> { long_sleep = co_await SleepFor(1h, stop); });
  Spawn(io, [&]() -> awaitable<void> {
    short_sleep = co_await SleepFor(1ms, stop);
    stop.Close();
  });
  io.run();  // returns only because the hour-long sleep gave up
  EXPECT_EQ(short_sleep, true);
  EXPECT_EQ(long_sleep, false);
}

}  // namespace
}  // namespace common::async
