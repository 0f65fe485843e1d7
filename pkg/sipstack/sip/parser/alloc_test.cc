// Keeps the parser's allocations per message within a stated budget: every header object,
// text and list of the message model costs one, and the parser adds none per header line of
// its own (no line copies, no per-line vectors).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "pkg/sipstack/sip/parser/message_parser.h"
#include "pkg/sipstack/sip/parser/testdata/sample_messages.h"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace sipstack::sip::parser {
namespace {

long AllocationsOf(PacketParser& parser, const std::string& datagram) {
  const long before = g_allocations.load();
  auto msg = parser.ParseMessage(datagram);
  const long after = g_allocations.load();
  EXPECT_TRUE(msg);
  return after - before;
}

TEST(ParserAllocations, StayWithinBudget) {
  struct Case {
    const char* name;
    std::string datagram;
    long budget;
  } cases[] = {
      // Measured at 46, 41 and 29: most are the model's own (one per header object, per text
      // longer than the short-string buffer, per list, and the message id).
      {"invite", testdata::Invite(), 50},
      {"ok200", testdata::Ok200(), 45},
      {"options", testdata::Options(), 32},
  };
  PacketParser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AllocationsOf(parser, c.datagram);  // the parser's own buffers reach their size once
    const long n = AllocationsOf(parser, c.datagram);
    std::printf("%s: %ld allocations\n", c.name, n);
    EXPECT_LE(n, c.budget);
  }
}

}  // namespace
}  // namespace sipstack::sip::parser
