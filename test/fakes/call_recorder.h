#pragma once
// The record of what a test double was asked, in order, with a wait for a call made by
// another thread. The doubles of the call's services (player, connector, call) share it.
//
//   fakes::CallRecorder calls;
//   calls.Record("PlayAudio(micoff)");
//   EXPECT_TRUE(calls.WaitFor("PlayAudio(micoff)"));
//   EXPECT_EQ(calls.Count("SetMicMainState(false)"), 1);

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace fakes {

class CallRecorder {
 public:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Calls whose text is exactly `call`.
  std::size_t Count(const std::string& call) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
  }
  // Calls whose text begins with `prefix`.
  std::size_t CountPrefix(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
  }
  // Waits until `call` was recorded `count` times; false when `limit` passed first (a bound
  // on a lost call, not a timing check).
  bool WaitFor(const std::string& call, std::size_t count = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call)) >= count;
    });
  }
  // The calls from the `from`-th on (for a test that looks at one step at a time).
  std::vector<std::string> Since(std::size_t from) const {
    std::lock_guard lock(mu_);
    if (from >= calls_.size()) return {};
    return {calls_.begin() + static_cast<std::ptrdiff_t>(from), calls_.end()};
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
};

}  // namespace fakes
