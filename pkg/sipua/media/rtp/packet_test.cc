// RTP datagrams, good and malformed, with the exact reason for each refusal; every sample
// packet survives a write and a read.

#include "pkg/sipua/media/rtp/packet.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pkg/sipua/media/rtp/test_datagrams.h"
#include "pkg/sipua/media/rtp/test_util.h"

namespace sipua::media::rtp {
namespace {

using testing::Hex;

// A row holds either an error text, for a datagram that must be refused, or the sizes expected of
// one that parses. The payload and padding fields are not compared when an error is given.
struct Case {
  std::string name;
  std::string hex;
  std::string error;  // empty: parses
  std::size_t payload = 0;
  std::uint8_t padding = 0;
};

// Refused rows come in the order in which Parse makes its checks: length, version, CSRC list,
// extension, padding. A row must pass the checks before the one it aims at, or it would get an
// earlier message.
TEST(RtpPacketTest, ParsesOrNamesTheFault) {
  const std::vector<Case> cases = {
      {"empty", "", "rtp: datagram of 0 bytes is shorter than the 12-byte header"},
      {"short header", "80 60 00 01 00 00 00 02 00 00 00", "rtp: datagram of 11 bytes is shorter than the 12-byte header"},
      {"version 1", "40 60 00 01 00 00 00 02 00 00 00 03", "rtp: version 1, want 2"},
      {"version 0", "00 60 00 01 00 00 00 02 00 00 00 03 aa", "rtp: version 0, want 2"},
      {"CSRC count past the end", "83 60 00 01 00 00 00 02 00 00 00 03 00 00 00 04",
       "rtp: 3 CSRCs run past the end of a 16-byte datagram"},
      {"15 CSRCs in 60 bytes", "8f 60 00 01 00 00 00 02 00 00 00 03" + std::string(112, '0'),
       "rtp: 15 CSRCs run past the end of a 68-byte datagram"},
      {"extension header missing", "90 60 00 01 00 00 00 02 00 00 00 03 be de",
       "rtp: header extension runs past the end of a 14-byte datagram"},
      {"extension length past the end", "90 60 00 01 00 00 00 02 00 00 00 03 be de 00 02 10 aa 00 00",
       "rtp: header extension runs past the end of a 20-byte datagram"},
      {"padding count 0", "a0 60 00 01 00 00 00 02 00 00 00 03 01 02 00", "rtp: padding count 0"},
      {"padding larger than the payload", "a0 60 00 01 00 00 00 02 00 00 00 03 01 02 03 04 0a",
       "rtp: padding count 10 larger than the 5 bytes after the header"},
      {"padding past an extension", "b0 60 00 01 00 00 00 02 00 00 00 03 be de 00 01 10 aa 00 00 00 00 09",
       "rtp: padding count 9 larger than the 3 bytes after the header"},
      {"bare header", "80 60 00 01 00 00 00 02 00 00 00 03", "", 0},
      {"padding is the whole rest", "a0 60 00 01 00 00 00 02 00 00 00 03 00 00 00 04", "", 0, 4},
      {"one CSRC, extension, payload and padding",
       "b1 e0 ff ff ff ff ff ff 11 22 33 44 00 00 00 05 be de 00 01 10 aa 00 00 68 65 6c 6c 6f 00 00 03", "", 5, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a named variable because the parsed packet's spans point into these bytes.
    const auto bytes = Hex(c.hex);
    auto parsed = Parse(bytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    EXPECT_EQ(parsed->Payload.size(), c.payload);
    EXPECT_EQ(parsed->PaddingSize, c.padding);
    // The three parts must cover the datagram with no gap or overlap. In the last row the header
    // is 12 + 4 + 8 = 24 bytes, and 24 + 5 + 3 = 32.
    EXPECT_EQ(parsed->HeaderSize() + parsed->Payload.size() + parsed->PaddingSize, bytes.size());
  }
}

// The first byte, b1, sets version 2, padding, extension and a CSRC count of 1. The largest
// sequence number and a timestamp close to its maximum show that no high bits are lost.
TEST(RtpPacketTest, FieldsOfAFullHeader) {
  const auto bytes = Hex("b1 e0 ff ff ff ff ff fe 11 22 33 44 00 00 00 05 be de 00 01 10 aa 00 00 68 65 6c 6c 6f 00 00 03");
  auto p = Parse(bytes);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->Marker);
  // The byte e0 is the marker bit 0x80 plus 0x60, which is 96.
  EXPECT_EQ(p->PayloadType, 96);
  EXPECT_EQ(p->SequenceNumber, 65535);
  EXPECT_EQ(p->Timestamp, 0xfffffffeu);
  EXPECT_EQ(p->SSRC, 0x11223344u);
  ASSERT_EQ(p->CSRC().size(), 1u);
  EXPECT_EQ(p->CSRC()[0], 5u);
  ASSERT_TRUE(p->HeaderExtension);
  EXPECT_EQ(p->HeaderExtension->Profile, 0xbede);
  // The extension's length word is 1, so it holds 4 bytes of data.
  EXPECT_EQ(p->HeaderExtension->Data.size(), 4u);
  EXPECT_EQ(std::string(p->Payload.begin(), p->Payload.end()), "hello");
}

// Fields are compared one by one, and the spans by content, since std::span has no equality
// operator and the two sides point into different buffers.
TEST(RtpPacketTest, RoundTripOfEverySample) {
  for (const auto& sample : testing::RtpSamples()) {
    SCOPED_TRACE(sample.SequenceNumber);
    auto bytes = Marshal(sample);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
    auto back = Parse(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(back->Marker, sample.Marker);
    EXPECT_EQ(back->PayloadType, sample.PayloadType);
    EXPECT_EQ(back->SequenceNumber, sample.SequenceNumber);
    EXPECT_EQ(back->Timestamp, sample.Timestamp);
    EXPECT_EQ(back->SSRC, sample.SSRC);
    EXPECT_TRUE(std::ranges::equal(back->CSRC(), sample.CSRC()));
    // This must stop the test on a mismatch, as the block below dereferences the extension of both
    // packets.
    ASSERT_EQ(back->HeaderExtension.has_value(), sample.HeaderExtension.has_value());
    if (sample.HeaderExtension) {
      EXPECT_EQ(back->HeaderExtension->Profile, sample.HeaderExtension->Profile);
      EXPECT_TRUE(std::ranges::equal(back->HeaderExtension->Data, sample.HeaderExtension->Data));
    }
    EXPECT_TRUE(std::ranges::equal(back->Payload, sample.Payload));
    EXPECT_EQ(back->PaddingSize, sample.PaddingSize);
  }
}

// Marshal reports the first fault it meets, so each fault is removed before the next is set.
// Otherwise the earlier message would come back again.
TEST(RtpPacketTest, MarshalRefusesWhatCannotBeWritten) {
  Packet p;
  p.CSRCCount = 16;
  EXPECT_EQ(Marshal(p).error().Text(), "rtp: 16 CSRCs, at most 15");
  p.CSRCCount = 0;
  // Extension holds only a span, so the bytes need a variable that lives as long as the packet
  // uses them.
  const std::vector<std::uint8_t> odd = {1, 2, 3};
  p.HeaderExtension = Extension{1, odd};
  EXPECT_EQ(Marshal(p).error().Text(), "rtp: header extension of 3 bytes is not whole words");
  p.HeaderExtension.reset();
  p.PayloadType = 128;
  EXPECT_EQ(Marshal(p).error().Text(), "rtp: payload type 128, at most 127");
}

// Reading the datagram back shows that each writer hits the offset Parse uses. The marker check
// guards the byte just before the sequence number: a write of 7 starting one byte early would
// clear it.
TEST(RtpPacketTest, RewritesInPlace) {
  auto bytes = *Marshal(testing::RtpSamples()[0]);
  WriteSequenceNumber(bytes, 7);
  WriteTimestamp(bytes, 0x01020304);
  WriteSSRC(bytes, 0xdeadbeef);
  auto p = Parse(bytes);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->SequenceNumber, 7);
  EXPECT_EQ(p->Timestamp, 0x01020304u);
  EXPECT_EQ(p->SSRC, 0xdeadbeefu);
  EXPECT_TRUE(p->Marker);
}

}  // namespace
}  // namespace sipua::media::rtp
