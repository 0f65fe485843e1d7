#pragma once
// What the client and server transactions share: their key, origin and transport, the
// queues they hand things up on, their timers and their end.
//
// Each transaction is an object on its own strand. Every input (a message from the layer, a
// response or cancel from the user agent, a timer) goes to that strand, where the transaction
// spins its state machine (a timer, and a message or response of a server transaction, runs at
// once on the thread that brings it when the strand is idle: see Run); so the machine, the
// last response, the last error and the timers are touched by one task at a time and need no
// lock. Only what the user agent
// reads from its own tasks (the end signal and the queues) sits under `lazy_mu_`.
//
// Memory: tens of thousands of transactions are alive at once (a non-INVITE server
// transaction lives 64*T1 after its answer), so a transaction makes its queues, its end
// signal and its timer only when first needed, shares the origin request and the last
// response with the messages themselves, and builds its logger only to write a line. A
// completed non-INVITE server transaction over an unreliable network keeps only the bytes of
// its final response (see ServerTx).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "pkg/common/async/chan.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/error.h"
#include "pkg/sipstack/log/logger.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/response.h"
#include "pkg/sipstack/sip/transaction.h"
#include "pkg/sipstack/transaction/timer_queue.h"
#include "pkg/sipstack/util/shared_spin_lock.h"

namespace sipstack::transaction {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;
using sip::TransactionKey;

// RFC 3261 timer values (17.1.1.1, table 4); tests scale them down. Every other timer derives
// from them: 64*T1 for B, D, F, H, J, L and M, T4 for I.
struct TimerValues {
  Duration t1 = 500ms;
  Duration t2 = 4s;
  Duration t4 = 5s;
  // The wait before an INVITE server transaction sends "100 Trying" by itself.
  Duration trying = 200ms;

  Duration Long() const { return 64 * t1; }
};

// The bounds on live server transactions of a layer (see Layer).
struct TxLimits {
  // The bound for a request that makes a dialog or stands alone; one inside a dialog (its To
  // has a tag) may go a quarter past it, so that a flood of new requests never refuses a live
  // call's BYE or re-INVITE.
  std::size_t max_server = 1'000'000;
  // Of them, INVITE transactions.
  std::size_t max_invite = 50'000;
  // What the 503 past a bound asks the peer to wait.
  std::chrono::seconds retry_after = std::chrono::seconds(5);
  // A flood that left this many server transactions at its peak gives its memory back to the
  // system once they are down to an eighth: glibc keeps freed small blocks in its arenas, and
  // hundreds of megabytes would otherwise stay with the process after a flood.
  std::size_t trim_after_peak = 4096;
  // Told of each refusal with its reason ("server transactions", "INVITE transactions"), on
  // the layer's dispatch task.
  std::function<void(std::string_view reason)> on_refused;

  std::size_t InDialogBound() const { return max_server + max_server / 4; }
};

class CommonTx;

// What every transaction of one layer shares, made once by the layer.
struct TxEnv {
  asio::any_io_executor executor;
  sip::Transport* transport = nullptr;
  log::Logger log;  // the layer's logger
  TimerValues timers;
  // Called once, on the transaction's strand, when the transaction has ended.
  std::function<void(CommonTx&)> on_end;
  // The due times of all the transactions' timers.
  std::shared_ptr<TimerQueue> timer_queue = TimerQueue::New();
};

// Queue lengths of a transaction (acks, cancels, responses, errors).
inline constexpr std::size_t kTxQueueSize = 64;

class CommonTx : public virtual sip::Transaction, public std::enable_shared_from_this<CommonTx> {
 public:
  ~CommonTx() override;

  // sip::Transaction
  common::async::Signal Done() const override;
  common::async::Chan<common::Error> Errors() const override;
  TransactionKey Key() const override { return key_; }
  // Null once a completed server transaction has let its request go.
  sip::RequestPtr Origin() const override;
  std::string String() const override;

  const TransactionKey& KeyRef() const { return key_; }
  sip::Transport& Transport() const { return *env_->transport; }
  // Built on each call: the layer's logger with this transaction's prefix and fields.
  log::Logger Log() const;
  // The identity text: the address with the prefix 0x.
  std::string Ptr() const;
  bool Ended() const;

  virtual bool IsClient() const = 0;
  // Starts the machine. Called once, before anything else reaches the transaction.
  virtual common::Result<void> Init() = 0;
  // A message of this transaction from the layer; the machine runs it on the strand.
  virtual common::Result<void> Receive(sip::MessagePtr message) = 0;
  // Ends the transaction whatever its state; its queues and end signal close at once.
  void Terminate();
  // A send of this transaction that failed later, on the transport layer (a dial, a queued
  // stream write): the machine's transport-error input.
  void TransportFailed(common::Error err);

  // For tests: the machine's state, and a spin with any input (both on the strand).
  int StateForTest() const { return StateNow(); }
  common::Result<void> SpinForTest(int input) { return SpinInput(input, nullptr); }
  const asio::strand<asio::any_io_executor>& Strand() const { return strand_; }

  // From the timer queue: the entry of arming `generation` fell due.
  void TimerQueueDue(std::uint32_t generation);

 protected:
  CommonTx(std::shared_ptr<const TxEnv> env, TransactionKey key, sip::RequestPtr origin, bool reliable);

  virtual std::string_view Prefix() const = 0;
  virtual int StateNow() const = 0;
  // Spins the machine; `response` is the payload of a response input.
  virtual common::Result<void> SpinInput(int input, sip::ResponsePtr response) = 0;
  // A message of the wrong kind for this transaction; the text keeps its established
  // spelling ("recevied unexpected"), which log searches rely on.
  common::Error UnexpectedMessage(const sip::Message& message) const;
  // Spins and logs a refusal as "spin FSM to <name> failed: ...".
  void SpinLogged(int input, sip::ResponsePtr response, std::string_view name);
  virtual void OnTimer(int slot) = 0;
  virtual int TransportErrInput() const = 0;
  virtual std::string_view InputName(int input) const = 0;
  // Closes the kind's own queues (under lazy_mu_).
  virtual void CloseOwnQueuesLocked() = 0;

  template <class F>
  void Post(F&& f) {
    asio::post(strand_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(); });
  }
  // Runs `f` on the strand: at once, on the calling thread, when that thread runs the
  // executor and the strand is idle (no hand-over to another thread, nothing queued); queued
  // as by Post otherwise, and always when called from within the strand itself, so that a
  // machine never spins inside its own spin.
  template <class F>
  void Run(F&& f) {
    if (strand_.running_in_this_thread()) {
      Post(std::forward<F>(f));
      return;
    }
    asio::dispatch(strand_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(); });
  }

  // Timers, on the strand. A timer counts as started from StartTimer until StopTimer, also
  // after it fired (the machines ask that of timers A and G/H).
  // The most slots a machine has (the server's six: 100 Trying, G, H, I, J, L).
  static constexpr int kMaxTimers = 6;
  void StartTimer(int slot, Duration after);
  // Starts a timer that just fired again, `after` from when it was due rather than from now,
  // so that a schedule of retransmissions does not drift by the delays of its firings.
  void RestartTimer(int slot, Duration after);
  void StopTimer(int slot);
  bool TimerStarted(int slot) const { return timers_ && (timers_->started >> slot & 1U); }
  void StopAllTimers();

  // A queue made on first need, closed when the transaction has ended.
  template <class T>
  common::async::Chan<T> LazyChan(std::optional<common::async::Chan<T>>& slot) const {
    std::unique_lock lock(lazy_mu_);
    if (!slot) {
      slot.emplace(kTxQueueSize);
      if (ended_) slot->Close();
    }
    return *slot;
  }
  // Hands a value up without waiting: once ended it is dropped; a full queue means the user
  // agent does not keep up with copies of one message, and the copy is dropped with a warning.
  template <class T>
  void HandUp(std::optional<common::async::Chan<T>>& slot, T value, std::string_view what) {
    auto chan = LazyChan(slot);
    if (chan.TrySend(std::move(value)) || chan.IsClosed()) return;
    if (env_->log.Enabled(log::Level::kWarning)) Log().Warnf("{} queue full, {} dropped", what, what);
  }
  // Errors are never dropped: one that does not fit waits in a task of its own, and the
  // queue closes only after it was taken.
  void ReportError(common::Error err);
  void ReportTransportError(std::string_view what_failed);
  // Ends the transaction on the strand: closes the queues, stops the timers, tells the layer.
  void Delete();
  bool DebugEnabled() const { return env_->log.Enabled(log::Level::kDebug); }
  void Debug(std::string_view line) const {
    if (DebugEnabled()) Log().Debug(line);
  }

  // Lets the request go (on the strand); Origin() is null from then on.
  void ReleaseOrigin();

  const std::shared_ptr<const TxEnv> env_;
  const TransactionKey key_;
  // Read on the strand freely, elsewhere under lazy_mu_; only ReleaseOrigin changes it.
  sip::RequestPtr origin_;
  const asio::strand<asio::any_io_executor> strand_;
  const bool reliable_;
  // On the strand only.
  sip::ResponsePtr last_resp_;
  std::optional<common::Error> last_err_;
  // Guards what the user agent's tasks read: the lazily made queues and signal, `ended_` and
  // the origin once it may be let go.
  mutable util::SharedSpinLock lazy_mu_;
  bool ended_ = false;
  int error_senders_ = 0;  // errors waiting for room in errs_
  mutable std::optional<common::async::Chan<common::Error>> errs_;
  mutable std::optional<common::async::Signal> done_;

 private:
  // True for the one call that ended the transaction.
  bool End();
  void Finish();
  void Rearm();
  void OnTimersDue();

  // The earliest due time of the running timers has one entry in the layer's timer queue,
  // made for the arming number `generation`; while it waits, the transaction keeps itself
  // alive (`self`), as a pending timer would.
  struct Timers {
    using TimePoint = std::chrono::steady_clock::time_point;
    std::array<TimePoint, kMaxTimers> due{};
    std::array<Duration, kMaxTimers> after{};  // from when each was due to start
    std::uint8_t running = 0;  // bit per slot
    std::uint8_t started = 0;
    TimePoint armed_for = TimePoint::max();
    std::shared_ptr<CommonTx> self;
  };
  std::unique_ptr<Timers> timers_;
  std::atomic<std::uint32_t> timer_generation_{0};  // written on the strand only
  bool finished_ = false;  // on the strand
};

}  // namespace sipstack::transaction
