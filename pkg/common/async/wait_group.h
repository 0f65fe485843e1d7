#pragma once
// Counts running workers; waiters resume when the count is back at zero. An owner Adds before
// it starts a worker and each worker calls Done on every way out (SpawnOptions::on_exit).
// Copies share one count. A count below zero is a programming error (std::logic_error).

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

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

  void Add(std::int64_t delta = 1);
  void Done() { Add(-1); }
  std::int64_t Count() const;

  // Completes with no error when the count is zero (at once when it is already).
  template <asio::completion_token_for<void(error_code)> Token>
  auto AsyncWait(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [state = state_](auto handler) { state->StartWait(std::move(handler)); }, token);
  }

  // Throws boost::system::system_error only when the wait itself is cancelled.
  asio::awaitable<void> Wait();
  void BlockingWait();

 private:
  struct State : std::enable_shared_from_this<State> {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::int64_t count = 0;
    detail::OpQueue<detail::PendingOp<error_code>> waiters;

    template <class Handler>
    void StartWait(Handler handler) {
      std::lock_guard lock(mu);
      if (count == 0) {
        detail::PendingOp<error_code>(std::move(handler)).Complete(error_code());
        return;
      }
      auto slot = asio::get_associated_cancellation_slot(handler);
      std::uint64_t id = waiters.Push(detail::PendingOp<error_code>(std::move(handler)));
      detail::BindCancel(slot, shared_from_this(), id);
    }
    void Cancel(std::uint64_t id);
  };

  std::shared_ptr<State> state_;
};

}  // namespace common::async
