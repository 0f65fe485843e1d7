/*
 * Drives the send history, receive statistics, compound builder and feedback parser directly, with
 * no transport beneath them. Packets are generated from their sequence numbers and arrival times
 * are passed in as fixed points, so results depend on neither the network nor the real clock. The
 * table-driven tests build a fresh object for each case, because these classes carry state from
 * call to call. The RTP and RTCP codecs serve as the reference for what is kept, written and
 * parsed. The allocation tests do their setup first and then compare a per-thread allocation
 * counter before and after the calls.
 */
#include "pkg/webrtc/peer/rtcp_feedback.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "pkg/sipua/media/rtp/packet.h"
#include "test/util/alloc_count.h"

namespace webrtc::peer {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace rtp = sipua::media::rtp;

// An RTP packet whose payload holds its own sequence number, so a resend can be told apart.
std::vector<std::uint8_t> RtpPacket(std::uint16_t seq, std::size_t payload_size = 20) {
  // The two writes below are unconditional, so `payload_size` must be at least 2. Everything in
  // the packet follows from the two arguments, which lets a test rebuild the same bytes and
  // compare whole packets instead of keeping copies.
  std::vector<std::uint8_t> payload(payload_size, 0);
  payload[0] = static_cast<std::uint8_t>(seq >> 8);
  payload[1] = static_cast<std::uint8_t>(seq);
  rtp::Packet p;
  p.PayloadType = 111;
  p.SequenceNumber = seq;
  p.Timestamp = seq * 960u;
  p.SSRC = 0x1234;
  p.Payload = payload;
  return *rtp::Marshal(p);
}

// The cast wraps at 16 bits: 65530 with a count of 16 gives 65530 to 65535, then 0 to 9.
std::vector<std::uint16_t> SeqRange(std::uint16_t first, int count) {
  std::vector<std::uint16_t> out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<std::uint16_t>(first + i));
  return out;
}

TEST(SendHistoryTest, NacksAreAnsweredByTheKeptPackets) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<std::uint16_t> sent;
    std::vector<rtcp::NackPair> nacks;
    std::vector<std::uint16_t> resent;
  };
  // PacketID itself is asked for whatever the mask holds. 0x8005 has bits 0, 2 and 15 set, so with
  // 105 it asks for 105, 106, 108 and 121. A ring of 16 that saw 0 to 99 still holds 84 to 99, so
  // 90 is answered and 10 is not. In the gap case 4 with mask 0x007f asks for 4 to 11, of which
  // only 10 and 11 were sent.
  const std::vector<Case> cases = {
      // bit i of the mask asks for PacketID + i + 1
      {"several lost", 1024, SeqRange(100, 100), {{105, 0x8005}}, {105, 106, 108, 121}},
      {"two pairs in order", 1024, SeqRange(100, 100), {{150, 0}, {110, 0x0001}}, {150, 110, 111}},
      {"across the wraparound", 1024, SeqRange(65530, 16), {{65534, 0x0007}}, {65534, 65535, 0, 1}},
      {"mask reaching past the wrap", 1024, SeqRange(65520, 40), {{65535, 0x0003}}, {65535, 0, 1}},
      {"overwritten by the ring", 16, SeqRange(0, 100), {{10, 0}, {90, 0}}, {90}},
      {"never sent: ahead", 1024, SeqRange(0, 10), {{500, 0xffff}}, {}},
      {"never sent: the gap of a forward step", 1024, {1, 2, 3, 10, 11}, {{4, 0x007f}}, {10, 11}},
      {"asked twice", 1024, SeqRange(7, 3), {{8, 0}, {8, 0}}, {8, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendHistory history(0x1234, c.capacity);
    for (std::uint16_t seq : c.sent) history.Add(RtpPacket(seq));
    std::vector<std::uint16_t> resent;
    // The ASSERT inside the lambda returns from the lambda only: Resend goes on and still counts
    // that packet, and the comparison of `resent` after the loop then fails as well.
    const std::size_t count = history.Resend(c.nacks, [&](std::span<const std::uint8_t> packet) {
      auto parsed = rtp::Parse(packet);
      ASSERT_TRUE(parsed);
      // Compares header and payload, so a slot that returned the wrong length or another packet's
      // bytes would show even if its sequence number were right.
      EXPECT_EQ(std::vector<std::uint8_t>(packet.begin(), packet.end()), RtpPacket(parsed->SequenceNumber));
      resent.push_back(parsed->SequenceNumber);
    });
    EXPECT_EQ(resent, c.resent);
    EXPECT_EQ(count, c.resent.size());
    // The counters cover what was sent, not what is still held: the ring of 16 reports 100
    // packets. Octets are payload only, 20 a packet without the RTP header, so that case gives
    // 2000.
    EXPECT_EQ(history.PacketCount(), c.sent.size());
    EXPECT_EQ(history.OctetCount(), c.sent.size() * 20);
  }
}

TEST(SendHistoryTest, KeepsNothingItCannotAnswerRightly) {
  // With 64 slots, sequence numbers 64 apart share one: 1 and 65, then 2 and 66. The 100-byte
  // limit applies to the whole packet, so 200 bytes of payload are too many while the default 20
  // fit.
  SendHistory history(0x1234, 64, 100);
  history.Add(RtpPacket(1));
  history.Add(RtpPacket(65, 200));  // the slot of 1, but too large to keep
  EXPECT_TRUE(history.Find(1).empty());
  EXPECT_TRUE(history.Find(65).empty());

  history.Add(RtpPacket(66));
  history.Add(RtpPacket(2));  // late, behind the ring: must not take the slot of 66
  EXPECT_EQ(rtp::Parse(history.Find(66))->SequenceNumber, 66);
  EXPECT_TRUE(history.Find(2).empty());

  // Three bytes cannot hold the 12-byte fixed RTP header, so this changes neither counter. The
  // four counted below are 1, 65, 66 and 2.
  const std::uint8_t not_rtp[] = {1, 2, 3};
  history.Add(not_rtp);
  EXPECT_EQ(history.PacketCount(), 4u);  // the RTP packets, kept or not
}

TEST(SendHistoryTest, AddAndResendAllocateNothing) {
  SendHistory history(0x1234);
  // Packets are built ahead because building them allocates, and the history is constructed before
  // the first counter reading because its ring is allocated there.
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < 3000; ++i) packets.push_back(RtpPacket(static_cast<std::uint16_t>(64000 + i)));
  // 64000 + 2990 wraps to 1454, and its full mask reaches 1470, but the last packet sent is 64000
  // + 2999, which wraps to 1463: ten are found. The second pair asks for 1400 and the eight after
  // it, all within the last 1024 sent, so nine are found.
  const std::array<rtcp::NackPair, 2> nacks = {{{static_cast<std::uint16_t>(64000 + 2990), 0xffff}, {1400, 0x00ff}}};
  std::size_t resent = 0;
  const long before = testutil::ThreadAllocations();
  for (const auto& p : packets) history.Add(p);
  for (int i = 0; i < 100; ++i) resent += history.Resend(nacks, [](std::span<const std::uint8_t>) {});
  EXPECT_EQ(testutil::ThreadAllocations() - before, 0);
  EXPECT_EQ(resent, 100u * (10 + 9));  // 1454..1463 (the last sent), 1400..1408
}

struct Arrival {
  std::uint16_t seq;
  // In units of the clock rate, and free to wrap: 0xffffff60 lies 160 before 0, so the step from
  // it to 0 is an ordinary 20 ms at 8 kHz.
  std::uint32_t timestamp;
  int at_ms;
};

TEST(ReceiveStatisticsTest, ReportsLossAndJitterOfTheArrivals) {
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    // Lost times 256 over expected, rounded down: 2 of 10 gives 51. After the restart at 20001 the
    // expected packets are 20001 to 20003 with one missing, so 256 / 3 = 85. A negative loss is
    // reported as 0.
    std::uint8_t fraction_lost;
    // Expected minus received, so duplicates can push it below zero: 5 to 7 are three expected,
    // four arrive, and -1 is 0xffffff.
    std::uint32_t total_lost;  // 24 bits, two's complement
    // The extended number: each wrap adds 65536, so 2 after 65535 is 65538.
    std::uint32_t highest;
    // In timestamp units, rounded down. In the reordered case the transits are 0, 0, 160, 0, so J
    // goes 0, then 160/16 = 10, then 10 + (160 - 10)/16 = 19.375, reported as 19. The stray
    // packet's transit is off by 160, so a jitter of 0 there shows that it was left out of the
    // estimate too.
    std::uint32_t jitter;
  };
  // 8 kHz audio, a packet each 20 ms (160 units) unless said
  const std::vector<Case> cases = {
      {"in order, on time", {{10, 0, 0}, {11, 160, 20}, {12, 320, 40}, {13, 480, 60}}, 0, 0, 13, 0},
      // transit 0, 0, 80, 0, 0: J = 80/16, then + (80 - J)/16, then - J/16 (RFC 3550 A.8)
      {"one late packet", {{1, 0, 0}, {2, 160, 20}, {3, 320, 50}, {4, 480, 60}, {5, 640, 80}}, 0, 0, 5, 9},
      {"two of ten lost",
       {{1, 0, 0}, {2, 160, 20}, {4, 480, 60}, {5, 640, 80}, {6, 800, 100}, {7, 960, 120}, {9, 1280, 160},
        {10, 1440, 180}},
       2 * 256 / 10, 2, 10, 0},
      {"across the wraparound", {{65534, 0, 0}, {65535, 160, 20}, {0, 320, 40}, {2, 640, 80}}, 256 / 5, 1, 65536 + 2, 0},
      {"a duplicate counts as received", {{5, 0, 0}, {6, 160, 20}, {6, 160, 21}, {7, 320, 40}}, 0, 0xffffff, 7, 0},
      {"reordered", {{5, 0, 0}, {7, 320, 40}, {6, 160, 40}, {8, 480, 60}}, 0, 0, 8, 19},
      {"a stray jump is not counted",
       {{100, 0, 0}, {101, 160, 20}, {9000, 480, 40}, {102, 320, 40}, {103, 480, 60}}, 0, 0, 103, 0},
      {"two packets after a jump restart the sequence",
       {{100, 0, 0}, {101, 160, 20}, {20000, 320, 40}, {20001, 480, 60}, {20003, 800, 100}}, 256 / 3, 1, 20003, 0},
      {"timestamps across their wraparound", {{1, 0xffffff60, 0}, {2, 0, 20}, {3, 160, 40}}, 0, 0, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveStatistics stats(0xabc, 8000);
    const Clock::time_point start{std::chrono::hours(100)};
    for (const auto& a : c.arrivals) stats.OnPacket(a.seq, a.timestamp, start + milliseconds(a.at_ms));
    // The single report of each case, so its fraction covers every arrival since the start.
    const rtcp::ReceptionReport r = stats.Report(start + milliseconds(1000));
    EXPECT_EQ(r.SSRC, 0xabcu);
    EXPECT_EQ(r.FractionLost, c.fraction_lost);
    EXPECT_EQ(r.TotalLost, c.total_lost);
    EXPECT_EQ(r.LastSequenceNumber, c.highest);
    EXPECT_EQ(r.Jitter, c.jitter);
    // OnSenderReport was not called, and both fields must then be 0 even though the report is made
    // a second in.
    EXPECT_EQ(r.LastSenderReport, 0u);
    EXPECT_EQ(r.Delay, 0u);
  }
}

TEST(ReceiveStatisticsTest, FractionLostCoversTheIntervalSinceTheLastReport) {
  ReceiveStatistics stats(1, 90000);
  const Clock::time_point start{std::chrono::hours(1)};
  for (std::uint16_t seq : {1, 2, 5, 6}) stats.OnPacket(seq, seq * 3000u, start + milliseconds(seq * 33));
  // 1 to 6 are six expected, four arrived: 2 * 256 / 6 = 85. The call also closes the interval, so
  // the order of reports and arrivals matters from here on.
  EXPECT_EQ(stats.Report(start).FractionLost, 2 * 256 / 6);
  for (std::uint16_t seq : {7, 8, 9, 10}) stats.OnPacket(seq, seq * 3000u, start + milliseconds(seq * 33));
  // Held in a variable because a second call to Report would close another, empty interval. 7 to
  // 10 all arrived, so the fraction falls to 0 while the cumulative loss stays at 2.
  const auto second = stats.Report(start);
  EXPECT_EQ(second.FractionLost, 0);
  EXPECT_EQ(second.TotalLost, 2u);
  // The expected count of this interval is zero, which must give 0 and not a division by zero.
  EXPECT_EQ(stats.Report(start).FractionLost, 0);  // nothing expected in between
}

TEST(ReceiveStatisticsTest, LastSenderReportAndItsDelay) {
  ReceiveStatistics stats(1, 48000);
  const Clock::time_point start{std::chrono::hours(1)};
  stats.OnPacket(1, 0, start);
  const std::uint64_t ntp = 0x1122334455667788ULL;
  stats.OnSenderReport(ntp, start + milliseconds(500));
  const auto r = stats.Report(start + milliseconds(2000));
  // The middle 32 bits of the 64-bit NTP time: the low 16 bits of the seconds and the high 16 bits
  // of the fraction.
  EXPECT_EQ(r.LastSenderReport, 0x33445566u);
  EXPECT_EQ(r.Delay, 3u * 65536 / 2);  // 1.5 s in units of 1/65536 s
}

TEST(ReceiveStatisticsTest, PacketsAndReportsAllocateNothing) {
  ReceiveStatistics stats(1, 90000);
  std::array<std::uint8_t, 1500> buffer{};
  RtcpCompound compound(buffer);
  rtcp::ReceiverReport report{7, {}, {}};  // kept by the owner, its blocks refilled
  // Reserved before the first counter reading. Clearing a vector keeps its capacity, so the
  // push_back in each round reuses this storage.
  report.Reports.reserve(4);
  const Clock::time_point start{std::chrono::hours(1)};
  const long before = testutil::ThreadAllocations();
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 1000; ++i) {
      const int n = round * 1000 + i;
      stats.OnPacket(static_cast<std::uint16_t>(60000 + n), n * 3000u, start + milliseconds(n * 33));
    }
    report.Reports.clear();
    report.Reports.push_back(stats.Report(start + std::chrono::seconds(40 * round)));
    compound.Clear();
    ASSERT_TRUE(compound.AddReceiverReport(report));
    ASSERT_TRUE(compound.AddCName(7, "peer@example"));
  }
  EXPECT_EQ(testutil::ThreadAllocations() - before, 0);
}

TEST(RtcpCompoundTest, WritesWhatTheCodecReadsAndWrites) {
  // 0xfffffe is a cumulative loss of -2 in 24 bits, and 70000 is a sequence number past its first
  // wrap, so the block carries values that a plain unsigned or 16-bit reading would get wrong.
  rtcp::ReceptionReport a{0x11, 12, 0xfffffe, 70000, 42, 0x33445566, 98304};
  rtcp::ReceptionReport b{0x22, 0, 3, 12, 0, 0, 0};
  const std::vector<rtcp::ReceptionReport> blocks = {a, b};
  const std::vector<rtcp::Packet> expected = {
      rtcp::ReceiverReport{0x99, blocks, {}},
      rtcp::SourceDescription{{{0x99, {{1, "sipserver"}}}}},
      rtcp::PictureLossIndication{0x99, 0x1234},
      rtcp::FullIntraRequest{0x99, 0, {{0x5678, 3}}},
  };
  std::array<std::uint8_t, 1500> buffer{};
  RtcpCompound compound(buffer);
  ASSERT_TRUE(compound.AddReceiverReport(std::get<rtcp::ReceiverReport>(expected[0])));
  ASSERT_TRUE(compound.AddCName(0x99, "sipserver"));
  ASSERT_TRUE(compound.AddPictureLoss(0x99, 0x1234));
  ASSERT_TRUE(compound.AddFullIntra(0x99, 0x5678, 3));
  auto decoded = rtcp::Unmarshal(compound.Bytes());
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(*decoded, expected);
  // Compared byte for byte as well, since a decoder may accept more than one encoding of the same
  // records.
  auto oracle = rtcp::MarshalCompound(expected);
  ASSERT_TRUE(oracle);
  EXPECT_EQ(std::vector<std::uint8_t>(compound.Bytes().begin(), compound.Bytes().end()), *oracle);

  // Only sets the size back to 0: the earlier bytes stay in the buffer and the next packets are
  // written over them.
  compound.Clear();
  const rtcp::SenderReport sender{0x77, 0x0102030405060708ULL, 90000, 10, 1000, blocks, {9, 8, 7, 6}};
  ASSERT_TRUE(compound.AddSenderReport(sender));
  // Lengths 0 to 3 need 2, 1, 4 and 3 zero bytes to end the item list on a word boundary, which
  // covers each possible padding. 255 is the longest text the item's 8-bit length can state.
  for (std::size_t cname : {0, 1, 2, 3, 4, 255}) ASSERT_TRUE(compound.AddCName(0x77, std::string(cname, 'c')));
  decoded = rtcp::Unmarshal(compound.Bytes());
  ASSERT_TRUE(decoded) << decoded.error().Text();
  ASSERT_EQ(decoded->size(), 7u);
  EXPECT_EQ(std::get<rtcp::SenderReport>((*decoded)[0]), sender);
  EXPECT_EQ(std::get<rtcp::SourceDescription>((*decoded)[6]).Chunks[0].Items[0].Text, std::string(255, 'c'));
}

TEST(RtcpCompoundTest, APacketThatDoesNotFitLeavesTheDatagramWhole) {
  std::array<std::uint8_t, 40> buffer{};
  RtcpCompound compound(buffer);
  ASSERT_TRUE(compound.AddPictureLoss(1, 2));
  // Two blocks make 8 + 2 * 24 = 56 bytes, and the 12-byte PLI leaves 28 of the 40.
  const rtcp::ReceiverReport two_blocks{1, std::vector<rtcp::ReceptionReport>(2), {}};
  auto full = compound.AddReceiverReport(two_blocks);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "rtcp: a receiver report of 56 bytes does not fit the 28 bytes left");
  EXPECT_EQ(compound.Size(), 12u);
  EXPECT_FALSE(compound.AddCName(1, std::string(256, 'x')));
  // 32 blocks would not fit the buffer either, so this text shows that the block count is checked
  // before the room.
  EXPECT_EQ(compound.AddReceiverReport({1, std::vector<rtcp::ReceptionReport>(32), {}}).error().Text(),
            "rtcp: 32 report blocks, at most 31");
  // These 10 bytes would fit in the 28 left. They are refused because an RTCP length field counts
  // 32-bit words.
  EXPECT_EQ(compound.AddReceiverReport({1, {}, {1, 2}}).error().Text(),
            "rtcp: a receiver report of 10 bytes is not whole words");
  // The 20 bytes go right after the PLI, 12 + 20 = 32, and both decode, so the refused packets
  // left nothing between them.
  ASSERT_TRUE(compound.AddFullIntra(1, 2, 0));
  EXPECT_EQ(compound.Size(), 32u);
  EXPECT_EQ(rtcp::Unmarshal(compound.Bytes())->size(), 2u);
}

TEST(ParseFeedbackTest, KeyFrameRequestsNacksAndSenderReports) {
  struct Case {
    const char* name;
    // Each packet starts with version 2 in the top two bits and a count or feedback format in the
    // low five: 0x81 is format 1, 0x84 format 4. The length is in words less one, so 2 means 12
    // bytes and the FIR's 6 means 28, which is 12 plus two entries of 8. A FIR names its streams
    // in the entries, hence the zero media SSRC in its header.
    std::vector<std::uint8_t> datagram;
    std::vector<KeyFrameRequest> key_frames;
    std::vector<rtcp::TransportLayerNack> nacks;
    std::size_t sender_reports;
    // The codec's text, which numbers packets from 1. A fault in the second packet also discards
    // the valid PLI before it, so no partial result is expected.
    const char* error;  // nullptr: decodes
  };
  const std::vector<Case> cases = {
      {"PLI alone (reduced size)",
       {0x81, 206, 0, 2, 0, 0, 0, 9, 0, 0, 0x12, 0x34},
       {{0x1234, 9, false, 0}}, {}, 0, nullptr},
      {"RR, PLI, FIR of two entries, NACK",
       {0x80, 201, 0, 1, 0, 0, 0, 9,                                   // RR without blocks
        0x81, 206, 0, 2, 0, 0, 0, 9, 0, 0, 0, 1,                       // PLI for 1
        0x84, 206, 0, 6, 0, 0, 0, 9, 0, 0, 0, 0,                       // FIR
        0, 0, 0, 2, 7, 0, 0, 0, 0, 0, 0, 3, 8, 0, 0, 0,                // for 2 (#7), 3 (#8)
        0x81, 205, 0, 3, 0, 0, 0, 9, 0, 0, 0, 4, 0x01, 0x00, 0x00, 0x05},  // NACK 256 + mask 5
       {{1, 9, false, 0}, {2, 9, true, 7}, {3, 9, true, 8}},
       {{9, 4, {{256, 5}}}}, 0, nullptr},
      {"SR with a block",
       {0x81, 200, 0, 12, 0, 0, 0, 5, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3,
        0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {}, {}, 1, nullptr},
      {"unknown feedback formats are skipped", {0x8f, 206, 0, 2, 0, 0, 0, 9, 0, 0, 0, 1}, {}, {}, 0, nullptr},
      {"empty", {}, {}, {}, 0, "rtcp: empty datagram"},
      {"PLI shorter than its header", {0x81, 206, 0, 1, 0, 0, 0, 9}, {}, {}, 0,
       "rtcp: packet 1: feedback packet of 8 bytes is shorter than 12"},
      {"length past the end", {0x81, 206, 0, 3, 0, 0, 0, 9, 0, 0, 0, 1}, {}, {}, 0,
       "rtcp: packet 1: length of 16 bytes runs past the 12 bytes left"},
      {"FIR entry cut short", {0x84, 206, 0, 3, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 2}, {}, {}, 0,
       "rtcp: packet 1: full intra request FCI of 4 bytes is not a multiple of 8"},
      {"version 1", {0x41, 206, 0, 2, 0, 0, 0, 9, 0, 0, 0, 1}, {}, {}, 0, "rtcp: packet 1: version 1, want 2"},
      {"a good PLI before a bad member", {0x81, 206, 0, 2, 0, 0, 0, 9, 0, 0, 0, 1, 0x81, 206}, {}, {}, 0,
       "rtcp: packet 2: header needs 4 bytes, 2 left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseFeedback(c.datagram);
    if (c.error) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Text(), c.error);
      // A refused datagram has no value to compare.
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(parsed->key_frames, c.key_frames);
    EXPECT_EQ(parsed->nacks, c.nacks);
    EXPECT_EQ(parsed->sender_reports.size(), c.sender_reports);
  }
}

TEST(ParseFeedbackTest, ARequestBuiltIsTheRequestParsed) {
  std::array<std::uint8_t, 64> buffer{};
  RtcpCompound compound(buffer);
  ASSERT_TRUE(compound.AddReceiverReport({5, {}, {}}));
  ASSERT_TRUE(compound.AddPictureLoss(5, 6));
  ASSERT_TRUE(compound.AddFullIntra(5, 7, 200));
  auto parsed = ParseFeedback(compound.Bytes());
  ASSERT_TRUE(parsed);
  // The builder takes the asker first and the stream second, while KeyFrameRequest holds the
  // stream first, so AddPictureLoss(5, 6) comes back as {6, 5}. The PLI's sequence stays 0.
  EXPECT_EQ(parsed->key_frames, (std::vector<KeyFrameRequest>{{6, 5, false, 0}, {7, 5, true, 200}}));
}

}  // namespace
}  // namespace webrtc::peer
