// An independent decoder agrees with ours: every sample datagram goes into a pcap through
// text2pcap, comes back through tshark's RTP and RTCP dissectors, and the fields tshark prints
// equal what we wrote.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/sipua/media/rtp/packet.h"
#include "pkg/sipua/media/rtp/rtcp.h"
#include "pkg/sipua/media/rtp/test_datagrams.h"
#include "pkg/sipua/media/rtp/tshark_util.h"

namespace sipua::media::rtp {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::Row;
using testing::Tshark;

// Always eight lower-case digits, so 7 becomes 0x00000007; the comparison is on text, so the zeros
// matter.
std::string Hex32(std::uint32_t v) { return fmt::format("0x{:08x}", v); }

// A field that occurs several times in a datagram shares one cell, joined with commas: "200" and
// then "202" gives "200,202". Calls therefore have to follow the order of the fields on the wire.
void Add(Row& row, const std::string& field, const std::string& value) {
  std::string& cell = row[field];
  if (!cell.empty()) cell += ",";
  cell += value;
}

// What tshark must print for a compound datagram, from our own packet records.
Row Expected(const std::vector<rtcp::Packet>& packets) {
  using namespace rtcp;
  Row row;
  // Sender and receiver reports carry the same blocks, so both use this. It is called after the
  // report's own fields, and the SSRC cell it fills is shared with source description chunks and
  // Goodbye sources.
  auto blocks = [&row](const std::vector<ReceptionReport>& reports) {
    for (const auto& r : reports) {
      Add(row, "rtcp.ssrc.identifier", Hex32(r.SSRC));
      Add(row, "rtcp.ssrc.fraction", std::to_string(r.FractionLost));
      Add(row, "rtcp.ssrc.cum_nr", std::to_string(r.TotalLost));
      Add(row, "rtcp.ssrc.ext_high", std::to_string(r.LastSequenceNumber));
      Add(row, "rtcp.ssrc.jitter", std::to_string(r.Jitter));
      Add(row, "rtcp.ssrc.lsr", std::to_string(r.LastSenderReport));
      Add(row, "rtcp.ssrc.dlsr", std::to_string(r.Delay));
    }
  };
  // Packets are taken in compound order, which fixes the order inside every shared cell. A
  // receiver report followed by a picture loss indication gives "201,206" for rtcp.pt.
  for (const auto& p : packets) {
    if (const auto* sr = std::get_if<SenderReport>(&p)) {
      Add(row, "rtcp.pt", "200");
      Add(row, "rtcp.rc", std::to_string(sr->Reports.size()));
      Add(row, "rtcp.senderssrc", Hex32(sr->SSRC));
      // The 64-bit time is compared as two decimal halves: 0xE8C2A1B2C3D4E5F6 is split into
      // 0xE8C2A1B2 and 0xC3D4E5F6.
      Add(row, "rtcp.timestamp.ntp.msw", std::to_string(sr->NTPTime >> 32));
      Add(row, "rtcp.timestamp.ntp.lsw", std::to_string(sr->NTPTime & 0xffffffffu));
      Add(row, "rtcp.timestamp.rtp", std::to_string(sr->RTPTime));
      Add(row, "rtcp.sender.packetcount", std::to_string(sr->PacketCount));
      Add(row, "rtcp.sender.octetcount", std::to_string(sr->OctetCount));
      blocks(sr->Reports);
    } else if (const auto* rr = std::get_if<ReceiverReport>(&p)) {
      Add(row, "rtcp.pt", "201");
      Add(row, "rtcp.rc", std::to_string(rr->Reports.size()));
      Add(row, "rtcp.senderssrc", Hex32(rr->SSRC));
      blocks(rr->Reports);
    } else if (const auto* sdes = std::get_if<SourceDescription>(&p)) {
      Add(row, "rtcp.pt", "202");
      for (const auto& chunk : sdes->Chunks) {
        Add(row, "rtcp.ssrc.identifier", Hex32(chunk.Source));
        // Only the text of an item is compared, not its type number.
        for (const auto& item : chunk.Items) Add(row, "rtcp.sdes.text", item.Text);
      }
    } else if (const auto* bye = std::get_if<Goodbye>(&p)) {
      Add(row, "rtcp.pt", "203");
      for (auto s : bye->Sources) Add(row, "rtcp.ssrc.identifier", Hex32(s));
      // The reason is expected in the same field as source description text. Without a reason
      // nothing is added, so the cell stays empty.
      if (!bye->Reason.empty()) Add(row, "rtcp.sdes.text", bye->Reason);
    } else if (const auto* pli = std::get_if<PictureLossIndication>(&p)) {
      Add(row, "rtcp.pt", "206");
      Add(row, "rtcp.psfb.fmt", "1");
      Add(row, "rtcp.senderssrc", Hex32(pli->SenderSSRC));
      Add(row, "rtcp.mediassrc", Hex32(pli->MediaSSRC));
    } else if (const auto* fir = std::get_if<FullIntraRequest>(&p)) {
      // Has the same packet type as the picture loss indication; only the format, 4 against 1,
      // tells them apart.
      Add(row, "rtcp.pt", "206");
      Add(row, "rtcp.psfb.fmt", "4");
      Add(row, "rtcp.senderssrc", Hex32(fir->SenderSSRC));
      Add(row, "rtcp.mediassrc", Hex32(fir->MediaSSRC));
      for (const auto& e : fir->FIR) {
        Add(row, "rtcp.psfb.fir.fci.ssrc", Hex32(e.SSRC));
        Add(row, "rtcp.psfb.fir.fci.csn", std::to_string(e.SequenceNumber));
      }
    } else if (const auto* nack = std::get_if<TransportLayerNack>(&p)) {
      Add(row, "rtcp.pt", "205");
      Add(row, "rtcp.rtpfb.fmt", "1");
      Add(row, "rtcp.senderssrc", Hex32(nack->SenderSSRC));
      Add(row, "rtcp.mediassrc", Hex32(nack->MediaSSRC));
      for (const auto& n : nack->Nacks) {
        // tshark names the packet ID, then every packet the bitmask marks lost (counting on
        // past 65535 where the sequence numbers wrap).
        Add(row, "rtcp.rtpfb.nack_pid", std::to_string(n.PacketID));
        // Bit 0 stands for the packet after PacketID. For ID 1000 with mask 0x8001, bits 0 and 15
        // add 1001 and 1016. The sum is made in int, so ID 65535 with mask 0x0003 gives 65536 and
        // 65537 and does not wrap to 0 and 1.
        for (int bit = 0; bit < 16; ++bit) {
          if (n.LostPackets & (1u << bit)) Add(row, "rtcp.rtpfb.nack_pid", std::to_string(n.PacketID + bit + 1));
        }
        Add(row, "rtcp.rtpfb.nack_blp", fmt::format("0x{:04x}", n.LostPackets));
      }
    }
  }
  return row;
}

TEST(TsharkTest, RtcpFieldsAgree) {
  const std::vector<std::string> fields = {
      "rtcp.pt", "rtcp.rc", "rtcp.senderssrc", "rtcp.mediassrc", "rtcp.psfb.fmt", "rtcp.rtpfb.fmt",
      "rtcp.timestamp.ntp.msw", "rtcp.timestamp.ntp.lsw", "rtcp.timestamp.rtp", "rtcp.sender.packetcount",
      "rtcp.sender.octetcount", "rtcp.ssrc.identifier", "rtcp.ssrc.fraction", "rtcp.ssrc.cum_nr",
      "rtcp.ssrc.ext_high", "rtcp.ssrc.jitter", "rtcp.ssrc.lsr", "rtcp.ssrc.dlsr", "rtcp.sdes.text",
      "rtcp.psfb.fir.fci.ssrc", "rtcp.psfb.fir.fci.csn", "rtcp.rtpfb.nack_pid", "rtcp.rtpfb.nack_blp"};
  const auto samples = testing::RtcpSamples();
  std::vector<Bytes> datagrams;
  for (const auto& s : samples) datagrams.push_back(*rtcp::MarshalCompound(s));
  const auto rows = Tshark(datagrams, "rtcp", 5005, fields);
  // Has to stop the test on a mismatch, because the loop below indexes `rows` by sample.
  ASSERT_EQ(rows.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Names the failing sample by its first packet, so every sample needs at least one.
    SCOPED_TRACE(rtcp::Describe(samples[i].front()));
    // Not const, because want[f] inserts an empty string for a field Expected never set. A field
    // that does not belong to the sample must thus come back empty, while rows[i].at(f) throws if
    // the column is absent altogether.
    Row want = Expected(samples[i]);
    for (const auto& f : fields) EXPECT_EQ(rows[i].at(f), want[f]) << f;
  }
}

TEST(TsharkTest, RtpFieldsAgree) {
  const std::vector<std::string> fields = {"rtp.version", "rtp.padding", "rtp.ext", "rtp.cc", "rtp.marker",
                                           "rtp.p_type", "rtp.seq", "rtp.timestamp", "rtp.ssrc", "rtp.csrc.item",
                                           "rtp.ext.profile", "rtp.ext.len", "rtp.padding.count", "rtp.payload"};
  const auto samples = testing::RtpSamples();
  std::vector<Bytes> datagrams;
  for (const auto& s : samples) datagrams.push_back(*Marshal(s));
  const auto rows = Tshark(datagrams, "rtp", 5004, fields);
  ASSERT_EQ(rows.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Packet& p = samples[i];
    SCOPED_TRACE(p.SequenceNumber);
    const Row& got = rows[i];
    EXPECT_EQ(got.at("rtp.version"), "2");
    EXPECT_EQ(got.at("rtp.padding"), p.PaddingSize ? "1" : "0");
    EXPECT_EQ(got.at("rtp.ext"), p.HeaderExtension ? "1" : "0");
    EXPECT_EQ(got.at("rtp.cc"), std::to_string(p.CSRCCount));
    EXPECT_EQ(got.at("rtp.marker"), p.Marker ? "1" : "0");
    EXPECT_EQ(got.at("rtp.p_type"), std::to_string(p.PayloadType));
    EXPECT_EQ(got.at("rtp.seq"), std::to_string(p.SequenceNumber));
    EXPECT_EQ(got.at("rtp.timestamp"), std::to_string(p.Timestamp));
    EXPECT_EQ(got.at("rtp.ssrc"), Hex32(p.SSRC));
    // Joined in list order as tshark prints repeated values; the sample with two sources gives
    // "0x01020304,0xa0b0c0d0", and a packet without any gives an empty string.
    std::string csrc;
    for (auto c : p.CSRC()) csrc += (csrc.empty() ? "" : ",") + Hex32(c);
    EXPECT_EQ(got.at("rtp.csrc.item"), csrc);
    EXPECT_EQ(got.at("rtp.ext.profile"), p.HeaderExtension ? fmt::format("0x{:04x}", p.HeaderExtension->Profile) : "");
    // RTP counts the extension in 32-bit words, so the sample's 8 bytes are expected as "2".
    // Without an extension the cell is empty, not "0".
    EXPECT_EQ(got.at("rtp.ext.len"), p.HeaderExtension ? std::to_string(p.HeaderExtension->Data.size() / 4) : "");
    // The count includes the padding's own last byte, which holds that count. With no padding the
    // field does not occur and its cell is empty.
    EXPECT_EQ(got.at("rtp.padding.count"), p.PaddingSize ? std::to_string(p.PaddingSize) : "");
    // Two digits per byte with no separator. Padding is not part of it: the sample with 20 payload
    // bytes and 4 of padding must print exactly 40 digits.
    std::string payload;
    for (auto b : p.Payload) payload += fmt::format("{:02x}", b);
    EXPECT_EQ(got.at("rtp.payload"), payload);
  }
}

}  // namespace
}  // namespace sipua::media::rtp
