/*
 * Implements a one-way closed flag on a shared wait state: Close sets the flag and wakes the
 * waiters under one lock, while IsClosed reads it without locking.
 */
#include "pkg/common/async/signal.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace common::async {

Signal::Signal() : state_(std::make_shared<detail::WaitState>(false)) {}

bool Signal::Close() const {
  std::lock_guard lock(state_->mu);
  // The mutex already orders competing closers, so a relaxed load is enough; the release store
  // below pairs with the acquire load in IsClosed.
  if (state_->ready.load(std::memory_order_relaxed)) return false;
  state_->ready.store(true, std::memory_order_release);
  state_->WakeAllLocked();
  return true;
}

bool Signal::IsClosed() const {
  return state_->ready.load(std::memory_order_acquire);
}

asio::awaitable<void> Signal::Wait() const {
  auto [ec] = co_await AsyncWait(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace common::async
