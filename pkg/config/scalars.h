#pragma once
// Texts read as numbers and durations, for values that come as text (quoted in the file, or
// from an environment variable).

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace config {

// A signed 64-bit integer: optional sign, then decimal digits, or 0x/0o/0b and digits of
// that base. The error says why ("invalid syntax", "value out of range").
std::expected<int64_t, std::string> ParseInteger(std::string_view text);

// A duration with units, as "300ms", "1.5h", "1h30m", "-2s": a sequence of decimal numbers,
// each with a unit (ns, us, µs, ms, s, m, h); "0" alone is zero. A number without unit is
// refused ("time: missing unit in duration"). Errors never quote the text: it may hold
// anything a damaged file folded into it.
std::expected<std::chrono::nanoseconds, std::string> ParseDuration(std::string_view text);

}  // namespace config
