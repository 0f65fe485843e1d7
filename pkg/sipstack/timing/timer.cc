#include "pkg/sipstack/timing/timer.h"

#include <utility>

namespace sipstack::timing {

Timer::Timer(const asio::any_io_executor& executor, Action action) : timer_(executor), action_(std::move(action)) {}

Timer::~Timer() { Stop(); }

std::optional<common::async::Chan<TimePoint>> Timer::C() const {
  if (const auto* chan = std::get_if<Chan>(&action_)) return *chan;
  return std::nullopt;
}

void Timer::Start(Duration after) {
  if (const auto* fn = std::get_if<std::function<void()>>(&action_)) {
    timer_.Arm(after, *fn);
    return;
  }
  // The expiry runs under the timer's lock and the destructor's Stop cancels under it, so
  // `this` outlives every expiry that runs.
  timer_.ArmExact(after, [this] { std::get<Chan>(action_).TrySend(std::chrono::system_clock::now()); });
}

bool Timer::Stop() {
  bool stopped = timer_.Cancel();
  // A fire time already delivered and not taken is taken out: it is from before the call.
  if (const auto* chan = std::get_if<Chan>(&action_); chan && chan->TryReceive()) stopped = true;
  return stopped;
}

bool Timer::Reset(Duration after) {
  bool stopped = Stop();
  Start(after);
  return stopped;
}

std::unique_ptr<Timer> NewTimer(const asio::any_io_executor& executor, Duration after) {
  std::unique_ptr<Timer> timer(new Timer(common::async::UnderlyingExecutor(executor), common::async::Chan<TimePoint>(1)));
  timer->Start(after);
  return timer;
}

std::unique_ptr<Timer> AfterFunc(const asio::any_io_executor& executor, Duration after, std::function<void()> fn) {
  std::unique_ptr<Timer> timer(new Timer(executor, std::move(fn)));
  timer->Start(after);
  return timer;
}

}  // namespace sipstack::timing
