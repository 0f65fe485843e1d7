// RTCP datagrams, good and malformed, with the exact reason for each refusal; every sample
// compound survives a write and a read.

#include "pkg/sipua/media/rtp/rtcp.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/sipua/media/rtp/test_datagrams.h"
#include "pkg/sipua/media/rtp/test_util.h"

namespace sipua::media::rtp::rtcp {
namespace {

using testing::Hex;

// One datagram and the result expected of it. When error is set, the loop moves on before it looks
// at kinds, so those rows leave kinds empty.
struct Case {
  std::string name;
  std::string hex;
  std::string error;                // empty: decodes
  std::vector<std::string> kinds;   // the decoded packets' names
};

TEST(RtcpTest, DecodesOrNamesTheFault) {
  const std::string pli = "81 ce 00 02 01 02 03 04 05 06 07 08 ";
  // The length field counts 32-bit words after the first: 00 07 gives (7 + 1) * 4 = 32 bytes,
  // which is the header, the SSRC and one 24-byte report block.
  const std::string rr = "81 c9 00 07 00 00 00 01 00 00 00 02 19 00 04 d2 00 03 00 11 00 00 01 41 a1 b2 c3 d4 00 01 80 00 ";
  // The first byte packs version (two bits), padding (one) and count (five): 41 is version 1 with
  // count 1, a0 is version 2 with padding and count 0. In the padded RR the last byte, 04, takes
  // four bytes off the 8-byte body and leaves just the SSRC.
  const std::vector<Case> cases = {
      {"empty", "", "rtcp: empty datagram", {}},
      {"short header", "81 c9 00", "rtcp: packet 1: header needs 4 bytes, 3 left", {}},
      {"version 1", "41 c9 00 01 00 00 00 01", "rtcp: packet 1: version 1, want 2", {}},
      {"length past the datagram", "81 c9 00 07 00 00 00 01", "rtcp: packet 1: length of 32 bytes runs past the 8 bytes left", {}},
      {"report count past the packet", "82 c9 00 07 00 00 00 01" + std::string(48, '0'),
       "rtcp: packet 1: 2 report blocks run past the end of a 28-byte receiver report", {}},
      {"sender report too short", "80 c8 00 01 00 00 00 01", "rtcp: packet 1: sender report of 4 bytes is shorter than 24", {}},
      {"padding count 0", "a0 c9 00 01 00 00 00 00", "rtcp: packet 1: padding count 0", {}},
      {"padding larger than the body", "a0 c9 00 01 00 00 00 09", "rtcp: packet 1: padding count 9 larger than the 4-byte body", {}},
      {"feedback without media SSRC", "81 ce 00 01 01 02 03 04", "rtcp: packet 1: feedback packet of 8 bytes is shorter than 12", {}},
      {"FIR entry cut", "84 ce 00 03 01 02 03 04 00 00 00 00 05 06 07 08",
       "rtcp: packet 1: full intra request FCI of 4 bytes is not a multiple of 8", {}},
      {"goodbye sources past the end", "83 cb 00 02 00 00 00 01 00 00 00 02",
       "rtcp: packet 1: goodbye with 3 sources runs past the end of 8 bytes", {}},
      {"goodbye reason past the end", "81 cb 00 02 00 00 00 01 09 61 62 63",
       "rtcp: packet 1: goodbye reason runs past the end", {}},
      {"SDES item past the end", "81 ca 00 02 00 00 00 01 01 09 61 62",
       "rtcp: packet 1: source description item of chunk 1 runs past the end", {}},
      {"SDES chunk without end", "81 ca 00 02 00 00 00 01 01 02 61 62",
       "rtcp: packet 1: source description chunk 1 has no end", {}},
      {"SDES chunk count past the end", "82 ca 00 02 00 00 00 01 01 01 61 00",
       "rtcp: packet 1: source description chunk 2 runs past the end", {}},
      {"compound with a bad second member", rr + "41 ce 00 02 01 02 03 04 05 06 07 08",
       "rtcp: packet 2: version 1, want 2", {}},
      {"compound with a cut last member", rr + pli + "81 ce 00 02 01 02",
       "rtcp: packet 3: length of 12 bytes runs past the 6 bytes left", {}},
      {"compound RR and PLI", rr + pli, "", {"ReceiverReport", "PictureLossIndication"}},
      {"padded RR", "a0 c9 00 02 00 00 00 01 00 00 00 04", "", {"ReceiverReport"}},
      {"APP packet kept raw", "80 cc 00 02 00 00 00 01 61 62 63 64", "", {"RawPacket"}},
      {"REMB kept raw", "8f ce 00 03 01 02 03 04 00 00 00 00 52 45 4d 42", "", {"RawPacket"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Unmarshal(Hex(c.hex));
    if (!c.error.empty()) {
      // ASSERT leaves the whole test, so the rows after a failing one do not run. It has to come
      // first because error() may only be read when there is no value.
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    std::vector<std::string> kinds;
    for (const auto& p : *decoded) kinds.emplace_back(Name(p));
    // Comparing the lists checks the number and order of packets, not their contents; the field
    // values are checked by the tests below.
    EXPECT_EQ(kinds, c.kinds);
  }
}

TEST(RtcpTest, ReportBlockFields) {
  auto decoded = Unmarshal(Hex("81 c9 00 07 00 00 00 01 00 00 00 02 19 00 04 d2 00 03 00 11 00 00 01 41 a1 b2 c3 d4 00 01 80 00"));
  ASSERT_TRUE(decoded.has_value());
  const auto& rr = std::get<ReceiverReport>(decoded->at(0));
  EXPECT_EQ(rr.SSRC, 1u);
  ASSERT_EQ(rr.Reports.size(), 1u);
  // Fraction and total share one word: 19 is 25 and 00 04 d2 is 1234. The sequence word 00 03 00
  // 11 is 3 wraps and number 17, and the delay 00 01 80 00 is 98304 / 65536 = 1.5 s.
  EXPECT_EQ(rr.Reports[0], (ReceptionReport{2, 25, 1234, (3u << 16) | 17, 321, 0xa1b2c3d4, 98304}));
}

TEST(RtcpTest, RoundTripOfEverySample) {
  for (const auto& sample : testing::RtcpSamples()) {
    // Reading front() means that a sample must hold at least one packet.
    SCOPED_TRACE(Describe(sample.front()));
    auto bytes = MarshalCompound(sample);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
    auto back = Unmarshal(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    // The defaulted comparisons cover the packet kind, the order and each field, so a value lost
    // on either the write or the read shows up here.
    EXPECT_EQ(*back, sample);
  }
}

TEST(RtcpTest, MarshalRefusesWhatCannotBeWritten) {
  ReceiverReport rr;
  // The count field has five bits, so 31 blocks is the most that one report can carry.
  rr.Reports.resize(32);
  EXPECT_EQ(Marshal(rr).error().Text(), "rtcp: count 32 of packet type 201, at most 31");
  // One chunk of source 1 with one item of type 1. The item's length is a single byte, so 256 is
  // the first size that does not fit.
  SourceDescription sdes{{{1, {{1, std::string(256, 'x')}}}}};
  EXPECT_EQ(Marshal(sdes).error().Text(), "rtcp: source description text of 256 bytes, at most 255");
  SenderReport sr;
  // The fixed part is 4 + 8 + 4 + 4 + 4 = 24 bytes. Two more make 26, which the length field
  // cannot express in whole words.
  sr.ProfileExtensions = {1, 2};
  EXPECT_EQ(Marshal(sr).error().Text(), "rtcp: body of 26 bytes is not whole words");
}

TEST(RtcpTest, DescribesWithFieldNames) {
  EXPECT_EQ(Describe(PictureLossIndication{1, 2}), "{SenderSSRC:1 MediaSSRC:2}");
  // Nested structs repeat the braces, and lists stand in square brackets with spaces between the
  // elements.
  EXPECT_EQ(Describe(FullIntraRequest{1, 0, {{5, 7}}}), "{SenderSSRC:1 MediaSSRC:0 FIR:[{SSRC:5 SequenceNumber:7}]}");
  EXPECT_EQ(Describe(Goodbye{{1, 2}, "bye"}), "{Sources:[1 2] Reason:bye}");
}

TEST(RtcpTest, NTPTimeOfTheUnixEpochAndAHalfSecond) {
  EXPECT_EQ(NTPTime(0), 2208988800ULL << 32);
  // 1.5 s after the epoch adds one to the seconds and puts half of 2^32, 0x80000000, in the
  // fraction.
  EXPECT_EQ(NTPTime(1'500'000'000), (2208988801ULL << 32) | 0x80000000u);
  // The middle word joins the low 16 bits of the seconds to the high 16 bits of the fraction, here
  // 0x8000 for the half second.
  EXPECT_EQ(MiddleNTP((2208988801ULL << 32) | 0x80000000u), ((2208988801u & 0xffff) << 16) | 0x8000u);
}

}  // namespace
}  // namespace sipua::media::rtp::rtcp
