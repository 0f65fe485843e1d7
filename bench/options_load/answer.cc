// The message work of one OPTIONS answered through the transaction layer, without the layer:
// the datagram (as SIPp sends it in this benchmark) parsed and stamped as the transport layer
// stamps it, its match keys read, the 200 built
// from it with a To tag of our own, and printed for the send. N times inside CountedLoop, for
// `valgrind --tool=callgrind --toggle-collect='*CountedLoop*'`; prints the allocations per
// answer (every allocation of the loop counted; the message objects come from the per-thread
// block caches after the first) and the sizes of the message objects.
//
//   answer_bench [N]      (10000)

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/parser/message_parser.h"

namespace {
std::atomic<long long> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace sip = sipstack::sip;

const std::string kOptions =
    "OPTIONS sip:service@127.0.0.1:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:40000;branch=z9hG4bK-1234-1-0\r\n"
    "From: sipp <sip:sipp@127.0.0.1:40000>;tag=1234SIPpTag001\r\n"
    "To: <sip:service@127.0.0.1:5060>\r\n"
    "Call-ID: 1-1234@127.0.0.1\r\n"
    "CSeq: 1 OPTIONS\r\n"
    "Max-Forwards: 70\r\n"
    "Content-Length: 0\r\n\r\n";

// One answer; the length of its text.
std::size_t Answer(sip::parser::PacketParser& parser) {
  auto msg = parser.ParseMessage(kOptions);
  if (!msg) return 0;
  auto request = sip::AsRequest(*msg);
  // Stamped as the transport layer stamps a received request.
  request->SetDestination("127.0.0.1:5060");
  if (auto hop = request->ViaHop(); hop && !hop->params) hop->params.emplace();
  request->SetSource("127.0.0.1:40000");
  request->SetTransport("UDP");
  request->WithFields({{"connection_key", "udp:127.0.0.1:5060"}, {"received_at", "2026-12-16T17:00:00.000000Z"}});
  const sip::MatchKeys keys = request->ReadMatchKeys();
  if (keys.via_branch.empty()) return 0;
  auto response = sip::NewResponseFromRequest(sip::NextMessageID(), *request, 200, "OK", "");
  if (auto to = response->To()) {
    if (!to->params) to->params.emplace();
    to->params->Add("tag", "4fd3a1b2c9");
  }
  return response->String().size();
}

__attribute__((noinline)) long CountedLoop(sip::parser::PacketParser& parser, long n) {
  long ok = 0;
  for (long i = 0; i < n; ++i) ok += Answer(parser) > 0 ? 1 : 0;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 10000;
  sip::parser::PacketParser parser;
  if (Answer(parser) == 0) {
    std::fprintf(stderr, "the OPTIONS was not answered\n");
    return 1;
  }
  const long long before = allocations.load();
  const long ok = CountedLoop(parser, n);
  std::printf("answers: %ld, allocations per answer: %.1f\n", ok, static_cast<double>(allocations.load() - before) / n);
  std::printf("object bytes: built request %zu, built response %zu\n", sizeof(sip::Request), sizeof(sip::Response));
  return ok == n ? 0 : 1;
}
