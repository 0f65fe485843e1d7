#pragma once
// Keeps one relayed RTP stream continuous for its receiver while its source changes
// underneath (a new transcoder output, the switch to the local IVR media, a restarted
// sender): sequence numbers go on from the last one sent, timestamps from the last one sent
// plus the time that has passed. Every operation but NeedRecalcDelta takes the one lock for its
// whole run, so the packet task and control tasks may call it at once; NeedRecalcDelta only
// raises a flag the next Normalize takes, so a control step never holds the packets' lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "tools/pkg/logger/logger.h"

namespace rtpnormalizer {

class RTPNormalizer {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  RTPNormalizer(logger::Logger logger, std::uint32_t clockrate, Now now = Clock::now);

  // The sequence number and timestamp to put into the outgoing packet.
  std::pair<std::uint16_t, std::uint32_t> Normalize(std::uint16_t seq, std::uint32_t ts);
  // The next Normalize rebases the stream (a new or restarted source).
  void NeedRecalcDelta();
  // Closes the gap of a packet the caller decided not to send: later numbers come out one lower.
  void DropOneSeqNum();
  // The source's sequence number of an output number.
  std::uint16_t DeNormalizeBySeqNum(std::uint16_t seq);
  // The last stored timestamp moved on by the time passed since it was stored.
  std::uint32_t CalculateTargetTimestamp();
  void SetClockrate(std::uint32_t clockrate);

 private:
  std::uint32_t TargetTimestampLocked(Clock::time_point now) const;
  void StoreTimestampLocked(std::uint32_t ts);

  std::mutex mutex_;
  Now now_;
  std::uint16_t lastNormalizedSeqNum_ = 0;
  std::uint32_t lastNormalizedTimestamp_ = 0;
  Clock::time_point lastNormalizedTimestampTime_;
  std::uint32_t clockrate_;
  std::int64_t deltaSeqNum_ = 0;
  bool needCalculateDelta_ = true;
  std::atomic<bool> rebaseAsked_{false};  // NeedRecalcDelta's, taken by the next Normalize
  std::int64_t deltaTimestamp_ = 0;
  logger::Logger logger_;  // kept for the owner; the normaliser writes no lines
};

std::unique_ptr<RTPNormalizer> NewRTPNormalizer(logger::Logger logger, std::uint32_t clockrate,
                                                RTPNormalizer::Now now = RTPNormalizer::Clock::now);

}  // namespace rtpnormalizer
