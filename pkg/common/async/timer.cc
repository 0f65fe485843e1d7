#include "pkg/common/async/timer.h"

#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "pkg/common/async/spawn.h"

namespace common::async {

Timer::Timer(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

Timer::~Timer() { Cancel(); }

void Timer::Arm(Duration after, std::function<void()> on_expiry) { Start(after, std::move(on_expiry), false); }

void Timer::ArmExact(Duration after, std::function<void()> on_expiry) { Start(after, std::move(on_expiry), true); }

void Timer::Start(Duration after, std::function<void()> on_expiry, bool under_lock) {
  std::lock_guard lock(state_->mu);
  std::uint64_t generation = ++state_->generation;
  state_->armed = true;
  state_->timer.expires_after(after);  // also cancels the wait of the previous Arm
  state_->timer.async_wait([state = state_, generation, under_lock, fn = std::move(on_expiry)](error_code ec) {
    if (ec) return;
    auto run = [&] {
      try {
        fn();
      } catch (...) {
        LogEscapedException("timer", std::current_exception());
      }
    };
    std::unique_lock lock(state->mu);
    if (generation != state->generation || !state->armed) return;
    state->armed = false;
    if (under_lock) {
      run();
      return;
    }
    lock.unlock();
    run();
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

// A wait on `stop` that the timer ends with timed_out: the timer lives in this frame and only
// its expiry reaches the signal (by a weak reference and the wait's id), so whichever comes
// first, nothing touches the frame after it is gone.
asio::awaitable<bool> SleepFor(Duration duration, Signal stop) {
  if (stop.IsClosed()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto cancel_at_expiry = [&timer](const auto& state, std::uint64_t id) { detail::CancelAtExpiry(timer, state, id); };
  auto [ec] = co_await detail::WaitLinked(stop, cancel_at_expiry);
  if (ec == asio::error::timed_out) co_return true;
  if (ec) throw boost::system::system_error(ec);
  co_return false;
}

}  // namespace common::async
