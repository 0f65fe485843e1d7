/*
 * Converts between RTCP datagrams and lists of typed packets. Unmarshal steps through the
 * datagram, and for each packet DecodeOne checks the common header, strips the padding and hands
 * the body to the decoder for its type; types without one are kept as RawPacket. Going the other
 * way, Encoder builds a body and Frame puts the header before it, while MarshalCompound joins the
 * results. Encoding, description and the choice of SSRCs are visitors over the Packet variant, so
 * a new alternative needs an overload in each of them.
 */
#include "pkg/sipua/media/rtp/rtcp.h"

#include <fmt/format.h>

#include "pkg/sipua/media/rtp/wire.h"

namespace sipua::media::rtp::rtcp {

namespace {

using Bytes = std::span<const std::uint8_t>;
using common::Fail;
using common::Result;

// SSRC 4, fraction 1, total 3, then four 32-bit fields: 4 + 1 + 3 + 16 = 24.
constexpr std::size_t kReportBlockSize = 24;

// Makes no bounds check of its own; ReadReportBlocks has already made sure that 24 bytes follow
// the offset.
ReceptionReport ReadReportBlock(Bytes b, std::size_t at) {
  ReceptionReport r;
  r.SSRC = wire::Get32(b, at);
  r.FractionLost = b[at + 4];
  r.TotalLost = wire::Get24(b, at + 5);
  r.LastSequenceNumber = wire::Get32(b, at + 8);
  r.Jitter = wire::Get32(b, at + 12);
  r.LastSenderReport = wire::Get32(b, at + 16);
  r.Delay = wire::Get32(b, at + 20);
  return r;
}

// Checks the room for all blocks once, before the first read. A sender report with 2 blocks needs
// a body of 24 + 48 = 72 bytes. The count comes from a 5-bit field, so at most 31 blocks are
// reserved. Bytes after the blocks are left to the caller.
Result<std::vector<ReceptionReport>> ReadReportBlocks(Bytes body, std::size_t at, unsigned count,
                                                      std::string_view what) {
  if (at + kReportBlockSize * count > body.size()) {
    return Fail(fmt::format("{} report blocks run past the end of a {}-byte {}", count, body.size(), what));
  }
  std::vector<ReceptionReport> reports;
  reports.reserve(count);
  for (unsigned i = 0; i < count; ++i) reports.push_back(ReadReportBlock(body, at + kReportBlockSize * i));
  return reports;
}

// The fixed part takes 24 bytes: SSRC, 64-bit NTP time, RTP time and two counters.
Result<Packet> DecodeSenderReport(Bytes body, unsigned count) {
  if (body.size() < 24) return Fail(fmt::format("sender report of {} bytes is shorter than 24", body.size()));
  SenderReport sr;
  sr.SSRC = wire::Get32(body, 0);
  sr.NTPTime = wire::Get64(body, 4);
  sr.RTPTime = wire::Get32(body, 12);
  sr.PacketCount = wire::Get32(body, 16);
  sr.OctetCount = wire::Get32(body, 20);
  auto reports = ReadReportBlocks(body, 24, count, "sender report");
  if (!reports) return std::unexpected(reports.error());
  sr.Reports = std::move(*reports);
  // The offset cannot pass the end, because ReadReportBlocks has succeeded with the same count.
  // Whatever follows the blocks is kept, so that the encoder can write it back.
  sr.ProfileExtensions.assign(body.begin() + 24 + kReportBlockSize * count, body.end());
  return sr;
}

// Same shape as the sender report, but only the SSRC comes before the blocks, so they start at 4.
Result<Packet> DecodeReceiverReport(Bytes body, unsigned count) {
  if (body.size() < 4) return Fail(fmt::format("receiver report of {} bytes is shorter than 4", body.size()));
  ReceiverReport rr;
  rr.SSRC = wire::Get32(body, 0);
  auto reports = ReadReportBlocks(body, 4, count, "receiver report");
  if (!reports) return std::unexpected(reports.error());
  rr.Reports = std::move(*reports);
  rr.ProfileExtensions.assign(body.begin() + 4 + kReportBlockSize * count, body.end());
  return rr;
}

// Each chunk is an SSRC and a list of items closed by a null octet. One offset runs through all
// chunks, and bytes after the last counted chunk are ignored.
Result<Packet> DecodeSourceDescription(Bytes body, unsigned count) {
  SourceDescription sdes;
  std::size_t at = 0;
  for (unsigned c = 0; c < count; ++c) {
    if (at + 4 > body.size()) return Fail(fmt::format("source description chunk {} runs past the end", c + 1));
    SourceDescriptionChunk chunk;
    chunk.Source = wire::Get32(body, at);
    at += 4;
    for (;;) {
      // The list must be closed inside the body; running out of bytes between items is an error,
      // not an end.
      if (at >= body.size()) return Fail(fmt::format("source description chunk {} has no end", c + 1));
      const std::uint8_t type = body[at];
      if (type == 0) {
        // From 9, 10 or 11 this moves to 12, and from 12 to 16, as the null octet itself takes a
        // place. The result may lie past the end of a body cut short by stripped padding; that is
        // accepted for the last chunk, while another chunk would fail its size check.
        at = (at + 4) & ~std::size_t{3};  // the null octet and the padding to the next word
        break;
      }
      // The first test must come first, as it proves that the length octet read by the second one
      // exists.
      if (at + 2 > body.size() || at + 2 + body[at + 1] > body.size()) {
        return Fail(fmt::format("source description item of chunk {} runs past the end", c + 1));
      }
      const std::size_t len = body[at + 1];
      chunk.Items.push_back({type, std::string(reinterpret_cast<const char*>(body.data() + at + 2), len)});
      at += 2 + len;
    }
    sdes.Chunks.push_back(std::move(chunk));
  }
  return sdes;
}

// The sources are followed by an optional reason: a length octet and its text. A length of 0 gives
// the same empty Reason as no reason at all, and bytes after the text are ignored.
Result<Packet> DecodeGoodbye(Bytes body, unsigned count) {
  if (4 * std::size_t{count} > body.size()) {
    return Fail(fmt::format("goodbye with {} sources runs past the end of {} bytes", count, body.size()));
  }
  Goodbye bye;
  for (unsigned i = 0; i < count; ++i) bye.Sources.push_back(wire::Get32(body, 4 * i));
  const std::size_t at = 4 * std::size_t{count};
  if (at < body.size()) {
    const std::size_t len = body[at];
    if (at + 1 + len > body.size()) return Fail("goodbye reason runs past the end");
    bye.Reason.assign(reinterpret_cast<const char*>(body.data() + at + 1), len);
  }
  return bye;
}

// Feedback packets carry their format in the header bits that other types use for a count. Both
// SSRCs are required, and the rest is read according to type and format.
Result<Packet> DecodeFeedback(std::uint8_t type, Bytes body, unsigned format) {
  // The size in the message includes the 4-byte header: a 4-byte body is reported as 8 bytes,
  // shorter than 12.
  if (body.size() < 8) return Fail(fmt::format("feedback packet of {} bytes is shorter than 12", body.size() + 4));
  const std::uint32_t sender = wire::Get32(body, 0);
  const std::uint32_t media = wire::Get32(body, 4);
  const Bytes fci = body.subspan(8);
  if (type == kTypeTransportSpecificFeedback && format == kFormatTLN) {
    if (fci.size() % 4 != 0) return Fail(fmt::format("NACK FCI of {} bytes is not whole words", fci.size()));
    TransportLayerNack nack{sender, media, {}};
    for (std::size_t at = 0; at < fci.size(); at += 4) nack.Nacks.push_back({wire::Get16(fci, at), wire::Get16(fci, at + 2)});
    return nack;
  }
  if (type == kTypePayloadSpecificFeedback && format == kFormatPLI) return PictureLossIndication{sender, media};
  if (type == kTypePayloadSpecificFeedback && format == kFormatFIR) {
    if (fci.size() % 8 != 0) {
      return Fail(fmt::format("full intra request FCI of {} bytes is not a multiple of 8", fci.size()));
    }
    FullIntraRequest fir{sender, media, {}};
    // An entry takes 8 bytes, of which the SSRC and the sequence number use 5; the other 3 are not
    // kept, and the encoder writes them as zeros.
    for (std::size_t at = 0; at < fci.size(); at += 8) fir.FIR.push_back({wire::Get32(fci, at), fci[at + 4]});
    return fir;
  }
  // The body is kept whole, with the two SSRCs still in it, so that Frame can write it back
  // unchanged.
  return RawPacket{type, static_cast<std::uint8_t>(format), std::vector<std::uint8_t>(body.begin(), body.end())};
}

// One packet at the start of `b`; `size` gets the bytes it takes.
Result<Packet> DecodeOne(Bytes b, std::size_t& size) {
  if (b.size() < 4) return Fail(fmt::format("header needs 4 bytes, {} left", b.size()));
  const unsigned version = b[0] >> 6;
  if (version != 2) return Fail(fmt::format("version {}, want 2", version));
  const bool padding = (b[0] & 0x20) != 0;
  const unsigned count = b[0] & 0x1f;
  const std::uint8_t type = b[1];
  // The length field counts words less one, so 0 means 4 bytes and 6 means 28. The size is thus at
  // least 4, which keeps the loop in Unmarshal moving.
  size = (std::size_t{wire::Get16(b, 2)} + 1) * 4;
  if (size > b.size()) return Fail(fmt::format("length of {} bytes runs past the {} bytes left", size, b.size()));
  Bytes body = b.subspan(4, size - 4);
  if (padding) {
    // An empty body has no count octet to read, so it is treated as a count of 0 and refused.
    const std::size_t pad = body.empty() ? 0 : body.back();
    if (pad == 0) return Fail("padding count 0");
    if (pad > body.size()) return Fail(fmt::format("padding count {} larger than the {}-byte body", pad, body.size()));
    // The count need not be a multiple of 4, so from here on the body may end inside a word. The
    // decoders must check bounds by bytes and not rely on whole words.
    body = body.first(body.size() - pad);
  }
  switch (type) {
    case kTypeSenderReport: return DecodeSenderReport(body, count);
    case kTypeReceiverReport: return DecodeReceiverReport(body, count);
    case kTypeSourceDescription: return DecodeSourceDescription(body, count);
    case kTypeGoodbye: return DecodeGoodbye(body, count);
    case kTypeTransportSpecificFeedback:
    case kTypePayloadSpecificFeedback: return DecodeFeedback(type, body, count);
    default:
      return RawPacket{type, static_cast<std::uint8_t>(count), std::vector<std::uint8_t>(body.begin(), body.end())};
  }
}

// The four header bytes before a body of whole words.
Result<std::vector<std::uint8_t>> Frame(unsigned count, std::uint8_t type, const std::vector<std::uint8_t>& body) {
  // The count shares its byte with the version and padding bits, so a value above 31 would corrupt
  // them.
  if (count > 31) return Fail(fmt::format("rtcp: count {} of packet type {}, at most 31", count, type));
  if (body.size() % 4 != 0) return Fail(fmt::format("rtcp: body of {} bytes is not whole words", body.size()));
  if (body.size() / 4 > 0xffff) return Fail(fmt::format("rtcp: body of {} bytes is too long", body.size()));
  std::vector<std::uint8_t> out;
  out.reserve(4 + body.size());
  wire::Put8(out, static_cast<std::uint8_t>(0x80 | count));
  wire::Put8(out, type);
  // The header is the one word the field leaves out, so the body's word count is the value: a
  // 24-byte body gives 6. The padding bit above stays clear, as padding is not written.
  wire::Put16(out, static_cast<std::uint16_t>(body.size() / 4));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void PutReportBlocks(std::vector<std::uint8_t>& out, const std::vector<ReceptionReport>& reports) {
  for (const auto& r : reports) {
    wire::Put32(out, r.SSRC);
    wire::Put8(out, r.FractionLost);
    // The wire field has 24 bits, so higher bits are dropped: 0x1000001 is written as 1.
    wire::Put24(out, r.TotalLost & 0xffffff);
    wire::Put32(out, r.LastSequenceNumber);
    wire::Put32(out, r.Jitter);
    wire::Put32(out, r.LastSenderReport);
    wire::Put32(out, r.Delay);
  }
}

// Aligns the size of the whole buffer, so the buffer must start on a word boundary of the packet.
// A body does, as it follows a 4-byte header.
void PadToWord(std::vector<std::uint8_t>& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

// Each overload writes the fields in the order its decoder reads them and leaves the limits on
// count and length to Frame. Limits that Frame cannot see, such as the length of a text, are
// checked here.
struct Encoder {
  Result<std::vector<std::uint8_t>> operator()(const SenderReport& sr) const {
    std::vector<std::uint8_t> body;
    wire::Put32(body, sr.SSRC);
    wire::Put64(body, sr.NTPTime);
    wire::Put32(body, sr.RTPTime);
    wire::Put32(body, sr.PacketCount);
    wire::Put32(body, sr.OctetCount);
    PutReportBlocks(body, sr.Reports);
    body.insert(body.end(), sr.ProfileExtensions.begin(), sr.ProfileExtensions.end());
    return Frame(static_cast<unsigned>(sr.Reports.size()), kTypeSenderReport, body);
  }
  Result<std::vector<std::uint8_t>> operator()(const ReceiverReport& rr) const {
    std::vector<std::uint8_t> body;
    wire::Put32(body, rr.SSRC);
    PutReportBlocks(body, rr.Reports);
    body.insert(body.end(), rr.ProfileExtensions.begin(), rr.ProfileExtensions.end());
    return Frame(static_cast<unsigned>(rr.Reports.size()), kTypeReceiverReport, body);
  }
  Result<std::vector<std::uint8_t>> operator()(const SourceDescription& sdes) const {
    std::vector<std::uint8_t> body;
    for (const auto& chunk : sdes.Chunks) {
      wire::Put32(body, chunk.Source);
      for (const auto& item : chunk.Items) {
        // A type of 0 would be read back as the end of the list, and the items after it would be
        // lost.
        if (item.Type == 0) return Fail("rtcp: source description item of type 0");
        if (item.Text.size() > 255) {
          return Fail(fmt::format("rtcp: source description text of {} bytes, at most 255", item.Text.size()));
        }
        wire::Put8(body, item.Type);
        wire::Put8(body, static_cast<std::uint8_t>(item.Text.size()));
        body.insert(body.end(), item.Text.begin(), item.Text.end());
      }
      // The null octet is needed even when the items end on a word boundary: a body of 12 bytes
      // grows to 13 and then to 16, which matches the step the decoder takes.
      body.push_back(0);  // the end of the item list, then padding to the next word
      PadToWord(body);
    }
    return Frame(static_cast<unsigned>(sdes.Chunks.size()), kTypeSourceDescription, body);
  }
  Result<std::vector<std::uint8_t>> operator()(const Goodbye& bye) const {
    std::vector<std::uint8_t> body;
    for (std::uint32_t s : bye.Sources) wire::Put32(body, s);
    // An empty reason is left out altogether, without a length octet, and reads back as empty.
    if (!bye.Reason.empty()) {
      if (bye.Reason.size() > 255) return Fail(fmt::format("rtcp: goodbye reason of {} bytes, at most 255", bye.Reason.size()));
      wire::Put8(body, static_cast<std::uint8_t>(bye.Reason.size()));
      body.insert(body.end(), bye.Reason.begin(), bye.Reason.end());
      PadToWord(body);
    }
    return Frame(static_cast<unsigned>(bye.Sources.size()), kTypeGoodbye, body);
  }
  Result<std::vector<std::uint8_t>> operator()(const PictureLossIndication& pli) const {
    std::vector<std::uint8_t> body;
    wire::Put32(body, pli.SenderSSRC);
    wire::Put32(body, pli.MediaSSRC);
    // The format goes where other packets have their count.
    return Frame(kFormatPLI, kTypePayloadSpecificFeedback, body);
  }
  Result<std::vector<std::uint8_t>> operator()(const FullIntraRequest& fir) const {
    std::vector<std::uint8_t> body;
    wire::Put32(body, fir.SenderSSRC);
    wire::Put32(body, fir.MediaSSRC);
    for (const auto& e : fir.FIR) {
      wire::Put32(body, e.SSRC);
      // Widened before the shift so that the number lands in the first octet: 5 becomes 05 00 00
      // 00, and the decoder reads that octet.
      wire::Put32(body, std::uint32_t{e.SequenceNumber} << 24);
    }
    return Frame(kFormatFIR, kTypePayloadSpecificFeedback, body);
  }
  Result<std::vector<std::uint8_t>> operator()(const TransportLayerNack& nack) const {
    std::vector<std::uint8_t> body;
    wire::Put32(body, nack.SenderSSRC);
    wire::Put32(body, nack.MediaSSRC);
    for (const auto& n : nack.Nacks) {
      wire::Put16(body, n.PacketID);
      wire::Put16(body, n.LostPackets);
    }
    return Frame(kFormatTLN, kTypeTransportSpecificFeedback, body);
  }
  // The type is not compared with the known ones, so a raw packet that carries a known type is
  // decoded as that type when read again.
  Result<std::vector<std::uint8_t>> operator()(const RawPacket& raw) const { return Frame(raw.Count, raw.Type, raw.Body); }
};

std::string DescribeBlocks(const std::vector<ReceptionReport>& reports) {
  std::string out = "[";
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const auto& r = reports[i];
    out += fmt::format("{}{{SSRC:{} FractionLost:{} TotalLost:{} LastSequenceNumber:{} Jitter:{} LastSenderReport:{} Delay:{}}}",
                       i ? " " : "", r.SSRC, r.FractionLost, r.TotalLost, r.LastSequenceNumber, r.Jitter,
                       r.LastSenderReport, r.Delay);
  }
  return out + "]";
}

// The octets print as decimal numbers: 1 and 255 give [1 255].
std::string DescribeBytes(const std::vector<std::uint8_t>& bytes) { return fmt::format("[{}]", fmt::join(bytes, " ")); }

// Builds a one-line text for each kind of packet. Doubled braces in the formats print as single
// ones, and the index tests put a space between entries but not before the first.
struct Describer {
  std::string operator()(const SenderReport& p) const {
    return fmt::format("{{SSRC:{} NTPTime:{} RTPTime:{} PacketCount:{} OctetCount:{} Reports:{} ProfileExtensions:{}}}",
                       p.SSRC, p.NTPTime, p.RTPTime, p.PacketCount, p.OctetCount, DescribeBlocks(p.Reports),
                       DescribeBytes(p.ProfileExtensions));
  }
  std::string operator()(const ReceiverReport& p) const {
    return fmt::format("{{SSRC:{} Reports:{} ProfileExtensions:{}}}", p.SSRC, DescribeBlocks(p.Reports),
                       DescribeBytes(p.ProfileExtensions));
  }
  std::string operator()(const SourceDescription& p) const {
    std::string out = "{Chunks:[";
    for (std::size_t i = 0; i < p.Chunks.size(); ++i) {
      out += fmt::format("{}{{Source:{} Items:[", i ? " " : "", p.Chunks[i].Source);
      for (std::size_t j = 0; j < p.Chunks[i].Items.size(); ++j) {
        out += fmt::format("{}{{Type:{} Text:{}}}", j ? " " : "", p.Chunks[i].Items[j].Type, p.Chunks[i].Items[j].Text);
      }
      out += "]}";
    }
    return out + "]}";
  }
  std::string operator()(const Goodbye& p) const {
    return fmt::format("{{Sources:[{}] Reason:{}}}", fmt::join(p.Sources, " "), p.Reason);
  }
  std::string operator()(const PictureLossIndication& p) const {
    return fmt::format("{{SenderSSRC:{} MediaSSRC:{}}}", p.SenderSSRC, p.MediaSSRC);
  }
  std::string operator()(const FullIntraRequest& p) const {
    std::string entries;
    for (std::size_t i = 0; i < p.FIR.size(); ++i) {
      entries += fmt::format("{}{{SSRC:{} SequenceNumber:{}}}", i ? " " : "", p.FIR[i].SSRC, p.FIR[i].SequenceNumber);
    }
    return fmt::format("{{SenderSSRC:{} MediaSSRC:{} FIR:[{}]}}", p.SenderSSRC, p.MediaSSRC, entries);
  }
  std::string operator()(const TransportLayerNack& p) const {
    std::string nacks;
    for (std::size_t i = 0; i < p.Nacks.size(); ++i) {
      nacks += fmt::format("{}{{PacketID:{} LostPackets:{}}}", i ? " " : "", p.Nacks[i].PacketID, p.Nacks[i].LostPackets);
    }
    return fmt::format("{{SenderSSRC:{} MediaSSRC:{} Nacks:[{}]}}", p.SenderSSRC, p.MediaSSRC, nacks);
  }
  std::string operator()(const RawPacket& p) const {
    return fmt::format("{{Type:{} Count:{} Body:{}}}", p.Type, p.Count, DescribeBytes(p.Body));
  }
};

}  // namespace

// All or nothing: if the second packet is bad, the first is dropped too and the error names packet
// 2. The decoders' messages carry no "rtcp:" prefix because it is added here.
Result<std::vector<Packet>> Unmarshal(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return Fail("rtcp: empty datagram");
  std::vector<Packet> packets;
  std::size_t at = 0;
  while (at < datagram.size()) {
    std::size_t size = 0;
    auto packet = DecodeOne(datagram.subspan(at), size);
    if (!packet) return Fail(fmt::format("rtcp: packet {}: {}", packets.size() + 1, packet.error().Text()));
    packets.push_back(std::move(*packet));
    // DecodeOne has checked that the size fits in the bytes left, so the loop ends exactly at the
    // end of the datagram.
    at += size;
  }
  return packets;
}

Result<std::vector<std::uint8_t>> Marshal(const Packet& packet) { return std::visit(Encoder{}, packet); }

// Stops at the first packet that cannot be written and returns its error. The order and mix of
// packets are not checked. An empty list gives an empty datagram, which Unmarshal refuses.
Result<std::vector<std::uint8_t>> MarshalCompound(std::span<const Packet> packets) {
  std::vector<std::uint8_t> out;
  for (const auto& p : packets) {
    auto one = Marshal(p);
    if (!one) return one;
    out.insert(out.end(), one->begin(), one->end());
  }
  return out;
}

// The table is indexed by the variant's position, so its order must follow the alternatives of
// Packet; reordering one without the other gives wrong names.
std::string_view Name(const Packet& packet) {
  static constexpr std::string_view kNames[] = {"SenderReport",          "ReceiverReport",   "SourceDescription",
                                                "Goodbye",               "PictureLossIndication", "FullIntraRequest",
                                                "TransportLayerNack",    "RawPacket"};
  return kNames[packet.index()];
}

std::string Describe(const Packet& packet) { return std::visit(Describer{}, packet); }

// Collects the SSRCs a packet refers to, in packet order and with duplicates kept. A full intra
// request gives the SSRCs of its entries and not its MediaSSRC, and a raw packet gives none.
std::vector<std::uint32_t> DestinationSSRC(const Packet& packet) {
  struct Visitor {
    std::vector<std::uint32_t> Blocks(const std::vector<ReceptionReport>& reports) const {
      std::vector<std::uint32_t> out;
      for (const auto& r : reports) out.push_back(r.SSRC);
      return out;
    }
    std::vector<std::uint32_t> operator()(const SenderReport& p) const {
      auto out = Blocks(p.Reports);
      // The sender's own SSRC goes before those of its report blocks; a receiver report leaves its
      // own out.
      out.insert(out.begin(), p.SSRC);
      return out;
    }
    std::vector<std::uint32_t> operator()(const ReceiverReport& p) const { return Blocks(p.Reports); }
    std::vector<std::uint32_t> operator()(const SourceDescription& p) const {
      std::vector<std::uint32_t> out;
      for (const auto& c : p.Chunks) out.push_back(c.Source);
      return out;
    }
    std::vector<std::uint32_t> operator()(const Goodbye& p) const { return p.Sources; }
    std::vector<std::uint32_t> operator()(const PictureLossIndication& p) const { return {p.MediaSSRC}; }
    std::vector<std::uint32_t> operator()(const FullIntraRequest& p) const {
      std::vector<std::uint32_t> out;
      for (const auto& e : p.FIR) out.push_back(e.SSRC);
      return out;
    }
    std::vector<std::uint32_t> operator()(const TransportLayerNack& p) const { return {p.MediaSSRC}; }
    std::vector<std::uint32_t> operator()(const RawPacket&) const { return {}; }
  };
  return std::visit(Visitor{}, packet);
}

// The result is fixed point, with seconds since 1900 in the upper 32 bits and the fraction of a
// second in the lower. For 1,500,000,000 ns the seconds are 2,208,988,801 and the fraction is
// 0x80000000, one half. The input must not be negative, as it is converted to unsigned.
std::uint64_t NTPTime(std::int64_t unix_nanos) {
  constexpr std::uint64_t kUnixToNTPSeconds = 2'208'988'800ULL;  // 1900-01-01 to 1970-01-01
  const auto nanos = static_cast<std::uint64_t>(unix_nanos);
  const std::uint64_t seconds = nanos / 1'000'000'000ULL + kUnixToNTPSeconds;
  // The remainder is below 2^30, so shifting it by 32 stays within 64 bits. Dividing before the
  // shift would always give 0.
  const std::uint64_t fraction = ((nanos % 1'000'000'000ULL) << 32) / 1'000'000'000ULL;
  // The shift keeps only the low 32 bits of the seconds, so the value wraps in 2036, as NTP
  // timestamps do.
  return seconds << 32 | fraction;
}

}  // namespace sipua::media::rtp::rtcp
