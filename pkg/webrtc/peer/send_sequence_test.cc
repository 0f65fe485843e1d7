#include "pkg/webrtc/peer/send_sequence.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace webrtc::peer {
namespace {

using Verdict = SendSequence::Verdict;

// Each case: the incoming sequence numbers after an in-order start at 1000..1099, and what
// goes out for them (-1: dropped).
struct Case {
  std::string name;
  std::vector<int> in;
  std::vector<int> out;
  bool restart = false;  // another source takes the stream over before `in`
};

TEST(SendSequenceTest, NeverSendsANumberTwiceOrTooOld) {
  const std::vector<Case> cases = {
      {"in order", {1100, 1101}, {1100, 1101}},
      {"a duplicate", {1100, 1100, 1101}, {1100, -1, 1101}},
      {"neighbours swapped", {1101, 1100, 1102}, {1101, 1100, 1102}},
      {"one packet 3 late", {1101, 1102, 1103, 1100, 1104}, {1101, 1102, 1103, 1100, 1104}},
      {"a late packet twice", {1102, 1100, 1100}, {1102, 1100, -1}},
      {"a repeat of one sent long ago", {1100, 1050}, {1100, -1}},
      {"one packet from 100 back", {999, 1100}, {-1, 1100}},
      {"two stray old packets", {500, 501, 1100}, {-1, -1, 1100}},
      {"losses pass as gaps", {1105, 1300}, {1105, 1300}},
      // A new base far behind: dropped until three follow each other, then the numbering goes
      // on from the highest sent; its later packets follow, its repeats are dropped.
      {"a restarted stream", {46636, 46637, 46638, 46639, 46639, 46640}, {-1, -1, 1100, 1101, -1, 1102}},
      {"a restarted stream ahead", {20000, 20001}, {20000, 20001}},
      // A source taking over goes on from the last number sent at once, behind or ahead.
      {"taken over from behind", {500, 501, 503, 502}, {1100, 1101, 1103, 1102}, true},
      {"taken over from ahead", {30000, 30001, 30001}, {1100, 1101, -1}, true},
      {"taken over at the same numbers", {1099, 1100}, {1100, 1101}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendSequence s;
    for (int seq = 1000; seq < 1100; ++seq) ASSERT_EQ(s.Next(static_cast<std::uint16_t>(seq)).seq, seq);
    ASSERT_EQ(c.in.size(), c.out.size());
    if (c.restart) s.Restart();
    for (std::size_t i = 0; i < c.in.size(); ++i) {
      const auto got = s.Next(static_cast<std::uint16_t>(c.in[i]));
      const bool sent = got.verdict == Verdict::kSend || got.verdict == Verdict::kRebased;
      EXPECT_EQ(sent ? int(got.seq) : -1, c.out[i]) << "packet " << i << " (" << c.in[i] << ")";
    }
  }
}

// Whatever comes in, the numbers sent are never repeated and never further behind the highest
// sent than the window, across the wrap of the 16-bit numbers.
TEST(SendSequenceTest, ShuffledStreamsAcrossTheWrap) {
  SendSequence s;
  std::set<std::uint32_t> sent;  // extended numbers
  std::uint32_t highest = 0;
  bool any = false;
  std::uint32_t state = 12345;
  auto random = [&] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7fff; };
  std::uint16_t base = 65000;
  for (int i = 0; i < 5000; ++i) {
    int jitter = static_cast<int>(random() % 9) - 6;                     // late by up to 6, early by 2
    if (random() % 50 == 0) jitter = -static_cast<int>(random() % 300);  // far back now and then
    const auto seq = static_cast<std::uint16_t>(base + i + jitter);
    const auto got = s.Next(seq);
    if (got.verdict != Verdict::kSend && got.verdict != Verdict::kRebased) continue;
    // Extend the number next to the highest sent, as SRTP does.
    std::uint32_t extended = got.seq;
    if (any) {
      const int step = static_cast<std::int16_t>(static_cast<std::uint16_t>(got.seq - static_cast<std::uint16_t>(highest)));
      extended = highest + step;
      EXPECT_GT(step, -SendSequence::kWindow) << i;
    } else {
      extended = got.seq + 65536;
    }
    EXPECT_TRUE(sent.insert(extended).second) << "sent twice: " << extended;
    if (!any || extended > highest) highest = extended;
    any = true;
  }
  EXPECT_GT(sent.size(), 3000u);  // the distinct numbers that came in time
  EXPECT_GT(highest, 65536u + 65535u) << "the numbers wrapped";
}

}  // namespace
}  // namespace webrtc::peer
