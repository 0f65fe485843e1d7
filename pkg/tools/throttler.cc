/*
 * Weighs each request against two times, the last received and the last let through, before the
 * burst count is consulted.
 */
#include "pkg/tools/throttler.h"

namespace tools {

Throttler::Throttler(Clock::duration handle_anyway_per, Clock::duration spam_lag, std::uint16_t threshold, Now now)
    : handle_anyway_per_(handle_anyway_per), spam_lag_(spam_lag), threshold_(threshold), now_(std::move(now)) {}

bool Throttler::ThrottleOrNot() {
  const Clock::time_point now = now_();
  const bool long_since_handled = !last_request_handled_ || now - *last_request_handled_ >= handle_anyway_per_;
  const bool burst_over = !last_request_received_ || now - *last_request_received_ > spam_lag_;
  // Dropped requests are noted too, so a steady stream keeps its burst going.
  last_request_received_ = now;
  if (long_since_handled) {
    last_request_handled_ = now;
    // The count stays: a burst already at the threshold drops again right after this pass.
    return false;
  }
  if (burst_over) {
    counter_ = 0;
    last_request_handled_ = now;
    return false;
  }
  ++counter_;
  if (counter_ >= threshold_) return true;
  last_request_handled_ = now;
  return false;
}

}  // namespace tools
