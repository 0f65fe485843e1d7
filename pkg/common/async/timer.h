#pragma once
// Timers of a state machine that lives on a strand, and sleeps of a task that must stop.
//
// steady_timer::cancel cannot recall an expiry already queued, so Timer numbers every Arm
// and an expiry runs its callback only when no later Arm or Cancel came in between. Called
// on the timer's own executor (the owner's strand), Arm and Cancel therefore guarantee that
// no stale callback runs afterwards. They may be called from other threads too; then only a
// callback already running is not recalled.
//
//   Timer retransmit(strand);
//   retransmit.Arm(t1, [self] { self->OnTimerA(); });   // re-arming drops the previous expiry
//   retransmit.Cancel();
//
// An exception escaping a callback is logged like one escaping a task (spawn.h).

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>

#include "pkg/common/async/clock.h"
#include "pkg/common/async/pending_op.h"
#include "pkg/common/async/signal.h"

namespace common::async {

namespace asio = boost::asio;

namespace detail {
struct TimerState;
void intrusive_ptr_add_ref(TimerState* state);
void intrusive_ptr_release(TimerState* state);
}  // namespace detail

class Timer {
 public:
  explicit Timer(const asio::any_io_executor& executor);
  ~Timer();  // cancels
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Runs `on_expiry` on the executor `after` from now, unless re-armed or cancelled first.
  // A duration of zero or less expires at once (still through the executor, never inline).
  void Arm(Duration after, std::function<void()> on_expiry);
  // As Arm, but `on_expiry` runs under the timer's own lock, so that Arm and Cancel are exact
  // from any thread: once they return, an expiry from before has run or never will. For a
  // short action that never blocks nor calls this timer (putting the fire time into a queue).
  void ArmExact(Duration after, std::function<void()> on_expiry);
  // True when an armed expiry was called off.
  bool Cancel();
  bool IsArmed() const;

 private:
  void Start(Duration after, std::function<void()> on_expiry, bool under_lock);

  // Shared with the pending expiry, which may outlive the Timer. On an io_context's own
  // executor it holds the smaller timer of that executor type, else one over any executor.
  boost::intrusive_ptr<detail::TimerState> state_;
};

// The io_context executor beneath `executor`'s strands, or `executor` itself when it is
// something else. A timer whose expiry may run anywhere (ArmExact putting a value into a
// queue) made on it takes the smaller timer.
asio::any_io_executor UnderlyingExecutor(const asio::any_io_executor& executor);

// Sleeps on the current coroutine's executor. A periodic task is a loop around a sleep:
//   while (co_await SleepFor(5s, stop)) CheckTrunks();
asio::awaitable<void> SleepFor(Duration duration);
// Sleeps unless `stop` closes first: true after the whole duration, false on stop. Sound on
// any executor (a strand or not) with `stop` closed from any thread.
asio::awaitable<bool> SleepFor(Duration duration, Signal stop);

}  // namespace common::async
