#pragma once
// A first-in first-out queue without a size limit between an input and an output queue of 3
// entries each, moved by one task of its own: producers never wait for a slow consumer longer
// than the task takes to buffer. Header-only over pkg/common/async; a target that uses it
// links pkg_common_async (the util library itself stays free of Asio).
//
//   ElasticChan<MessagePtr> q;
//   q.Init();
//   q.SetLog(logger);
//   q.Run(executor);
//   co_await q.In.Send(m);                     // producers
//   auto m = co_await q.Out.Receive();         // consumers, in the order put in
//   co_await q.Stop();                         // after every item left was taken from Out

#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pkg/common/async/chan.h"
#include "pkg/common/async/signal.h"
#include "pkg/sipstack/log/logger.h"

namespace sipstack::util {

namespace asio = boost::asio;

template <class T>
class ElasticChan {
 public:
  common::async::Chan<T> In{3};
  common::async::Chan<T> Out{3};

  // New queues and a new done signal.
  void Init() {
    In = common::async::Chan<T>(3);
    Out = common::async::Chan<T>(3);
    done_ = common::async::Signal();
    stopping_ = false;
  }

  void SetLog(const log::Logger& logger) {
    std::unique_lock lock(log_mu_);
    log_ = logger.WithPrefix("util.ElasticChan").WithFields({{"elastic_chan_ptr", Address()}});
  }
  log::Logger Log() const {
    std::shared_lock lock(log_mu_);
    return log_;
  }

  // Starts the queue's task on `executor`.
  void Run(const asio::any_io_executor& executor) {
    asio::co_spawn(executor, Loop(), [log = Log()](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log.Errorf("elastic chan task failed: {}", ex.what());
      }
    });
  }

  // Closes In and waits until the task has handed every buffered item to Out and ended. A
  // second call returns at once.
  asio::awaitable<void> Stop() {
    if (done_.IsClosed() || stopping_.exchange(true)) {
      co_await done_.Wait();
      co_return;
    }
    Log().Trace("stopping elastic chan...");
    In.Close();
    co_await done_.Wait();
    Log().Trace("elastic chan stopped");
  }

  // The end of the queue's task.
  common::async::Signal Done() const { return done_; }

 private:
  std::string Address() const { return fmt::format("{}", static_cast<const void*>(this)); }

  void TraceItem(const char* what, const T& item) const {
    log::Logger log = Log();
    if (!log.Enabled(log::Level::kTrace)) return;
    if constexpr (fmt::is_formattable<T>::value) {
      log.Tracef("ElasticChan {} {} '{}'", Address(), what, item);
    } else {
      log.Tracef("ElasticChan {} {} item", Address(), what);
    }
  }

  asio::awaitable<void> Loop() {
    struct CloseDone {
      common::async::Signal done;
      ~CloseDone() { done.Close(); }
    } close_done{done_};
    std::deque<T> buffer;
    auto here = asio::bind_executor(co_await asio::this_coro::executor, asio::deferred);
    bool open = true;
    while (open) {
      if (buffer.empty()) {
        auto value = co_await In.Receive();
        if (!value) break;
        TraceItem("gets", *value);
        buffer.push_back(std::move(*value));
        continue;
      }
      // Whichever comes first: a consumer takes the oldest item, or a producer puts one in.
      // Both may complete together; each result is handled.
      auto [order, send_ec, receive_ec, value] =
          co_await asio::experimental::make_parallel_group(Out.AsyncSend(buffer.front(), here), In.AsyncReceive(here))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      if (!send_ec) {
        TraceItem("sends", buffer.front());
        buffer.pop_front();
      }
      if (!receive_ec && value) {
        TraceItem("gets", *value);
        buffer.push_back(std::move(*value));
      } else if (receive_ec && receive_ec != asio::error::operation_aborted) {
        open = false;  // In closed and drained
      }
    }
    Log().Trace("elastic chan will dispose");
    Log().Trace("elastic chan disposing...");
    for (auto& item : buffer) {
      if (!co_await Out.Send(std::move(item))) break;
    }
    Log().Trace("elastic chan disposed");
  }

  common::async::Signal done_;
  std::atomic<bool> stopping_{false};
  mutable std::shared_mutex log_mu_;
  log::Logger log_;
};

}  // namespace sipstack::util
