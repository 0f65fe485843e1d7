// The failed PIN checks per source address over a sliding minute, on a clock the test moves.

#include "internal/handlers/dtmf/pin_failures.h"

#include <gtest/gtest.h>

#include "tools/pkg/logger/test_util.h"

namespace handlers::dtmf {
namespace {

using namespace std::chrono_literals;

struct Bed {
  explicit Bed(std::size_t per_window)
      : failures(per_window, logger::NewLoggerTo({lines}, -1), [this] { return now; }) {}
  int Warned(const std::string& source) const {
    return lines->Count("PIN check refused for calls from " + source + ":");
  }
  common::async::Deadline now{std::chrono::hours(1)};
  const std::shared_ptr<logger::testing::LineRecorder> lines = std::make_shared<logger::testing::LineRecorder>();
  PinFailures failures;
};

// Past the bound an address is refused until its oldest failure leaves the window; another
// address is not affected; the refusal is logged once a minute per address.
TEST(PinFailures, BoundPerSourceOverASlidingMinute) {
  Bed bed(3);
  const std::string guesser = "198.51.100.7", other = "203.0.113.9";
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(bed.failures.Allowed(guesser)) << i;
    bed.failures.Failed(guesser);
    bed.now += 10s;
  }
  EXPECT_FALSE(bed.failures.Allowed(guesser));
  EXPECT_FALSE(bed.failures.Allowed(guesser));
  EXPECT_TRUE(bed.failures.Allowed(other));
  EXPECT_EQ(bed.Warned(guesser), 1) << bed.lines->Text();
  EXPECT_EQ(bed.Warned(other), 0);

  // The first failure (at 0 s) leaves the window at 60 s: one more check may go.
  bed.now += 29s;  // 59 s
  EXPECT_FALSE(bed.failures.Allowed(guesser));
  bed.now += 1s;  // 60 s
  EXPECT_TRUE(bed.failures.Allowed(guesser));
  bed.failures.Failed(guesser);
  EXPECT_FALSE(bed.failures.Allowed(guesser));
  EXPECT_EQ(bed.Warned(guesser), 1) << "once a minute: the last line was 30 s ago";
  // At 90 s the window holds the failure of 60 s; two calls at once had their checks sent
  // while it was below the bound, and both failed.
  bed.now += 30s;
  EXPECT_TRUE(bed.failures.Allowed(guesser));
  bed.failures.Failed(guesser);
  bed.failures.Failed(guesser);
  EXPECT_FALSE(bed.failures.Allowed(guesser));
  EXPECT_EQ(bed.Warned(guesser), 2) << "a minute after the last line";
}

TEST(PinFailures, ZeroTurnsTheBoundOff) {
  Bed bed(0);
  for (int i = 0; i < 100; ++i) bed.failures.Failed("198.51.100.7");
  EXPECT_TRUE(bed.failures.Allowed("198.51.100.7"));
  EXPECT_EQ(bed.failures.Sources(), 0u);
}

// Addresses whose failures have left the window are forgotten: a scan of many addresses
// holds memory only for its last minute.
TEST(PinFailures, AddressesOutOfTheWindowAreForgotten) {
  Bed bed(2);
  for (int i = 0; i < 1000; ++i) bed.failures.Failed("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  bed.now += 61s;
  bed.failures.Failed("192.0.2.1");
  EXPECT_EQ(bed.failures.Sources(), 1u);
}

TEST(PinFailures, SourceHostDropsThePort) {
  const std::pair<std::string, std::string> cases[] = {
      {"198.51.100.7:5060", "198.51.100.7"}, {"198.51.100.7", "198.51.100.7"},
      {"[2001:db8::1]:5060", "2001:db8::1"}, {"2001:db8::1", "2001:db8::1"}, {"[::1]:40000", "::1"},
      {"[2001:db8::1]", "2001:db8::1"}, {"", ""}};
  for (const auto& [source, host] : cases) EXPECT_EQ(SourceHost(source), host) << source;
}

}  // namespace
}  // namespace handlers::dtmf
