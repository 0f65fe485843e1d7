#include "pkg/common/async/signal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace common::async {

Signal::Signal() : state_(std::make_shared<detail::WaitState>(false)) {}

bool Signal::Close() const {
  std::lock_guard lock(state_->mu);
  if (state_->ready) return false;
  state_->ready = true;
  state_->WakeAllLocked();
  return true;
}

bool Signal::IsClosed() const {
  std::lock_guard lock(state_->mu);
  return state_->ready;
}

asio::awaitable<void> Signal::Wait() const {
  auto [ec] = co_await AsyncWait(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace common::async
