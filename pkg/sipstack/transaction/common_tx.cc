/*
 * Carries the life that client and server transactions share: their end, their error queue and
 * their timers. An end has two halves: End marks it under lazy_mu_ and closes the signal on the
 * calling thread, while Finish does the strand's share, stopping the timers and telling the layer.
 * Timers are slots in one record; Rearm queues the earliest, TimerQueueDue brings it back to the
 * strand, and OnTimersDue fires one slot through OnTimer and arms again.
 */
#include "pkg/sipstack/transaction/common_tx.h"

#include <fmt/format.h>

#include "pkg/common/async/spawn.h"
#include "pkg/sipstack/sip/errors.h"
#include "pkg/sipstack/transaction/errors.h"

namespace sipstack::transaction {

// Members initialise in the order the class declares them, so env_ is set before strand_ reads its
// executor; the parameter env is already moved from by then.
CommonTx::CommonTx(std::shared_ptr<const TxEnv> env, TransactionKey key, sip::RequestPtr origin, bool reliable)
    : env_(std::move(env)),
      key_(std::move(key)),
      origin_(std::move(origin)),
      strand_(asio::make_strand(env_->executor)),
      reliable_(reliable) {}

CommonTx::~CommonTx() = default;

std::string CommonTx::Ptr() const { return fmt::format("{}", fmt::ptr(this)); }

log::Logger CommonTx::Log() const {
  log::Logger logger = env_->log.WithPrefix(std::string(Prefix()));
  if (auto origin = Origin()) logger = logger.WithFields(origin->Fields());
  return logger.WithFields({{"transaction_ptr", Ptr()}, {"transaction_key", key_}});
}

sip::RequestPtr CommonTx::Origin() const {
  std::shared_lock lock(lazy_mu_);
  return origin_;
}

void CommonTx::ReleaseOrigin() {
  sip::RequestPtr released;  // freed outside the lock
  // Taken after `released` is declared: locals are destroyed in reverse, so the lock goes first
  // and the request after it.
  std::unique_lock lock(lazy_mu_);
  released.swap(origin_);
}

std::string CommonTx::String() const {
  log::Logger logger = Log();
  return fmt::format("{}<{}>", logger.Prefix(), logger.Fields().With("key", key_).String());
}

bool CommonTx::Ended() const {
  std::shared_lock lock(lazy_mu_);
  return ended_;
}

common::async::Signal CommonTx::Done() const {
  std::unique_lock lock(lazy_mu_);
  if (!done_) {
    done_.emplace();
    // A signal first asked for after the end must come closed, since End will not run its closing
    // again.
    if (ended_) done_->Close();
  }
  return *done_;
}

common::async::Chan<common::Error> CommonTx::Errors() const { return LazyChan(errs_); }

void CommonTx::Terminate() {
  // Finish touches the timers, so it goes to the strand even though End may run on any thread; a
  // second call gets false and posts nothing.
  if (End()) Post([this] { Finish(); });
}

// The layer drops the transaction before its end signal closes, so whoever saw it end finds
// it gone from the store.
void CommonTx::Delete() {
  Finish();
  End();
}

bool CommonTx::End() {
  std::unique_lock lock(lazy_mu_);
  if (ended_) return false;
  ended_ = true;
  if (done_) done_->Close();
  CloseOwnQueuesLocked();
  // With errors still waiting for room the queue stays open here, and the last sender in
  // ReportError closes it.
  if (errs_ && error_senders_ == 0) errs_->Close();
  return true;
}

void CommonTx::Finish() {
  // A Finish posted by Terminate may follow one already run by Delete; the flag keeps on_end to a
  // single call and makes later StartTimer calls do nothing.
  if (finished_) return;
  finished_ = true;
  StopAllTimers();
  Debug("transaction done");
  if (env_->on_end) env_->on_end(*this);
}

void CommonTx::TransportFailed(common::Error err) {
  Post([this, err = std::move(err)]() mutable {
    if (Ended()) return;
    // Stored before the spin because ReportTransportError reads its cause from here.
    last_err_ = std::move(err);
    SpinLogged(TransportErrInput(), nullptr, InputName(TransportErrInput()));
  });
}

common::Error CommonTx::UnexpectedMessage(const sip::Message& message) const {
  return sip::MakeMessageError(sip::ErrorKind::kUnexpectedMessage,
                               fmt::format("{} recevied unexpected {}", String(), message.Short()), message.String());
}

void CommonTx::SpinLogged(int input, sip::ResponsePtr response, std::string_view name) {
  auto spun = SpinInput(input, std::move(response));
  if (!spun && env_->log.Enabled(log::Level::kError)) {
    Log().Errorf("spin FSM to {} failed: {}", name, spun.error().Text());
  }
}

void CommonTx::ReportError(common::Error err) {
  auto chan = Errors();
  if (chan.TrySend(err) || chan.IsClosed()) return;
  {
    std::unique_lock lock(lazy_mu_);
    ++error_senders_;
  }
  common::async::Spawn(
      strand_,
      [self = shared_from_this(), chan, err = std::move(err)]() -> asio::awaitable<void> {
        co_await chan.Send(err);
        std::unique_lock lock(self->lazy_mu_);
        // With two errors waiting at the end, the first sender brings the count to 1 and leaves
        // the queue open, the second brings it to 0 and closes it.
        if (--self->error_senders_ == 0 && self->ended_) chan.Close();
      },
      {.name = "transaction error hand-up"});
}

void CommonTx::ReportTransportError(std::string_view what_failed) {
  std::string cause = fmt::format("transaction failed to send {}: {}", what_failed,
                                  last_err_ ? last_err_->Text() : std::string("<nil>"));
  ReportError(TxTransportError(cause, key_, Ptr()));
}

// ---- timers ----

void CommonTx::StartTimer(int slot, Duration after) {
  if (finished_) return;
  if (!timers_) timers_ = std::make_unique<Timers>();
  timers_->due[slot] = std::chrono::steady_clock::now() + after;
  timers_->after[slot] = after;
  timers_->running |= static_cast<std::uint8_t>(1U << slot);
  timers_->started |= static_cast<std::uint8_t>(1U << slot);
  Rearm();
}

void CommonTx::RestartTimer(int slot, Duration after) {
  if (!timers_ || !(timers_->started >> slot & 1U)) {
    StartTimer(slot, after);
    return;
  }
  if (finished_) return;
  // Due at 500 ms, fired at 530 ms and restarted with 1000 ms, the slot is next due at 1500 ms,
  // not 1530 ms.
  timers_->due[slot] += after;
  timers_->after[slot] = after;
  timers_->running |= static_cast<std::uint8_t>(1U << slot);
  Rearm();
}

void CommonTx::StopTimer(int slot) {
  if (!timers_) return;
  timers_->running &= static_cast<std::uint8_t>(~(1U << slot));
  timers_->started &= static_cast<std::uint8_t>(~(1U << slot));
  Rearm();
}

void CommonTx::StopAllTimers() {
  if (!timers_) return;
  timers_->running = 0;
  timers_->started = 0;
  Rearm();
}

// The queue holds one entry per transaction, for the earliest due of its running timers; an
// entry of an earlier arming lapses by its number.
void CommonTx::Rearm() {
  Timers& t = *timers_;
  int earliest = -1;
  for (int slot = 0; slot < kMaxTimers; ++slot) {
    if ((t.running >> slot & 1U) && (earliest < 0 || t.due[slot] < t.due[earliest])) earliest = slot;
  }
  const auto at = earliest < 0 ? Timers::TimePoint::max() : t.due[earliest];
  // An entry already waiting for this instant serves whichever slot is now earliest, as
  // OnTimersDue picks the slot afresh.
  if (at == t.armed_for) return;
  TimerQueue& queue = *env_->timer_queue;
  const std::uint32_t generation = timer_generation_.load(std::memory_order_relaxed) + 1;
  timer_generation_.store(generation, std::memory_order_relaxed);
  if (earliest < 0) {
    t.armed_for = at;
    t.self.reset();
    queue.Release();
    return;
  }
  // Hold and self are taken only when going from unarmed to armed. Moving from 500 ms to 200 ms
  // adds an entry with a new generation but keeps the one hold, which a single Release then
  // balances.
  if (t.armed_for == Timers::TimePoint::max()) {
    t.self = shared_from_this();
    queue.Hold();
  }
  t.armed_for = at;
  queue.Add(env_->executor, at, t.after[earliest], weak_from_this(), generation);
}

void CommonTx::TimerQueueDue(std::uint32_t generation) {
  if (timer_generation_.load(std::memory_order_relaxed) != generation) return;
  Run([this, generation] {
    // Checked again because a timer may be stopped or moved on the strand while this waits its
    // turn.
    if (timer_generation_.load(std::memory_order_relaxed) == generation) OnTimersDue();
  });
}

// One firing per run of the handler: a firing that is due at once (a schedule that fell
// behind) goes through the strand again, after the inputs posted meanwhile (an ACK that
// stops a retransmission is heard first).
void CommonTx::OnTimersDue() {
  Timers& t = *timers_;
  // The entry is used up: the transaction no longer waits on the queue until Rearm.
  t.armed_for = Timers::TimePoint::max();
  auto self = std::move(t.self);
  // Gives back the hold of the used entry. As armed_for is already max, Rearm takes a new hold if
  // a slot still runs, and otherwise returns without a second Release.
  env_->timer_queue->Release();
  if (Ended()) {
    StopAllTimers();
    return;
  }
  auto now = std::chrono::steady_clock::now();
  int due_slot = -1;
  for (int slot = 0; slot < kMaxTimers; ++slot) {
    if ((t.running >> slot & 1U) && t.due[slot] <= now && (due_slot < 0 || t.due[slot] < t.due[due_slot])) {
      due_slot = slot;
    }
  }
  if (due_slot >= 0) {
    // Cleared before OnTimer, which may restart the same slot; clearing afterwards would wipe that
    // restart. The started bit stays set.
    t.running &= static_cast<std::uint8_t>(~(1U << due_slot));
    OnTimer(due_slot);
  }
  if (timers_) Rearm();
}

}  // namespace sipstack::transaction
