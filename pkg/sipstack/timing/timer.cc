#include "pkg/sipstack/timing/timer.h"

namespace sipstack::timing {

struct Timer::State : std::enable_shared_from_this<State> {
  explicit State(const asio::any_io_executor& executor) : timer(executor) {}

  std::mutex mu;
  asio::steady_timer timer;      // under mu
  std::uint64_t generation = 0;  // under mu: every Start and Stop moves it on
  bool running = false;          // under mu
  std::optional<common::async::Chan<TimePoint>> chan;
  std::function<void()> fn;

  // Needs mu.
  void StartLocked(Duration after) {
    const std::uint64_t armed = ++generation;
    running = true;
    timer.expires_after(after < Duration::zero() ? Duration::zero() : after);
    timer.async_wait([self = shared_from_this(), armed](const boost::system::error_code&) { self->Fire(armed); });
  }

  // Needs mu.
  bool StopLocked() {
    bool stopped = running;
    running = false;
    ++generation;
    timer.cancel();
    if (chan && chan->TryReceive()) stopped = true;
    return stopped;
  }

  void Fire(std::uint64_t armed) {
    std::function<void()> run;
    {
      std::lock_guard lock(mu);
      // A stale expiry (stopped or re-armed since) is dropped, whatever the wait's error.
      if (armed != generation || !running) return;
      running = false;
      if (chan) {
        chan->TrySend(std::chrono::system_clock::now());
        return;
      }
      run = fn;
    }
    if (run) run();
  }
};

Timer::Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}

Timer::~Timer() { Stop(); }

std::optional<common::async::Chan<TimePoint>> Timer::C() const { return state_->chan; }

bool Timer::Stop() {
  std::lock_guard lock(state_->mu);
  return state_->StopLocked();
}

bool Timer::Reset(Duration after) {
  std::lock_guard lock(state_->mu);
  bool stopped = state_->StopLocked();
  state_->StartLocked(after);
  return stopped;
}

std::unique_ptr<Timer> NewTimer(const asio::any_io_executor& executor, Duration after) {
  auto state = std::make_shared<Timer::State>(executor);
  state->chan.emplace(1);
  std::lock_guard lock(state->mu);
  state->StartLocked(after);
  return std::unique_ptr<Timer>(new Timer(state));
}

std::unique_ptr<Timer> AfterFunc(const asio::any_io_executor& executor, Duration after, std::function<void()> fn) {
  auto state = std::make_shared<Timer::State>(executor);
  state->fn = std::move(fn);
  std::lock_guard lock(state->mu);
  state->StartLocked(after);
  return std::unique_ptr<Timer>(new Timer(state));
}

}  // namespace sipstack::timing
