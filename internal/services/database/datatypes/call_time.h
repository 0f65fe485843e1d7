#pragma once
// The time text of call records ("2025-03-10 14:05:09.12 +0300 MSK"), written by the storage
// for a call's start and by call control for its end, and read back to order the records.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "internal/services/database/datatypes/time.h"
#include "pkg/common/error.h"

namespace database::datatypes {

// The instant in the service's local zone.
std::string FormatCallTime(std::chrono::system_clock::time_point tp);
// `local` as localtime_r fills it (offset and zone abbreviation included). Milliseconds are
// cut, not rounded, and written only when there is at least one, trailing zeros dropped.
std::string FormatCallTime(const std::tm& local, std::int64_t nanos);

// The instant a call-record time text names; the zone abbreviation is not interpreted.
common::Result<Time> ParseCallTime(std::string_view text);

}  // namespace database::datatypes
