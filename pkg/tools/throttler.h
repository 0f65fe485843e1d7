#pragma once
// Drops requests that come in bursts (the relay's key-frame requests): after `threshold`
// requests close together, one request per `handle_anyway_per` passes until a gap longer than
// `spam_lag` ends the burst. Belongs to one task: no lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace tools {

class Throttler {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  Throttler(Clock::duration handle_anyway_per, Clock::duration spam_lag, std::uint16_t threshold,
            Now now = Clock::now);

  // True when the request at hand is to be dropped. The very first request always passes.
  bool ThrottleOrNot();

 private:
  Clock::duration handle_anyway_per_;
  Clock::duration spam_lag_;
  std::uint16_t threshold_;
  Now now_;
  std::optional<Clock::time_point> last_request_received_;  // none: long ago
  std::optional<Clock::time_point> last_request_handled_;
  std::uint16_t counter_ = 0;  // wraps to 0 after 65535
};

}  // namespace tools
