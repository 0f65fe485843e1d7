// Keeps the parser's allocations per message within a stated budget, as received and with
// every waiting line decoded: every header object, text and list of the message model costs
// one, and the parser adds none per header line of its own (no line copies, no per-line
// vectors). Reading the match keys of a received message allocates nothing.

#include <gtest/gtest.h>

#include "pkg/sipstack/sip/parser/message_parser.h"
#include "pkg/sipstack/sip/parser/testdata/sample_messages.h"
#include "test/util/alloc_count.h"

namespace sipstack::sip::parser {
namespace {

struct Counts {
  long parse = 0;     // the message as received
  long keys = 0;      // reading its match keys and Content-Length, as the transaction layer does
  long decoded = 0;   // the message with every line left for later decoded by a first listing
};

Counts AllocationsOf(PacketParser& parser, const std::string& datagram) {
  const long before = testutil::Allocations();
  auto msg = parser.ParseMessage(datagram);
  const long parsed = testutil::Allocations();
  EXPECT_TRUE(msg);
  if (!msg) return {};
  {
    const MatchKeys keys = (*msg)->ReadMatchKeys();
    EXPECT_FALSE(keys.via_branch.empty());
    EXPECT_TRUE((*msg)->ContentLength());
  }
  const long read = testutil::Allocations();
  HeaderList all = (*msg)->Headers();
  const long listed = testutil::Allocations() - 1;  // the list handed out
  return {parsed - before, read - parsed, listed - before - (read - parsed)};
}

TEST(ParserAllocations, StayWithinBudget) {
  struct Case {
    const char* name;
    std::string datagram;
    long parse_budget;
    long decoded_budget;
  } cases[] = {
      // Measured at 2/2/1 as received and 27/25/14 with every line decoded, where the
      // message object comes from the heap (builds with AddressSanitizer; the others reuse
      // freed ones). As received: the message object, which holds the copy of a head of up to
      // 1 KiB, and the body; a plain Request-URI waits as text, and the Content-Length header
      // of a value seen before is reused. Decoded, nearly all are the model's own (one per
      // header object, per text longer than the short-string buffer, per list).
      {"invite", testdata::Invite(), 3, 30},
      {"ok200", testdata::Ok200(), 3, 28},
      {"options", testdata::Options(), 2, 16},
  };
  PacketParser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AllocationsOf(parser, c.datagram);  // the parser's own buffers reach their size once
    const Counts n = AllocationsOf(parser, c.datagram);
    std::printf("%s: %ld allocations as received, %ld reading the keys, %ld with every line decoded\n", c.name,
                n.parse, n.keys, n.decoded);
    EXPECT_LE(n.parse, c.parse_budget);
    EXPECT_EQ(n.keys, 0);
    EXPECT_LE(n.decoded, c.decoded_budget);
  }
}

}  // namespace
}  // namespace sipstack::sip::parser
