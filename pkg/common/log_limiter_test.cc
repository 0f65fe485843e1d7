/*
 * Drives the limiter through a table of steps on a clock moved by hand, so no step waits for real
 * time.
 */
#include "pkg/common/log_limiter.h"

#include <gtest/gtest.h>

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(LogLimiter, OneLineASecondPerReasonWithTheCountHeldBack) {
  LogLimiter::Clock::time_point now{};
  LogLimiter limiter([&now] { return now; });
  struct Step {
    LogLimiter::Clock::duration advance;
    std::string reason;
    bool allowed;
    std::uint64_t suppressed;  // when allowed
  };
  // The clock moves before the call: "a" is written at 0 ms, held back at 0 and 999 ms, and
  // written at 1000 ms with a count of 2, as a gap of exactly one second is enough.
  const Step steps[] = {
      {0ms, "a", true, 0},     {0ms, "a", false, 0},   {999ms, "a", false, 0},
      {0ms, "b", true, 0},     {1ms, "a", true, 2},    {500ms, "b", false, 0},
      {500ms, "b", true, 1},   {0ms, "a", true, 0},    {0ms, "a", false, 0},
      {10s, "a", true, 1},     {0ms, "a", false, 0},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    now += s.advance;
    std::uint64_t suppressed = 99;
    EXPECT_EQ(limiter.Allow(s.reason, suppressed), s.allowed);
    if (s.allowed) EXPECT_EQ(suppressed, s.suppressed);
  }
}

}  // namespace
}  // namespace common
