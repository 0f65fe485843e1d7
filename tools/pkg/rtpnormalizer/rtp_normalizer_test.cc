// The normaliser on an injected clock: each scenario is a run of packets and control calls
// with the numbers the receiver must see, at the video (90 kHz) and audio (8 kHz) clocks.

#include "tools/pkg/rtpnormalizer/rtp_normalizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtpnormalizer {
namespace {

using namespace std::chrono_literals;

// A packet is normalised and its result compared; the two control calls check nothing themselves,
// and their effect shows in the packets that follow.
enum class Op { kPacket, kRecalc, kDrop };

// The defaults let a control step name only its clock advance and its operation.
struct Step {
  std::int64_t after_ms;  // clock advance before the step
  Op op;
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  std::uint16_t want_seq = 0;
  std::uint32_t want_ts = 0;
};
// The source's numbers come first, then the numbers expected in the outgoing packet.
Step Packet(std::int64_t after_ms, std::uint16_t seq, std::uint32_t ts, std::uint16_t want_seq, std::uint32_t want_ts) {
  return {after_ms, Op::kPacket, seq, ts, want_seq, want_ts};
}
// Takes no time of its own, so the gap before a switch is given by the advance of the next packet.
Step Recalc() { return {0, Op::kRecalc}; }
Step Drop() { return {0, Op::kDrop}; }

// The steps share one normaliser and run in order, so each expected value depends on the steps
// before it.
struct Scenario {
  std::string name;
  std::uint32_t clockrate;
  std::vector<Step> steps;
};

// A steady stream at reference `ref` with both deltas 0: the first packet (1, 0) at the
// moment of construction rebases onto itself.
std::vector<Step> SteadyAt(std::uint16_t ref, std::uint32_t ts, std::vector<Step> then) {
  // The step from 1 up to ref is no jump, since only backward differences count as one; ref and ts
  // become the stored reference.
  std::vector<Step> steps = {Packet(0, 1, 0, 1, 0), Packet(20, ref, ts, ref, ts)};
  steps.insert(steps.end(), then.begin(), then.end());
  return steps;
}

TEST(RTPNormalizerTest, Scenarios) {
  // The largest 32-bit timestamp: kTop - 999 lies 1000 ticks before the wrap, so 1800 ticks later
  // the stream stands at 800.
  constexpr std::uint32_t kTop = 0xFFFFFFFFu;
  // Expected timestamps come from ticks per millisecond, 90 for video and 8 for audio: a switch
  // after 2000 ms at 90 kHz gives 50000 + 180000. In the case 5,000,000 behind, the late packet
  // does not renew the stored time, so its 20 ms count too and add 1800 to the 90,000. In the case
  // 20,000,000 behind, the packet is stored, and only the 1000 ms after it count.
  const std::vector<Scenario> scenarios = {
      {"first packet 250 ms after construction", 90000,
       {Packet(250, 5000, 123456, 1, 22500), Packet(33, 5001, 126456, 2, 25500)}},
      {"first packet on the audio clock", 8000,
       {Packet(250, 777, 9, 1, 2000), Packet(20, 778, 169, 2, 2160)}},
      {"a big backward step is a new source", 90000,
       SteadyAt(40000, 3'000'000, {Packet(20, 100, 3'001'800, 40001, 3'001'800), Packet(20, 101, 3'003'600, 40002, 3'003'600)})},
      {"sequence wrap 65535 to 0", 90000,
       SteadyAt(65535, 1000, {Packet(20, 0, 2800, 0, 2800), Packet(20, 1, 4600, 1, 4600)})},
      {"late packet leaves the reference", 8000,
       SteadyAt(5000, 1000, {Packet(20, 4997, 520, 4997, 520), Packet(20, 5001, 1160, 5001, 1160)})},
      {"step back of 1001 to 10000 moves the reference back", 90000,
       SteadyAt(20000, 1000, {Packet(20, 15000, 2800, 15000, 2800), Packet(20, 15001, 4600, 15001, 4600)})},
      {"step back of 10001 is a jump", 90000,
       SteadyAt(20000, 1000, {Packet(20, 9999, 2800, 20001, 2800)})},
      {"source switch 2 s after the last stored timestamp", 90000,
       SteadyAt(300, 50000, {Recalc(), Packet(2000, 9, 7, 301, 50000 + 180000), Packet(20, 10, 1807, 302, 231800)})},
      {"source switch 0 ms after the last packet", 90000,
       SteadyAt(300, 50000, {Recalc(), Packet(0, 60000, 42, 301, 50000), Packet(20, 60001, 1842, 302, 51800)})},
      {"source switch 20 s after the last packet", 90000,
       SteadyAt(300, 50000, {Recalc(), Packet(20000, 60000, 42, 301, 50000 + 1'800'000)})},
      {"source switch 20 s after the last packet, audio clock", 8000,
       SteadyAt(300, 50000, {Recalc(), Packet(20000, 60000, 42, 301, 50000 + 160'000)})},
      {"timestamp runs past 2^32", 90000,
       SteadyAt(10, kTop - 999, {Packet(20, 11, 800, 11, 800), Packet(20, 12, 2600, 12, 2600)})},
      {"rebased timestamp wraps past 2^32", 8000,
       SteadyAt(10, kTop - 99, {Recalc(), Packet(1000, 4, 4, 11, 7900)})},
      {"dropped packet closes the gap", 90000,
       SteadyAt(10, 1000, {Drop(), Packet(20, 12, 4600, 11, 4600), Packet(20, 13, 6400, 12, 6400)})},
      {"timestamp 5,000,000 behind is not stored", 90000,
       SteadyAt(10, 20'000'000, {Packet(20, 11, 15'000'000, 11, 15'000'000), Recalc(),
                                 Packet(1000, 500, 1, 12, 20'000'000 + 90'000 + 1800)})},
      {"timestamp 20,000,000 behind is stored", 90000,
       SteadyAt(10, 30'000'000, {Packet(20, 11, 10'000'000, 11, 10'000'000), Recalc(),
                                 Packet(1000, 500, 1, 12, 10'000'000 + 90'000)})},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    auto now = RTPNormalizer::Clock::time_point() + 1h;
    // The lambda holds the clock by reference, so moving now below moves the normaliser's time as
    // well.
    auto normalizer = NewRTPNormalizer(logger::Logger(), s.clockrate, [&now] { return now; });
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = s.steps[i];
      // The clock moves before the call, so a packet is stamped at its own arrival time.
      now += std::chrono::milliseconds(step.after_ms);
      switch (step.op) {
        case Op::kRecalc: normalizer->NeedRecalcDelta(); break;
        case Op::kDrop: normalizer->DropOneSeqNum(); break;
        case Op::kPacket: {
          const auto [seq, ts] = normalizer->Normalize(step.seq, step.ts);
          // A mismatch does not stop the run, so the later steps show whether the stream recovers.
          EXPECT_EQ(seq, step.want_seq);
          EXPECT_EQ(ts, step.want_ts);
        }
      }
    }
  }
}

TEST(RTPNormalizerTest, DeNormalizeGivesTheSourceNumber) {
  // The clock stands still here, as only sequence numbers are checked.
  auto now = RTPNormalizer::Clock::time_point();
  auto normalizer = NewRTPNormalizer(logger::Logger(), 90000, [&now] { return now; });
  // The first packet is rebased to 1, which leaves a delta of 30000 - 0 - 1 = 29999.
  EXPECT_EQ(normalizer->Normalize(30000, 5).first, 1);
  EXPECT_EQ(normalizer->DeNormalizeBySeqNum(1), 30000);
  // 65535 + 29999 = 95534, and less 65536 that is 29998.
  EXPECT_EQ(normalizer->DeNormalizeBySeqNum(65535), 29998);  // across the wrap
  // The drop raises the delta to 30000, so output 1 now stands for 30001.
  normalizer->DropOneSeqNum();
  EXPECT_EQ(normalizer->DeNormalizeBySeqNum(1), 30001);
}

// No packet is sent, so the target counts from timestamp 0 at construction.
TEST(RTPNormalizerTest, TargetTimestampFollowsTheClockRate) {
  auto now = RTPNormalizer::Clock::time_point();
  auto normalizer = NewRTPNormalizer(logger::Logger(), 90000, [&now] { return now; });
  now += 1500ms + 999us;  // whole milliseconds only
  EXPECT_EQ(normalizer->CalculateTargetTimestamp(), 90u * 1500);
  // The new rate applies to the whole time since the stored timestamp, not just to the time after
  // the change: 48 * 1500 = 72000.
  normalizer->SetClockrate(48000);
  EXPECT_EQ(normalizer->CalculateTargetTimestamp(), 48u * 1500);
}

}  // namespace
}  // namespace rtpnormalizer
