#pragma once
// A first-in first-out queue without a size limit between an input and an output queue of 3
// entries each, moved by one task of its own: producers never wait for a slow consumer longer
// than the task takes to buffer. Items may be move-only. Header-only over pkg/common/async; a target that uses it
// links pkg_sipstack_util_elastic_chan (the util library itself is built free of Asio).
//
//   ElasticChan<MessagePtr> q;
//   q.Init();
//   q.SetLog(logger);
//   q.Run(executor);
//   co_await q.In.Send(m);                     // producers
//   auto m = co_await q.Out.Receive();         // consumers, in the order put in
//   co_await q.Stop();                         // after every item left was taken from Out

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pkg/common/async/chan.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/async/spawn.h"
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

  // Starts the queue's task on a strand of `executor`.
  void Run(const asio::any_io_executor& executor) {
    common::async::Spawn(asio::make_strand(executor), Loop(),
                         {.name = "elastic chan", .on_exception = [log = Log()](std::string_view what) {
                            log.Errorf("elastic chan task failed: {}", what);
                          }});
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

  // The text of an item for a trace line, or nothing when trace lines are off. The "sends"
  // line takes it before the item is handed on: a move-only item is gone once taken.
  std::optional<std::string> TraceText(const T& item) const {
    if (!Log().Enabled(log::Level::kTrace)) return std::nullopt;
    if constexpr (fmt::is_formattable<T>::value) {
      return fmt::format("{}", item);
    } else {
      return "item";
    }
  }
  void Trace(const char* what, const std::optional<std::string>& text) const {
    if (text) Log().Tracef("ElasticChan {} {} '{}'", Address(), what, *text);
  }

  // Runs on a strand of its own (Run), which the parallel group needs: on the bare
  // multi-threaded executor its branches complete together and it races inside asio. The
  // offer hands back the oldest item when a new one came first, so no item is lost or
  // copied. Once Out is closed nobody can take an item: they are dropped, and the task goes
  // on taking from In (so producers never hang) until In is closed too.
  asio::awaitable<void> Loop() {
    struct CloseDone {
      common::async::Signal done;
      ~CloseDone() { done.Close(); }
    } close_done{done_};
    std::deque<T> buffer;
    auto here = asio::bind_executor(co_await asio::this_coro::executor, asio::deferred);
    bool out_open = true;
    while (true) {
      if (buffer.empty() || !out_open) {
        auto value = co_await In.Receive();
        if (!value) break;
        if (!out_open) continue;
        Trace("gets", TraceText(*value));
        buffer.push_back(std::move(*value));
        continue;
      }
      // Whichever comes first: a consumer takes the oldest item, or a producer puts one in.
      // Both may complete together; each result is handled.
      std::optional<std::string> front_text = TraceText(buffer.front());
      auto [order, offer_ec, back, receive_ec, value] =
          co_await asio::experimental::make_parallel_group(Out.AsyncOffer(std::move(buffer.front()), here),
                                                           In.AsyncReceive(here))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      if (!offer_ec) {
        Trace("sends", front_text);
        buffer.pop_front();
      } else if (offer_ec == asio::experimental::error::channel_closed) {
        out_open = false;
        buffer.clear();
      } else if (back) {
        buffer.front() = std::move(*back);
      }
      if (!receive_ec && value) {
        if (out_open) {
          Trace("gets", TraceText(*value));
          buffer.push_back(std::move(*value));
        }
      } else if (receive_ec && receive_ec != asio::error::operation_aborted) {
        break;  // In closed and drained
      }
    }
    Log().Trace("elastic chan will dispose");
    Log().Trace("elastic chan disposing...");
    for (auto& item : buffer) {
      if (!out_open || !co_await Out.Send(std::move(item))) break;
    }
    Log().Trace("elastic chan disposed");
  }

  common::async::Signal done_;
  std::atomic<bool> stopping_{false};
  mutable std::shared_mutex log_mu_;
  log::Logger log_;
};

}  // namespace sipstack::util
