#pragma once
// Where the storage's own log lines go: the service logger in production, a recorder in
// tests. Lines are formatted before they are handed on, with the position of the code that
// logs them.

#include <functional>
#include <source_location>
#include <string>

namespace database::localstorage {

enum class LogLevel { kInfo, kWarn, kError };

using StorageLog = std::function<void(LogLevel, const std::string&, const std::source_location&)>;

}  // namespace database::localstorage
