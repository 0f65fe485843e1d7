#include "pkg/common/async/spawn.h"

#include <unistd.h>

#include <mutex>

namespace common::async {
namespace {

std::mutex log_mu;
ExceptionLog& ProcessLog() {
  static ExceptionLog log;
  return log;
}

}  // namespace

void SetExceptionLog(ExceptionLog log) {
  std::lock_guard lock(log_mu);
  ProcessLog() = std::move(log);
}

std::string ExceptionText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void LogEscapedException(std::string_view task, std::exception_ptr error) {
  std::string what = ExceptionText(error);
  ExceptionLog log;
  {
    std::lock_guard lock(log_mu);
    log = ProcessLog();
  }
  if (log) {
    log(task, what);
    return;
  }
  // One write per line, so lines of concurrent tasks never interleave.
  std::string line = "recovered from exception in " + std::string(task) + ": " + what + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace common::async
