#pragma once
// A point in time as the storage files carry it: an instant with nanoseconds, shown in the
// UTC offset it was taken in. Unlike std::chrono's nanosecond clock it reaches back to the
// zero time (the first instant of year 1, UTC), which marks a password that must be changed.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/common/error.h"

namespace database::datatypes {

class Time {
 public:
  Time() = default;  // the zero time
  Time(std::chrono::sys_seconds seconds, std::int32_t nanos, std::int32_t offset_seconds);

  // The instant shown in the local zone's offset at that instant.
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // The same local day of the month and time of day `months` calendar months later; a day
  // the month lacks rolls over into the next month (31 January + 3 months = 1 May).
  static Time AddLocalMonths(std::chrono::system_clock::time_point tp, int months);

  bool IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  std::chrono::sys_seconds Seconds() const { return seconds_; }
  std::int32_t Nanos() const { return nanos_; }
  std::int32_t OffsetSeconds() const { return offset_; }

  // Compare instants, whatever offsets they are shown in.
  bool Before(const Time& other) const;
  bool Before(std::chrono::system_clock::time_point tp) const;

  // RFC 3339 with as many fraction digits as needed and "Z" for offset zero:
  // "0001-01-01T00:00:00Z", "2027-05-01T10:00:00.5+02:00".
  std::string Format() const;
  // RFC 3339 ("T", "t" or a blank between date and time; "Z", "z" or an offset).
  static common::Result<Time> Parse(std::string_view text);

  friend bool operator==(const Time&, const Time&) = default;

 private:
  static constexpr std::chrono::sys_seconds kZeroSeconds{
      std::chrono::sys_days{std::chrono::year{1} / 1 / 1}.time_since_epoch()};

  std::chrono::sys_seconds seconds_ = kZeroSeconds;
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

}  // namespace database::datatypes
