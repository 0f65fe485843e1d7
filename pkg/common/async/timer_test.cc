#include "pkg/common/async/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "pkg/common/async/spawn.h"
#include "pkg/common/async/test_util.h"
#include "pkg/common/async/wait_group.h"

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

// Sleepers on the bare executor of an io_context run by 8 threads, with the stop signal closed
// from another thread while they sleep or just as they wake: each ends once, with the right
// answer. A parallel group of the timer and the signal there used the frame after it was gone.
TEST(SleepFor, StopFromAnotherThreadOnAMultiThreadedLoop) {
  testing::Threads threads(8);
  std::mt19937 random(1);
  int wrong = 0;
  std::atomic<int> exits = 0;
  const int rounds = testing::RunRounds(3000, [&](int) {
    Signal stop;
    WaitGroup sleepers;
    std::atomic<int> early_answers = 0, stopped_answers = 0;
    const auto around_the_stop = std::chrono::microseconds(random() % 30);
    for (Duration d : {Duration(around_the_stop), Duration(1h)}) {
      sleepers.Add();
      Spawn(
          threads.io,
          [&, d]() -> awaitable<void> {
            const bool slept = co_await SleepFor(d, stop);
            if (!slept) ++stopped_answers;
            if (slept && d == Duration(1h)) ++early_answers;
          },
          {.on_exit = [&, sleepers] {
            ++exits;
            sleepers.Done();
          }});
    }
    boost::asio::post(threads.io, [stop] { stop.Close(); });
    sleepers.BlockingWait();
    if (early_answers != 0 || stopped_answers == 0) ++wrong;
  });
  EXPECT_EQ(wrong, 0) << "an hour-long sleep reported done, or nobody saw the stop";
  EXPECT_EQ(exits, 2 * rounds);
}

TEST(SleepFor, CancelledSleepThrowsAndStopLeavesNoWaiterBehind) {
  io_context io;
  Signal stop;
  bool cancelled = false;
  boost::asio::cancellation_signal cancel;
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        try {
          co_await SleepFor(1h, stop);
        } catch (const boost::system::system_error&) {
          cancelled = true;
        }
      },
      boost::asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
  io.poll();
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(cancelled) << "a cancelled sleep is neither done nor stopped";
  // Many short sleeps with a stop that never closes: run() returns, no sleep keeps it.
  io.restart();
  int slept = 0;
  Spawn(io, [&]() -> awaitable<void> {
    for (int i = 0; i < 100; ++i) slept += co_await SleepFor(0ms, stop);
  });
  io.run();
  EXPECT_EQ(slept, 100);
}

}  // namespace
}  // namespace common::async
