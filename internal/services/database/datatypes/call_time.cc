/*
 * Turns an instant into the call-record text and such text back into a Time. Formatting splits the
 * instant into whole seconds and a nanosecond remainder, takes the local reading from the C
 * library and hands both to the overload that builds the text. Parsing walks the text once from
 * left to right with TextScan, checks the calendar only after the whole shape has matched, and
 * yields UTC seconds together with the offset that was written.
 */
#include "internal/services/database/datatypes/call_time.h"

#include <fmt/format.h>

#include "internal/services/database/datatypes/text_scan.h"

namespace database::datatypes {

std::string FormatCallTime(std::chrono::system_clock::time_point tp) {
  // Floor, unlike truncation, keeps the remainder non-negative before 1970 too: -0.25 s becomes
  // second -1 plus 750,000,000 ns.
  const auto whole = std::chrono::floor<std::chrono::seconds>(tp);
  const std::time_t t = std::chrono::system_clock::to_time_t(whole);
  std::tm local{};
  localtime_r(&t, &local);
  return FormatCallTime(local, std::chrono::duration_cast<std::chrono::nanoseconds>(tp - whole).count());
}

std::string FormatCallTime(const std::tm& local, std::int64_t nanos) {
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec);
  const std::int64_t millis = nanos / 1'000'000;
  if (millis > 0) {
    // Padding keeps the place value: 120 ms gives "120" and then "12", 1 ms stays "001".
    std::string fraction = fmt::format("{:03}", millis);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.' + fraction;
  }
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  out += fmt::format(" {}{:02}{:02} ", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
  out += local.tm_zone != nullptr && local.tm_zone[0] != '\0' ? local.tm_zone : "UTC";
  return out;
}

common::Result<Time> ParseCallTime(std::string_view text) {
  const auto bad = [&] {
    return common::Fail(fmt::format("parsing time \"{}\": not in the call-record time format", text));
  };
  TextScan scan(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!scan.Date(year, month, day) || !scan.Char(' ') || !scan.Clock(hour, minute, second)) return bad();
  std::int32_t nanos = 0;
  if (scan.Char('.') && !scan.Fraction(nanos)) return bad();
  if (!scan.Char(' ')) return bad();
  const bool negative = scan.Peek() == '-';
  int off_hours = 0, off_minutes = 0;
  if ((!scan.Char('+') && !scan.Char('-')) || !scan.Digits(2, off_hours) ||
      !scan.Digits(2, off_minutes) || off_minutes > 59 || !scan.Char(' '))
    return bad();
  const std::string_view zone = scan.Rest();
  if (zone.empty() || zone.find_first_of(" \t\r\n") != std::string_view::npos) return bad();
  const auto local = WallClock(year, month, day, hour, minute, second);
  if (!local) return bad();
  // The sign covers hours and minutes together: -0130 is -5400 s, and subtracting it turns
  // 11:05:09 into 12:35:09 UTC.
  const int offset = (off_hours * 3600 + off_minutes * 60) * (negative ? -1 : 1);
  return Time(*local - std::chrono::seconds{offset}, nanos, offset);
}

}  // namespace database::datatypes
