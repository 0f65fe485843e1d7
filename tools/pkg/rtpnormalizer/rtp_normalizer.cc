/*
 * Shifts each packet's sequence number and timestamp by two stored deltas. Normalize chooses new
 * deltas on the first packet, after NeedRecalcDelta or on a large backward step, then records what
 * it sent as the reference for the next packet. The timestamp reference is a value paired with the
 * clock time at which it was stored, which lets a rebase estimate where the stream should be now.
 */
#include "tools/pkg/rtpnormalizer/rtp_normalizer.h"

#include <memory>

namespace rtpnormalizer {

namespace {
// A backward sequence step of this many numbers or more (in plain values) starts a new source,
// unless it is an ordinary wrap-around by up to 16 numbers.
constexpr std::int64_t kJumpMin = 10001;
constexpr std::int64_t kJumpMax = 65519;
// A late packet this many numbers behind the reference leaves the reference where it is.
constexpr std::int64_t kLateSeq = 1000;
// A timestamp this many ticks behind the stored one is not stored (a late packet).
constexpr std::int64_t kLateTimestamp = 10'000'000;
}  // namespace

RTPNormalizer::RTPNormalizer(logger::Logger logger, std::uint32_t clockrate, Now now)
    : now_(std::move(now)), clockrate_(clockrate), logger_(std::move(logger)) {
  // The stored timestamp starts at 0, so the first packet's timestamp is the time since
  // construction in ticks.
  lastNormalizedTimestampTime_ = now_();
}

std::unique_ptr<RTPNormalizer> NewRTPNormalizer(logger::Logger logger, std::uint32_t clockrate, RTPNormalizer::Now now) {
  return std::make_unique<RTPNormalizer>(std::move(logger), clockrate, std::move(now));
}

// The caller holds mutex_. At 90000 Hz, 250 ms add 90 * 250 = 22500 ticks; the narrowing wraps the
// sum at 2^32.
std::uint32_t RTPNormalizer::TargetTimestampLocked(Clock::time_point now) const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastNormalizedTimestampTime_).count();
  const std::uint64_t ticks = std::uint64_t{clockrate_ / 1000} * static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
  return static_cast<std::uint32_t>(lastNormalizedTimestamp_ + ticks);
}

void RTPNormalizer::StoreTimestampLocked(std::uint32_t ts) {
  if (ts < lastNormalizedTimestamp_ && std::int64_t{lastNormalizedTimestamp_} - ts <= kLateTimestamp) return;
  lastNormalizedTimestamp_ = ts;
  lastNormalizedTimestampTime_ = now_();
}

std::pair<std::uint16_t, std::uint32_t> RTPNormalizer::Normalize(std::uint16_t seq, std::uint32_t ts) {
  std::lock_guard lock(mutex_);
  auto out_seq = static_cast<std::uint16_t>(std::int64_t{seq} - deltaSeqNum_);
  auto out_ts = static_cast<std::uint32_t>(std::int64_t{ts} - deltaTimestamp_);
  bool jump = false;
  // The plain load spares most packets an atomic write; the exchange clears the request so that it
  // is served once.
  if (rebaseAsked_.load(std::memory_order_relaxed) && rebaseAsked_.exchange(false, std::memory_order_acquire)) {
    needCalculateDelta_ = true;
  }
  if (!needCalculateDelta_) {
    // The difference ignores wrapping: 65535 to 0 gives -65535, beyond kJumpMax and so an ordinary
    // wrap, while 40000 to 100 gives -39900, a jump.
    const std::int64_t d = std::int64_t{out_seq} - lastNormalizedSeqNum_;
    if (d >= -kJumpMax && d <= -kJumpMin) {
      needCalculateDelta_ = true;
      jump = true;
    }
  }
  if (needCalculateDelta_) {
    needCalculateDelta_ = false;
    // Makes this packet follow the last one: source 5000 after 0 stores 4999 and comes out as 1.
    deltaSeqNum_ = std::int64_t{seq} - lastNormalizedSeqNum_ - 1;
    out_seq = static_cast<std::uint16_t>(lastNormalizedSeqNum_ + 1);
    // A jump renumbers only the sequence; the timestamp keeps its old delta.
    if (!jump) {
      const std::uint32_t target = TargetTimestampLocked(now_());
      deltaTimestamp_ = std::int64_t{ts} - target;
      out_ts = target;
    }
  }
  StoreTimestampLocked(out_ts);
  const bool late = out_seq < lastNormalizedSeqNum_ && lastNormalizedSeqNum_ - out_seq <= kLateSeq;
  if (!late) lastNormalizedSeqNum_ = out_seq;
  return {out_seq, out_ts};
}

void RTPNormalizer::NeedRecalcDelta() { rebaseAsked_.store(true, std::memory_order_release); }

void RTPNormalizer::DropOneSeqNum() {
  std::lock_guard lock(mutex_);
  ++deltaSeqNum_;
}

std::uint16_t RTPNormalizer::DeNormalizeBySeqNum(std::uint16_t seq) {
  std::lock_guard lock(mutex_);
  // Uses the current delta, so the answer holds for numbers sent since the last rebase or drop.
  return static_cast<std::uint16_t>(std::int64_t{seq} + deltaSeqNum_);
}

std::uint32_t RTPNormalizer::CalculateTargetTimestamp() {
  std::lock_guard lock(mutex_);
  return TargetTimestampLocked(now_());
}

void RTPNormalizer::SetClockrate(std::uint32_t clockrate) {
  std::lock_guard lock(mutex_);
  clockrate_ = clockrate;
}

}  // namespace rtpnormalizer
