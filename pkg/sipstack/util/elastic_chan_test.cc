#include "pkg/sipstack/util/elastic_chan.h"

#include <future>
#include <thread>

#include <boost/asio/detached.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sipstack::util
