#pragma once
// Starts "a task of its own". asio::co_spawn(..., detached) rethrows an escaped exception out
// of io_context::run and so ends the process; every task is started through Spawn instead,
// whose completion logs the exception and lets the rest of the process go on.
//
//   Spawn(strand, ReadLoop(conn), {.name = "connection read loop", .on_exit = [wg] { wg.Done(); }});
//
// The task is an awaitable<void> or a callable returning one (co_spawn keeps the callable,
// and so its captures, alive until the coroutine ends).

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>

namespace common::async {

namespace asio = boost::asio;

// The process-wide line for an escaped exception; set once at start by the application (to
// the service logger), before threads start. Until then lines go to standard error, and so
// do the lines whose own logging throws.
using ExceptionLog = std::function<void(std::string_view task, std::string_view what)>;
void SetExceptionLog(ExceptionLog log);
void LogEscapedException(std::string_view task, std::exception_ptr error);

struct SpawnOptions {
  // Names the task in the default exception line: a literal (or text that outlives the task),
  // so that starting a task costs no copy of it.
  std::string_view name = "task";
  // Replaces the process-wide line for this task (e.g. a component's own recovery text).
  std::function<void(std::string_view what)> on_exception = {};
  // Runs after the task ended, however it ended (after on_exception).
  std::function<void()> on_exit = {};
};

// The text of an exception for a log line ("unknown exception" for non-std ones).
std::string ExceptionText(std::exception_ptr error);

namespace detail {
// Runs the task's exception line and on_exit. Whatever they throw in turn is written to
// standard error as one line and goes no further: out of a completion handler it would be
// carried out of io_context::run and end the process.
void FinishTask(const SpawnOptions& options, std::exception_ptr error) noexcept;
}  // namespace detail

// `where` is an executor (a strand for state owned by one object) or an io_context.
template <class Where, class Task>
void Spawn(Where&& where, Task&& task, SpawnOptions options = {}) {
  asio::co_spawn(std::forward<Where>(where), std::forward<Task>(task),
                 [options = std::move(options)](std::exception_ptr error) { detail::FinishTask(options, error); });
}

}  // namespace common::async
