#pragma once
// The brute-force limit of the administration logins: failed logins (a wrong password or an
// unknown login) are counted per login and client address together; `max_failures` of them
// within `window` lock that pair for `lock_for`, during which every attempt of the pair is
// refused without a password check, so a guesser neither learns anything nor makes the
// server hash. Keyed by the pair, a guesser locks only its own attempts: the same login from
// another address still gets in. A success clears the pair's count. Shared by every request
// task: one lock, held briefly.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace middlewares {

class LoginLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::size_t max_failures = 10;
    Clock::duration window = std::chrono::minutes(10);
    Clock::duration lock_for = std::chrono::minutes(10);
    std::size_t max_keys = 100000;  // beyond it, keys with no recent failure are dropped
    std::function<Clock::time_point()> now = Clock::now;
  };

  explicit LoginLimiter(Options options);

  // True while the pair is locked.
  bool Locked(std::string_view login, std::string_view source);
  void Failed(std::string_view login, std::string_view source);
  void Succeeded(std::string_view login, std::string_view source);

 private:
  struct Entry {
    std::deque<Clock::time_point> failures;  // within the window, oldest first
    Clock::time_point locked_until{};
  };
  void Prune(Clock::time_point now);

  Options options_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // by Key(login, source)
};

}  // namespace middlewares
