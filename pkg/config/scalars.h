#pragma once
// Texts read as numbers and durations, for values that come as text (quoted in the file, or
// from an environment variable).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/error.h"

namespace config {

// A signed 64-bit integer: optional sign, then decimal digits, or 0x/0o/0b and digits of
// that base. The error says why ("invalid syntax", "value out of range").
common::Result<int64_t> ParseInteger(std::string_view text);

// A duration with units, as "300ms", "1.5h", "1h30m", "-2s": a sequence of decimal numbers,
// each with a unit (ns, us, µs, ms, s, m, h); "0" alone is zero. A number without unit is
// refused ("time: missing unit in duration"). Errors never quote the text: it may hold
// anything a damaged file folded into it.
common::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// A switch word as the hand-edited side tables and storage files write it, read leniently:
// blanks around it and case do not count; "true", "t", "1", "yes", "y", "on" are on, "false",
// "f", "0", "no", "n", "off" and the empty text are off, and any other integer is on when it
// is not zero. None for any other text. (The main configuration file is strict about its
// switches and does not use this.)
std::optional<bool> ParseLenientSwitch(std::string_view text);

}  // namespace config
