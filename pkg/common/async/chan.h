#pragma once
// A queue between tasks with the semantics of a Go channel: capacity 0 is a rendezvous (a
// send completes when a receiver takes the value), capacity N buffers N values. Copies share
// one queue (so its operations are const, as those of a shared_ptr). Any thread may use it;
// waiting operations complete on the executor of their handler (a coroutine's own executor;
// the system executor for a handler without one).
//
// Close, unlike closing an asio channel, also fails the senders that are already waiting, so
// a stopping producer never hangs. Values buffered before Close are still received; after
// them every receive reports the end (std::nullopt). Dropping the last copy closes the queue
// too: a task still waiting on it ends as after Close, it never vanishes.
//
// To give up waiting, use the stop and deadline forms: their result is exact (a value is
// either delivered and reported delivered, or not delivered and reported given up). Never
// race a channel operation against a timer or a signal with asio's `||` or a parallel group:
// they drop the result of the operation that completes second, even when it succeeded, so a
// sent value is lost or a delivered one reported as timed out. A task that waits on several
// inputs merges them into one Chan of a std::variant rather than selecting over several.
//
//   Chan<int> queue(64);
//   bool sent = co_await queue.Send(7);              // false: queue closed
//   std::optional<int> v = co_await queue.Receive(); // nullopt: closed and drained
//   co_await queue.Send(7, stop);                    // false also when `stop` closes first
//   co_await queue.Receive(500ms);                   // nullopt also when nothing came in time
//
// An idle queue is one allocation of about a hundred bytes; its buffer is made when the first
// value is buffered. A waiting operation is one allocation more.
//
// The Async* forms take any completion token; their errors are
// asio::experimental::error::channel_closed and asio::error::operation_aborted (cancelled).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "pkg/common/async/clock.h"
#include "pkg/common/async/pending_op.h"
#include "pkg/common/async/signal.h"

namespace common::async {

namespace detail {

// The buffered values of a Chan, oldest first: storage is made on the first value and grows
// by doubling up to the queue's capacity.
template <class T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    while (size_ > 0) PopFront();
    if (data_) std::allocator<T>().deallocate(data_, slots_);
  }

  bool Empty() const { return size_ == 0; }
  std::size_t Size() const { return size_; }
  // Needs Size() < limit.
  void PushBack(T&& value, std::size_t limit) {
    if (size_ == slots_) Grow(limit);
    std::construct_at(data_ + Index(size_), std::move(value));
    ++size_;
  }
  T PopFront() {
    T value(std::move(data_[head_]));
    std::destroy_at(data_ + head_);
    head_ = Index(1);
    --size_;
    return value;
  }

 private:
  std::size_t Index(std::size_t offset) const {
    std::size_t i = head_ + offset;
    return i >= slots_ ? i - slots_ : i;
  }
  void Grow(std::size_t limit) {
    const std::size_t slots = std::min(limit, std::max<std::size_t>(4, slots_ * 2));
    T* data = std::allocator<T>().allocate(slots);
    for (std::size_t i = 0; i < size_; ++i) {
      std::construct_at(data + i, std::move(data_[Index(i)]));
      std::destroy_at(data_ + Index(i));
    }
    if (data_) std::allocator<T>().deallocate(data_, slots_);
    data_ = data;
    slots_ = slots;
    head_ = 0;
  }

  T* data_ = nullptr;
  std::size_t slots_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace detail

template <class T>
class Chan {
 public:
  using SendSignature = void(error_code);
  using ReceiveSignature = void(error_code, std::optional<T>);
  // A send that hands back the value it did not deliver (closed or cancelled).
  using OfferSignature = void(error_code, std::optional<T>);

  explicit Chan(std::size_t capacity = 0) : state_(std::make_shared<State>(capacity)) {}

  std::size_t Capacity() const { return state_->capacity; }
  // Values buffered now.
  std::size_t Size() const {
    std::lock_guard lock(state_->mu);
    return state_->buffer.Size();
  }

  // Closes the queue: waiting senders fail with channel_closed, waiting receivers get the end.
  void Close() const { state_->Close(); }
  bool IsClosed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

  // Without waiting: false when the value could not be placed now (full, no receiver, closed).
  bool TrySend(T value) const { return state_->TryPlace(value) == Placed::kYes; }
  std::optional<T> TryReceive() const {
    bool closed;
    return state_->TryTake(closed);
  }

  template <asio::completion_token_for<SendSignature> Token>
  auto AsyncSend(T value, Token&& token) const {
    return InitiateSend<1, SendSignature>(std::move(value), std::forward<Token>(token));
  }
  // As AsyncSend, but a value that was not delivered comes back with the error, so that a
  // task can offer the same move-only value again later.
  template <asio::completion_token_for<OfferSignature> Token>
  auto AsyncOffer(T value, Token&& token) const {
    return InitiateSend<2, OfferSignature>(std::move(value), std::forward<Token>(token));
  }
  template <asio::completion_token_for<ReceiveSignature> Token>
  auto AsyncReceive(Token&& token) const {
    return asio::async_initiate<Token, ReceiveSignature>(
        [state = state_](auto handler) mutable { State::StartReceive(std::move(state), std::move(handler)); }, token);
  }

  // True when a receiver took the value or it was buffered; false when the queue is closed.
  // Throws boost::system::system_error when the coroutine's wait is cancelled.
  asio::awaitable<bool> Send(T value) const {
    // Without suspending when the value can be placed at once (the usual case of a queue
    // with room): no allocation, no trip through the executor.
    if (auto placed = state_->TryPlace(value, true); placed != Placed::kWouldWait) co_return placed == Placed::kYes;
    auto [ec] = co_await AsyncSend(std::move(value), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return !ec;
  }
  // As Send, but also false when `stop` closes before the value was placed. The result is
  // exact: true means the value was placed, even when `stop` closed at the same moment.
  asio::awaitable<bool> Send(T value, Signal stop) const {
    if (stop.IsClosed()) co_return false;
    if (auto placed = state_->TryPlace(value, true); placed != Placed::kWouldWait) co_return placed == Placed::kYes;
    const auto executor = co_await asio::this_coro::executor;
    std::uint64_t link = 0;
    auto cancel_on_close = [&](const auto& state, std::uint64_t id) {
      link = detail::CancelOnClose(stop, executor, state, id);
    };
    auto [ec] = co_await SendLinked(std::move(value), cancel_on_close);
    detail::Unlink(stop, link);
    co_return !ec;
  }
  // As Send, but also false when the value was not placed by `deadline`; exact as the stop
  // form. A deadline already past still places the value when that needs no waiting.
  asio::awaitable<bool> Send(T value, Deadline deadline) const {
    if (auto placed = state_->TryPlace(value, true); placed != Placed::kWouldWait) co_return placed == Placed::kYes;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto cancel_at_expiry = [&timer](const auto& state, std::uint64_t id) { detail::CancelAtExpiry(timer, state, id); };
    auto [ec] = co_await SendLinked(std::move(value), cancel_at_expiry);
    co_return !ec;
  }
  asio::awaitable<bool> Send(T value, Duration timeout) const {
    return Send(std::move(value), std::chrono::steady_clock::now() + timeout);
  }

  // The next value, or std::nullopt once the queue is closed and drained.
  // Throws boost::system::system_error when the coroutine's wait is cancelled.
  asio::awaitable<std::optional<T>> Receive() const {
    bool closed = false;
    if (std::optional<T> value = state_->TryTake(closed, true); value || closed) co_return value;
    auto [ec, value] = co_await AsyncReceive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return std::move(value);
  }
  // As Receive, but std::nullopt also when `stop` closes before a value arrived. A value
  // taken at the same moment as `stop` closed is returned, never lost.
  asio::awaitable<std::optional<T>> Receive(Signal stop) const {
    if (stop.IsClosed()) co_return std::nullopt;
    bool closed = false;
    if (std::optional<T> value = state_->TryTake(closed, true); value || closed) co_return value;
    const auto executor = co_await asio::this_coro::executor;
    std::uint64_t link = 0;
    auto cancel_on_close = [&](const auto& state, std::uint64_t id) {
      link = detail::CancelOnClose(stop, executor, state, id);
    };
    auto [ec, value] = co_await ReceiveLinked(cancel_on_close);
    detail::Unlink(stop, link);
    co_return std::move(value);
  }
  // As Receive, but std::nullopt also when no value arrived by `deadline`; exact as the stop
  // form. A deadline already past still takes a value that is there.
  asio::awaitable<std::optional<T>> Receive(Deadline deadline) const {
    bool closed = false;
    if (std::optional<T> value = state_->TryTake(closed, true); value || closed) co_return value;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto cancel_at_expiry = [&timer](const auto& state, std::uint64_t id) { detail::CancelAtExpiry(timer, state, id); };
    auto [ec, value] = co_await ReceiveLinked(cancel_at_expiry);
    co_return std::move(value);
  }
  asio::awaitable<std::optional<T>> Receive(Duration timeout) const {
    return Receive(std::chrono::steady_clock::now() + timeout);
  }

 private:
  enum class Placed { kYes, kClosed, kWouldWait };

  // A waiting sender and its value; the completion hands the value back when undelivered.
  struct SendOp : detail::PendingOp<error_code, std::optional<T>> {
    using Base = detail::PendingOp<error_code, std::optional<T>>;
    SendOp(typename Base::CompleteFn complete, T&& v) : Base(complete), value(std::move(v)) {}
    T value;
  };
  using ReceiveOp = detail::PendingOp<error_code, std::optional<T>>;

  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    // The last copy is gone: whoever still waits ends as after Close.
    ~State() { EndAll(senders, receivers); }

    mutable detail::SmallMutex mu;
    bool closed = false;
    const std::size_t capacity;
    std::uint64_t next_id = 1;  // of waiting operations, both kinds
    detail::Ring<T> buffer;
    // Senders wait only while the buffer is full and receivers only while it is empty, so at
    // most one of the two queues holds operations.
    detail::OpQueue<SendOp> senders;
    detail::OpQueue<ReceiveOp> receivers;

    // The operation that a take or a place completes. It is taken out of its queue under
    // the lock and completed once the lock is released: completing posts to an executor, which
    // may wake a thread, and the lock stays short.
    struct Ready {
      SendOp* sender = nullptr;       // its value was taken
      ReceiveOp* receiver = nullptr;  // gets `value`
      std::optional<T> value;
      // `hand_over`: completed by a task inside its own Send or Receive, which may run the
      // waiting task at once (see detail::InlineHandOver).
      void Complete(bool hand_over = false) {
        if (sender) {
          if (hand_over) detail::InlineHandOver::Arm();
          sender->Complete(error_code(), std::nullopt);
        }
        if (receiver) {
          if (hand_over) detail::InlineHandOver::Arm();
          receiver->Complete(error_code(), std::move(value));
        }
      }
    };

    // Takes a value without waiting if there is one. Needs `mu`.
    std::optional<T> TakeLocked(Ready& ready) {
      if (!buffer.Empty()) {
        std::optional<T> value(buffer.PopFront());
        if ((ready.sender = senders.PopFront())) buffer.PushBack(std::move(ready.sender->value), capacity);
        return value;
      }
      if ((ready.sender = senders.PopFront())) return std::optional<T>(std::move(ready.sender->value));
      return std::nullopt;
    }

    // Hands the value to a waiting receiver or buffers it, if either is possible now; moves
    // from `value` only then. Needs `mu`.
    bool PlaceLocked(T& value, Ready& ready) {
      if ((ready.receiver = receivers.PopFront())) {
        ready.value.emplace(std::move(value));
        return true;
      }
      if (buffer.Size() >= capacity) return false;
      buffer.PushBack(std::move(value), capacity);
      return true;
    }

    Placed TryPlace(T& value, bool hand_over = false) {
      Ready ready;
      Placed placed = Placed::kClosed;
      {
        std::lock_guard lock(mu);
        if (!closed) placed = PlaceLocked(value, ready) ? Placed::kYes : Placed::kWouldWait;
      }
      ready.Complete(hand_over);
      return placed;
    }

    // `is_closed` tells an empty closed queue from one that is only empty for now.
    std::optional<T> TryTake(bool& is_closed, bool hand_over = false) {
      Ready ready;
      std::optional<T> value;
      {
        std::lock_guard lock(mu);
        value = TakeLocked(ready);
        is_closed = !value && closed;
      }
      ready.Complete(hand_over);
      return value;
    }

    // `self` keeps the state alive until the lock is released (see WaitState::StartWait), and
    // no longer: the initiating function moves its own reference here, so that a waiting
    // operation holds none. `link(self, id)` connects a canceller when the operation waits.
    template <std::size_t kPassed, class Handler, class Link = detail::NoLink>
    static void StartSend(std::shared_ptr<State> self, Handler handler, T& value, Link link = {}) {
      Ready ready;
      std::unique_lock lock(self->mu);
      if (self->closed) {
        lock.unlock();
        PostSendResult<kPassed>(std::move(handler), asio::experimental::error::channel_closed,
                                std::optional<T>(std::move(value)));
        return;
      }
      if (self->PlaceLocked(value, ready)) {
        lock.unlock();
        ready.Complete();
        PostSendResult<kPassed>(std::move(handler), error_code(), std::nullopt);
        return;
      }
      auto slot = asio::get_associated_cancellation_slot(handler);
      const std::uint64_t id = self->next_id++;
      self->senders.Push(
          detail::NewOp<SendOp, kPassed, error_code, std::optional<T>>(std::move(handler), std::move(value)), id);
      detail::BindCancel(slot, self, id);
      link(self, id);
    }

    template <class Handler, class Link = detail::NoLink>
    static void StartReceive(std::shared_ptr<State> self, Handler handler, Link link = {}) {
      Ready ready;
      std::unique_lock lock(self->mu);
      if (std::optional<T> value = self->TakeLocked(ready)) {
        lock.unlock();
        ready.Complete();
        detail::PostCompletion(std::move(handler), error_code(), std::move(value));
        return;
      }
      if (self->closed) {
        lock.unlock();
        detail::PostCompletion(std::move(handler), error_code(asio::experimental::error::channel_closed),
                               std::optional<T>());
        return;
      }
      auto slot = asio::get_associated_cancellation_slot(handler);
      const std::uint64_t id = self->next_id++;
      self->receivers.Push(detail::NewOp<ReceiveOp, 2, error_code, std::optional<T>>(std::move(handler)), id);
      detail::BindCancel(slot, self, id);
      link(self, id);
    }

    // A send's result without waiting: the error, and for an offer the undelivered value.
    template <std::size_t kPassed, class Handler>
    static void PostSendResult(Handler&& handler, error_code ec, std::optional<T> back) {
      if constexpr (kPassed == 1) {
        detail::PostCompletion(std::move(handler), ec);
      } else {
        detail::PostCompletion(std::move(handler), ec, std::move(back));
      }
    }

    void Cancel(std::uint64_t id, error_code ec) {
      SendOp* sender;
      ReceiveOp* receiver = nullptr;
      {
        std::lock_guard lock(mu);
        if (!(sender = senders.Remove(id))) receiver = receivers.Remove(id);
      }
      if (sender) sender->Complete(ec, std::optional<T>(std::move(sender->value)));
      if (receiver) receiver->Complete(ec, std::nullopt);
    }

    void Close() {
      detail::OpQueue<SendOp> failed_senders;
      detail::OpQueue<ReceiveOp> ended_receivers;
      {
        std::lock_guard lock(mu);
        closed = true;
        failed_senders = senders.TakeAll();
        ended_receivers = receivers.TakeAll();
      }
      EndAll(failed_senders, ended_receivers);
    }
    static void EndAll(detail::OpQueue<SendOp>& failed_senders, detail::OpQueue<ReceiveOp>& ended_receivers) {
      while (SendOp* sender = failed_senders.PopFront())
        sender->Complete(asio::experimental::error::channel_closed, std::optional<T>(std::move(sender->value)));
      while (ReceiveOp* receiver = ended_receivers.PopFront())
        receiver->Complete(asio::experimental::error::channel_closed, std::nullopt);
    }
  };

  // A send whose handler gets the first `kPassed` of (error, undelivered value).
  template <std::size_t kPassed, class Signature, class Token>
  auto InitiateSend(T value, Token&& token) const {
    return asio::async_initiate<Token, Signature>(
        [state = state_](auto handler, T v) mutable {
          State::template StartSend<kPassed>(std::move(state), std::move(handler), v);
        },
        token, std::move(value));
  }

  // Awaitables of the linked forms (made here, not in the coroutines: see detail::WaitLinked).
  template <class Link>
  auto SendLinked(T value, Link link) const {
    return asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&, SendSignature>(
        [state = state_, link](auto handler, T v) mutable {
          State::template StartSend<1>(std::move(state), std::move(handler), v, std::move(link));
        },
        asio::as_tuple(asio::use_awaitable), std::move(value));
  }
  template <class Link>
  auto ReceiveLinked(Link link) const {
    return asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&, ReceiveSignature>(
        [state = state_, link](auto handler) mutable {
          State::StartReceive(std::move(state), std::move(handler), std::move(link));
        },
        asio::as_tuple(asio::use_awaitable));
  }

  std::shared_ptr<State> state_;
};

}  // namespace common::async
