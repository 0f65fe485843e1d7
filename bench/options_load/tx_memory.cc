// Memory of a completed server transaction: N requests go through the transaction layer over
// an in-memory transport and are answered, so N transactions wait for their timer (J for an
// OPTIONS answered 200, H for an INVITE answered 486, L for an INVITE answered 200). Two
// figures over N per kind: the bytes still allocated while this program holds the messages
// too (what the transactions add besides them), then after it let its own references go (all
// that the transactions keep, messages included: the unit of the memory budget of the live
// server transactions). Every allocation of the process is counted.
//
//   tx_memory [N]      (100000)

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "pkg/common/async/test_util.h"
#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/test_util.h"
#include "pkg/sipstack/transaction/layer.h"

namespace {

std::atomic<long long> live_bytes{0};
std::atomic<long long> allocations{0};

}  // namespace

// Each block carries its size in front, so that delete can count it back.
void* operator new(std::size_t n) {
  auto* p = static_cast<std::size_t*>(std::malloc(n + 16));
  if (!p) throw std::bad_alloc();
  *p = n;
  live_bytes.fetch_add(static_cast<long long>(n), std::memory_order_relaxed);
  allocations.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  auto* base = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - 16);
  live_bytes.fetch_sub(static_cast<long long>(*base), std::memory_order_relaxed);
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace asio = boost::asio;
namespace sip = sipstack::sip;
using namespace std::chrono_literals;

class CountingTransport : public sip::Transport {
 public:
  bool IsReliable(std::string_view) const override { return false; }
  bool IsStreamed(std::string_view) const override { return false; }
  common::async::Chan<sip::MessagePtr> Messages() override { return incoming; }
  common::Result<void> Send(sip::MessagePtr) override {
    sent.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  common::async::Chan<sip::MessagePtr> incoming{1 << 20};
  std::atomic<long> sent{0};
};

sip::RequestPtr Request(const std::string& method, int i) {
  using sip::testing::SipUri;
  return sip::NewRequest(
      "", method, SipUri("biloxi.example.com", "bob"), "SIP/2.0",
      {sip::testing::Via("UDP", "10.0.0.1", 5060, sip::Params({{"branch", "z9hG4bK." + std::to_string(i)}})),
       std::make_shared<sip::FromHeader>("a", SipUri("atlanta.example.com", "alice"), sip::Params({{"tag", "t"}})),
       std::make_shared<sip::ToHeader>("b", SipUri("biloxi.example.com", "bob"), sip::Params()),
       std::make_shared<sip::CallID>("c" + std::to_string(i)), std::make_shared<sip::CSeq>(1, method)},
      "", {});
}

void Measure(const std::string& method, sip::StatusCode status, int n) {
  CountingTransport transport;
  common::async::testing::Threads threads(2);
  // Timers far away: every transaction is still alive when counted.
  auto layer = sipstack::transaction::Layer::NewLayer(threads.io.get_executor(), transport, {}, nullptr,
                                                      {.t1 = 10s, .t2 = 80s, .t4 = 100s, .trying = 100s},
                                                      {.max_server = 10'000'000, .max_invite = 10'000'000});
  // The layer's own start, the queues' first blocks and the threads are not the transactions'.
  std::this_thread::sleep_for(100ms);
  std::vector<sip::RequestPtr> requests;
  std::vector<sip::ResponsePtr> answers;
  requests.reserve(n);
  answers.reserve(n);
  const long long base = live_bytes.load();
  for (int i = 0; i < n; ++i) {
    requests.push_back(Request(method, i));
    answers.push_back(sip::NewResponseFromRequest("", *requests.back(), status, "Answer", ""));
  }
  const long long before = live_bytes.load();
  const long long allocs_before = allocations.load();
  auto served = asio::co_spawn(
      threads.io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < n; ++i) {
          (void)transport.incoming.TrySend(requests[i]);
          auto tx = co_await layer->Requests().Receive();
          (void)(*tx)->Respond(answers[i]);
        }
      },
      asio::use_future);
  served.get();
  while (transport.sent.load() < n) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);
  const long long after = live_bytes.load();
  std::printf("%s answered %d: %d live server transactions (store %zu)\n", method.c_str(), status, n, layer->Size());
  std::printf("  bytes per transaction besides the messages: %.0f\n", static_cast<double>(after - before) / n);
  std::printf("  allocations per transaction (made, not only live): %.1f\n",
              static_cast<double>(allocations.load() - allocs_before) / n);
  for (auto& request : requests) request.reset();
  for (auto& answer : answers) answer.reset();
  std::printf("  bytes per transaction, messages included, once only the transactions hold them: %.0f "
              "(the two messages alone: %.0f)\n",
              static_cast<double>(live_bytes.load() - base) / n, static_cast<double>(before - base) / n);
  layer->Cancel();
  layer->Done().BlockingWait();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  Measure("OPTIONS", 200, n);
  Measure("INVITE", 486, n);
  Measure("INVITE", 200, n);
  return 0;
}
