/*
 * Checks the call-record time text in both directions: tables for formatting and parsing, one
 * conversion under a forced zone, and a round trip of the current time. The tables work on
 * hand-filled readings and literal texts, so the machine's own zone does not affect them.
 */
#include "internal/services/database/datatypes/call_time.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/services/database/datatypes/test_time_zone.h"

namespace database::datatypes {
namespace {

// 10 March 2025 at the given hour, 05:09, filled as localtime_r would: tm_year counts from 1900
// and tm_mon from 0. The zone pointer is stored as is, so its text must outlive the result.
std::tm Local(int hour, long offset, const char* zone) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 10;
  tm.tm_hour = hour;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  tm.tm_gmtoff = offset;
  tm.tm_zone = zone;
  return tm;
}

TEST(CallTimeTest, FormatTable) {
  struct Case {
    std::int64_t nanos;
    long offset;
    const char* zone;
    std::string expected;
  };
  // 999,999 ns is under a millisecond and leaves no fraction, while 999,999,999 is cut to .999 and
  // does not carry into the next second.
  const Case cases[] = {
      {120'000'000, 3 * 3600, "MSK", "2025-03-10 14:05:09.12 +0300 MSK"},
      {0, 0, "UTC", "2025-03-10 14:05:09 +0000 UTC"},
      {999'999, 0, "UTC", "2025-03-10 14:05:09 +0000 UTC"},
      {1'000'000, 0, "UTC", "2025-03-10 14:05:09.001 +0000 UTC"},
      {999'999'999, 0, "UTC", "2025-03-10 14:05:09.999 +0000 UTC"},
      {100'000'000, -(3 * 3600 + 1800), "NST", "2025-03-10 14:05:09.1 -0330 NST"},
      {340'500'000, 5 * 3600 + 2700, "+0545", "2025-03-10 14:05:09.34 +0545 +0545"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(FormatCallTime(Local(14, c.offset, c.zone), c.nanos), c.expected);
  }
}

TEST(CallTimeTest, FormatUsesTheLocalZone) {
  // A POSIX TZ text counts hours west of Greenwich, so "MSK-3" lies three hours ahead of UTC and
  // 11:05:09 UTC reads 14:05:09.
  ScopedTimeZone zone("MSK-3");
  const auto tp = std::chrono::sys_days{std::chrono::year{2025} / 3 / 10} + std::chrono::hours{11} +
                  std::chrono::minutes{5} + std::chrono::seconds{9} + std::chrono::milliseconds{120};
  EXPECT_EQ(FormatCallTime(tp), "2025-03-10 14:05:09.12 +0300 MSK");
}

TEST(CallTimeTest, ParseTable) {
  struct Case {
    std::string text;
    std::optional<std::string> instant;  // RFC 3339 in UTC; nullopt: malformed
  };
  // The zone word must be present but may be any text without whitespace, so "X" passes and "U C"
  // fails. 30 February has the right shape and is turned down by the calendar check.
  const Case cases[] = {
      {"2025-03-10 14:05:09.12 +0300 MSK", "2025-03-10T11:05:09.12Z"},
      {"2025-03-10 11:05:09 +0000 UTC", "2025-03-10T11:05:09Z"},
      {"2025-03-10 11:05:09.999 -0130 X", "2025-03-10T12:35:09.999Z"},
      {"2025-03-10 11:05:09 +0545 +0545", "2025-03-10T05:20:09Z"},
      {"2025-03-10 11:05:09 +0000", std::nullopt},
      {"2025-03-10 11:05:09 +0000 ", std::nullopt},
      {"2025-03-10 11:05:09 0000 UTC", std::nullopt},
      {"2025-03-10T11:05:09 +0000 UTC", std::nullopt},
      {"2025-03-10 11:05:09. +0000 UTC", std::nullopt},
      {"2025-02-30 11:05:09 +0000 UTC", std::nullopt},
      {"2025-03-10 11:05:09 +0000 U C", std::nullopt},
      {"", std::nullopt},
      {"now", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseCallTime(c.text);
    if (!c.instant) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    // Rebuilt with offset 0 so that Format prints UTC with a Z; the parsed value would print in
    // its own offset.
    EXPECT_EQ(Time(parsed->Seconds(), parsed->Nanos(), 0).Format(), *c.instant);
  }
}

TEST(CallTimeTest, FormatReadsBack) {
  const auto now = std::chrono::system_clock::now();
  auto parsed = ParseCallTime(FormatCallTime(now));
  ASSERT_TRUE(parsed.has_value());
  // The text carries milliseconds only, so the finer digits of the clock are cut from the expected
  // value as well.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(now);
  EXPECT_EQ(parsed->Seconds(), std::chrono::floor<std::chrono::seconds>(now));
  EXPECT_EQ(parsed->Nanos(), (ms - std::chrono::floor<std::chrono::seconds>(ms)).count() * 1'000'000);
}

}  // namespace
}  // namespace database::datatypes
