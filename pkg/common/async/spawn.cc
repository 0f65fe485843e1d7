/*
 * Finishes a spawned task without letting its exception reach the event loop. FinishTask hands the
 * exception to the task's own hook or else to the process-wide log, with standard error as the
 * fallback when no log is set, and then runs the exit hook. These steps go through Contained,
 * which turns a further throw into a line on standard error.
 */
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

// One write per line, so lines of concurrent tasks never interleave.
void WriteLine(std::string_view line) noexcept {
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

// Runs `fn`; an exception it throws becomes one line on standard error.
template <class Fn>
void Contained(std::string_view where, std::string_view task, Fn&& fn) noexcept {
  try {
    fn();
  } catch (...) {
    // Building the message allocates and can throw again; this function is noexcept, so without
    // the inner catch that would terminate the process.
    try {
      WriteLine("recovered from exception in the " + std::string(where) + " of " + std::string(task) + ": " +
                ExceptionText(std::current_exception()) + "\n");
    } catch (...) {
      WriteLine("recovered from exception in a task's exception log or exit path\n");
    }
  }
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
  // Copied under the lock but called outside it, so a log that calls SetExceptionLog does not
  // deadlock and a slow one does not hold up other tasks.
  ExceptionLog log;
  {
    std::lock_guard lock(log_mu);
    log = ProcessLog();
  }
  if (log) {
    Contained("exception log", task, [&] { log(task, what); });
    return;
  }
  WriteLine("recovered from exception in " + std::string(task) + ": " + what + "\n");
}

namespace detail {

void FinishTask(const SpawnOptions& options, std::exception_ptr error) noexcept {
  if (error) {
    if (options.on_exception) {
      Contained("exception hook", options.name, [&] { options.on_exception(ExceptionText(error)); });
    } else {
      Contained("exception log", options.name, [&] { LogEscapedException(options.name, error); });
    }
  }
  if (options.on_exit) Contained("exit path", options.name, [&] { options.on_exit(); });
}

}  // namespace detail

}  // namespace common::async
