#pragma once
// A queue between tasks with the semantics of a Go channel: capacity 0 is a rendezvous (a
// send completes when a receiver takes the value), capacity N buffers N values. Copies share
// one queue (so its operations are const, as those of a shared_ptr). Any thread may use it; waiting operations complete on the executor of their
// handler (a coroutine's own executor; the system executor for a handler without one).
//
// Close, unlike closing an asio channel, also fails the senders that are already waiting, so
// a stopping producer never hangs. Values buffered before Close are still received; after
// them every receive reports the end (std::nullopt). A sender that must also give up on a
// stop signal uses Send(value, stop); a task that waits on several inputs should merge them
// into one Chan of a std::variant rather than select over several queues. A task left
// waiting on a queue that nobody closes keeps its io_context running.
//
//   Chan<int> queue(64);
//   bool sent = co_await queue.Send(7);              // false: queue closed
//   std::optional<int> v = co_await queue.Receive(); // nullopt: closed and drained
//   co_await queue.Send(7, stop);                    // false also when `stop` closes first
//
// The Async* forms take any completion token; their errors are
// asio::experimental::error::channel_closed and asio::error::operation_aborted (cancelled).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "pkg/common/async/pending_op.h"
#include "pkg/common/async/signal.h"

namespace common::async {

template <class T>
class Chan {
 public:
  using SendSignature = void(error_code);
  using ReceiveSignature = void(error_code, std::optional<T>);

  explicit Chan(std::size_t capacity = 0) : state_(std::make_shared<State>(capacity)) {}

  std::size_t Capacity() const { return state_->capacity; }
  // Values buffered now.
  std::size_t Size() const {
    std::lock_guard lock(state_->mu);
    return state_->buffer.size();
  }

  // Closes the queue: waiting senders fail with channel_closed, waiting receivers get the end.
  void Close() const { state_->Close(); }
  bool IsClosed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

  // Without waiting: false when the value could not be placed now (full, no receiver, closed).
  bool TrySend(T value) const { return state_->TrySend(value); }
  std::optional<T> TryReceive() const { return state_->TryReceive(); }

  template <asio::completion_token_for<SendSignature> Token>
  auto AsyncSend(T value, Token&& token) const {
    return asio::async_initiate<Token, SendSignature>(
        [state = state_](auto handler, T v) { state->StartSend(std::move(handler), std::move(v)); },
        token, std::move(value));
  }
  template <asio::completion_token_for<ReceiveSignature> Token>
  auto AsyncReceive(Token&& token) const {
    return asio::async_initiate<Token, ReceiveSignature>(
        [state = state_](auto handler) { state->StartReceive(std::move(handler)); }, token);
  }

  // True when a receiver took the value or it was buffered; false when the queue is closed.
  // Throws boost::system::system_error when the coroutine's wait is cancelled.
  asio::awaitable<bool> Send(T value) const {
    // Without suspending when the value can be placed at once (the usual case of a queue
    // with room): no allocation, no trip through the executor.
    if (auto placed = state_->TryPlace(value); placed != Placed::kWouldWait) co_return placed == Placed::kYes;
    auto [ec] = co_await AsyncSend(std::move(value), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return !ec;
  }
  // As Send, but also false when `stop` closes before the value was placed. The result is
  // exact: true means the value was placed, even when `stop` closed at the same moment.
  asio::awaitable<bool> Send(T value, Signal stop) const {
    if (stop.IsClosed()) co_return false;
    if (auto placed = state_->TryPlace(value); placed != Placed::kWouldWait) co_return placed == Placed::kYes;
    // Branches of a parallel group carry no executor; bind ours so they complete here.
    auto here = asio::bind_executor(co_await asio::this_coro::executor, asio::deferred);
    auto [order, send_ec, stop_ec] =
        co_await asio::experimental::make_parallel_group(AsyncSend(std::move(value), here), stop.AsyncWait(here))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return !send_ec;
  }

  // The next value, or std::nullopt once the queue is closed and drained.
  // Throws boost::system::system_error when the coroutine's wait is cancelled.
  asio::awaitable<std::optional<T>> Receive() const {
    bool closed = false;
    if (std::optional<T> value = state_->TryTake(closed); value || closed) co_return value;
    auto [ec, value] = co_await AsyncReceive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return std::move(value);
  }
  // As Receive, but std::nullopt also when `stop` closes before a value arrived. A value
  // taken at the same moment as `stop` closed is returned, never lost.
  asio::awaitable<std::optional<T>> Receive(Signal stop) const {
    if (stop.IsClosed()) co_return std::nullopt;
    bool closed = false;
    if (std::optional<T> value = state_->TryTake(closed); value || closed) co_return value;
    auto here = asio::bind_executor(co_await asio::this_coro::executor, asio::deferred);
    auto [order, receive_ec, value, stop_ec] =
        co_await asio::experimental::make_parallel_group(AsyncReceive(here), stop.AsyncWait(here))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return std::move(value);
  }

 private:
  enum class Placed { kYes, kClosed, kWouldWait };
  using SendOp = detail::PendingOp<error_code>;
  using ReceiveOp = detail::PendingOp<error_code, std::optional<T>>;
  struct WaitingSender {
    SendOp op;
    T value;
  };

  struct State : std::enable_shared_from_this<State> {
    explicit State(std::size_t cap) : capacity(cap) {}

    const std::size_t capacity;
    mutable std::mutex mu;
    bool closed = false;
    std::deque<T> buffer;
    detail::OpQueue<WaitingSender> senders;
    detail::OpQueue<ReceiveOp> receivers;
    // Both queues number their operations from 1; the top bit of a cancelled id names the queue.
    static constexpr std::uint64_t kReceiverBit = 1ULL << 63;

    // Takes a value without waiting if there is one. Needs `mu`.
    std::optional<T> TakeLocked() {
      if (!buffer.empty()) {
        std::optional<T> value(std::move(buffer.front()));
        buffer.pop_front();
        if (auto sender = senders.PopFront()) {
          buffer.push_back(std::move(sender->value));
          sender->op.Complete(error_code());
        }
        return value;
      }
      if (auto sender = senders.PopFront()) {
        std::optional<T> value(std::move(sender->value));
        sender->op.Complete(error_code());
        return value;
      }
      return std::nullopt;
    }

    bool TrySend(T& value) { return TryPlace(value) == Placed::kYes; }

    // Hands the value to a waiting receiver or buffers it, if either is possible now; moves
    // from `value` only then. Needs `mu`.
    bool PlaceLocked(T& value) {
      if (auto receiver = receivers.PopFront()) {
        receiver->Complete(error_code(), std::optional<T>(std::move(value)));
        return true;
      }
      if (buffer.size() >= capacity) return false;
      buffer.push_back(std::move(value));
      return true;
    }

    Placed TryPlace(T& value) {
      std::lock_guard lock(mu);
      if (closed) return Placed::kClosed;
      return PlaceLocked(value) ? Placed::kYes : Placed::kWouldWait;
    }

    std::optional<T> TryReceive() {
      bool ignored;
      return TryTake(ignored);
    }

    // `closed` tells an empty closed queue from one that is only empty for now.
    std::optional<T> TryTake(bool& is_closed) {
      std::lock_guard lock(mu);
      std::optional<T> value = TakeLocked();
      is_closed = !value && closed;
      return value;
    }

    template <class Handler>
    void StartSend(Handler handler, T value) {
      const auto keep = this->shared_from_this();  // see WaitState::StartWait
      std::lock_guard lock(mu);
      if (closed) {
        SendOp(std::move(handler)).Complete(asio::experimental::error::channel_closed);
        return;
      }
      if (PlaceLocked(value)) {
        SendOp(std::move(handler)).Complete(error_code());
        return;
      }
      auto slot = asio::get_associated_cancellation_slot(handler);
      std::uint64_t id = senders.Push(WaitingSender{SendOp(std::move(handler)), std::move(value)});
      detail::BindCancel(slot, this->shared_from_this(), id);
    }

    template <class Handler>
    void StartReceive(Handler handler) {
      const auto keep = this->shared_from_this();  // see WaitState::StartWait
      std::lock_guard lock(mu);
      if (std::optional<T> value = TakeLocked()) {
        ReceiveOp(std::move(handler)).Complete(error_code(), std::move(value));
        return;
      }
      if (closed) {
        ReceiveOp(std::move(handler)).Complete(asio::experimental::error::channel_closed, std::nullopt);
        return;
      }
      auto slot = asio::get_associated_cancellation_slot(handler);
      std::uint64_t id = receivers.Push(ReceiveOp(std::move(handler)));
      detail::BindCancel(slot, this->shared_from_this(), id | kReceiverBit);
    }

    void Cancel(std::uint64_t id) {
      std::lock_guard lock(mu);
      if (id & kReceiverBit) {
        if (auto op = receivers.Remove(id & ~kReceiverBit)) op->Complete(asio::error::operation_aborted, std::nullopt);
      } else if (auto sender = senders.Remove(id)) {
        sender->op.Complete(asio::error::operation_aborted);
      }
    }

    void Close() {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      while (auto sender = senders.PopFront()) sender->op.Complete(asio::experimental::error::channel_closed);
      while (auto receiver = receivers.PopFront())
        receiver->Complete(asio::experimental::error::channel_closed, std::nullopt);
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace common::async
