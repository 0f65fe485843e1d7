#pragma once
// The due times of every transaction of a layer, on one steady timer.
//
// Tens of thousands of transactions wait at once (a non-INVITE server transaction lives 64*T1
// after its answer), and an asio timer each, with its wait and its callback, costs more than
// the rest of such a transaction's work. Here a transaction is one entry of about 32 bytes,
// and the one timer is armed for the earliest entry.
//
// Entries of one duration are made in the order they fall due, so they sit in a first-in,
// first-out lane of that duration; an entry that would land before the end of its lane (a
// retransmission restarted from when it was due, or two threads racing) goes to a heap beside
// the lanes instead. A lane of a long duration (one second or more: timers B, D, F, H, J, L
// and M with the RFC's T1) fires its entries together up to kCoarse after their due time, so
// the one timer is armed at most every kCoarse for them; shorter lanes and the heap fire at
// their due time. No entry fires early.
//
// An entry names its transaction weakly, with the arming number it was made for: a
// transaction that re-arms or stops its timer bumps its number and so leaves the old entry
// to lapse, and a transaction that is gone leaves nothing behind but that entry. The queue
// counts the transactions that wait (Hold/Release, from their strands); when none is left it
// drops the lapsed entries and its timer, so an executor whose work is done runs out.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "pkg/common/async/timer.h"

namespace sipstack::transaction {

class CommonTx;

class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Duration = Clock::duration;
  // How late a long lane may fire; the RFC's timers of 32 s lose nothing by it.
  static constexpr Duration kCoarse = std::chrono::milliseconds(10);
  static constexpr Duration kLong = std::chrono::seconds(1);

  static std::shared_ptr<TimerQueue> New() { return std::make_shared<TimerQueue>(); }
  ~TimerQueue();

  // An entry for `tx`, due at `due`, which is `after` from when its timer started; when it
  // falls due, `tx->TimerQueueDue(generation)` is called, unless the transaction is gone or
  // its arming number moved on. The timer is made on `executor` at the first entry.
  void Add(const boost::asio::any_io_executor& executor, TimePoint due, Duration after, std::weak_ptr<CommonTx> tx,
           std::uint32_t generation);
  // One more transaction waits on an entry / one fewer.
  void Hold();
  void Release();

  // For tests and figures: entries held, lapsed ones included.
  std::size_t Size() const;

 private:
  struct Entry {
    TimePoint due;
    std::weak_ptr<CommonTx> tx;
    std::uint32_t generation;
  };
  struct Lane {
    Duration after;
    std::deque<Entry> entries;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const { return a.due > b.due; }
  };
  static constexpr std::size_t kMaxLanes = 16;

  // The first moment something is to fire, or nullopt; under mu_.
  std::optional<TimePoint> NextFiring() const;
  void ArmLocked(TimePoint at);
  void OnExpiry();

  mutable std::mutex mu_;
  std::vector<Lane> lanes_;
  std::vector<Entry> heap_;  // min-heap on due (Later)
  std::size_t waiting_ = 0;  // transactions with an entry that counts
  std::optional<common::async::Timer> timer_;
  std::optional<TimePoint> armed_for_;
};

}  // namespace sipstack::transaction
