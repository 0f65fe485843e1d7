#pragma once
// A forward-only reader for the fixed-width time texts of the storage (RFC 3339 and the
// call-record format); every step either consumes what it expects or leaves the text as is.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace database::datatypes {

class TextScan {
 public:
  explicit TextScan(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  std::string_view Rest() const { return text_.substr(pos_); }

  bool Char(char c) {
    if (Peek() != c || AtEnd()) return false;
    ++pos_;
    return true;
  }

  // Exactly `count` decimal digits.
  bool Digits(int count, int& out) {
    if (text_.size() - pos_ < static_cast<std::size_t>(count)) return false;
    int value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    out = value;
    return true;
  }

  // "YYYY-MM-DD" and "hh:mm:ss", ranges unchecked.
  bool Date(int& year, int& month, int& day) {
    return Digits(4, year) && Char('-') && Digits(2, month) && Char('-') && Digits(2, day);
  }
  bool Clock(int& hour, int& minute, int& second) {
    return Digits(2, hour) && Char(':') && Digits(2, minute) && Char(':') && Digits(2, second);
  }

  // One or more digits of a decimal fraction; digits past the ninth are dropped.
  bool Fraction(std::int32_t& nanos) {
    std::int32_t value = 0;
    int digits = 0;
    while (!AtEnd() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (digits < 9) value = value * 10 + (text_[pos_] - '0');
      ++digits;
      ++pos_;
    }
    if (digits == 0) return false;
    for (int i = digits; i < 9; ++i) value *= 10;
    nanos = value;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The wall-clock reading as seconds on the UTC scale, when the day and time exist (no leap
// second).
inline std::optional<std::chrono::sys_seconds> WallClock(int year, int month, int day, int hour, int minute,
                                                         int second) {
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return std::chrono::sys_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
         std::chrono::seconds{second};
}

}  // namespace database::datatypes
