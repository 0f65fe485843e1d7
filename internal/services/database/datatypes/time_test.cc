/*
 * Checks Time through its public calls: text goes in through Parse and comes back through Format,
 * so most cases compare strings. Order is checked with Before, and calendar arithmetic starts from
 * a system clock instant built out of local date fields. The month test sets its own time zone
 * first, because both the helper that builds the instant and the expected offsets depend on the
 * local zone.
 */
#include "internal/services/database/datatypes/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "internal/services/database/datatypes/test_time_zone.h"

namespace database::datatypes {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

TEST(TimeTest, ZeroTimeIsFirstInstantOfYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  auto parsed = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_TRUE(zero.Before(std::chrono::system_clock::now()));
}

// Format gives one canonical spelling, so several inputs differ from their output: trailing
// fraction zeros go, a tenth fraction digit is dropped, "t", "z" and a blank become "T" and "Z",
// and "+00:00" becomes "Z".
TEST(TimeTest, ParseAndFormatTable) {
  struct Case {
    std::string text;
    std::optional<std::string> formatted;  // nullopt: malformed
  };
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2027-05-01T10:00:00+02:00", "2027-05-01T10:00:00+02:00"},
      {"2027-05-01T10:00:00.5+02:00", "2027-05-01T10:00:00.5+02:00"},
      {"2027-05-01T10:00:00.500000000-03:30", "2027-05-01T10:00:00.5-03:30"},
      {"2027-05-01T10:00:00.123456789Z", "2027-05-01T10:00:00.123456789Z"},
      {"2027-05-01T10:00:00.1234567891Z", "2027-05-01T10:00:00.123456789Z"},
      {"2027-05-01t10:00:00z", "2027-05-01T10:00:00Z"},
      {"2027-05-01 10:00:00+00:00", "2027-05-01T10:00:00Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2027-13-01T00:00:00Z", std::nullopt},
      {"2027-05-01T24:00:00Z", std::nullopt},
      {"2027-05-01T10:60:00Z", std::nullopt},
      {"2027-05-01T10:00:00", std::nullopt},
      {"2027-05-01T10:00:00.Z", std::nullopt},
      {"2027-05-01T10:00:00+0200", std::nullopt},
      {"2027-05-01T10:00:00Zjunk", std::nullopt},
      {"2027-5-01T10:00:00Z", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = Time::Parse(c.text);
    if (!c.formatted) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    EXPECT_EQ(parsed->Format(), *c.formatted);
  }
}

// 10:00 at +02:00 is 08:00 UTC, so neither of the first two lies before the other. The third is
// one nanosecond later, which shows that the fraction takes part in the comparison.
TEST(TimeTest, OffsetsDoNotChangeTheInstant) {
  auto a = Time::Parse("2027-05-01T10:00:00+02:00");
  auto b = Time::Parse("2027-05-01T08:00:00Z");
  auto c = Time::Parse("2027-05-01T08:00:00.000000001Z");
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(a->Before(*b));
  EXPECT_FALSE(b->Before(*a));
  EXPECT_TRUE(a->Before(*c));
}

// Reads the fields in the process's current zone, so a test must set its zone before calling this.
// std::tm counts years from 1900 and months from 0.
std::chrono::system_clock::time_point LocalInstant(int year, int month, int day, int hour) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  // A negative value lets mktime work out whether summer time applies; 0 would shift a summer date
  // by the summer-time hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(TimeTest, AddLocalMonthsKeepsLocalDayAndTime) {
  // Central European rules: the move crosses the spring change to summer time.
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    int month, day;
    std::string expected;
  };
  // 30 November plus three months is 30 February 2028; that leap year's February has 29 days, so
  // it rolls over to 1 March. 20 August starts at +02:00 and lands at +01:00 with the hour still
  // 10.
  const Case cases[] = {
      {1, 31, "2027-05-01T10:00:00+02:00"},
      {1, 15, "2027-04-15T10:00:00+02:00"},
      {11, 30, "2028-03-01T10:00:00+01:00"},
      {8, 20, "2027-11-20T10:00:00+01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto from = LocalInstant(2027, c.month, c.day, 10) + 250ms;
    const Time moved = Time::AddLocalMonths(from, 3);
    EXPECT_EQ(moved.Nanos(), 250'000'000);
    // The 250 ms were checked on the line above, so the time is rebuilt without them and the table
    // needs no fractions.
    EXPECT_EQ(Time(moved.Seconds(), 0, moved.OffsetSeconds()).Format(), c.expected);
  }
}

}  // namespace
}  // namespace database::datatypes
