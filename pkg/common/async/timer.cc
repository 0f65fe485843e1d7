/*
 * Implements timers that recognise outdated expiries by number, and coroutine sleeps that a signal
 * can end early. A timer's reference-counted state holds a lock, an armed flag and a generation
 * that Start and Cancel raise; the pending handler owns a reference too and compares its
 * generation under the lock before it runs the callback. The state has two concrete kinds, chosen
 * from the executor at construction, and later accesses pick the matching type by a stored flag.
 */
#include "pkg/common/async/timer.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "pkg/common/async/spawn.h"

namespace common::async {

namespace detail {

using BareTimer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                             asio::io_context::executor_type>;

// The lock, the count of owners (the Timer and a pending expiry) and the arming number; the
// asio timer follows in TimerStateOf, of the kind `bare` tells.
struct TimerState {
  explicit TimerState(bool is_bare) : bare(is_bare) {}
  SmallMutex mu;
  std::atomic<std::uint32_t> refs{0};
  std::uint64_t generation = 0;
  bool armed = false;
  const bool bare;

  template <class Fn>
  void WithTimer(Fn&& fn);
};

template <class AsioTimer>
struct TimerStateOf final : TimerState {
  template <class Executor>
  explicit TimerStateOf(const Executor& executor)
      : TimerState(std::is_same_v<AsioTimer, BareTimer>), timer(executor) {}
  AsioTimer timer;
};

// The base has no virtual functions, so the casts here and in intrusive_ptr_release rely on bare
// matching the concrete type, as the TimerStateOf constructor sets it.
template <class Fn>
void TimerState::WithTimer(Fn&& fn) {
  if (bare) {
    fn(static_cast<TimerStateOf<BareTimer>*>(this)->timer);
  } else {
    fn(static_cast<TimerStateOf<asio::steady_timer>*>(this)->timer);
  }
}

void intrusive_ptr_add_ref(TimerState* state) { state->refs.fetch_add(1, std::memory_order_relaxed); }

void intrusive_ptr_release(TimerState* state) {
  // fetch_sub returns the count before the decrement, so 1 means the last owner is leaving;
  // acquire-release ordering makes the other owners' writes visible before the delete.
  if (state->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (state->bare) {
    delete static_cast<TimerStateOf<BareTimer>*>(state);
  } else {
    delete static_cast<TimerStateOf<asio::steady_timer>*>(state);
  }
}

namespace {

TimerState* NewTimerState(const asio::any_io_executor& executor) {
  // target gives a pointer only for exactly this type, so a strand over an io_context gets the
  // general timer and its expiries still run through the strand.
  if (const auto* bare = executor.target<asio::io_context::executor_type>()) return new TimerStateOf<BareTimer>(*bare);
  return new TimerStateOf<asio::steady_timer>(executor);
}

}  // namespace
}  // namespace detail

asio::any_io_executor UnderlyingExecutor(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    // The inner any_io_executor may itself hold a strand, hence the recursion; the branch below
    // already reaches the io_context's executor and needs none.
    return UnderlyingExecutor(strand->get_inner_executor());
  }
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

Timer::Timer(const asio::any_io_executor& executor) : state_(detail::NewTimerState(executor)) {}

Timer::~Timer() { Cancel(); }

void Timer::Arm(Duration after, std::function<void()> on_expiry) { Start(after, std::move(on_expiry), false); }

void Timer::ArmExact(Duration after, std::function<void()> on_expiry) { Start(after, std::move(on_expiry), true); }

void Timer::Start(Duration after, std::function<void()> on_expiry, bool under_lock) {
  std::lock_guard lock(state_->mu);
  std::uint64_t generation = ++state_->generation;
  state_->armed = true;
  auto on_wait = [state = state_, generation, under_lock, fn = std::move(on_expiry)](error_code ec) {
    if (ec) return;
    auto run = [&] {
      try {
        fn();
      } catch (...) {
        LogEscapedException("timer", std::current_exception());
      }
    };
    std::unique_lock lock(state->mu);
    // If a timer is armed twice from generation 0, its handlers carry 1 and 2. Should the first
    // already be queued without an error, it finds 1 != 2 and returns, leaving the armed flag to
    // the second.
    if (generation != state->generation || !state->armed) return;
    // Cleared before the callback runs, so that a callback which re-arms the timer leaves it
    // armed.
    state->armed = false;
    if (under_lock) {
      // With the lock still held, an Arm or Cancel on another thread waits until the callback has
      // finished.
      run();
      return;
    }
    // Start and Cancel take this same lock, so it is released first to let the callback re-arm or
    // cancel its own timer.
    lock.unlock();
    run();
  };
  state_->WithTimer([&](auto& timer) {
    timer.expires_after(after);  // also cancels the wait of the previous Arm
    timer.async_wait(std::move(on_wait));
  });
}

bool Timer::Cancel() {
  std::lock_guard lock(state_->mu);
  bool was_armed = state_->armed;
  ++state_->generation;
  state_->armed = false;
  state_->WithTimer([](auto& timer) { timer.cancel(); });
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
  // A stop that is already closed wins even over a zero duration, and no timer is created.
  if (stop.IsClosed()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto cancel_at_expiry = [&timer](const auto& state, std::uint64_t id) { detail::CancelAtExpiry(timer, state, id); };
  auto [ec] = co_await detail::WaitLinked(stop, cancel_at_expiry);
  // timed_out means the whole duration passed; another error means the wait itself was cancelled
  // and is thrown; no error means stop was closed.
  if (ec == asio::error::timed_out) co_return true;
  if (ec) throw boost::system::system_error(ec);
  co_return false;
}

}  // namespace common::async
