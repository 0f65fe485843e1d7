#pragma once
// A stop or done signal: closed once, by anyone, and from then on observed by everyone.
// Copies share one signal (its operations are const, as those of a shared_ptr), so a task can hold its own copy of its owner's stop signal.
//
//   Signal stop;
//   co_await stop.Wait();                  // in a coroutine; resumes once Close() was called
//   stop.AsyncWait(token)                  // the same as an operation with any completion token
//   stop.BlockingWait();                   // on a plain thread (main, shutdown)
//
// A waiting coroutine keeps its io_context running. Cancelling a wait (per-operation
// cancellation) completes it with asio::error::operation_aborted, and so does dropping the
// last copy of a signal that was never closed.
//
// To stop a wait on a queue or a sleep, pass the signal to it (Chan::Send(v, stop),
// Chan::Receive(stop), SleepFor(d, stop)): never race the signal's wait against a channel
// operation or a timer with asio's `||` or a parallel group. `||` drops the result of the
// operation that completes second, even when it succeeded (a value is lost), and on a
// multi-threaded executor without a strand it races inside asio itself.

#include <cstdint>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "pkg/common/async/pending_op.h"

namespace common::async {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {
struct SignalAccess;
}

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
        [state = state_](auto handler) mutable { detail::WaitState::StartWait(std::move(state), std::move(handler)); },
        token);
  }

  // Throws boost::system::system_error only when the wait itself is cancelled.
  asio::awaitable<void> Wait() const;
  void BlockingWait() const { state_->BlockingWait(); }

 private:
  friend struct detail::SignalAccess;
  std::shared_ptr<detail::WaitState> state_;  // ready: closed
};

namespace detail {

// Access of the primitives to the state of a Signal (a stop signal cancels their waits).
struct SignalAccess {
  static const std::shared_ptr<WaitState>& Of(const Signal& signal) { return signal.state_; }
};

// Has `stop` cancel the operation `id` of `owner` when it closes; the waiter it adds there
// completes on `executor` and is taken out again by Unlink once the operation completed.
template <class Owner, class Executor>
std::uint64_t CancelOnClose(const Signal& stop, const Executor& executor, const std::shared_ptr<Owner>& owner,
                            std::uint64_t id) {
  auto cancel = [weak = std::weak_ptr<Owner>(owner), id](error_code ec) {
    if (ec) return;  // unlinked
    if (auto o = weak.lock()) o->Cancel(id, asio::error::operation_aborted);
  };
  return WaitState::StartWait(SignalAccess::Of(stop), asio::bind_executor(executor, std::move(cancel)));
}
// A wait on `signal` as an awaitable of std::tuple<error_code>, with `link` as in StartWait.
template <class Link>
auto WaitLinked(const Signal& signal, Link link) {
  return asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&, void(error_code)>(
      [state = SignalAccess::Of(signal), link](auto handler) mutable {
        WaitState::StartWait(std::move(state), std::move(handler), link);
      },
      asio::as_tuple(asio::use_awaitable));
}
inline void Unlink(const Signal& stop, std::uint64_t link) {
  if (link != 0) SignalAccess::Of(stop)->Cancel(link, asio::error::operation_aborted);
}

}  // namespace detail

}  // namespace common::async
