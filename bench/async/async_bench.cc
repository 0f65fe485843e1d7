// Our Chan against asio::experimental::concurrent_channel in one run (ping-pong and fan-in,
// capacity 0 and 64, on 1 and 4 threads), then what the primitives cost in memory, counted by
// a replaced operator new.
//
//   async_bench [benchmark flags]   the throughput table, our ratio to asio, then the costs

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/common/async/chan.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/async/timer.h"
#include "pkg/common/async/wait_group.h"
#include "pkg/sipstack/timing/timer.h"

namespace {

std::atomic<long> allocations{0};
std::atomic<long> allocated_bytes{0};

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  allocated_bytes.fetch_add(static_cast<long>(size), std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;
using AsioChannel = asio::experimental::concurrent_channel<void(error_code, int)>;

// The two queues behind one face, so that both run the same task code.
struct Ours {
  static constexpr const char* kName = "ours";
  Ours(asio::io_context&, std::size_t capacity) : chan(capacity) {}
  awaitable<bool> Send(int v) { return chan.Send(v); }
  awaitable<std::optional<int>> Receive() { return chan.Receive(); }
  common::async::Chan<int> chan;
};
struct Asio {
  static constexpr const char* kName = "asio";
  Asio(asio::io_context& io, std::size_t capacity) : chan(io, capacity) {}
  awaitable<void> Send(int v) { return chan.async_send(error_code(), v, asio::use_awaitable); }
  awaitable<int> Receive() { return chan.async_receive(asio::use_awaitable); }
  AsioChannel chan;
};

constexpr int kMessages = 20000;
constexpr int kProducers = 4;

// Runs `io` on `threads` threads until its tasks are done.
void RunOn(asio::io_context& io, int threads) {
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}

// One task sends to the other, which answers on a second queue: kMessages round trips.
template <class Q>
void PingPong(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  for (auto _ : state) {
    asio::io_context io;
    Q ping(io, capacity), pong(io, capacity);
    asio::co_spawn(io, [&]() -> awaitable<void> {
      for (int i = 0; i < kMessages; ++i) {
        co_await ping.Send(i);
        benchmark::DoNotOptimize(co_await pong.Receive());
      }
    }, asio::detached);
    asio::co_spawn(io, [&]() -> awaitable<void> {
      for (int i = 0; i < kMessages; ++i) {
        benchmark::DoNotOptimize(co_await ping.Receive());
        co_await pong.Send(i);
      }
    }, asio::detached);
    RunOn(io, threads);
  }
  state.SetItemsProcessed(state.iterations() * kMessages * 2);
}

// kProducers tasks send into one queue that one task drains.
template <class Q>
void FanIn(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  for (auto _ : state) {
    asio::io_context io;
    Q queue(io, capacity);
    for (int p = 0; p < kProducers; ++p)
      asio::co_spawn(io, [&]() -> awaitable<void> {
        for (int i = 0; i < kMessages / kProducers; ++i) co_await queue.Send(i);
      }, asio::detached);
    asio::co_spawn(io, [&]() -> awaitable<void> {
      for (int i = 0; i < kMessages; ++i) benchmark::DoNotOptimize(co_await queue.Receive());
    }, asio::detached);
    RunOn(io, threads);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

void Shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"cap", "threads"});
  for (int capacity : {0, 64})
    for (int threads : {1, 4}) b->Args({capacity, threads});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(PingPong<Ours>)->Apply(Shapes);
BENCHMARK(PingPong<Asio>)->Apply(Shapes);
BENCHMARK(FanIn<Ours>)->Apply(Shapes);
BENCHMARK(FanIn<Asio>)->Apply(Shapes);

// Keeps the best messages per second of each benchmark (on a shared machine the load only
// takes speed away) and prints our ratio to asio for each shape.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate) continue;
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      double& best = best_[r.benchmark_name()];
      best = std::max(best, static_cast<double>(it->second));
      shown.push_back(r);
    }
    ConsoleReporter::ReportRuns(shown);
  }
  void PrintRatios() const {
    std::printf("\n%-34s %14s %14s %10s\n", "shape", "ours msg/s", "asio msg/s", "ours/asio");
    for (const auto& [name, ours] : best_) {
      const auto at = name.find("<Ours>");
      if (at == std::string::npos) continue;
      std::string peer = name;
      peer.replace(at, 6, "<Asio>");
      auto it = best_.find(peer);
      if (it == best_.end()) continue;
      std::string shape = name.substr(0, at) + name.substr(at + 6);
      std::printf("%-34s %14.0f %14.0f %9.2fx\n", shape.c_str(), ours, it->second, ours / it->second);
    }
  }

 private:
  std::map<std::string, double> best_;
};

struct Cost {
  long allocations;
  long bytes;
};

// What making `make()` allocates, while what it made is still alive. Made once before, so
// that what asio makes once per io_context (the timer service) stays out.
template <class Make>
Cost CostOf(Make make) {
  { auto warm_up = make(); }
  const long a = allocations.load(), b = allocated_bytes.load();
  auto object = make();
  Cost cost{allocations.load() - a, allocated_bytes.load() - b};
  benchmark::DoNotOptimize(object);
  return cost;
}

void PrintCost(const char* what, Cost cost, const char* goal = "") {
  std::printf("%-46s %6ld %7ld   %s\n", what, cost.allocations, cost.bytes, goal);
}

// Allocations per waiting operation: `rounds` receives that each wait for their value, on a
// loop run by this thread, after a warm-up (asio's own operations and our waits reuse the
// blocks a thread freed). Returns {allocations per wait, bytes per wait} in hundredths.
template <class Q>
std::pair<double, double> PerWait(int rounds) {
  asio::io_context io;
  Q queue(io, 0);
  long a = 0, b = 0;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    for (int i = 0; i < 2 * rounds; ++i) {
      if (i == rounds) a = allocations.load(), b = allocated_bytes.load();
      benchmark::DoNotOptimize(co_await queue.Receive());
    }
    a = allocations.load() - a, b = allocated_bytes.load() - b;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    for (int i = 0; i < 2 * rounds; ++i) {
      co_await asio::post(io, asio::use_awaitable);  // the receiver is waiting by now
      co_await queue.Send(i);
    }
  }, asio::detached);
  io.run();
  return {static_cast<double>(a) / rounds, static_cast<double>(b) / rounds};
}

void PrintCosts() {
  asio::io_context io;
  auto ex = io.get_executor();
  std::printf("\n== idle cost (heap allocations and bytes asked of operator new, while alive)\n");
  std::printf("%-46s %6s %7s   %s\n", "object", "allocs", "bytes", "goal");
  PrintCost("Chan<int>(0)", CostOf([] { return common::async::Chan<int>(0); }), "<= 1 alloc, <= 128 B");
  PrintCost("Chan<int>(1)", CostOf([] { return common::async::Chan<int>(1); }), "<= 1 alloc, <= 128 B");
  PrintCost("Chan<int>(64)", CostOf([] { return common::async::Chan<int>(64); }));
  PrintCost("Chan<int>(1) after one buffered value", CostOf([] {
              common::async::Chan<int> c(1);
              c.TrySend(1);
              return c;
            }));
  PrintCost("asio concurrent_channel(0)", CostOf([&] { return std::make_unique<AsioChannel>(io, 0); }));
  PrintCost("asio concurrent_channel(64)", CostOf([&] { return std::make_unique<AsioChannel>(io, 64); }));
  PrintCost("Signal", CostOf([] { return common::async::Signal(); }));
  PrintCost("WaitGroup", CostOf([] { return common::async::WaitGroup(); }));
  PrintCost("common::async::Timer", CostOf([&] { return std::make_unique<common::async::Timer>(ex); }),
            "<= 256 B");
  PrintCost("common::async::Timer, armed", CostOf([&] {
              auto t = std::make_unique<common::async::Timer>(ex);
              t->Arm(std::chrono::hours(1), [] {});
              return t;
            }));
  PrintCost("timing::NewTimer (armed, with its queue)",
            CostOf([&] { return sipstack::timing::NewTimer(ex, std::chrono::hours(1)); }), "<= 256 B");
  PrintCost("timing::AfterFunc (armed)",
            CostOf([&] { return sipstack::timing::AfterFunc(ex, std::chrono::hours(1), [] {}); }), "<= 256 B");
  const asio::any_io_executor strand = asio::make_strand(ex);  // as a connection or a transaction gives it
  PrintCost("timing::NewTimer on a strand", CostOf([&] { return sipstack::timing::NewTimer(strand, std::chrono::hours(1)); }),
            "<= 256 B");
  PrintCost("timing::AfterFunc on a strand",
            CostOf([&] { return sipstack::timing::AfterFunc(strand, std::chrono::hours(1), [] {}); }), "<= 256 B");
  std::printf("\n== per waiting receive, after warm-up (a thread reuses blocks it freed)\n");
  for (auto [name, cost] : {std::pair{"ours", PerWait<Ours>(10000)}, std::pair{"asio", PerWait<Asio>(10000)}})
    std::printf("%-46s %6.2f %7.1f\n", name, cost.first, cost.second);
  // The first wait of a thread, before any block can be reused.
  const long a = allocations.load(), b = allocated_bytes.load();
  {
    common::async::Chan<int> chan;
    chan.AsyncReceive(asio::bind_executor(io, [](error_code, std::optional<int>) {}));
    std::printf("%-46s %6ld %7ld   %s\n", "ours, a first wait (no block to reuse)", allocations.load() - a,
                allocated_bytes.load() - b, "<= 1 alloc");
    chan.Close();
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  PrintCosts();
  benchmark::Shutdown();
  return 0;
}
