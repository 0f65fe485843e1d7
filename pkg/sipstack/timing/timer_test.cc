#include "pkg/sipstack/timing/timer.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace sipstack::timing {
namespace {

using namespace std::chrono_literals;

// An io_context run by one thread of its own for the test's life.
class TimerTest : public ::testing::Test {
 protected:
  TimerTest() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~TimerTest() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  // Waits until everything posted so far has run.
  void Drain() {
    std::promise<void> done;
    asio::post(io_, [&] { done.set_value(); });
    done.get_future().wait();
  }
  std::vector<asio::any_io_executor> Executors() { return {io_.get_executor(), asio::make_strand(io_)}; }
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Polls `pred` up to a generous bound; the tests never assert on durations.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST_F(TimerTest, ZeroDelayFires) {
  for (Duration d : {Duration::zero(), Duration(-1s)}) {
    auto timer = NewTimer(io_.get_executor(), d);
    auto c = timer->C();
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(Eventually([&] { return c->Size() == 1; }));
    EXPECT_TRUE(c->TryReceive().has_value());
  }
}

TEST_F(TimerTest, StopWithPendingFireDiscardsIt) {
  auto timer = NewTimer(io_.get_executor(), Duration::zero());
  auto c = timer->C();
  ASSERT_TRUE(Eventually([&] { return c->Size() == 1; }));
  EXPECT_TRUE(timer->Stop());
  EXPECT_EQ(c->Size(), 0u);
  Drain();
  EXPECT_FALSE(c->TryReceive().has_value()) << "nothing arrives after Stop";
  EXPECT_FALSE(timer->Stop()) << "a second Stop finds nothing";
}

TEST_F(TimerTest, StopBeforeFire) {
  auto timer = NewTimer(io_.get_executor(), 1h);
  EXPECT_TRUE(timer->Stop());
  Drain();
  EXPECT_FALSE(timer->C()->TryReceive().has_value());
}

TEST_F(TimerTest, StopAfterTakenIsFalse) {
  auto timer = NewTimer(io_.get_executor(), Duration::zero());
  auto c = timer->C();
  ASSERT_TRUE(Eventually([&] { return c->Size() == 1; }));
  ASSERT_TRUE(c->TryReceive().has_value());
  EXPECT_FALSE(timer->Stop());
}

TEST_F(TimerTest, ResetDiscardsPendingFire) {
  auto timer = NewTimer(io_.get_executor(), Duration::zero());
  auto c = timer->C();
  ASSERT_TRUE(Eventually([&] { return c->Size() == 1; }));
  TimePoint before = std::chrono::system_clock::now();
  timer->Reset(1h);
  EXPECT_EQ(c->Size(), 0u) << "the old fire is gone";
  timer->Reset(Duration::zero());
  ASSERT_TRUE(Eventually([&] { return c->Size() == 1; }));
  auto fired = c->TryReceive();
  ASSERT_TRUE(fired.has_value());
  EXPECT_GE(*fired, before) << "the value is the new fire's time";
}

TEST_F(TimerTest, AfterFuncRunsOffCallersThread) {
  std::promise<std::thread::id> ran;
  auto timer = AfterFunc(io_.get_executor(), Duration::zero(), [&] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_FALSE(timer->C().has_value());
  auto id = ran.get_future().get();
  EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(id, thread_.get_id());
}

TEST_F(TimerTest, AfterFuncStopAndReset) {
  std::atomic<int> runs{0};
  auto timer = AfterFunc(io_.get_executor(), 1h, [&] { ++runs; });
  EXPECT_TRUE(timer->Stop());
  timer->Reset(Duration::zero());
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  EXPECT_FALSE(timer->Stop());
  Drain();
  EXPECT_EQ(runs.load(), 1);
}

// Stop racing the fire from another thread: whatever wins, a true Stop means nothing arrives,
// a false Stop means exactly one value arrived. On the bare executor and on a strand (whose
// NewTimer runs its expiry on the io_context beneath).
TEST_F(TimerTest, StopRacingFire) {
  for (const asio::any_io_executor& executor : Executors()) {
    for (int i = 0; i < 200; ++i) {
      auto timer = NewTimer(executor, Duration::zero());
      auto c = timer->C();
      bool stopped = timer->Stop();
      Drain();
      EXPECT_EQ(c->TryReceive().has_value(), !stopped);
    }
  }
}

// A timer destroyed while its expiry is due on the loop's thread: nothing runs into the freed
// timer (AddressSanitizer and ThreadSanitizer watch).
TEST_F(TimerTest, DestroyRacingFire) {
  for (const asio::any_io_executor& executor : Executors()) {
    std::atomic<int> runs{0};
    for (int i = 0; i < 500; ++i) {
      auto timer = NewTimer(executor, Duration::zero());
      auto c = timer->C();
      timer.reset();
      auto func = AfterFunc(executor, Duration::zero(), [&] { ++runs; });
      if (i % 2 == 0) std::this_thread::yield();
      func.reset();
    }
    Drain();  // a run already begun ends before `runs` goes
  }
}

TEST_F(TimerTest, NewTimerOnAStrandFires) {
  auto timer = NewTimer(asio::make_strand(io_), Duration::zero());
  auto c = timer->C();
  EXPECT_TRUE(Eventually([&] { return c->Size() == 1; }));
  EXPECT_TRUE(timer->Stop());  // the waiting fire time is taken out
  EXPECT_EQ(c->Size(), 0u);
}

}  // namespace
}  // namespace sipstack::timing
