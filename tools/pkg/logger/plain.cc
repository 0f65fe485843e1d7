/*
 * Formats a message behind a local timestamp and writes it straight to standard error, with no
 * stdio buffer to flush; the fatal path prints the same way before ending the process.
 */
#include "tools/pkg/logger/plain.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace logger {

std::string PlainLine(std::chrono::system_clock::time_point when, std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  line += message;
  // The stamp makes the line non-empty even for an empty message, so back() is valid.
  if (line.back() != '\n') line += '\n';
  return line;
}

void PlainPrint(std::string_view message) {
  const std::string line = PlainLine(std::chrono::system_clock::now(), message);
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

void PlainFatal(std::string_view message) {
  PlainPrint(message);
  std::_Exit(1);
}

}  // namespace logger
