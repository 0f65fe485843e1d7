#pragma once
// The peer's RTCP: receive statistics of each received SSRC for its receiver reports
// (RFC 3550 section 6.4 and appendix A), the history of each sending SSRC that answers the
// platform's NACKs (RFC 4585 section 6.2.1), the key-frame requests of received feedback
// (PLI, RFC 4585 section 6.3.1; FIR, RFC 5104 section 4.3.1), and a builder of compound
// datagrams into a buffer of the caller's.
//
// Plain classes with no thread and no lock: their owner serialises the calls of each object.
// On the per-packet paths (ReceiveStatistics::OnPacket, SendHistory::Add and Resend) and when
// reports are built (Report, RtcpCompound) nothing is allocated: the history's ring is
// allocated once, the builder writes into the caller's buffer.
//
// The received datagrams are decoded by the RTCP codec (sipua::media::rtp::rtcp); the builder
// writes what that codec reads back.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/sipua/media/rtp/rtcp.h"

namespace webrtc::peer {

namespace rtcp = sipua::media::rtp::rtcp;

// What we know of one received RTP source, for its report block.
class ReceiveStatistics {
 public:
  using Clock = std::chrono::steady_clock;

  // `clock_rate`: of the source's payload type, the unit of its timestamps and of the jitter.
  ReceiveStatistics(std::uint32_t ssrc, std::uint32_t clock_rate);

  // One received RTP packet (after SRTP), at `arrival`. Sequence numbers are extended across
  // wraparound; a jump of more than 3000 ahead or 100 behind starts a new sequence only when
  // the next packet follows it (RFC 3550 A.1), else it is not counted.
  void OnPacket(std::uint16_t sequence_number, std::uint32_t rtp_timestamp, Clock::time_point arrival);
  // A sender report of this source: its NTP time (the LSR of our next report), received at
  // `arrival` (the DLSR counts from there).
  void OnSenderReport(std::uint64_t ntp_time, Clock::time_point arrival);

  // The report block at `now`: cumulative loss (signed, 24 bits), the fraction lost since the
  // last report (which this call closes), the extended highest sequence number, the
  // interarrival jitter in timestamp units, LSR and DLSR (0 without a sender report).
  rtcp::ReceptionReport Report(Clock::time_point now);

  std::uint32_t SSRC() const { return ssrc_; }
  // Whether any packet was counted: a source without one has no report block.
  bool Received() const { return received_ > 0; }
  std::uint64_t PacketsReceived() const { return received_; }

 private:
  std::uint32_t ssrc_;
  std::uint32_t clock_rate_;
  // RFC 3550 A.1
  bool started_ = false;
  std::uint16_t max_seq_ = 0;
  std::uint32_t cycles_ = 0;  // count of wraps, shifted by 16
  std::uint32_t base_seq_ = 0;
  std::uint32_t bad_seq_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t expected_prior_ = 0;
  std::uint64_t received_prior_ = 0;
  // RFC 3550 A.8: the last packet's transit time in timestamp units, the jitter times 16
  Clock::time_point first_arrival_{};
  std::int64_t transit_ = 0;
  std::uint32_t jitter_q4_ = 0;
  bool have_transit_ = false;
  // the last sender report
  bool have_sr_ = false;
  std::uint32_t last_sr_ = 0;
  Clock::time_point last_sr_arrival_{};
};

// The last packets sent on one SSRC, to resend those a NACK asks for: a ring of `capacity`
// slots (a power of two up to 32768) of up to `max_packet_size` bytes each, allocated at
// construction. Packets are kept clear (before SRTP): the owner protects a resend like any
// packet; the index was protected once already, so its SRTP policy allows repeated sends
// (libsrtp's `allow_repeat_tx`).
class SendHistory {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;
  static constexpr std::size_t kDefaultMaxPacketSize = 1500;

  explicit SendHistory(std::uint32_t ssrc, std::size_t capacity = kDefaultCapacity,
                       std::size_t max_packet_size = kDefaultMaxPacketSize);

  // Keeps a copy of a sent RTP packet under its sequence number (extended across wraparound),
  // and counts it for the sender report. A packet larger than a slot, or older than the ring,
  // is counted but not kept; one that is not RTP is ignored.
  void Add(std::span<const std::uint8_t> rtp_packet);
  // The kept packet of that sequence number, or an empty span: never sent, or overwritten.
  std::span<const std::uint8_t> Find(std::uint16_t sequence_number) const;
  // Calls `resend(std::span<const uint8_t>)` with each kept packet the NACK's pairs ask for,
  // in the order asked (a number asked twice is sent twice); returns the count sent.
  template <class F>
  std::size_t Resend(std::span<const rtcp::NackPair> nacks, F&& resend) const {
    std::size_t sent = 0;
    for (const auto& pair : nacks) {
      for (int bit = -1; bit < 16; ++bit) {
        if (bit >= 0 && (pair.LostPackets & (1u << bit)) == 0) continue;
        const auto seq = static_cast<std::uint16_t>(pair.PacketID + bit + 1);
        if (auto packet = Find(seq); !packet.empty()) {
          resend(packet);
          ++sent;
        }
      }
    }
    return sent;
  }

  std::uint32_t SSRC() const { return ssrc_; }
  // For the sender report: packets and payload octets sent (RFC 3550 6.4.1).
  std::uint32_t PacketCount() const { return packet_count_; }
  std::uint32_t OctetCount() const { return octet_count_; }

 private:
  struct Slot {
    std::uint32_t extended_seq = 0;
    std::uint16_t size = 0;  // 0: empty
  };

  std::uint32_t ssrc_;
  std::size_t capacity_;
  std::size_t max_packet_size_;
  std::vector<Slot> slots_;
  std::vector<std::uint8_t> bytes_;  // capacity_ * max_packet_size_
  bool started_ = false;
  std::uint32_t highest_ = 0;  // extended sequence number of the highest packet kept
  std::uint32_t packet_count_ = 0;
  std::uint32_t octet_count_ = 0;
};

// A key frame asked of one of our sending SSRCs.
struct KeyFrameRequest {
  std::uint32_t media_ssrc = 0;   // ours: the stream that must send a key frame
  std::uint32_t sender_ssrc = 0;  // the asker
  bool full_intra = false;        // FIR (with its sequence number) rather than PLI
  std::uint8_t fir_sequence = 0;  // a FIR repeated with the same number asks nothing new
  friend bool operator==(const KeyFrameRequest&, const KeyFrameRequest&) = default;
};

// What a received compound datagram asks of our senders, and the sender reports it carries.
struct ReceivedFeedback {
  std::vector<KeyFrameRequest> key_frames;    // one per PLI and per FIR entry
  std::vector<rtcp::TransportLayerNack> nacks;
  std::vector<rtcp::SenderReport> sender_reports;  // for ReceiveStatistics::OnSenderReport
};
// Decodes a received (unprotected) RTCP datagram with the codec; a malformed one is refused
// whole with the codec's error.
common::Result<ReceivedFeedback> ParseFeedback(std::span<const std::uint8_t> datagram);

// Writes a compound RTCP datagram (RFC 3550 6.1) into the caller's buffer, one packet after
// another; the datagram must start with a report (SR or RR) and carry the CNAME (SDES), which
// the owner adds first. A packet that does not fit fails and leaves the datagram as it was.
// Leave room after Size() for SRTCP's index and tag in the same buffer. The reports are the
// codec's records: an owner that keeps one and refills its blocks (clear, push_back) writes
// them without allocating.
class RtcpCompound {
 public:
  // At most 31 report blocks per report (the five-bit count).
  static constexpr std::size_t kMaxReportBlocks = 31;

  explicit RtcpCompound(std::span<std::uint8_t> buffer) : buffer_(buffer) {}

  common::Result<void> AddSenderReport(const rtcp::SenderReport& report);
  common::Result<void> AddReceiverReport(const rtcp::ReceiverReport& report);
  common::Result<void> AddCName(std::uint32_t ssrc, std::string_view cname);
  common::Result<void> AddPictureLoss(std::uint32_t sender_ssrc, std::uint32_t media_ssrc);
  // A FIR of one entry: `media_ssrc` is the stream asked, `sequence` the request's number
  // (a new request takes the next one; a repetition keeps it).
  common::Result<void> AddFullIntra(std::uint32_t sender_ssrc, std::uint32_t media_ssrc, std::uint8_t sequence);

  std::span<const std::uint8_t> Bytes() const { return buffer_.first(size_); }
  std::size_t Size() const { return size_; }
  void Clear() { size_ = 0; }

 private:
  // Room for a packet of `bytes` of `blocks` report blocks, or the error naming `what`.
  common::Result<void> Reserve(std::size_t bytes, std::string_view what, std::size_t blocks = 0) const;
  void PutBytes(std::span<const std::uint8_t> bytes);
  void PutHeader(std::uint8_t count, std::uint8_t type, std::size_t bytes);
  void Put8(std::uint8_t v) { buffer_[size_++] = v; }
  void Put16(std::uint16_t v);
  void Put32(std::uint32_t v);
  void PutReportBlocks(std::span<const rtcp::ReceptionReport> reports);

  std::span<std::uint8_t> buffer_;
  std::size_t size_ = 0;
};

}  // namespace webrtc::peer
