#pragma once
// One-shot timers on the real clock: the expiry timer of a transport connection handler
// (NewTimer, which delivers the fire time on C()) and the transaction timers (AfterFunc, which
// runs a function on the executor, off the caller's thread).
//
// Stop is exact, unlike a bare steady_timer::cancel: after it returns no fire from before the
// call is delivered, and a fire time already waiting in C() is taken out. So a caller that
// gets false from Stop must not wait on C().
//
//   auto expiry = timing::NewTimer(executor, 30s);
//   co_await expiry->C()->Receive();        // the fire time
//   auto timer_a = timing::AfterFunc(strand, t1, [self] { self->Spin(kTimerA); });
//   timer_a->Reset(2 * t1);                 // drops the pending fire, fires again later

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "pkg/common/async/chan.h"
#include "pkg/common/async/timer.h"

namespace sipstack::timing {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::system_clock::time_point;

class Timer {
 public:
  ~Timer();  // stops
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // The queue (one entry) that receives the fire time; std::nullopt for a function timer.
  std::optional<common::async::Chan<TimePoint>> C() const;
  // True when a running timer was stopped or a pending fire time was discarded.
  bool Stop();
  // Stop, then run again `after` from now (the same function again for a function timer).
  bool Reset(Duration after);

 private:
  using Chan = common::async::Chan<TimePoint>;
  using Action = std::variant<Chan, std::function<void()>>;  // NewTimer's queue or AfterFunc's function
  Timer(const asio::any_io_executor& executor, Action action);
  friend std::unique_ptr<Timer> NewTimer(const asio::any_io_executor& executor, Duration after);
  friend std::unique_ptr<Timer> AfterFunc(const asio::any_io_executor& executor, Duration after,
                                          std::function<void()> fn);
  void Start(Duration after);

  // The queue's fire time goes in under the timer's lock (ArmExact), which makes Stop exact:
  // that expiry needs no executor of its own, so NewTimer's runs on the bare io_context
  // beneath the one given, with the smaller timer.
  common::async::Timer timer_;
  Action action_;
};

// Puts the fire time into C() once, `after` from now; zero or less fires at once.
std::unique_ptr<Timer> NewTimer(const asio::any_io_executor& executor, Duration after);
// Runs `fn` once on `executor`, `after` from now. Stop does not wait for a run already begun.
std::unique_ptr<Timer> AfterFunc(const asio::any_io_executor& executor, Duration after, std::function<void()> fn);

}  // namespace sipstack::timing
