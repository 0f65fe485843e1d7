#include "pkg/sipstack/util/elastic_chan.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "pkg/common/async/spawn.h"
#include "pkg/common/async/test_util.h"
#include "pkg/common/async/wait_group.h"

namespace sipstack::util {
namespace {

using namespace std::chrono_literals;

// Runs `body` as a coroutine on a pool of two threads and waits for it.
void RunOnPool(std::function<asio::awaitable<void>(asio::any_io_executor)> body) {
  asio::thread_pool pool(2);
  std::promise<void> done;
  asio::co_spawn(pool, body(pool.get_executor()), [&](std::exception_ptr e) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value();
    }
  });
  done.get_future().get();
  pool.join();
}

TEST(ElasticChanTest, OrderKeptWithSlowConsumer) {
  constexpr int kItems = 5000;
  RunOnPool([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ElasticChan<int> q;
    q.Init();
    q.SetLog(log::Logger());
    q.Run(ex);
    // The producer never waits for the consumer: all items go in before any comes out.
    for (int i = 0; i < kItems; ++i) EXPECT_TRUE(co_await q.In.Send(i));
    for (int i = 0; i < kItems; ++i) {
      auto v = co_await q.Out.Receive();
      EXPECT_EQ(v, i);
    }
    co_await q.Stop();
    co_await q.Stop();  // a second Stop returns at once
  });
}

TEST(ElasticChanTest, StopOnEmptyQueue) {
  RunOnPool([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ElasticChan<int> q;
    q.Init();
    q.Run(ex);
    co_await q.Stop();
    EXPECT_TRUE(q.Done().IsClosed());
  });
}

TEST(ElasticChanTest, StopWaitsUntilBufferTaken) {
  RunOnPool([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ElasticChan<std::string> q;
    q.Init();
    q.Run(ex);
    for (int i = 0; i < 100; ++i) co_await q.In.Send(std::to_string(i));
    std::vector<std::string> got;
    common::async::Signal consumed;
    // The consumer holds its own copy of the signal: the waiter may end (and destroy its
    // copy) while Close is still returning.
    asio::co_spawn(ex, [&q, &got, consumed]() -> asio::awaitable<void> {
      for (int i = 0; i < 100; ++i) got.push_back(*co_await q.Out.Receive());
      consumed.Close();
    }, asio::detached);
    co_await q.Stop();
    // Stop returned only after every item was taken.
    EXPECT_TRUE(q.Done().IsClosed());
    co_await consumed.Wait();
    EXPECT_EQ(got.size(), 100u);
    if (got.size() == 100u) {
      EXPECT_EQ(got.front(), "0");
      EXPECT_EQ(got.back(), "99");
    }
  });
}

TEST(ElasticChanTest, CarriesMoveOnlyItemsInOrder) {
  RunOnPool([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ElasticChan<std::unique_ptr<int>> q;
    q.Init();
    q.Run(ex);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(co_await q.In.Send(std::make_unique<int>(i)));
    for (int i = 0; i < 100; ++i) {
      auto v = co_await q.Out.Receive();
      EXPECT_TRUE(v && *v && **v == i);
    }
    co_await q.Stop();
  });
}

// Once Out is closed no item can be taken: the task waits for input (dropping it) instead of
// offering to the closed queue again and again, and ends when In is closed too. Counted in
// handlers run, not in time: a spinning task never lets the loop go idle.
TEST(ElasticChanTest, ClosedOutWaitsAndEndsWithIn) {
  asio::io_context io;
  ElasticChan<int> q;
  q.Init();
  q.Run(io.get_executor());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.In.TrySend(i) || (io.poll(), q.In.TrySend(i)));
  io.poll();
  q.Out.Close();
  auto run_until_idle = [&] {
    int handlers = 0;
    while (handlers < 100000 && io.poll_one() != 0) ++handlers;
    return handlers;
  };
  EXPECT_LT(run_until_idle(), 100000) << "the task spins on the closed Out";
  // Producers are not held up: their items are taken and dropped.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(q.In.TrySend(i));
    EXPECT_LT(run_until_idle(), 100000);
  }
  EXPECT_FALSE(q.Done().IsClosed());
  q.In.Close();
  run_until_idle();
  EXPECT_TRUE(q.Done().IsClosed()) << "both sides closed: the task ended";
}

// Producers and consumers on the bare executor of a loop run by 8 threads, the queue's task
// racing both: every item comes out once, each producer's in its order.
TEST(ElasticChanTest, ManyProducersAndConsumersOnManyThreads) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 3000;
  common::async::testing::Threads threads(8);
  ElasticChan<int> q;
  q.Init();
  q.Run(threads.io.get_executor());
  common::async::WaitGroup producers, consumers;
  std::mutex mu;
  std::vector<std::vector<int>> seen(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    producers.Add();
    common::async::Spawn(
        threads.io,
        [&, p]() -> asio::awaitable<void> {
          for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(co_await q.In.Send(p * kPerProducer + i));
        },
        {.on_exit = [producers] { producers.Done(); }});
  }
  for (int c = 0; c < kConsumers; ++c) {
    consumers.Add();
    common::async::Spawn(
        threads.io,
        [&]() -> asio::awaitable<void> {
          while (auto v = co_await q.Out.Receive()) {
            std::lock_guard lock(mu);
            seen[*v / kPerProducer].push_back(*v % kPerProducer);
          }
        },
        {.on_exit = [consumers] { consumers.Done(); }});
  }
  producers.BlockingWait();
  std::promise<void> stopped;
  common::async::Spawn(threads.io, [&]() -> asio::awaitable<void> {
    co_await q.Stop();
    q.Out.Close();
    stopped.set_value();
  });
  stopped.get_future().wait();
  consumers.BlockingWait();
  for (int p = 0; p < kProducers; ++p) {
    SCOPED_TRACE(p);
    // Consumers race each other, so check that each producer's items all came, once each;
    // the queue itself hands them out in order (OrderKeptWithSlowConsumer).
    std::vector<int> got = seen[p];
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kPerProducer));
    for (int i = 0; i < kPerProducer; ++i) EXPECT_EQ(got[i], i);
  }
}

}  // namespace
}  // namespace sipstack::util
