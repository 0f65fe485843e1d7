#include "pkg/common/async/signal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace common::async {

Signal::Signal() : state_(std::make_shared<State>()) {}

bool Signal::Close() {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return false;
  state_->closed = true;
  while (auto op = state_->waiters.PopFront()) op->Complete(error_code());
  state_->cv.notify_all();
  return true;
}

bool Signal::IsClosed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

asio::awaitable<void> Signal::Wait() {
  auto [ec] = co_await AsyncWait(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
}

void Signal::BlockingWait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->closed; });
}

void Signal::State::Cancel(std::uint64_t id) {
  std::lock_guard lock(mu);
  if (auto op = waiters.Remove(id)) op->Complete(asio::error::operation_aborted);
}

}  // namespace common::async
