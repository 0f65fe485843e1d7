#pragma once
// Counts running workers; waiters resume when the count is back at zero. An owner Adds before
// it starts a worker and each worker calls Done on every way out (SpawnOptions::on_exit).
// Copies share one count (its operations are const, as those of a shared_ptr). A count below zero is a programming error (std::logic_error).

#include <cstdint>
#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "pkg/common/async/pending_op.h"

namespace common::async {

namespace asio = boost::asio;
using boost::system::error_code;

class WaitGroup {
 public:
  WaitGroup();

  void Add(std::int64_t delta = 1) const;
  void Done() const { Add(-1); }
  std::int64_t Count() const;

  // Completes with no error when the count is zero (at once when it is already).
  template <asio::completion_token_for<void(error_code)> Token>
  auto AsyncWait(Token&& token) const {
    return asio::async_initiate<Token, void(error_code)>(
        [state = state_](auto handler) mutable { detail::WaitState::StartWait(std::move(state), std::move(handler)); },
        token);
  }

  // Throws boost::system::system_error only when the wait itself is cancelled.
  asio::awaitable<void> Wait() const;
  void BlockingWait() const { state_->BlockingWait(); }

 private:
  struct State : detail::WaitState {  // ready: count is zero
    State() : WaitState(true) {}
    std::int64_t count = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace common::async
