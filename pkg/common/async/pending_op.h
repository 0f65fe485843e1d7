#pragma once
// Internal to pkg/common/async: the lock, the suspended operations and their queues shared by
// Chan, Signal and WaitGroup.
//
// A waiting operation is one allocation (the caller's handler and the queue links together),
// from the handler's allocator.
// It keeps its handler's executor busy while it waits (so io_context::run does not return
// under a waiting coroutine) and completes by a post to that executor, never inline:
// completions may come from any thread, with the owner's lock held. The one exception is a
// hand-over between two tasks (InlineHandOver below), which no lock of the owner's covers.
//
// Cancellation (a caller's cancellation slot, a stop signal, a deadline) names the operation
// by an id and reaches its owner through a weak reference, so it may come late, from any
// thread, after the operation or its owner are gone. Whoever takes the operation out of its
// queue under the owner's lock completes it; the others find nothing. That makes every result
// exact: a value is delivered and reported delivered, or neither.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace common::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// A lock of four bytes (free, held, held with sleepers), for the short sections of the
// primitives, which never wait inside. std::mutex takes 40 bytes, and the transactions keep
// hundreds of thousands of idle channels.
class SmallMutex {
 public:
  void lock() {
    std::uint32_t seen = kFree;
    if (state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire)) return;
    // The sections are a few dozen instructions: spin a little before sleeping.
    for (int spin = 0; spin < kSpins && seen != kContended; ++spin) {
      Pause();
      seen = state_.load(std::memory_order_relaxed);
      if (seen == kFree && state_.compare_exchange_weak(seen, kHeld, std::memory_order_acquire)) return;
    }
    if (seen != kContended) seen = state_.exchange(kContended, std::memory_order_acquire);
    while (seen != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
      seen = state_.exchange(kContended, std::memory_order_acquire);
    }
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr std::uint32_t kFree = 0, kHeld = 1, kContended = 2;
  static constexpr int kSpins = 100;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<std::uint32_t> state_{kFree};
};

// The links of a waiting operation in its owner's queue. Ids are never reused (addresses
// would be).
struct OpLink {
  OpLink* prev = nullptr;
  OpLink* next = nullptr;
  std::uint64_t id = 0;
};

// Waiting operations in arrival order. The queue links them but does not own them: every
// operation taken out is completed, which frees it.
template <class Op>
class OpQueue {
 public:
  OpQueue() = default;
  bool Empty() const { return head_ == nullptr; }
  void Push(Op* op, std::uint64_t id) {
    op->id = id;
    op->prev = tail_;
    op->next = nullptr;
    (tail_ ? tail_->next : head_) = op;
    tail_ = op;
  }
  Op* PopFront() { return head_ ? Unlink(head_) : nullptr; }
  // Takes every operation out, in order, into a queue of the caller's.
  OpQueue TakeAll() { return OpQueue(std::exchange(head_, nullptr), std::exchange(tail_, nullptr)); }
  Op* Remove(std::uint64_t id) {
    for (OpLink* link = head_; link; link = link->next)
      if (link->id == id) return Unlink(link);
    return nullptr;
  }

 private:
  OpQueue(OpLink* head, OpLink* tail) : head_(head), tail_(tail) {}
  Op* Unlink(OpLink* link) {
    (link->prev ? link->prev->next : head_) = link->next;
    (link->next ? link->next->prev : tail_) = link->prev;
    link->prev = link->next = nullptr;
    return static_cast<Op*>(link);
  }
  OpLink* head_ = nullptr;
  OpLink* tail_ = nullptr;
};

// A waiting operation that completes with `Args`. Complete posts the handler and frees the
// operation; it never blocks, so the owner's lock may be held.
template <class... Args>
class PendingOp : public OpLink {
 public:
  void Complete(Args... args) { complete_(this, std::move(args)...); }

 protected:
  using CompleteFn = void (*)(PendingOp*, Args...);
  explicit PendingOp(CompleteFn complete) : complete_(complete) {}
  ~PendingOp() = default;

 private:
  CompleteFn complete_;
};

// Posts `handler` with `args` to the handler's own executor, as a continuation of what runs
// now (asio::defer): a thread of the same io_context queues it to itself instead of waking
// another thread for it, so that a hand-over from task to task stays on one core.
template <class Handler, class... Args>
void PostCompletion(Handler&& handler, Args&&... args) {
  asio::defer(asio::append(std::forward<Handler>(handler), std::forward<Args>(args)...));
}

// A hand-over between two coroutines (a value given to a waiting receiver, or taken from a
// waiting sender, by a task inside its own co_await of Send or Receive) may run the waiting
// task at once on this thread, as asio::dispatch does: when this thread runs the handler's
// io_context and the handler's strand is idle. The message then goes up the stages of a
// pipeline on the core that read it, instead of being queued at every stage and picked up by
// whichever thread wakes. The task that hands over holds no lock there (it is at a co_await),
// so running another task inside it is as if it had suspended. What the resumed task does
// runs inside its caller's frames, though: as with Spawn, which starts a task at once when
// called on the task's own executor, no task may be started under a lock.
//
// Only the one completion right after Arm is affected: the flag is taken before that
// completion runs, so whatever the resumed task completes in turn is deferred as usual unless
// it is itself such a hand-over.
class InlineHandOver {
 public:
  static void Arm() { armed_ = true; }
  static bool Take() { return std::exchange(armed_, false); }

 private:
  static inline thread_local bool armed_ = false;
};

template <class Handler, class... Args>
void CompleteHandOver(Handler&& handler, Args&&... args) {
  if (InlineHandOver::Take()) {
    asio::dispatch(asio::append(std::forward<Handler>(handler), std::forward<Args>(args)...));
  } else {
    PostCompletion(std::forward<Handler>(handler), std::forward<Args>(args)...);
  }
}

// The caller's handler waiting as an `Op` (a PendingOp<Args...>, maybe with fields of its
// own); the handler receives the first `kPassed` of the completion's arguments. Its memory
// comes from the handler's allocator, by default asio's recycling one: a thread inside
// io_context::run reuses the blocks it freed, as asio's own operations do.
template <class Op, std::size_t kPassed, class Handler, class... Args>
class HandlerOp final : public Op {
 public:
  template <class... OpArgs>
  static HandlerOp* New(Handler&& handler, OpArgs&&... op_args) {
    Allocator allocator(AllocatorOf(handler));
    HandlerOp* memory = std::allocator_traits<Allocator>::allocate(allocator, 1);
    try {
      return ::new (static_cast<void*>(memory)) HandlerOp(std::move(handler), std::forward<OpArgs>(op_args)...);
    } catch (...) {
      std::allocator_traits<Allocator>::deallocate(allocator, memory, 1);
      throw;
    }
  }

 private:
  using Allocator = typename std::allocator_traits<
      asio::associated_allocator_t<Handler, asio::recycling_allocator<void>>>::template rebind_alloc<HandlerOp>;
  static auto AllocatorOf(const Handler& handler) {
    return asio::get_associated_allocator(handler, asio::recycling_allocator<void>());
  }

  template <class... OpArgs>
  explicit HandlerOp(Handler&& handler, OpArgs&&... op_args)
      : Op(&HandlerOp::Run, std::forward<OpArgs>(op_args)...),
        work_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  // Frees the operation before the handler is posted, so that the block can be reused at once.
  static void Run(PendingOp<Args...>* op, Args... args) {
    auto* self = static_cast<HandlerOp*>(op);
    Handler handler(std::move(self->handler_));
    [[maybe_unused]] auto work = std::move(self->work_);  // the executor stays busy until the post
    Allocator allocator(AllocatorOf(handler));
    self->~HandlerOp();
    std::allocator_traits<Allocator>::deallocate(allocator, self, 1);
    Post(std::move(handler), std::forward_as_tuple(std::move(args)...), std::make_index_sequence<kPassed>());
  }
  template <class Tuple, std::size_t... I>
  static void Post(Handler&& handler, Tuple&& args, std::index_sequence<I...>) {
    CompleteHandOver(std::move(handler), std::move(std::get<I>(args))...);
  }

  // Held by value: where the executor takes no work counting (the system executor of a plain
  // callback), prefer() hands back its argument as a reference, to a temporary of the constructor.
  std::decay_t<decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                     asio::execution::outstanding_work.tracked))>
      work_;
  Handler handler_;
};

// A new waiting operation of type `Op` (a PendingOp<Args...>) around `handler`.
template <class Op, std::size_t kPassed, class... Args, class Handler, class... OpArgs>
Op* NewOp(Handler&& handler, OpArgs&&... op_args) {
  return HandlerOp<Op, kPassed, std::decay_t<Handler>, Args...>::New(std::move(handler),
                                                                     std::forward<OpArgs>(op_args)...);
}

template <class Fn>
struct CancelHandler {
  Fn fn;
  void operator()(asio::cancellation_type_t type) {
    if (type != asio::cancellation_type::none) fn();
  }
};

// Connects the operation `id` of `owner` to the caller's cancellation slot, if it has one.
// `Owner::Cancel(id, ec)` must tolerate ids that already completed.
template <class Slot, class Owner>
void BindCancel(Slot& slot, const std::shared_ptr<Owner>& owner, std::uint64_t id) {
  if (!slot.is_connected()) return;
  auto fn = [weak = std::weak_ptr<Owner>(owner), id] {
    if (auto o = weak.lock()) o->Cancel(id, asio::error::operation_aborted);
  };
  slot.template emplace<CancelHandler<decltype(fn)>>(CancelHandler<decltype(fn)>{std::move(fn)});
}

// Ends the operation `id` of `owner` with asio::error::timed_out when `timer` expires. The
// timer belongs to the waiting coroutine, which destroys it once the operation completed,
// however it did; the expiry touches nothing but the weak reference.
template <class Owner>
void CancelAtExpiry(asio::steady_timer& timer, const std::shared_ptr<Owner>& owner, std::uint64_t id) {
  timer.async_wait([weak = std::weak_ptr<Owner>(owner), id](error_code ec) {
    if (ec) return;
    if (auto o = weak.lock()) o->Cancel(id, asio::error::timed_out);
  });
}

// What a start function does when its operation has to wait: nothing more.
struct NoLink {
  template <class Owner>
  void operator()(const std::shared_ptr<Owner>&, std::uint64_t) const {}
};

// A condition that many wait for, once it holds (a closed Signal, a WaitGroup back at zero).
// The owner changes `ready` under `mu` and calls WakeAllLocked when it became true.
struct WaitState {
  using WaitOp = PendingOp<error_code>;

  explicit WaitState(bool initially_ready) : ready(initially_ready) {}
  // Waiters of a signal dropped by all its owners end with operation_aborted rather than
  // vanish with their tasks.
  ~WaitState() {
    while (WaitOp* op = waiters.PopFront()) op->Complete(asio::error::operation_aborted);
  }

  SmallMutex mu;
  std::atomic<bool> ready;  // written under mu; read without it by IsClosed
  std::uint64_t next_id = 1;
  OpQueue<WaitOp> waiters;

  // Completes `handler` once ready. When it has to wait, `link(self, id)` runs under the lock
  // (to connect a canceller) and the id is returned; 0 when it completed at once.
  template <class Handler, class Link = NoLink>
  static std::uint64_t StartWait(std::shared_ptr<WaitState> self, Handler handler, Link link = {}) {
    // `self` keeps the state alive until the lock is released: the waiter may run on another
    // thread as soon as it is queued and drop the last other owner. The initiating functions
    // move their reference in here, so that a waiting operation keeps no reference of its own:
    // dropping the last copy of the owner ends its waiters.
    std::lock_guard lock(self->mu);
    if (self->ready.load(std::memory_order_relaxed)) {
      PostCompletion(std::move(handler), error_code());
      return 0;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    const std::uint64_t id = self->next_id++;
    self->waiters.Push(NewOp<WaitOp, 1, error_code>(std::move(handler)), id);
    BindCancel(slot, self, id);
    link(self, id);
    return id;
  }

  void Cancel(std::uint64_t id, error_code ec) {
    std::lock_guard lock(mu);
    if (WaitOp* op = waiters.Remove(id)) op->Complete(ec);
  }

  void WakeAllLocked() {
    while (WaitOp* op = waiters.PopFront()) op->Complete({});
  }

  // Returns once the condition held and its owner has left the lock (Close may still be
  // waking the waiters after this one), so that the caller may drop the state at once.
  //
  // The thread sleeps in pthread_cond_wait, not in a bare futex (std::atomic::wait is one):
  // ThreadSanitizer holds a signal that lands on a thread outside the calls it intercepts
  // until that thread's next one, so a SIGTERM caught just before such a wait went to sleep
  // (by the main thread, which the kernel picks first) would sleep with it, and its handler,
  // the one that ends the wait, would never run.
  void BlockingWait() {
    std::unique_lock lock(mu);
    if (ready.load(std::memory_order_relaxed)) return;
    BlockingOp op;
    waiters.Push(&op, next_id++);
    op.woken.wait(lock, [&op] { return op.done; });
  }

 private:
  // The waiter of BlockingWait, on its own stack; completed under `mu`, which it waits with.
  struct BlockingOp final : WaitOp {
    BlockingOp() : WaitOp(&BlockingOp::Run) {}
    static void Run(WaitOp* op, error_code) {
      auto* self = static_cast<BlockingOp*>(op);
      self->done = true;
      self->woken.notify_one();
    }
    bool done = false;
    std::condition_variable_any woken;
  };
};

}  // namespace common::async::detail
