/*
 * Implements an instant held as UTC seconds and nanoseconds, plus the offset it is shown in.
 * Values from the system clock take the offset the local zone has at that instant; parsed ones
 * keep the offset written in the text. Parse subtracts the offset to reach UTC and Format adds it
 * back, so a text's own wall-clock reading survives the round trip.
 */
#include "internal/services/database/datatypes/time.h"

#include <fmt/format.h>

#include <ctime>

#include "internal/services/database/datatypes/text_scan.h"

namespace database::datatypes {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;
using std::chrono::system_clock;

namespace {

// Gives the offset in force at `t`, not the present one, so a summer instant gets its summer
// offset even in winter. `out` may be null when only the offset is wanted.
std::int32_t LocalOffset(std::time_t t, std::tm* out) {
  std::tm local{};
  localtime_r(&t, &local);
  if (out != nullptr) *out = local;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

}  // namespace

Time::Time(sys_seconds seconds, std::int32_t nanos, std::int32_t offset_seconds)
    : seconds_(seconds), nanos_(nanos), offset_(offset_seconds) {}

Time Time::FromSystem(system_clock::time_point tp) {
  const auto whole = floor<seconds>(tp);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(tp - whole).count();
  return Time(sys_seconds{whole.time_since_epoch()}, static_cast<std::int32_t>(nanos),
              LocalOffset(system_clock::to_time_t(whole), nullptr));
}

Time Time::AddLocalMonths(system_clock::time_point tp, int months) {
  const auto whole = floor<seconds>(tp);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(tp - whole).count();
  std::tm local{};
  LocalOffset(system_clock::to_time_t(whole), &local);
  // mktime normalises what this leaves out of range: month 12 becomes January of the next year,
  // and 31 January plus one month runs over to 3 March in a common year.
  local.tm_mon += months;
  local.tm_isdst = -1;  // the new date may lie on the other side of a daylight-saving change
  const std::time_t moved = std::mktime(&local);
  // mktime has also rewritten `local`, so tm_gmtoff now belongs to the new date; read before that
  // call it would be the offset of `tp`.
  return Time(sys_seconds{seconds{moved}}, static_cast<std::int32_t>(nanos),
              static_cast<std::int32_t>(local.tm_gmtoff));
}

// The offset takes no part: 14:00+03:00 and 11:00Z are the same instant, and neither is before the
// other.
bool Time::Before(const Time& other) const {
  return seconds_ != other.seconds_ ? seconds_ < other.seconds_ : nanos_ < other.nanos_;
}

bool Time::Before(system_clock::time_point tp) const {
  return Before(FromSystem(tp));
}

std::string Time::Format() const {
  const auto shown = seconds_ + seconds{offset_};
  // Floor puts instants before 1970 on the right day: second -1 falls on 31 December 1969 with
  // 23:59:59 left for the clock part.
  const auto day = floor<days>(shown);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{shown - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos_ != 0) {
    std::string fraction = fmt::format("{:09}", nanos_);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.' + fraction;
  }
  if (offset_ == 0) return out + 'Z';
  // The sign is split off first because division would carry it into both fields; -12600 s prints
  // as -03:30.
  const int magnitude = offset_ < 0 ? -offset_ : offset_;
  return out + fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', magnitude / 3600,
                           magnitude / 60 % 60);
}

common::Result<Time> Time::Parse(std::string_view text) {
  const auto bad = [&] { return common::Fail(fmt::format("cannot parse \"{}\" as a RFC 3339 time", text)); };
  TextScan scan(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!scan.Date(year, month, day)) return bad();
  if (!scan.Char('T') && !scan.Char('t') && !scan.Char(' ')) return bad();
  if (!scan.Clock(hour, minute, second)) return bad();
  std::int32_t nanos = 0;
  if (scan.Char('.') && !scan.Fraction(nanos)) return bad();
  int offset = 0;
  if (!scan.Char('Z') && !scan.Char('z')) {
    const bool negative = scan.Peek() == '-';
    if (!scan.Char('+') && !scan.Char('-')) return bad();
    int off_hours = 0, off_minutes = 0;
    if (!scan.Digits(2, off_hours) || !scan.Char(':') || !scan.Digits(2, off_minutes) ||
        off_hours > 23 || off_minutes > 59)
      return bad();
    offset = (off_hours * 3600 + off_minutes * 60) * (negative ? -1 : 1);
  }
  if (!scan.AtEnd()) return bad();
  const auto local = WallClock(year, month, day, hour, minute, second);
  if (!local) return bad();
  // For 14:05:09+03:00 the offset is 10800 s, so 11:05:09 UTC is stored and the offset is kept for
  // display.
  return Time(*local - seconds{offset}, nanos, offset);
}

}  // namespace database::datatypes
