#include "pkg/sipstack/timing/timer.h"

#include <utility>

namespace sipstack::timing {

Timer::Timer(const asio::any_io_executor& executor, std::optional<common::async::Chan<TimePoint>> chan,
             std::function<void()> fn)
    : timer_(executor), chan_(std::move(chan)), fn_(std::move(fn)) {}

Timer::~Timer() { Stop(); }

std::optional<common::async::Chan<TimePoint>> Timer::C() const { return chan_; }

void Timer::Start(Duration after) {
  if (!chan_) {
    timer_.Arm(after, fn_);
    return;
  }
  timer_.ArmExact(after, [chan = *chan_] { chan.TrySend(std::chrono::system_clock::now()); });
}

bool Timer::Stop() {
  bool stopped = timer_.Cancel();
  // A fire time already delivered and not taken is taken out: it is from before the call.
  if (chan_ && chan_->TryReceive()) stopped = true;
  return stopped;
}

bool Timer::Reset(Duration after) {
  bool stopped = Stop();
  Start(after);
  return stopped;
}

std::unique_ptr<Timer> NewTimer(const asio::any_io_executor& executor, Duration after) {
  std::unique_ptr<Timer> timer(new Timer(executor, common::async::Chan<TimePoint>(1), nullptr));
  timer->Start(after);
  return timer;
}

std::unique_ptr<Timer> AfterFunc(const asio::any_io_executor& executor, Duration after, std::function<void()> fn) {
  std::unique_ptr<Timer> timer(new Timer(executor, std::nullopt, std::move(fn)));
  timer->Start(after);
  return timer;
}

}  // namespace sipstack::timing
