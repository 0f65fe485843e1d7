#pragma once
// Keeps a peer from flooding the log at packet rate: at most one line per second per reason;
// the next line written carries the count of the ones held back. Reasons are a fixed set of
// texts chosen by the code (never text taken from the peer), so the table stays small.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace common {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogLimiter(std::function<Clock::time_point()> now = Clock::now,
                      Clock::duration every = std::chrono::seconds(1))
      : now_(std::move(now)), every_(every) {}

  // True when a line of `reason` may be written now; `suppressed` then gets the number of
  // lines of that reason held back since the last one written.
  bool Allow(std::string_view reason, std::uint64_t& suppressed) {
    const auto now = now_();
    std::lock_guard lock(mu_);
    auto it = reasons_.find(reason);
    if (it == reasons_.end()) {
      reasons_.emplace(std::string(reason), State{now, 0});
      suppressed = 0;
      return true;
    }
    State& s = it->second;
    if (now - s.last < every_) {
      ++s.suppressed;
      return false;
    }
    s.last = now;
    suppressed = s.suppressed;
    s.suppressed = 0;
    return true;
  }

 private:
  struct State {
    Clock::time_point last;
    std::uint64_t suppressed = 0;
  };
  std::function<Clock::time_point()> now_;
  Clock::duration every_;
  std::mutex mu_;
  std::map<std::string, State, std::less<>> reasons_;
};

}  // namespace common
