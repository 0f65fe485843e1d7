#include "pkg/common/async/timer.h"

#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/common/async/spawn.h"

namespace common::async {

Timer::Timer(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

Timer::~Timer() { Cancel(); }

void Timer::Arm(Duration after, std::function<void()> on_expiry) {
  std::lock_guard lock(state_->mu);
  std::uint64_t generation = ++state_->generation;
  state_->armed = true;
  state_->timer.expires_after(after);  // also cancels the wait of the previous Arm
  state_->timer.async_wait([state = state_, generation, fn = std::move(on_expiry)](error_code ec) {
    if (ec) return;
    {
      std::lock_guard lock(state->mu);
      if (generation != state->generation || !state->armed) return;
      state->armed = false;
    }
    try {
      fn();
    } catch (...) {
      LogEscapedException("timer", std::current_exception());
    }
  });
}

bool Timer::Cancel() {
  std::lock_guard lock(state_->mu);
  bool was_armed = state_->armed;
  ++state_->generation;
  state_->armed = false;
  state_->timer.cancel();
  return was_armed;
}

bool Timer::IsArmed() const {
  std::lock_guard lock(state_->mu);
  return state_->armed;
}

asio::awaitable<void> SleepFor(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> SleepFor(Duration duration, Signal stop) {
  if (stop.IsClosed()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto here = asio::bind_executor(co_await asio::this_coro::executor, asio::deferred);
  auto [order, timer_ec, stop_ec] =
      co_await asio::experimental::make_parallel_group(timer.async_wait(here), stop.AsyncWait(here))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return order[0] == 0 && !timer_ec;
}

}  // namespace common::async
