/*
 * Drives channels through scripted single-threaded cases first and then through races on several
 * threads. The scripted tests mostly spawn tasks on a local io_context, call poll() to bring them
 * to their suspension point, change the channel or a stop signal from the test body, and call
 * run() to let the tasks finish. Tasks write their results into locals captured by reference, so
 * the loop must have finished with them before those locals are read or go out of scope. The
 * threaded tests get that order from a join or a blocking wait.
 */
#include "pkg/common/async/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "pkg/common/async/spawn.h"
#include "pkg/common/async/test_util.h"
#include "pkg/common/async/timer.h"
#include "pkg/common/async/wait_group.h"

namespace common::async {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::io_context;

TEST(Chan, TrySendFillsExactlyTheCapacityInOrder) {
  struct Case {
    std::size_t capacity;
  };
  // Capacity 0 skips both loops, which leaves the refused -1 and the empty receive. Capacity 3
  // accepts 0, 1, 2, refuses -1, still reports size 3, and gives back 0, 1, 2.
  for (Case c : {Case{0}, Case{1}, Case{3}, Case{64}}) {
    SCOPED_TRACE(c.capacity);
    Chan<int> chan(c.capacity);
    for (std::size_t i = 0; i < c.capacity; ++i) EXPECT_TRUE(chan.TrySend(static_cast<int>(i)));
    EXPECT_FALSE(chan.TrySend(-1)) << "a full queue (or a rendezvous without receiver) refuses";
    EXPECT_EQ(chan.Size(), c.capacity);
    for (std::size_t i = 0; i < c.capacity; ++i) EXPECT_EQ(chan.TryReceive(), static_cast<int>(i));
    EXPECT_EQ(chan.TryReceive(), std::nullopt);
  }
}

TEST(Chan, UnbufferedSendWaitsForTheReceiver) {
  io_context io;
  Chan<std::string> chan;
  bool sent = false;
  Spawn(io, [&]() -> awaitable<void> { sent = co_await chan.Send("hello"); });
  // poll() runs what is ready and returns, while run() would block here: the waiting send counts
  // as outstanding work of the loop. For the same reason the loop is not stopped afterwards, and
  // the later run() needs no restart().
  io.poll();
  EXPECT_FALSE(sent) << "nobody has taken the value yet";
  std::optional<std::string> got;
  Spawn(io, [&]() -> awaitable<void> { got = co_await chan.Receive(); });
  io.run();
  EXPECT_TRUE(sent);
  EXPECT_EQ(got, "hello");
}

TEST(Chan, ReceiverWaitingFirstGetsTheValue) {
  io_context io;
  Chan<int> chan;
  std::optional<int> got;
  Spawn(io, [&]() -> awaitable<void> { got = co_await chan.Receive(); });
  io.poll();
  // The value is accepted here, but the receiver's completion is posted to the loop, so `got` is
  // filled in by the run() that follows.
  EXPECT_TRUE(chan.TrySend(42)) << "a waiting receiver takes a rendezvous value at once";
  io.run();
  EXPECT_EQ(got, 42);
}

TEST(Chan, CloseFailsSendersAlreadyWaiting) {
  struct Case {
    std::size_t capacity;
  };
  // Both cases leave the sender of 2 without a place: with capacity 0 there is no receiver, and
  // with capacity 2 the two values sent first fill the queue.
  for (Case c : {Case{0}, Case{2}}) {
    SCOPED_TRACE(c.capacity);
    io_context io;
    Chan<int> chan(c.capacity);
    for (std::size_t i = 0; i < c.capacity; ++i) ASSERT_TRUE(chan.TrySend(1));
    // The optional separates a send still waiting (empty) from one that finished and failed
    // (false). An empty optional does not compare equal to false, so the check after run() also
    // proves that the send returned.
    std::optional<bool> sent;
    Spawn(io, [&]() -> awaitable<void> { sent = co_await chan.Send(2); });
    io.poll();
    ASSERT_FALSE(sent.has_value()) << "the sender must be waiting";
    chan.Close();
    io.run();
    EXPECT_EQ(sent, false);
    EXPECT_FALSE(chan.TrySend(3));
  }
}

TEST(Chan, BufferedValuesSurviveCloseThenTheEnd) {
  io_context io;
  // Room for four lets one task send twice and then receive. On a rendezvous channel its first
  // send would wait for a receiver that this same task has yet to become.
  Chan<int> chan(4);
  std::vector<int> got;
  bool ended = false;
  Spawn(io, [&]() -> awaitable<void> {
    co_await chan.Send(1);
    co_await chan.Send(2);
    chan.Close();
    // Two of the four places are still free, so it is the close and not a full queue that refuses
    // the 3.
    EXPECT_FALSE(co_await chan.Send(3));
    while (auto v = co_await chan.Receive()) got.push_back(*v);
    ended = true;
    EXPECT_EQ(co_await chan.Receive(), std::nullopt) << "the end is reported again and again";
  });
  io.run();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_TRUE(ended);
}

TEST(Chan, CloseWakesWaitingReceivers) {
  io_context io;
  Chan<int> chan(1);
  int ended = 0;
  // Three waiters on one channel show that a single Close ends them all, not just the first in
  // line. A plain int is enough for the count, as one thread runs the loop.
  for (int i = 0; i < 3; ++i)
    Spawn(io, [&]() -> awaitable<void> {
      if (!co_await chan.Receive()) ++ended;
    });
  io.poll();
  chan.Close();
  io.run();
  EXPECT_EQ(ended, 3);
}

TEST(Chan, StopSignalEndsAWaitingSendOrReceive) {
  io_context io;
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Chan<int> empty(1);
  Signal stop;
  std::optional<bool> sent;
  // The outer optional tells whether the receive has returned, the inner one whether it brought a
  // value. A stopped receive therefore ends as a filled outer optional holding an empty inner one.
  std::optional<std::optional<int>> received;
  Spawn(io, [&]() -> awaitable<void> { sent = co_await full.Send(2, stop); });
  Spawn(io, [&]() -> awaitable<void> { received = co_await empty.Receive(stop); });
  io.poll();
  ASSERT_FALSE(sent.has_value());
  ASSERT_FALSE(received.has_value());
  stop.Close();
  io.run();
  EXPECT_EQ(sent, false);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, std::nullopt);
  EXPECT_EQ(full.Size(), 1u) << "the value of a send that gave up is not queued";
  EXPECT_EQ(full.TryReceive(), 1);
  EXPECT_EQ(full.TryReceive(), std::nullopt);
  // An already closed stop signal gives up at once, a free queue is not consulted.
  io.restart();
  Spawn(io, [&]() -> awaitable<void> { sent = co_await empty.Send(3, stop); });
  io.run();
  EXPECT_EQ(sent, false);
  // `sent` was already false from the first send, so the size is what shows that the 3 was not
  // placed in the free queue.
  EXPECT_EQ(empty.Size(), 0u);
}

TEST(Chan, SendWithStopThatSucceedsReportsTrue) {
  io_context io;
  Chan<int> chan(1);
  Signal stop;
  std::optional<bool> sent;
  Spawn(io, [&]() -> awaitable<void> { sent = co_await chan.Send(5, stop); });
  io.run();
  EXPECT_EQ(sent, true);
  EXPECT_EQ(chan.TryReceive(), 5);
  // A send that succeeds leaves the caller's stop signal open, so the same signal can go on
  // guarding other operations.
  EXPECT_FALSE(stop.IsClosed());
}

TEST(Chan, CallbackFormsNeverCompleteInline) {
  io_context io;
  Chan<int> chan(1);
  bool sent = false;
  std::optional<int> got;
  // bind_executor makes the callback run on `io`. A bare lambda would be associated with asio's
  // system executor and could run on another thread, outside the control of io.run().
  chan.AsyncSend(1, boost::asio::bind_executor(io, [&](boost::system::error_code ec) { sent = !ec; }));
  chan.AsyncReceive(boost::asio::bind_executor(io, [&](boost::system::error_code, std::optional<int> v) { got = v; }));
  // Neither operation had to wait, since the queue had room and then held a value, yet both
  // callbacks are held back until the loop runs.
  EXPECT_FALSE(sent);
  EXPECT_FALSE(got.has_value());
  io.run();
  EXPECT_TRUE(sent);
  EXPECT_EQ(got, 1);
  boost::system::error_code closed_ec;
  chan.Close();
  chan.AsyncReceive(boost::asio::bind_executor(io, [&](boost::system::error_code ec, std::optional<int>) { closed_ec = ec; }));
  // The previous run() ended for lack of work, which leaves the io_context stopped. Without
  // restart() the next run() would return at once and `closed_ec` would keep its default.
  io.restart();
  io.run();
  EXPECT_EQ(closed_ec, boost::asio::experimental::error::channel_closed);
}

TEST(Chan, CarriesMoveOnlyValues) {
  io_context io;
  Chan<std::unique_ptr<int>> chan;  // rendezvous: both the waiting and the direct path
  std::vector<int> got;
  Spawn(io, [&]() -> awaitable<void> {
    while (auto v = co_await chan.Receive()) got.push_back(**v);
  });
  Spawn(io, [&]() -> awaitable<void> {
    for (int i = 0; i < 3; ++i) co_await chan.Send(std::make_unique<int>(i));
    // The close is what ends the receiver's loop. Without it the receiver would wait for a fourth
    // value and io.run() would not return.
    chan.Close();
  });
  io.run();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(Chan, WaitingCoroutineKeepsTheLoopRunning) {
  io_context io;
  Chan<int> chan;
  std::optional<int> got;
  Spawn(io, [&]() -> awaitable<void> { got = co_await chan.Receive(); });
  // The receiver is spawned before the thread starts, because run() returns at once on a loop that
  // has no work.
  std::thread runner([&] { io.run(); });
  // run() must not return while the receiver waits; it returns once the value arrived.
  while (!chan.TrySend(9)) std::this_thread::yield();
  // The join also orders memory: `got` is a plain optional written on the runner thread, so it may
  // be read only after that thread has ended.
  runner.join();
  EXPECT_EQ(got, 9);
}

// Many producers and consumers on a loop run by several threads: every value arrives once.
TEST(Chan, ConcurrentProducersAndConsumersLoseNothing) {
  for (std::size_t capacity : {std::size_t{0}, std::size_t{8}}) {
    SCOPED_TRACE(capacity);
    constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
    testing::Threads threads(4);
    Chan<int> chan(capacity);
    WaitGroup producers;
    std::mutex mu;
    std::multiset<int> got;
    std::promise<void> consumers_done;
    std::atomic<int> consumers_left = kConsumers;
    for (int p = 0; p < kProducers; ++p) {
      // Counted before the task is spawned, so that a fast producer cannot call Done() ahead of
      // its Add(), and BlockingWait() cannot see zero while producers are still being started.
      producers.Add();
      Spawn(
          threads.io,
          [&, p]() -> awaitable<void> {
            // Producer p sends the range from p * 2000 to p * 2000 + 1999, for example 4000 to
            // 5999 for p = 2. The four ranges do not overlap, so each value identifies one send.
            for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(co_await chan.Send(p * kPerProducer + i));
          },
          {.on_exit = [producers] { producers.Done(); }});
    }
    for (int c = 0; c < kConsumers; ++c)
      Spawn(
          threads.io,
          [&]() -> awaitable<void> {
            while (auto v = co_await chan.Receive()) {
              // Taken after the co_await and released at the end of the loop body, so the mutex is
              // not held while the coroutine is suspended.
              std::lock_guard lock(mu);
              got.insert(*v);
            }
          },
          {.on_exit = [&] {
            // Counts 3, 2, 1, 0. The atomic decrement lets exactly one consumer see zero, which
            // matters because a second set_value() would throw.
            if (--consumers_left == 0) consumers_done.set_value();
          }});
    // Closing earlier would fail sends that still wait and break the expectation inside the
    // producers. Values buffered at the close are still drained by the consumers before their
    // loops end.
    producers.BlockingWait();
    chan.Close();
    consumers_done.get_future().wait();
    threads.Join();
    // Must stop the test on failure: std::equal below takes no end for `expected` and would read
    // past it if `got` were larger.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kPerProducer));
    std::vector<int> expected(kProducers * kPerProducer);
    std::iota(expected.begin(), expected.end(), 0);
    // A multiset iterates in sorted order, so it must match 0 to 7999 exactly. With the size
    // already checked, a value received twice would mean another one missing, and the comparison
    // would show it.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
  }
}

// Close while senders and receivers wait on other threads: nobody hangs.
TEST(Chan, CloseRacingWithWaitersEndsEveryone) {
  testing::Threads threads(3);
  Chan<int> chan;
  constexpr int kTasks = 50;
  std::atomic<int> finished = 0;
  for (int i = 0; i < kTasks; ++i) {
    auto strand = boost::asio::make_strand(threads.io);
    // Even tasks send and odd ones receive, 25 of each. Some may pair up before the close, some
    // are woken by it and some may start after it, so the results are ignored and just the exits
    // are counted.
    if (i % 2 == 0) {
      Spawn(strand, [&]() -> awaitable<void> { co_await chan.Send(1); }, {.on_exit = [&] { ++finished; }});
    } else {
      Spawn(strand, [&]() -> awaitable<void> { co_await chan.Receive(); }, {.on_exit = [&] { ++finished; }});
    }
  }
  chan.Close();
  threads.Join();
  EXPECT_EQ(finished, kTasks);
}

TEST(Chan, DeadlineFormsGiveUpAndKeepNothingAlive) {
  io_context io;
  Chan<int> empty(1);
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Chan<int> ready(1);
  ASSERT_TRUE(ready.TrySend(7));
  std::optional<std::optional<int>> timed_out, past, in_time;
  std::optional<bool> not_sent, sent_in_time;
  // This receive passes a duration and the send below an absolute time point, which covers both
  // ways to give a deadline.
  Spawn(io, [&]() -> awaitable<void> { timed_out = co_await empty.Receive(1ms); });
  Spawn(io, [&]() -> awaitable<void> { not_sent = co_await full.Send(2, std::chrono::steady_clock::now() + 1ms); });
  // A deadline already past still takes what needs no waiting.
  Spawn(io, [&]() -> awaitable<void> { past = co_await ready.Receive(std::chrono::steady_clock::now() - 1h); });
  // Completed long before the deadline: the hour-long timers must not keep run() going.
  Chan<int> rendezvous;
  Spawn(io, [&]() -> awaitable<void> { in_time = co_await rendezvous.Receive(1h); });
  Spawn(io, [&]() -> awaitable<void> { sent_in_time = co_await rendezvous.Send(3, 1h); });
  io.run();
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_EQ(*timed_out, std::nullopt);
  EXPECT_EQ(not_sent, false);
  EXPECT_EQ(full.Size(), 1u) << "the value of a send that gave up is not queued";
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(*past, 7);
  ASSERT_TRUE(in_time.has_value());
  EXPECT_EQ(*in_time, 3);
  EXPECT_EQ(sent_in_time, true);
}

// A send and a receive that race, either of which may give up (stop or deadline), on the bare
// executor of an io_context run by 8 threads: every value reported sent is received or still
// buffered, and every value received was reported sent. Asio's `||` and the parallel group on
// that executor fail both halves of this within a few thousand rounds.
TEST(Chan, GivingUpRacingTheOtherSideIsExact) {
  // With kDeadline a side gives up by its own clock, with kStop when the opposite side has
  // finished, and with kStopClosedByAThirdTask when a separate task closes a signal shared by both
  // sides.
  enum class Wait { kDeadline, kStop, kStopClosedByAThirdTask };
  struct Case {
    const char* name;
    Wait receiver, sender;
    std::size_t capacity;
  };
  const Case cases[] = {
      {"receive with deadline, send till received", Wait::kDeadline, Wait::kStop, 0},
      {"send with deadline, receive till sent", Wait::kStop, Wait::kDeadline, 0},
      {"both with deadlines, capacity 1", Wait::kDeadline, Wait::kDeadline, 1},
      {"both stopped by a third task", Wait::kStopClosedByAThirdTask, Wait::kStopClosedByAThirdTask, 0},
      {"both stopped by a third task, capacity 1", Wait::kStopClosedByAThirdTask, Wait::kStopClosedByAThirdTask, 1},
  };
  testing::Threads threads(8);
  // The fixed seed repeats the same sequence of delays from run to run; how the threads interleave
  // still varies.
  std::mt19937 random(28);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int lost = 0, misreported = 0, doubled = 0;
    testing::RunRounds(3000, [&](int round) {
      Chan<int> chan(c.capacity);
      // Both sides are still running when the other may give up: a few microseconds.
      const auto patience = std::chrono::microseconds(random() % 40);
      Signal receiver_done, sender_done, third;
      std::atomic<bool> sent = false;
      std::optional<int> got;
      WaitGroup tasks;
      // The third task is spawned in every case and exits at once where it has nothing to do, so
      // the count is three whatever the case.
      tasks.Add(3);
      // Copies of the group share one count. The callback holds a copy because the round's own
      // `tasks` may go out of scope as soon as BlockingWait() has returned.
      auto done = [tasks] { tasks.Done(); };
      Spawn(
          threads.io,
          [&]() -> awaitable<void> {
            const auto deadline = std::chrono::steady_clock::now() + patience;
            if (c.receiver == Wait::kDeadline) got = co_await chan.Receive(deadline);
            if (c.receiver == Wait::kStop) got = co_await chan.Receive(sender_done);
            if (c.receiver == Wait::kStopClosedByAThirdTask) got = co_await chan.Receive(third);
            // Closed whether or not a value came. In the first case this releases a sender still
            // waiting after the receiver's deadline passed; without it that send would have
            // nothing to end it and the round would hang.
            receiver_done.Close();
          },
          {.on_exit = done});
      Spawn(
          threads.io,
          [&]() -> awaitable<void> {
            const auto deadline = std::chrono::steady_clock::now() + patience;
            if (c.sender == Wait::kDeadline) sent = co_await chan.Send(round, deadline);
            if (c.sender == Wait::kStop) sent = co_await chan.Send(round, receiver_done);
            if (c.sender == Wait::kStopClosedByAThirdTask) sent = co_await chan.Send(round, third);
            sender_done.Close();
          },
          {.on_exit = done});
      Spawn(
          threads.io,
          [&]() -> awaitable<void> {
            // Testing the receiver alone is enough, since the table gives this kind of wait to
            // both sides or to neither.
            if (c.receiver == Wait::kStopClosedByAThirdTask) {
              co_await SleepFor(patience);
              third.Close();
            }
          },
          {.on_exit = done});
      tasks.BlockingWait();
      // Finds a value that was buffered after the receiver gave up. For example, with capacity 1
      // the receive times out, the send then succeeds, and `left` holds the round number: sent and
      // arrived agree, so nothing is counted.
      std::optional<int> left = chan.TryReceive();
      const bool arrived = got.has_value() || left.has_value();
      if (sent && !arrived) ++lost;
      if (!sent && arrived) ++misreported;
      if (got && left) ++doubled;  // one value sent, two found
    });
    EXPECT_EQ(lost, 0) << "values reported sent that nobody received";
    EXPECT_EQ(misreported, 0) << "values received that were reported not sent";
    EXPECT_EQ(doubled, 0);
  }
}

// The last copy of a queue goes while a task waits on it: the task ends as after Close and
// runs its exit path, never vanishes.
TEST(Chan, DroppingTheLastCopyEndsItsWaiters) {
  using Wait = std::function<awaitable<bool>(const Chan<int>&)>;
  struct Case {
    const char* name;
    std::size_t capacity;
    Wait wait;  // true when the wait reported a value taken or placed
  };
  // Not closed by the test, so the waits that take it can end only through the loss of the
  // channel.
  Signal never;
  const Case cases[] = {
      {"receive", 0, [](const Chan<int>& c) -> awaitable<bool> { co_return (co_await c.Receive()).has_value(); }},
      {"receive with stop", 1,
       [&](const Chan<int>& c) -> awaitable<bool> { co_return (co_await c.Receive(never)).has_value(); }},
      {"receive with deadline", 1,
       [](const Chan<int>& c) -> awaitable<bool> { co_return (co_await c.Receive(1h)).has_value(); }},
      {"rendezvous send", 0, [](const Chan<int>& c) -> awaitable<bool> { co_return co_await c.Send(1); }},
      {"send with stop", 0, [&](const Chan<int>& c) -> awaitable<bool> { co_return co_await c.Send(1, never); }},
      {"send with deadline", 0, [](const Chan<int>& c) -> awaitable<bool> { co_return co_await c.Send(1, 1h); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io_context io;
    // Held by pointer so that the test can destroy the one copy at a chosen moment, while the task
    // is suspended on it.
    auto chan = std::make_unique<Chan<int>>(c.capacity);
    std::optional<bool> result;
    int exits = 0;
    // The task holds no copy of its own: only `chan` does.
    Spawn(io, [&, queue = chan.get()]() -> awaitable<void> { result = co_await c.wait(*queue); },
          {.on_exit = [&] { ++exits; }});
    io.poll();
    ASSERT_FALSE(result.has_value()) << "the task must be waiting";
    chan.reset();
    // That run() returns also shows that the deadline forms leave no hour-long timer behind to
    // keep the loop busy.
    io.run();
    EXPECT_EQ(result, false);
    EXPECT_EQ(exits, 1);
  }
  // A callback waiting gets the closed error.
  io_context io;
  boost::system::error_code ec;
  {
    // The end of this block destroys the only copy while the callback waits. The completion is
    // posted, so `ec` is set by the run() after it.
    Chan<int> chan;
    chan.AsyncReceive(boost::asio::bind_executor(io, [&](boost::system::error_code e, std::optional<int>) { ec = e; }));
  }
  io.run();
  EXPECT_EQ(ec, boost::asio::experimental::error::channel_closed);
}

TEST(Chan, OfferHandsBackWhatWasNotTaken) {
  io_context io;
  Chan<std::unique_ptr<int>> chan;
  boost::asio::cancellation_signal cancel;
  boost::system::error_code cancelled_ec, closed_ec;
  std::unique_ptr<int> cancelled_back, closed_back;
  // A rendezvous without a receiver makes this offer wait, which gives the cancellation something
  // to end.
  chan.AsyncOffer(std::make_unique<int>(1),
                  boost::asio::bind_cancellation_slot(
                      cancel.slot(), boost::asio::bind_executor(io, [&](auto ec, std::optional<std::unique_ptr<int>> v) {
                        cancelled_ec = ec;
                        if (v) cancelled_back = std::move(*v);
                      })));
  io.poll();
  // Comes before Close() on purpose: the first to take the operation out of its queue decides its
  // result, so the callback gets operation_aborted and the close finds nothing left to complete.
  cancel.emit(boost::asio::cancellation_type::terminal);
  chan.Close();
  chan.AsyncOffer(std::make_unique<int>(2),
                  boost::asio::bind_executor(io, [&](auto ec, std::optional<std::unique_ptr<int>> v) {
                    closed_ec = ec;
                    // The optional carries the value back to the caller when the channel did not
                    // take it, so a move-only value is not lost with the failed offer.
                    if (v) closed_back = std::move(*v);
                  }));
  io.run();
  EXPECT_EQ(cancelled_ec, boost::asio::error::operation_aborted);
  ASSERT_TRUE(cancelled_back);
  EXPECT_EQ(*cancelled_back, 1);
  EXPECT_EQ(closed_ec, boost::asio::experimental::error::channel_closed);
  ASSERT_TRUE(closed_back);
  EXPECT_EQ(*closed_back, 2);
}

}  // namespace
}  // namespace common::async
