/*
 * Keeps the figures for RTCP reception reports, stores sent RTP packets for lookup by sequence
 * number, sorts received RTCP by kind and writes outgoing RTCP into a buffer. ReceiveStatistics
 * collects from packets and sender reports, and each Report closes one interval and opens the
 * next. RtcpCompound's Add methods first work out the full size and have Reserve check it; only
 * then do the unchecked Put methods write, so a refused packet leaves the buffer as it was.
 */
#include "pkg/webrtc/peer/rtcp_feedback.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "pkg/sipua/media/rtp/packet.h"

namespace webrtc::peer {

namespace {

// RFC 3550 A.1
constexpr std::uint32_t kSeqMod = 1u << 16;
// With the two limits, a distance ahead of the highest number of 0 to 2999 is progress, 3000 to
// 65436 is a jump, and 65437 to 65535 is a packet 1 to 99 behind.
constexpr std::uint16_t kMaxDropout = 3000;
constexpr std::uint16_t kMaxMisorder = 100;

// SSRC 4, fraction lost 1, total lost 3, and four words of 4; it must match what PutReportBlocks
// writes.
constexpr std::size_t kReportBlockSize = 24;

std::int64_t Nanos(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

// 65537 is no 16-bit sequence number, so it stands for "no jump pending".
ReceiveStatistics::ReceiveStatistics(std::uint32_t ssrc, std::uint32_t clock_rate)
    : ssrc_(ssrc), clock_rate_(clock_rate), bad_seq_(kSeqMod + 1) {}

// Sequence state follows the highest number seen, extended by 65536 for each wrap. A restart
// resets the counts and their interval baselines together, but leaves the jitter estimate alone.
void ReceiveStatistics::OnPacket(std::uint16_t seq, std::uint32_t rtp_timestamp, Clock::time_point arrival) {
  const auto start = [&] {
    base_seq_ = seq;
    max_seq_ = seq;
    bad_seq_ = kSeqMod + 1;
    cycles_ = 0;
    received_ = 0;
    expected_prior_ = 0;
    received_prior_ = 0;
  };
  if (!started_) {
    start();
    started_ = true;
    first_arrival_ = arrival;
  } else {
    // Unsigned 16-bit subtraction gives the distance ahead across a wrap: from 65535 to 2 it is 3,
    // and as 2 is below 65535 a cycle is added, making the extended number 65538.
    const auto udelta = static_cast<std::uint16_t>(seq - max_seq_);
    if (udelta < kMaxDropout) {
      if (seq < max_seq_) cycles_ += kSeqMod;  // in order, with permissible gap, wrapped
      max_seq_ = seq;
    } else if (udelta <= kSeqMod - kMaxMisorder) {
      // A very large jump: the sender restarted, or a stray packet.
      if (seq != bad_seq_) {
        // After 100, packet 20000 is dropped uncounted and 20001 is remembered; if 20001 comes
        // next, counting restarts from it. The mask turns 65535 + 1 into 0.
        bad_seq_ = (seq + 1u) & (kSeqMod - 1);
        return;
      }
      start();  // two sequential packets after the jump: a new sequence
    }
    // else a duplicate or a reordered packet: counted, not the new highest
  }
  ++received_;

  // Interarrival jitter (A.8): the change of transit time, both in timestamp units; the
  // difference of 32-bit values keeps it right across the timestamp's wraparound.
  const auto units = static_cast<std::int64_t>(static_cast<__int128>(Nanos(arrival - first_arrival_)) * clock_rate_ /
                                               1'000'000'000);
  // The product above needs 128 bits: at 90000 Hz, nanoseconds times the rate would pass 64 bits
  // after about 28 hours. The unknown offset between the two clocks doesn't matter, as only
  // differences of transit are used.
  const auto transit = static_cast<std::uint32_t>(units) - rtp_timestamp;
  if (have_transit_) {
    const auto d = static_cast<std::int32_t>(transit - static_cast<std::uint32_t>(transit_));
    const std::uint32_t abs_d = d < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(d)) : d;
    // The estimate is held times 16, so the gain of 1/16 needs no fractions. From 0, a change of
    // 160 gives 160, reported as 10; a following change of 0 gives 160 - 10 = 150, reported as 9.
    jitter_q4_ += abs_d - ((jitter_q4_ + 8) >> 4);
  }
  transit_ = transit;
  have_transit_ = true;
}

// Only the latest sender report is kept; Report echoes its time with the delay since its arrival,
// from which the sender can work out the round trip.
void ReceiveStatistics::OnSenderReport(std::uint64_t ntp_time, Clock::time_point arrival) {
  have_sr_ = true;
  last_sr_ = rtcp::MiddleNTP(ntp_time);
  last_sr_arrival_ = arrival;
}

// Not a plain getter: it moves the interval baselines, so an extra call shortens the period that
// the next fraction lost covers.
rtcp::ReceptionReport ReceiveStatistics::Report(Clock::time_point now) {
  rtcp::ReceptionReport r;
  r.SSRC = ssrc_;
  const std::uint32_t extended_max = cycles_ + max_seq_;
  const auto expected = static_cast<std::int64_t>(extended_max) - base_seq_ + 1;
  // Duplicates are counted as received, so the loss can be negative. It is held to the signed
  // 24-bit range, and -1 goes out as 0xffffff.
  const std::int64_t lost = std::clamp<std::int64_t>(expected - static_cast<std::int64_t>(received_), -0x800000, 0x7fffff);
  r.TotalLost = static_cast<std::uint32_t>(lost) & 0xffffff;
  const auto expected_u = static_cast<std::uint64_t>(std::max<std::int64_t>(expected, 0));
  const auto expected_interval = static_cast<std::int64_t>(expected_u - expected_prior_);
  const auto received_interval = static_cast<std::int64_t>(received_ - received_prior_);
  expected_prior_ = expected_u;
  received_prior_ = received_;
  const std::int64_t lost_interval = expected_interval - received_interval;
  // Loss as a fraction of 256: 100 expected and 75 received gives 25 * 256 / 100 = 64, a quarter.
  // An interval with nothing expected, or with a surplus from duplicates, reports 0.
  r.FractionLost = expected_interval == 0 || lost_interval <= 0
                       ? 0
                       : static_cast<std::uint8_t>((lost_interval << 8) / expected_interval);
  r.LastSequenceNumber = extended_max;
  r.Jitter = jitter_q4_ >> 4;
  if (have_sr_) {
    r.LastSenderReport = last_sr_;
    const std::int64_t since = std::max<std::int64_t>(Nanos(now - last_sr_arrival_), 0);
    // The unit is 1/65536 second: 1.5 s becomes 98304.
    r.Delay = static_cast<std::uint32_t>(static_cast<__int128>(since) * 65536 / 1'000'000'000);
  }
  return r;
}

// All storage is allocated here: a capacity of 1000 becomes 1024 slots, and with packets of up to
// 1500 bytes that takes 1,536,000 bytes. The packet size is capped because a slot keeps its length
// in 16 bits.
SendHistory::SendHistory(std::uint32_t ssrc, std::size_t capacity, std::size_t max_packet_size)
    : ssrc_(ssrc),
      // A power of two that divides 2^16, so that a slot's number agrees across wraparound.
      capacity_(std::bit_ceil(std::clamp<std::size_t>(capacity, 1, kSeqMod / 2))),
      max_packet_size_(std::min<std::size_t>(max_packet_size, 0xffff)),
      slots_(capacity_),
      bytes_(capacity_ * max_packet_size_) {}

// The packet and octet counts include packets the ring then can't hold; octets are payload only.
// Bytes that don't parse as RTP are not counted.
void SendHistory::Add(std::span<const std::uint8_t> rtp_packet) {
  auto packet = sipua::media::rtp::Parse(rtp_packet);
  if (!packet) return;
  ++packet_count_;
  octet_count_ += static_cast<std::uint32_t>(packet->Payload.size());
  const std::uint16_t seq = packet->SequenceNumber;
  std::uint32_t extended;
  if (!started_) {
    // Far enough from zero that numbers behind the first one stay positive.
    extended = kSeqMod | seq;
    highest_ = extended;
    started_ = true;
  } else {
    // The signed 16-bit difference picks the nearest number in either direction: with highest
    // 131071 (low bits 65535), sequence 1 is 2 ahead and becomes 131073.
    extended = highest_ + static_cast<std::int16_t>(seq - static_cast<std::uint16_t>(highest_));
    if (extended < highest_ && highest_ - extended >= capacity_) return;  // older than the ring
    highest_ = std::max(highest_, extended);
  }
  // The mask equals a modulo because the capacity is a power of two.
  Slot& slot = slots_[extended & (capacity_ - 1)];
  slot.extended_seq = extended;
  if (rtp_packet.size() > max_packet_size_) {
    slot.size = 0;  // an older packet in the slot must not answer for this one
    return;
  }
  std::memcpy(bytes_.data() + (extended & (capacity_ - 1)) * max_packet_size_, rtp_packet.data(), rtp_packet.size());
  slot.size = static_cast<std::uint16_t>(rtp_packet.size());
}

// The returned span points into the ring and holds its bytes only until an Add reuses the slot. An
// empty span means the packet isn't there.
std::span<const std::uint8_t> SendHistory::Find(std::uint16_t seq) const {
  if (!started_) return {};
  const auto behind = static_cast<std::uint16_t>(static_cast<std::uint16_t>(highest_) - seq);
  // A number not sent yet wraps to a large distance: one ahead of the highest gives 65535, beyond
  // the largest capacity of 32768.
  if (behind >= capacity_) return {};
  const std::uint32_t extended = highest_ - behind;
  const std::size_t index = extended & (capacity_ - 1);
  const Slot& slot = slots_[index];
  // The extended number tells apart packets that share a slot: if a sequence number was skipped,
  // its slot still holds one from an earlier round.
  if (slot.size == 0 || slot.extended_seq != extended) return {};
  return {bytes_.data() + index * max_packet_size_, slot.size};
}

// One datagram may hold several RTCP packets; kinds not named below are passed over, while a parse
// error rejects the whole datagram. Order is kept within each list.
common::Result<ReceivedFeedback> ParseFeedback(std::span<const std::uint8_t> datagram) {
  auto packets = rtcp::Unmarshal(datagram);
  if (!packets) return std::unexpected(packets.error());
  ReceivedFeedback out;
  for (auto& packet : *packets) {
    std::visit(
        [&](auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, rtcp::PictureLossIndication>) {
            out.key_frames.push_back({p.MediaSSRC, p.SenderSSRC, false, 0});
          } else if constexpr (std::is_same_v<T, rtcp::FullIntraRequest>) {
            // The media SSRC of a FIR is not used (RFC 5104 4.3.1.2): each entry names its stream.
            for (const auto& e : p.FIR) out.key_frames.push_back({e.SSRC, p.SenderSSRC, true, e.SequenceNumber});
          } else if constexpr (std::is_same_v<T, rtcp::TransportLayerNack>) {
            out.nacks.push_back(std::move(p));
          } else if constexpr (std::is_same_v<T, rtcp::SenderReport>) {
            out.sender_reports.push_back(std::move(p));
          }
        },
        packet);
  }
  return out;
}

// Checks only; size_ moves when the Put methods write. Whole words are required because the header
// gives the length in words, and the block count is limited because it shares a byte with the
// version.
common::Result<void> RtcpCompound::Reserve(std::size_t bytes, std::string_view what, std::size_t blocks) const {
  if (blocks > kMaxReportBlocks) {
    return common::Fail(fmt::format("rtcp: {} report blocks, at most {}", blocks, kMaxReportBlocks));
  }
  if (bytes % 4 != 0) return common::Fail(fmt::format("rtcp: a {} of {} bytes is not whole words", what, bytes));
  if (size_ + bytes > buffer_.size()) {
    return common::Fail(fmt::format("rtcp: a {} of {} bytes does not fit the {} bytes left", what, bytes,
                                    buffer_.size() - size_));
  }
  return {};
}

void RtcpCompound::PutBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;  // memcpy takes no null source, even for nothing
  std::memcpy(buffer_.data() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

// 0x80 is version 2 without padding. The length is in words less one, so 28 bytes gives 6.
void RtcpCompound::PutHeader(std::uint8_t count, std::uint8_t type, std::size_t bytes) {
  Put8(static_cast<std::uint8_t>(0x80 | count));
  Put8(type);
  Put16(static_cast<std::uint16_t>(bytes / 4 - 1));
}

// Most significant byte first, the network order of RTCP.
void RtcpCompound::Put16(std::uint16_t v) {
  Put8(static_cast<std::uint8_t>(v >> 8));
  Put8(static_cast<std::uint8_t>(v));
}

void RtcpCompound::Put32(std::uint32_t v) {
  Put16(static_cast<std::uint16_t>(v >> 16));
  Put16(static_cast<std::uint16_t>(v));
}

void RtcpCompound::PutReportBlocks(std::span<const rtcp::ReceptionReport> reports) {
  for (const auto& r : reports) {
    Put32(r.SSRC);
    Put8(r.FractionLost);
    // The loss is a 24-bit field, written as its top byte and then its low 16 bits.
    Put8(static_cast<std::uint8_t>(r.TotalLost >> 16));
    Put16(static_cast<std::uint16_t>(r.TotalLost));
    Put32(r.LastSequenceNumber);
    Put32(r.Jitter);
    Put32(r.LastSenderReport);
    Put32(r.Delay);
  }
}

common::Result<void> RtcpCompound::AddSenderReport(const rtcp::SenderReport& report) {
  // 28 is the header, the SSRC and 20 bytes of sender figures; one report block makes it 52.
  const std::size_t bytes = 28 + kReportBlockSize * report.Reports.size() + report.ProfileExtensions.size();
  if (auto room = Reserve(bytes, "sender report", report.Reports.size()); !room) return room;
  PutHeader(static_cast<std::uint8_t>(report.Reports.size()), rtcp::kTypeSenderReport, bytes);
  Put32(report.SSRC);
  Put32(static_cast<std::uint32_t>(report.NTPTime >> 32));
  Put32(static_cast<std::uint32_t>(report.NTPTime));
  Put32(report.RTPTime);
  Put32(report.PacketCount);
  Put32(report.OctetCount);
  PutReportBlocks(report.Reports);
  PutBytes(report.ProfileExtensions);
  return {};
}

common::Result<void> RtcpCompound::AddReceiverReport(const rtcp::ReceiverReport& report) {
  // 8 is the header and the SSRC, which is already a whole report when there are no blocks.
  const std::size_t bytes = 8 + kReportBlockSize * report.Reports.size() + report.ProfileExtensions.size();
  if (auto room = Reserve(bytes, "receiver report", report.Reports.size()); !room) return room;
  PutHeader(static_cast<std::uint8_t>(report.Reports.size()), rtcp::kTypeReceiverReport, bytes);
  Put32(report.SSRC);
  PutReportBlocks(report.Reports);
  PutBytes(report.ProfileExtensions);
  return {};
}

common::Result<void> RtcpCompound::AddCName(std::uint32_t ssrc, std::string_view cname) {
  // The item's length is a single octet.
  if (cname.size() > 255) return common::Fail(fmt::format("rtcp: CNAME of {} bytes, at most 255", cname.size()));
  // One chunk: the source, the item (type, length, text), the null octet ending the list,
  // padding to the next word.
  const std::size_t chunk = 4 + ((2 + cname.size() + 1 + 3) & ~std::size_t{3});
  // A name of 5 bytes needs 8 with type, length and null, so the chunk is 12 and the packet 16; a
  // name of 6 needs 9, rounded up to 12.
  const std::size_t bytes = 4 + chunk;
  if (auto room = Reserve(bytes, "source description"); !room) return room;
  // Taken before the writes move size_; the filling loop up to it writes one to four zeros, so the
  // ending null is always there.
  const std::size_t end = size_ + bytes;
  PutHeader(1, rtcp::kTypeSourceDescription, bytes);
  Put32(ssrc);
  Put8(1);  // CNAME
  Put8(static_cast<std::uint8_t>(cname.size()));
  PutBytes({reinterpret_cast<const std::uint8_t*>(cname.data()), cname.size()});
  while (size_ < end) Put8(0);
  return {};
}

common::Result<void> RtcpCompound::AddPictureLoss(std::uint32_t sender_ssrc, std::uint32_t media_ssrc) {
  if (auto room = Reserve(12, "picture loss indication"); !room) return room;
  // Feedback packets carry their format where reports carry the block count.
  PutHeader(rtcp::kFormatPLI, rtcp::kTypePayloadSpecificFeedback, 12);
  Put32(sender_ssrc);
  Put32(media_ssrc);
  return {};
}

common::Result<void> RtcpCompound::AddFullIntra(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                                                std::uint8_t sequence) {
  // 12 bytes of common feedback fields and one 8-byte entry.
  if (auto room = Reserve(20, "full intra request"); !room) return room;
  PutHeader(rtcp::kFormatFIR, rtcp::kTypePayloadSpecificFeedback, 20);
  Put32(sender_ssrc);
  Put32(0);  // the media SSRC of a FIR is zero (RFC 5104 4.3.1.2); the entry names the stream
  Put32(media_ssrc);
  // The sequence number takes the top byte; the lower 24 bits are reserved and stay zero.
  Put32(std::uint32_t{sequence} << 24);
  return {};
}

}  // namespace webrtc::peer
