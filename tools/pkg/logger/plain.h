#pragma once
// The plain start-up logger: the lines written before the service logger exists (a bad
// configuration, empty host addresses, a logger that could not be built) and by tasks that
// run outside it. One line on standard error, the local date and time in front
// ("2025/03/10 14:05:09 failed to parse config file: ..."), not JSON.

#include <chrono>
#include <string>
#include <string_view>

#include "tools/pkg/logger/arg.h"

namespace logger {

// The line as written, line end included.
std::string PlainLine(std::chrono::system_clock::time_point when, std::string_view message);

// Writes the line in one write(2).
void PlainPrint(std::string_view message);
template <class... A>
void PlainPrintf(std::string_view format, const A&... args) {
  PlainPrint(Sprintf(format, args...));
}

// Writes the line, then ends the process with status 1 (_Exit: no exit handlers run).
[[noreturn]] void PlainFatal(std::string_view message);
template <class... A>
[[noreturn]] void PlainFatalf(std::string_view format, const A&... args) {
  PlainFatal(Sprintf(format, args...));
}

}  // namespace logger
