/*
 * Lets many transactions share one timer. Add files each deadline in a lane of entries with the
 * same wait, or in a heap, and arms the timer for the earliest wake-up. OnExpiry collects what is
 * due, arms again for the rest and then notifies the transactions, which are held only weakly.
 * Hold and Release count users, and the last Release empties the queue and drops the timer.
 */
#include "pkg/sipstack/transaction/timer_queue.h"

#include <algorithm>

#include "pkg/sipstack/transaction/common_tx.h"

namespace sipstack::transaction {

TimerQueue::~TimerQueue() = default;

void TimerQueue::Add(const boost::asio::any_io_executor& executor, TimePoint due, Duration after,
                     std::weak_ptr<CommonTx> tx, std::uint32_t generation) {
  std::lock_guard lock(mu_);
  if (!timer_) timer_.emplace(executor);
  Entry entry{due, std::move(tx), generation};
  auto lane = std::find_if(lanes_.begin(), lanes_.end(), [&](const Lane& l) { return l.after == after; });
  if (lane == lanes_.end() && lanes_.size() < kMaxLanes) {
    lanes_.push_back(Lane{after, {}});
    lane = lanes_.end() - 1;
  }
  // A lane must stay sorted by due time, since only its front is examined. With 100 and 120
  // queued, a 110 goes to the heap, as does a new wait once kMaxLanes lanes exist.
  if (lane != lanes_.end() && (lane->entries.empty() || lane->entries.back().due <= due)) {
    lane->entries.push_back(std::move(entry));
    // Long waits wake up to kCoarse late, so neighbouring deadlines can share one expiry.
    ArmLocked(due + (after >= kLong ? kCoarse : Duration::zero()));
    return;
  }
  heap_.push_back(std::move(entry));
  std::push_heap(heap_.begin(), heap_.end(), Later{});
  ArmLocked(due);
}

void TimerQueue::Hold() {
  std::lock_guard lock(mu_);
  ++waiting_;
}

void TimerQueue::Release() {
  std::lock_guard lock(mu_);
  if (--waiting_ > 0) return;
  // Whatever is left has lapsed.
  for (auto& lane : lanes_) lane.entries.clear();
  heap_.clear();
  // The timer goes too, so that it never outlives the executor of the transactions that
  // made it (an executor whose work is done may go before the layer's environment).
  timer_.reset();
  armed_for_.reset();
}

std::size_t TimerQueue::Size() const {
  std::lock_guard lock(mu_);
  std::size_t n = heap_.size();
  for (const auto& lane : lanes_) n += lane.entries.size();
  return n;
}

// Takes no lock itself; OnExpiry calls it with mu_ held.
std::optional<TimerQueue::TimePoint> TimerQueue::NextFiring() const {
  std::optional<TimePoint> next;
  auto consider = [&](TimePoint at) {
    if (!next || at < *next) next = at;
  };
  for (const auto& lane : lanes_) {
    if (!lane.entries.empty()) consider(lane.entries.front().due + (lane.after >= kLong ? kCoarse : Duration::zero()));
  }
  if (!heap_.empty()) consider(heap_.front().due);
  return next;
}

void TimerQueue::ArmLocked(TimePoint at) {
  if (armed_for_ && *armed_for_ <= at) return;  // its expiry arms again for what is left
  armed_for_ = at;
  timer_->Arm(at - Clock::now(), [weak = weak_from_this()] {
    if (auto queue = weak.lock()) queue->OnExpiry();
  });
}

void TimerQueue::OnExpiry() {
  std::vector<Entry> fired;
  {
    std::lock_guard lock(mu_);
    armed_for_.reset();
    const TimePoint now = Clock::now();
    for (auto& lane : lanes_) {
      // Compares the bare due time, so an earlier wake-up also collects long entries still within
      // their kCoarse delay.
      while (!lane.entries.empty() && lane.entries.front().due <= now) {
        fired.push_back(std::move(lane.entries.front()));
        lane.entries.pop_front();
      }
    }
    while (!heap_.empty() && heap_.front().due <= now) {
      std::pop_heap(heap_.begin(), heap_.end(), Later{});
      fired.push_back(std::move(heap_.back()));
      heap_.pop_back();
    }
    if (auto next = NextFiring()) ArmLocked(*next);
  }
  // Runs after mu_ is released, so a transaction can call Add or Release from here. Order is lane
  // by lane, then heap, not strictly by due time.
  for (auto& entry : fired) {
    if (auto tx = entry.tx.lock()) tx->TimerQueueDue(entry.generation);
  }
}

}  // namespace sipstack::transaction
