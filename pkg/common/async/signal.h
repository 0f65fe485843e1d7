#pragma once
// A stop or done signal: closed once, by anyone, and from then on observed by everyone.
// Copies share one signal, so a task can hold its own copy of its owner's stop signal.
//
//   Signal stop;
//   co_await stop.Wait();                  // in a coroutine; resumes once Close() was called
//   stop.AsyncWait(asio::deferred)         // the same as an operation, e.g. for a parallel group
//   stop.BlockingWait();                   // on a plain thread (main, shutdown)
//
// A waiting coroutine keeps its io_context running. Cancelling a wait (per-operation
// cancellation, e.g. the loser of `||`) completes it with asio::error::operation_aborted.

#include <condition_variable>
#include <memory>
#include <mutex>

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
  bool Close();
  bool IsClosed() const;

  // Completes with no error once the signal is closed (at once when it is already).
  template <asio::completion_token_for<void(error_code)> Token>
  auto AsyncWait(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [state = state_](auto handler) { state->StartWait(std::move(handler)); }, token);
  }

  // Throws boost::system::system_error only when the wait itself is cancelled.
  asio::awaitable<void> Wait();
  void BlockingWait();

 private:
  struct State : std::enable_shared_from_this<State> {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    detail::OpQueue<detail::PendingOp<error_code>> waiters;

    template <class Handler>
    void StartWait(Handler handler) {
      std::lock_guard lock(mu);
      if (closed) {
        detail::PendingOp<error_code>(std::move(handler)).Complete(error_code());
        return;
      }
      auto slot = asio::get_associated_cancellation_slot(handler);
      std::uint64_t id = waiters.Push(detail::PendingOp<error_code>(std::move(handler)));
      detail::BindCancel(slot, shared_from_this(), id);
    }
    void Cancel(std::uint64_t id);
  };

  std::shared_ptr<State> state_;
};

}  // namespace common::async
