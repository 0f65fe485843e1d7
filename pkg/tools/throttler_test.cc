#include "pkg/tools/throttler.h"

#include <gtest/gtest.h>

#include <vector>

namespace tools {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  Throttler::Clock::time_point now{};  // the clock's epoch: a fresh throttler must not care
  Throttler::Now Fn() {
    return [this] { return now; };
  }
};

// handleAnywayPer 60 s, spamLag 5 s, threshold 5, one request per second.
TEST(Throttler, BurstScenario) {
  FakeClock clock;
  Throttler throttler(60s, 5s, 5, clock.Fn());
  struct Step {
    std::chrono::seconds at;
    bool dropped;
  };
  std::vector<Step> steps;
  for (int t = 0; t <= 4; ++t) steps.push_back({std::chrono::seconds(t), false});   // the first five pass
  for (int t = 5; t <= 63; ++t) steps.push_back({std::chrono::seconds(t), true});   // then drops
  steps.push_back({64s, false});  // 60 s after the last one let through (at 4 s)
  for (int t = 65; t <= 70; ++t) steps.push_back({std::chrono::seconds(t), true});
  steps.push_back({76s, false});  // after a pause of 6 s the burst is over
  for (int t = 77; t <= 80; ++t) steps.push_back({std::chrono::seconds(t), false});  // the count starts again
  steps.push_back({81s, true});
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    clock.now = Throttler::Clock::time_point{} + s.at;
    EXPECT_EQ(throttler.ThrottleOrNot(), s.dropped);
  }
}

TEST(Throttler, FirstRequestAlwaysPasses) {
  FakeClock clock;
  Throttler throttler(1h, 1h, 0, clock.Fn());
  EXPECT_FALSE(throttler.ThrottleOrNot());
  EXPECT_TRUE(throttler.ThrottleOrNot()) << "threshold 0 drops every further request in the burst";
}

TEST(Throttler, GapExactlySpamLagStillCountsAsBurst) {
  FakeClock clock;
  Throttler throttler(1h, 5s, 2, clock.Fn());
  EXPECT_FALSE(throttler.ThrottleOrNot());  // t=0, passes: never handled before
  clock.now += 5s;
  EXPECT_FALSE(throttler.ThrottleOrNot());  // counter 1
  clock.now += 5s;
  EXPECT_TRUE(throttler.ThrottleOrNot());   // counter 2: a gap of exactly spamLag does not end the burst
  clock.now += 5s + 1ns;
  EXPECT_FALSE(throttler.ThrottleOrNot());  // longer than spamLag: over
}

}  // namespace
}  // namespace tools
