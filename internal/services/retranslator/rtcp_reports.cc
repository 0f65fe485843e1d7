// The sender and receiver reports of the main video leg (RFC 3550 6.4): what the relay sends
// the endpoint, how the endpoint's stream arrives, and the report every reportPeriod.

#include <cstdlib>

#include "internal/services/retranslator/rtcp_service.h"
#include "pkg/common/async/timer.h"

namespace retranslator {

namespace rtp = sipua::media::rtp;
namespace rtcp = sipua::media::rtp::rtcp;

namespace {
// RFC 3550 A.1: a forward step below this is in order; a backward one of up to kMaxMisorder
// is a late packet; anything else is a jump that two packets in a row confirm.
constexpr std::uint16_t kMaxDropout = 3000;
constexpr std::uint16_t kMaxMisorder = 100;
constexpr std::uint32_t kNoBadSeq = 0x10001;
constexpr std::int64_t kMaxCumulativeLost = 0x7fffff;

void InitSequence(rtcpReceiverReportStats& s, std::uint16_t seq) {
  s.initialSequnceNumber = seq;
  s.lastSequnceNumber = seq;
  s.lastSequnceNumberCycle = 0;
  s.badSequenceNumber = kNoBadSeq;
  s.packetsReceived = 0;
  s.expectedPrior = 0;
  s.receivedPrior = 0;
}

// Counts a packet of the endpoint's stream; false for one dropped as an unconfirmed jump.
bool UpdateSequence(rtcpReceiverReportStats& s, std::uint16_t seq) {
  const auto udelta = static_cast<std::uint16_t>(seq - s.lastSequnceNumber);
  if (udelta < kMaxDropout) {
    if (seq < s.lastSequnceNumber) ++s.lastSequnceNumberCycle;  // wrapped
    s.lastSequnceNumber = seq;
  } else if (udelta <= 65536 - kMaxMisorder) {
    if (seq != s.badSequenceNumber) {
      s.badSequenceNumber = (seq + 1u) & 0xffffu;
      return false;
    }
    InitSequence(s, seq);  // the sender restarted: two packets in a row after the jump
  }
  // otherwise a duplicate or a late packet: counted, the highest number stays
  ++s.packetsReceived;
  return true;
}

}  // namespace

void rtpTimestampCalculator::update(std::uint32_t rtp_ts, std::int64_t unix_nanos) {
  prelastRtpTs = lastRtpTs;
  prelastUnixNano = lastUnixNano;
  lastRtpTs = rtp_ts;
  lastUnixNano = unix_nanos;
}

std::uint32_t rtpTimestampCalculator::extrapolate(std::int64_t unix_nanos) const {
  const std::int64_t span = lastUnixNano - prelastUnixNano;
  if (span == 0) return lastRtpTs;
  // rate x elapsed, with the division last so that whole ratios come out exact
  const double ticks = static_cast<double>(static_cast<std::uint32_t>(lastRtpTs - prelastRtpTs)) *
                       static_cast<double>(unix_nanos - lastUnixNano) / static_cast<double>(span);
  return static_cast<std::uint32_t>(lastRtpTs + static_cast<std::uint32_t>(static_cast<std::int64_t>(ticks)));
}

void rtcpService::updateSipMainVideoSenderReport(const rtp::Packet& packet) {
  const std::int64_t now = clocks_.UnixNanos();
  std::lock_guard lock(videoSenderReportMutex_);
  const auto octets = static_cast<std::uint32_t>(packet.Payload.size());
  if (packet.SSRC == videoSenderReport_.SSRC) {
    ++videoSenderReport_.PacketCount;
    videoSenderReport_.OctetCount += octets;
  } else {
    videoSenderReport_.SSRC = packet.SSRC;
    videoSenderReport_.PacketCount = 1;
    videoSenderReport_.OctetCount = octets;
  }
  videoRtcpTsCalc_.update(packet.Timestamp, now);
}

void rtcpService::updateSipMainVideoReceiverReport(const rtp::Packet& packet) {
  const std::int64_t now = clocks_.UnixNanos();
  std::lock_guard lock(videoReceiverReportMutex_);
  auto& stats = videoReceiverReportStats_;
  if (packet.SSRC != videoReceiverReport_.SSRC || videoReceiverReport_.Reports.empty()) {
    videoReceiverReport_.SSRC = packet.SSRC;
    videoReceiverReport_.Reports = {rtcp::ReceptionReport{}};
    videoReceiverReport_.Reports[0].SSRC = packet.SSRC;
    stats = rtcpReceiverReportStats{};
    InitSequence(stats, packet.SequenceNumber);
  }
  if (!UpdateSequence(stats, packet.SequenceNumber)) return;
  // Interarrival jitter (RFC 3550 A.8), arrival measured on the endpoint's RTP clock as its
  // sender reports map it; the first packet only sets the transit time.
  if (!stats.tsCalculator.ready()) return;
  const std::uint32_t transit = stats.tsCalculator.extrapolate(now) - packet.Timestamp;
  if (stats.haveTransit) {
    const auto d = static_cast<std::int32_t>(transit - stats.previousPacketTransitTime);
    stats.jitter += (std::abs(static_cast<double>(d)) - stats.jitter) / 16.0;
  }
  stats.previousPacketTransitTime = transit;
  stats.haveTransit = true;
}

void rtcpService::updateSipMainVideoReceiverReportWithSenderReport(const rtcp::SenderReport& report) {
  const std::int64_t now = clocks_.UnixNanos();
  std::lock_guard lock(videoReceiverReportMutex_);
  if (videoReceiverReport_.Reports.empty()) return;  // no main video leg
  videoReceiverReport_.Reports[0].LastSenderReport = rtcp::MiddleNTP(report.NTPTime);
  videoReceiverReportStats_.lastSenderReportUnixNano = now;
  videoReceiverReportStats_.tsCalculator.update(report.RTPTime, now);
}

std::optional<rtcp::SenderReport> rtcpService::buildSenderReportToSipMainVideo() {
  const std::int64_t now = clocks_.UnixNanos();
  std::lock_guard lock(videoSenderReportMutex_);
  if (!videoRtcpTsCalc_.ready()) return std::nullopt;
  if (!videoRTCPUDP_ || videoSenderReport_.SSRC == 0) {
    logger_.Error("failed to send rtcp sender report: video rtcp is nil or empty SSRC");
    return std::nullopt;
  }
  videoSenderReport_.NTPTime = rtcp::NTPTime(now);
  videoSenderReport_.RTPTime = videoRtcpTsCalc_.extrapolate(now);
  rtcp::SenderReport copy = videoSenderReport_;
  copy.Reports.clear();
  return copy;
}

std::optional<rtcp::ReceptionReport> rtcpService::buildReceiverReportToSipMainVideo() {
  const std::int64_t now = clocks_.UnixNanos();
  std::lock_guard lock(videoReceiverReportMutex_);
  auto& s = videoReceiverReportStats_;
  if (!s.tsCalculator.ready() || videoReceiverReport_.Reports.empty()) return std::nullopt;
  auto& block = videoReceiverReport_.Reports[0];
  // RFC 3550 A.3
  const std::uint32_t extended_max = s.lastSequnceNumberCycle * 65536u + s.lastSequnceNumber;
  const std::uint32_t expected = extended_max - s.initialSequnceNumber + 1;
  const std::int64_t lost = std::int64_t{expected} - std::int64_t{s.packetsReceived};
  const std::uint32_t expected_interval = expected - s.expectedPrior;
  const std::uint32_t received_interval = s.packetsReceived - s.receivedPrior;
  s.expectedPrior = expected;
  s.receivedPrior = s.packetsReceived;
  const std::int64_t lost_interval = std::int64_t{expected_interval} - std::int64_t{received_interval};
  block.FractionLost = (expected_interval == 0 || lost_interval <= 0)
                           ? 0
                           : static_cast<std::uint8_t>((lost_interval << 8) / expected_interval);
  // Duplicates can make more arrive than were sent: the count stays at 0 then.
  block.TotalLost = static_cast<std::uint32_t>(std::clamp<std::int64_t>(lost, 0, kMaxCumulativeLost));
  block.LastSequenceNumber = extended_max;
  block.Jitter = static_cast<std::uint32_t>(s.jitter);
  // DLSR: the time since that report arrived, in units of 1/65536 s.
  block.Delay = block.LastSenderReport == 0
                    ? 0
                    : static_cast<std::uint32_t>((now - s.lastSenderReportUnixNano) * 65536 / 1'000'000'000);
  return block;
}

void rtcpService::sendRtcpSipMainVideoReports() {
  // Each is a copy taken under its own lock; encoding runs on the copies.
  std::optional<rtcp::ReceptionReport> block = buildReceiverReportToSipMainVideo();
  std::optional<rtcp::SenderReport> report = buildSenderReportToSipMainVideo();
  if (!report) return;
  if (block) report->Reports.push_back(*block);  // RC 0 in a cycle that built none
  sendRtcpVideoPacket(*report);
}

void rtcpService::sendRtcpVideoPacket(const rtcp::Packet& packet) {
  auto bytes = rtcp::Marshal(packet);
  if (!bytes) {
    logger_.Errorf("failed to marshal rtcp main video report packet: %v", bytes.error());
    return;
  }
  const auto [socket, to] = Target(videoRTCPUDP_, videoAddr_);
  if (!socket || !to) {
    logger_.Error("failed to send rtcp main video report packet udp error: no main video rtcp socket");
    return;
  }
  if (auto sent = socket->Send(*bytes, *to); !sent) {
    LimitedError(logger_, "video: report send",
                 logger::Sprintf("failed to send rtcp main video report packet udp error: %v", sent.error()));
    return;
  }
  std::string ssrcs;
  for (auto ssrc : rtcp::DestinationSSRC(packet)) ssrcs += (ssrcs.empty() ? "" : ", ") + std::to_string(ssrc);
  logger_.Infof("send report packet to sip main video, SSRC '%s'", ssrcs);
}

boost::asio::awaitable<void> rtcpService::startSendingRtcpReportsToSipMainVideo(common::async::Signal ctx) {
  while (co_await common::async::SleepFor(reportPeriod_, ctx)) sendRtcpSipMainVideoReports();
}

}  // namespace retranslator
