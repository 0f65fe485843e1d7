/*
 * Turns text into 64-bit integers, nanosecond durations and on/off values, reporting bad input
 * through the return value. Both numeric parsers strip one sign, gather the size as an unsigned
 * number checked against 2^63, and apply the sign last, which lets them reach INT64_MIN. The
 * switch reader tries its word tables first and falls back on the integer parser. Nothing is kept
 * between calls.
 */
#include "pkg/config/scalars.h"

#include <algorithm>
#include <array>
#include <limits>

namespace config {
namespace {

// 99 is above every base in use, so the caller's single d >= base test refuses foreign characters
// and digits too large for the base alike, such as '9' in base 8.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// The size of INT64_MIN, one more than INT64_MAX, so it only fits unsigned.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

}  // namespace

common::Result<int64_t> ParseInteger(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A bare "0x" is too short to count as a prefix: it stays decimal and fails at the 'x'. "010"
  // has no base letter and reads as ten.
  if (s.size() > 2 && s[0] == '0') {
    const char b = s[1];
    if (b == 'x' || b == 'X') base = 16;
    if (b == 'o' || b == 'O') base = 8;
    if (b == 'b' || b == 'B') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return common::Fail("invalid syntax");
  uint64_t magnitude = 0;
  for (char c : s) {
    const int d = DigitValue(c);
    if (d >= base) return common::Fail("invalid syntax");
    // Tested before multiplying, since unsigned arithmetic wraps silently. In base 10 with digit 5
    // the limit is 1844674407370955161, which leads to exactly 2^64 - 1.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / base) return common::Fail("value out of range");
    magnitude = magnitude * base + d;
  }
  if (negative) {
    if (magnitude > kTwo63) return common::Fail("value out of range");
    // Unsigned subtraction also covers 2^63, which maps to itself and casts to INT64_MIN; negating
    // a signed value would overflow there.
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > kTwo63 - 1) return common::Fail("value out of range");
  return static_cast<int64_t>(magnitude);
}

common::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const auto invalid = [] { return common::Fail("time: invalid duration"); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "+0" passes here. "00" does not, and fails below for want of a
  // unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // The whole part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // This keeps the multiplication from wrapping; the check after it catches the last digit.
      // 922337203685477580 passes here, but a following 9 makes 2^63 + 1.
      if (whole > kTwo63 / 10) return invalid();
      whole = whole * 10 + (s[i] - '0');
      if (whole > kTwo63) return invalid();
    }
    const bool before_point = i > 0;
    s.remove_prefix(i);
    // The fraction: digits past what 64 bits hold are read and dropped.
    uint64_t fraction = 0;
    // Grows by ten for each digit kept: ".25" gives fraction 25 and scale 100. Dropped digits
    // change neither, so the ratio holds.
    double scale = 1;
    bool after_point = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        if (fraction > (kTwo63 - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t next = fraction * 10 + (s[j] - '0');
        if (next > kTwo63) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      after_point = j > 0;
      s.remove_prefix(j);
    }
    if (!before_point && !after_point) return invalid();
    // The unit runs to the next digit or point, so "ms" is taken whole. A blank counts as part of
    // it: "1 s" has the unknown unit " s".
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return common::Fail("time: missing unit in duration");
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") unit = 1000;
    else if (unit_text == "ms") unit = 1000000;
    else if (unit_text == "s") unit = 1000000000;
    else if (unit_text == "m") unit = 60000000000ULL;
    else if (unit_text == "h") unit = 3600000000000ULL;
    else return common::Fail("time: unknown unit in duration");
    if (whole > kTwo63 / unit) return invalid();
    uint64_t value = whole * unit;
    if (fraction > 0) {
      // For "1.5h" this adds 5 * (3600000000000 / 10), or 30 minutes. The cast drops anything
      // below a nanosecond.
      value += static_cast<uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit) / scale));
      if (value > kTwo63) return invalid();
    }
    total += value;
    if (total > kTwo63) return invalid();
  }
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  // A size of exactly 2^63 fits only with a minus sign.
  if (total > kTwo63 - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::optional<bool> ParseLenientSwitch(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  text = first == std::string_view::npos ? std::string_view() : text.substr(first, text.find_last_not_of(" \t") - first + 1);
  std::string word(text);
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 6> kOn = {"true", "t", "1", "yes", "y", "on"};
  static constexpr std::array<std::string_view, 7> kOff = {"false", "f", "0", "no", "n", "off", ""};
  if (std::ranges::find(kOn, word) != kOn.end()) return true;
  if (std::ranges::find(kOff, word) != kOff.end()) return false;
  // Catches numbers the tables lack: "00" is off and "0x10" is on. Text that is no integer, or one
  // past 64 bits, ends as none.
  if (auto number = ParseInteger(word)) return *number != 0;
  return std::nullopt;
}

}  // namespace config
