#pragma once
// The blocking thread pool: library calls that block (directory binds, password hashing)
// run here, never on an io_context thread. The queue is bounded, so a flood of requests
// is refused at once instead of piling up work (and memory) without limit.
//
//   BlockingPool pool({.threads = 2, .queue = 64});
//   std::optional<bool> ok = co_await pool.Run([&] { return CheckHash(...); });
//   if (!ok) ...  // the queue was full (or the pool stopped): nothing ran
//
// The result is handed back on the awaiting coroutine's executor.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common::async {

namespace asio = boost::asio;

class BlockingPool {
 public:
  struct Options {
    std::size_t threads = 2;
    std::size_t queue = 64;  // jobs waiting for a thread, beyond those running
  };

  explicit BlockingPool(Options options);
  ~BlockingPool();  // runs what is queued, then joins
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; false (and `job` dropped unrun) when the queue is full or the pool stopped.
  bool TrySubmit(std::function<void()> job);

  // Runs a copy of `fn` on a pool thread; nullopt when it could not be queued.
  template <class Fn, class R = std::invoke_result_t<std::decay_t<Fn>&>>
  asio::awaitable<std::optional<R>> Run(const Fn& fn) {
    // Not a coroutine itself: `fn` moves straight into the operation.
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(
        [this, fn](auto handler) mutable {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          const bool queued = TrySubmit([fn = std::move(fn), shared]() mutable {
            std::optional<R> result(fn());
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
          });
          if (!queued) {
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared]() mutable { (*shared)(std::optional<R>()); });
          }
        },
        asio::use_awaitable);
  }

  std::size_t Queued() const;

 private:
  void Work();

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace common::async
