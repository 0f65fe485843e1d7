#pragma once
// Fixtures of the transaction tests: an in-memory Transport that records what is sent and
// lets a test feed incoming messages, a log backend that keeps its lines, and typical
// requests and responses.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "pkg/common/async/chan.h"
#include "pkg/common/async/test_util.h"
#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/header.h"
#include "pkg/sipstack/sip/test_util.h"
#include "pkg/sipstack/sip/transaction.h"
#include "pkg/sipstack/transaction/common_tx.h"

namespace sipstack::transaction::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Long enough never to be reached on a loaded machine: a wait that ends there is a failure.
inline constexpr auto kPatience = 20s;

// T1 = 10 ms: a whole 64*T1 schedule takes 640 ms.
inline TimerValues FastTimers() { return {.t1 = 10ms, .t2 = 80ms, .t4 = 50ms, .trying = 40ms}; }

class FakeTransport : public sip::Transport {
 public:
  struct Sent {
    sip::MessagePtr message;
    Clock::time_point at;
  };

  bool IsReliable(std::string_view network) const override { return network != "UDP"; }
  bool IsStreamed(std::string_view network) const override { return network != "UDP"; }
  common::async::Chan<sip::MessagePtr> Messages() override { return incoming; }
  common::Result<void> Send(sip::MessagePtr message) override {
    std::function<void(const sip::MessagePtr&)> hook;
    {
      std::lock_guard lock(mu_);
      if (fail && fail(*message)) return common::Fail("send failed on purpose");
      sent_.push_back({message, Clock::now()});
      hook = on_send;
    }
    cv_.notify_all();
    if (hook) hook(message);
    return {};
  }

  // Incoming messages, as the transport layer would deliver them.
  common::async::Chan<sip::MessagePtr> incoming{4096};
  // Set before use: which sends fail, and what runs after each successful one.
  std::function<bool(const sip::Message&)> fail;
  std::function<void(const sip::MessagePtr&)> on_send;

  std::vector<Sent> SentMatching(const std::function<bool(const sip::Message&)>& pred) const {
    std::lock_guard lock(mu_);
    std::vector<Sent> out;
    for (const auto& s : sent_)
      if (pred(*s.message)) out.push_back(s);
    return out;
  }
  std::vector<Sent> All() const {
    return SentMatching([](const sip::Message&) { return true; });
  }
  // Waits until `n` sends match; false at the end of patience.
  bool WaitSent(std::size_t n, const std::function<bool(const sip::Message&)>& pred) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      std::size_t count = 0;
      for (const auto& s : sent_) count += pred(*s.message) ? 1 : 0;
      return count >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Sent> sent_;
};

// Predicates over sent messages.
inline std::function<bool(const sip::Message&)> IsResponse(sip::StatusCode status, std::string method = "") {
  return [status, method](const sip::Message& m) {
    if (!m.IsResponse()) return false;
    const auto& r = static_cast<const sip::Response&>(m);
    return r.StatusCode() == status && (method.empty() || (r.CSeq() && r.CSeq()->method_name == method));
  };
}
inline std::function<bool(const sip::Message&)> IsRequest(std::string method) {
  return [method](const sip::Message& m) {
    return m.IsRequest() && static_cast<const sip::Request&>(m).Method() == method;
  };
}

// Keeps every log line.
class CaptureBackend : public log::Backend {
 public:
  void Write(log::Level level, const log::Fields&, std::string_view msg) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::string(msg)});
  }
  std::size_t Count(log::Level level, std::string_view part) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [l, m] : lines_) n += (l == level && m.find(part) != std::string::npos) ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

// Takes the next value of a queue, waiting at most kPatience; std::nullopt once it is closed.
// Fails the test when nothing came.
template <class T>
std::optional<T> Take(boost::asio::io_context& io, const common::async::Chan<T>& chan) {
  auto future = boost::asio::co_spawn(io, chan.Receive(), boost::asio::use_future);
  if (future.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "nothing arrived on the queue";
    chan.Close();
    return std::nullopt;
  }
  return future.get();
}

// Everything buffered in a queue now.
template <class T>
std::vector<T> Drain(const common::async::Chan<T>& chan) {
  std::vector<T> out;
  while (auto v = chan.TryReceive()) out.push_back(std::move(*v));
  return out;
}

inline bool WaitDone(const common::async::Signal& done) {
  auto waiter = std::async(std::launch::async, [done] { done.BlockingWait(); });
  return waiter.wait_for(kPatience) == std::future_status::ready;
}

// Runs `f` on the strand and gives its result.
template <class F>
auto OnStrand(const boost::asio::strand<boost::asio::any_io_executor>& strand, F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto future = task.get_future();
  boost::asio::post(strand, [&task] { task(); });
  return future.get();
}

// An INVITE or another request from alice over `transport`.
inline sip::RequestPtr MakeRequest(std::string method, std::string branch = "z9hG4bK.branch1",
                                   std::string transport = "UDP") {
  using namespace sip;
  using sip::testing::SipUri;
  return NewRequest("", method, SipUri("biloxi.example.com", "bob"), "SIP/2.0",
                    {sip::testing::Via(transport, "pc33.atlanta.example.com", 5060, Params({{"branch", branch}})),
                     std::make_shared<MaxForwards>(70),
                     std::make_shared<ToHeader>("Bob", SipUri("biloxi.example.com", "bob"), Params()),
                     std::make_shared<FromHeader>("Alice", SipUri("atlanta.example.com", "alice"),
                                                  Params({{"tag", "1928301774"}})),
                     std::make_shared<CallID>("a84b4c76e66710@pc33.atlanta.example.com"),
                     std::make_shared<CSeq>(314159, method)},
                    "", {});
}

inline sip::ResponsePtr Answer(const sip::Request& request, sip::StatusCode status, std::string reason = "Reason") {
  return sip::NewResponseFromRequest("", request, status, std::move(reason), "");
}

inline sip::RequestPtr Ack(const sip::Request& invite, const sip::Response& answer) {
  return sip::NewAckRequest("", invite, answer, "", {});
}
inline sip::RequestPtr CancelOf(const sip::Request& invite) { return sip::NewCancelRequest("", invite, {}); }

// What a transaction test needs: the in-memory transport, a log that keeps its lines, the
// layer's shared environment and threads running the executor (joined first).
class TxFixture {
 public:
  explicit TxFixture(TimerValues timers = FastTimers()) {
    env->executor = threads.io.get_executor();
    env->transport = &transport;
    env->log = log::Logger(backend, "test", {}, log::Level::kWarning);
    env->timers = timers;
  }

  FakeTransport transport;
  std::shared_ptr<CaptureBackend> backend = std::make_shared<CaptureBackend>();
  std::shared_ptr<TxEnv> env = std::make_shared<TxEnv>();
  common::async::testing::Threads threads{3};
};

// Walks a fresh transaction's machine along `path` to `state`, spins `input` there and checks
// the outcome: `want` is the next state's digit, or '-' for a refusal, which changes nothing.
inline void ExpectRow(CommonTx& tx, const std::vector<int>& path, int state, int input, char want) {
  auto [spun, state_after] = OnStrand(tx.Strand(), [&] {
    for (int step : path) EXPECT_TRUE(tx.SpinForTest(step).has_value()) << "path input " << step;
    EXPECT_EQ(tx.StateForTest(), state);
    auto result = tx.SpinForTest(input);
    return std::pair(result.has_value(), tx.StateForTest());
  });
  if (want == '-') {
    EXPECT_FALSE(spun);
    EXPECT_EQ(state_after, state) << "a refused input changes nothing";
  } else {
    EXPECT_TRUE(spun);
    EXPECT_EQ(state_after, want - '0');
  }
  tx.Terminate();
}

// The n-th send comes no earlier than `from` plus the sum of the first n intervals: timers
// never fire early, and a late firing does not push the rest of the schedule back. `from`
// is a moment no later than the one the schedule counts from (the first send for a server
// transaction, which starts its timer after it; the call of Init for a client transaction,
// which starts its timers before its first send).
inline void ExpectScheduleAtLeast(const std::vector<FakeTransport::Sent>& sent, Clock::time_point from,
                                  const std::vector<Clock::duration>& want) {
  ASSERT_EQ(sent.size(), want.size() + 1);
  Clock::duration due{};
  for (std::size_t i = 0; i < want.size(); ++i) {
    due += want[i];
    EXPECT_GE(sent[i + 1].at - from, due) << "send " << i + 1;
  }
}

}  // namespace sipstack::transaction::testing
