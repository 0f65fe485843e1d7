/*
 * Keeps the count under the state's mutex and turns each change into the ready flag and wake-ups
 * that the waits rely on.
 */
#include "pkg/common/async/wait_group.h"

#include <stdexcept>

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace common::async {

WaitGroup::WaitGroup() : state_(std::make_shared<State>()) {}

void WaitGroup::Add(std::int64_t delta) const {
  std::lock_guard lock(state_->mu);
  // Checked before the change, so one Done too many throws and leaves the count as it was.
  if (state_->count + delta < 0) throw std::logic_error("WaitGroup count below zero");
  state_->count += delta;
  // Going from 0 to 1 clears the flag again, so a group can be reused.
  state_->ready.store(state_->count == 0, std::memory_order_release);
  if (state_->count == 0) state_->WakeAllLocked();
}

std::int64_t WaitGroup::Count() const {
  std::lock_guard lock(state_->mu);
  return state_->count;
}

asio::awaitable<void> WaitGroup::Wait() const {
  auto [ec] = co_await AsyncWait(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace common::async
