#pragma once
// A stop or done signal: closed once, by anyone, and from then on observed by everyone.
// Copies share one signal (its operations are const, as those of a shared_ptr), so a task can hold its own copy of its owner's stop signal.
//
//   Signal stop;
//   co_await stop.Wait();                  // in a coroutine; resumes once Close() was called
//   stop.AsyncWait(asio::deferred)         // the same as an operation, e.g. for a parallel group
//   stop.BlockingWait();                   // on a plain thread (main, shutdown)
//
// A waiting coroutine keeps its io_context running. Cancelling a wait (per-operation
// cancellation, e.g. the loser of `||`) completes it with asio::error::operation_aborted.

#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "pkg/common/async/pending_op.h"

namespace common::async {

namespace asio = boost::asio;
using boost::system::error_code;

class Signal {
 public:
  Signal();

  // Closes the signal and wakes every waiter. True only for the call that closed it.
  bool Close() const;
  bool IsClosed() const;

  // Completes with no error once the signal is closed (at once when it is already).
  template <asio::completion_token_for<void(error_code)> Token>
  auto AsyncWait(Token&& token) const {
    return asio::async_initiate<Token, void(error_code)>(
        [state = state_](auto handler) { state->StartWait(std::move(handler)); }, token);
  }

  // Throws boost::system::system_error only when the wait itself is cancelled.
  asio::awaitable<void> Wait() const;
  void BlockingWait() const { state_->BlockingWait(); }

 private:
  std::shared_ptr<detail::WaitState> state_;  // ready: closed
};

}  // namespace common::async
