#include "pkg/common/async/blocking_pool.h"

namespace common::async {

BlockingPool::BlockingPool(Options options) : options_(options) {
  if (options_.threads == 0) options_.threads = 1;
  threads_.reserve(options_.threads);
  for (std::size_t i = 0; i < options_.threads; ++i) threads_.emplace_back([this] { Work(); });
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool BlockingPool::TrySubmit(std::function<void()> job) {
  // The worker is woken under the lock: a job can then end, and its owner destroy the pool,
  // only once this call no longer touches the pool. Woken after the unlock, the worker could
  // finish the job while this thread was still inside notify_one on a destroyed pool.
  std::lock_guard lock(mu_);
  if (stopping_ || jobs_.size() >= options_.queue) return false;
  jobs_.push_back(std::move(job));
  cv_.notify_one();
  return true;
}

std::size_t BlockingPool::Queued() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void BlockingPool::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace common::async
