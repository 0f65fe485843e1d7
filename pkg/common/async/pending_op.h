#pragma once
// Internal to pkg/common/async: the suspended operations of a Chan, Signal or WaitGroup.
// The caller's handler is type-erased here (so the queues need no template per token), keeps its executor busy while it waits (so
// io_context::run does not return under a waiting coroutine) and is always completed by a
// post to its own executor, never inline: completions may come from any thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace common::async::detail {

namespace asio = boost::asio;

template <class... Args>
class PendingOp {
 public:
  template <class Handler>
  explicit PendingOp(Handler&& handler)
      : complete_([work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked),
                   h = std::forward<Handler>(handler)](Args... args) mutable {
          asio::post(asio::append(std::move(h), std::move(args)...));
        }) {}

  // Posting is never blocking, so this may be called with the owner's mutex held.
  void Complete(Args... args) {
    auto complete = std::move(complete_);
    complete(std::move(args)...);
  }

 private:
  std::move_only_function<void(Args...)> complete_;
};

// Waiting operations in arrival order, each with an id that a cancellation request can name
// long after the operation itself is gone (ids are never reused, addresses would be).
template <class Entry>
class OpQueue {
 public:
  std::uint64_t Push(Entry entry) {
    std::uint64_t id = next_id_++;
    entries_.push_back({id, std::move(entry)});
    return id;
  }
  bool Empty() const { return entries_.empty(); }
  std::optional<Entry> PopFront() {
    if (entries_.empty()) return std::nullopt;
    std::optional<Entry> entry(std::move(entries_.front().second));
    entries_.pop_front();
    return entry;
  }
  std::optional<Entry> Remove(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first != id) continue;
      std::optional<Entry> entry(std::move(it->second));
      entries_.erase(it);
      return entry;
    }
    return std::nullopt;
  }

 private:
  std::list<std::pair<std::uint64_t, Entry>> entries_;
  std::uint64_t next_id_ = 1;
};

template <class Fn>
struct CancelHandler {
  Fn fn;
  void operator()(asio::cancellation_type_t type) {
    if (type != asio::cancellation_type::none) fn();
  }
};

// Connects the operation `id` of `state` to the caller's cancellation slot, if it has one.
// `State::Cancel(id)` must tolerate ids that already completed.
template <class Slot, class State>
void BindCancel(Slot& slot, const std::shared_ptr<State>& state, std::uint64_t id) {
  if (!slot.is_connected()) return;
  auto fn = [weak = std::weak_ptr<State>(state), id] {
    if (auto s = weak.lock()) s->Cancel(id);
  };
  slot.template emplace<CancelHandler<decltype(fn)>>(CancelHandler<decltype(fn)>{std::move(fn)});
}

// A condition that many wait for, once it holds (a closed Signal, a WaitGroup back at zero).
// The owner changes `ready` under `mu` and calls WakeAllLocked when it became true.
struct WaitState : std::enable_shared_from_this<WaitState> {
  explicit WaitState(bool initially_ready) : ready(initially_ready) {}

  std::mutex mu;
  std::condition_variable cv;
  bool ready;
  OpQueue<PendingOp<boost::system::error_code>> waiters;

  template <class Handler>
  void StartWait(Handler handler) {
    // The handler may run on another thread as soon as it is queued and end the last owner
    // of this state (the initiating lambda's copy goes with the waiter's frame) while we still
    // hold `mu`: keep the state alive until the lock is released.
    const auto keep = shared_from_this();
    std::lock_guard lock(mu);
    if (ready) {
      PendingOp<boost::system::error_code>(std::move(handler)).Complete({});
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::uint64_t id = waiters.Push(PendingOp<boost::system::error_code>(std::move(handler)));
    BindCancel(slot, shared_from_this(), id);
  }

  void Cancel(std::uint64_t id) {
    std::lock_guard lock(mu);
    if (auto op = waiters.Remove(id)) op->Complete(asio::error::operation_aborted);
  }

  void WakeAllLocked() {
    while (auto op = waiters.PopFront()) op->Complete({});
    cv.notify_all();
  }

  void BlockingWait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return ready; });
  }
};

}  // namespace common::async::detail
