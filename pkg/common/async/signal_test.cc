/*
 * Exercises signals, wait groups and spawned tasks, partly on one thread and partly across
 * several. With a local io_context, poll takes the tasks up to their waits, the test then closes
 * or drops the signal, and run drains what is left. Where handlers run on other threads, the test
 * synchronises through atomics, a blocking wait or a join before it asserts. The exception log is
 * shared by the process, so a test that installs one resets it to nullptr.
 */
#include "pkg/common/async/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "pkg/common/async/spawn.h"
#include "pkg/common/async/test_util.h"
#include "pkg/common/async/wait_group.h"

namespace common::async {
namespace {

using boost::asio::awaitable;
using boost::asio::io_context;

TEST(Signal, ClosesOnceAndWakesEveryWaiter) {
  io_context io;
  Signal done;
  Signal copy = done;
  int woken = 0;
  for (int i = 0; i < 3; ++i)
    Spawn(io, [&]() -> awaitable<void> {
      co_await copy.Wait();
      ++woken;
    });
  // poll returns once the three tasks are suspended in Wait; run would block here, because their
  // pending waits count as outstanding work.
  io.poll();
  EXPECT_EQ(woken, 0);
  EXPECT_TRUE(done.Close());
  EXPECT_FALSE(done.Close());
  EXPECT_FALSE(copy.Close()) << "copies share one signal";
  EXPECT_TRUE(copy.IsClosed());
  io.run();
  EXPECT_EQ(woken, 3);
  // Waiting on a closed signal completes at once.
  io.restart();
  // The earlier run left the context stopped when it ran out of work, so without the restart this
  // task would not be executed.
  Spawn(io, [&]() -> awaitable<void> {
    co_await done.Wait();
    ++woken;
  });
  io.run();
  EXPECT_EQ(woken, 4);
}

TEST(Signal, CancelledWaitCompletesWithAbortedAndLeavesOthers) {
  Signal stop;
  boost::asio::cancellation_signal cancel;
  // Plain handlers complete on the system executor's threads.
  boost::system::error_code cancelled_ec, other_ec;
  std::atomic<bool> cancelled_done = false, other_done = false;
  stop.AsyncWait(boost::asio::bind_cancellation_slot(cancel.slot(), [&](boost::system::error_code ec) {
    // The plain error code is written before the atomic flag, so the spinning test thread that
    // sees the flag set also sees the code.
    cancelled_ec = ec;
    cancelled_done = true;
  }));
  stop.AsyncWait([&](boost::system::error_code ec) {
    other_ec = ec;
    other_done = true;
  });
  cancel.emit(boost::asio::cancellation_type::terminal);
  while (!cancelled_done) std::this_thread::yield();
  EXPECT_EQ(cancelled_ec, boost::asio::error::operation_aborted);
  EXPECT_FALSE(other_done);
  stop.Close();
  while (!other_done) std::this_thread::yield();
  EXPECT_FALSE(other_ec);
  cancel.emit(boost::asio::cancellation_type::terminal);  // late: ignored
}

TEST(Signal, BlockingWaitFromAnotherThread) {
  testing::Threads threads(2);
  Signal ready;
  std::thread waiter([&] { ready.BlockingWait(); });
  // Close may run before or after the waiter blocks, and the test ends only if both orders let
  // join return.
  boost::asio::post(threads.io, [&] { ready.Close(); });
  waiter.join();
  EXPECT_TRUE(ready.IsClosed());
}

TEST(WaitGroup, WaitResumesWhenEveryWorkerIsDone) {
  testing::Threads threads(3);
  WaitGroup workers;
  std::atomic<int> ran = 0;
  constexpr int kWorkers = 20;
  Signal start;
  for (int i = 0; i < kWorkers; ++i) {
    // Counted before the task is spawned, so its Done cannot come ahead of its Add; the start
    // signal then holds all 20 workers back until the count has been checked.
    workers.Add();
    Spawn(
        threads.io,
        [&]() -> awaitable<void> {
          co_await start.Wait();
          ++ran;
        },
        {.on_exit = [workers] { workers.Done(); }});
  }
  std::atomic<bool> waited = false;
  Signal waited_signal;
  Spawn(threads.io, [&]() -> awaitable<void> {
    co_await workers.Wait();
    // Each worker increments ran before its exit hook calls Done, so at count zero all 20
    // increments have happened.
    waited = ran.load() == kWorkers;
    waited_signal.Close();
  });
  EXPECT_EQ(workers.Count(), kWorkers);
  start.Close();
  waited_signal.BlockingWait();
  workers.BlockingWait();
  EXPECT_TRUE(waited);
  EXPECT_EQ(workers.Count(), 0);
}

TEST(WaitGroup, CountBelowZeroIsAProgrammingError) {
  WaitGroup group;
  EXPECT_THROW(group.Done(), std::logic_error);
  group.Add(2);
  // 2 - 3 would give -1, so Add throws, and the count must stay at 2 rather than keep the rejected
  // change.
  EXPECT_THROW(group.Add(-3), std::logic_error);
  EXPECT_EQ(group.Count(), 2);
}

TEST(Spawn, EscapedExceptionIsLoggedAndTheLoopGoesOn) {
  std::vector<std::string> lines;
  SetExceptionLog([&](std::string_view task, std::string_view what) {
    lines.push_back(std::string(task) + ": " + std::string(what));
  });
  io_context io;
  bool later_ran = false;
  int exits = 0;
  // The co_return after the throw is what makes the lambda a coroutine; without it the exception
  // would be thrown by the plain call and not from inside a task.
  Spawn(
      io, []() -> awaitable<void> { throw std::runtime_error("boom"); co_return; },
      {.name = "dtmf loop", .on_exit = [&] { ++exits; }});
  Spawn(io, []() -> awaitable<void> { throw 42; co_return; }, {.name = "odd"});
  std::string own;
  Spawn(
      io, []() -> awaitable<void> { throw std::runtime_error("own"); co_return; },
      {.on_exception = [&](std::string_view what) { own = "recovered from panic in retranslator: " + std::string(what); },
       .on_exit = [&] { ++exits; }});
  Spawn(io, [&]() -> awaitable<void> {
    later_ran = true;
    co_return;
  });
  EXPECT_NO_THROW(io.run());
  SetExceptionLog(nullptr);
  EXPECT_TRUE(later_ran);
  // The first and third tasks carry an exit hook, hence 2. The third also has its own exception
  // hook, which replaces the shared log, so lines gets entries from the first two tasks only.
  EXPECT_EQ(exits, 2);
  EXPECT_EQ(lines, (std::vector<std::string>{"dtmf loop: boom", "odd: unknown exception"}));
  EXPECT_EQ(own, "recovered from panic in retranslator: own");
}

// What the hooks of a task throw in turn goes no further than one line on standard error:
// out of a completion handler it would leave io_context::run and end the process.
TEST(Spawn, ThrowingHooksAreContained) {
  struct Case {
    const char* name;
    SpawnOptions options;
    bool log_throws;
    std::string line;
  };
  auto fail = [] { throw std::runtime_error("hook failed"); };
  // With no log installed, the writer case yields the default line for the task's own exception
  // and then one for its exit hook. In the other two cases the hook or log that should report
  // "task failed" throws itself, so only "hook failed" appears.
  const Case cases[] = {
      {"on_exception throws", {.name = "reader", .on_exception = [&](std::string_view) { fail(); }}, false,
       "recovered from exception in the exception hook of reader: hook failed\n"},
      {"on_exit throws", {.name = "writer", .on_exit = fail}, false,
       "recovered from exception in writer: task failed\n"
       "recovered from exception in the exit path of writer: hook failed\n"},
      {"the process-wide log throws", {.name = "pump"}, true,
       "recovered from exception in the exception log of pump: hook failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.log_throws) SetExceptionLog([&](std::string_view, std::string_view) { fail(); });
    io_context io;
    bool later_ran = false;
    Spawn(io, []() -> awaitable<void> { throw std::runtime_error("task failed"); co_return; }, c.options);
    Spawn(io, [&]() -> awaitable<void> {
      later_ran = true;
      co_return;
    });
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(io.run());
    const std::string err = ::testing::internal::GetCapturedStderr();
    SetExceptionLog(nullptr);
    EXPECT_TRUE(later_ran);
    EXPECT_EQ(err, c.line);
  }
}

TEST(Signal, DroppingTheLastCopyEndsItsWaiters) {
  std::vector<std::string> lines;
  SetExceptionLog([&](std::string_view task, std::string_view) { lines.emplace_back(task); });
  io_context io;
  auto signal = std::make_unique<Signal>();
  int exits = 0;
  // Captures a raw pointer because a Signal copy inside the task would keep the shared state
  // alive, and the reset below would no longer drop the last copy.
  Spawn(io, [waited = signal.get()]() -> awaitable<void> { co_await waited->Wait(); }, {.name = "waiter", .on_exit = [&] { ++exits; }});
  io.poll();
  signal.reset();
  io.run();
  SetExceptionLog(nullptr);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(lines, std::vector<std::string>{"waiter"}) << "the wait ends with operation_aborted";
}

}  // namespace
}  // namespace common::async
