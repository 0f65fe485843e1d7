/*
 * Maps each incoming 16-bit number to the one to send, by its signed distance from the highest
 * sent. A step ahead shifts the bitmap, a number within the window is checked against it, and an
 * older one counts towards a run that moves the offset. Next decides; Forward records the new
 * highest number and ends the run.
 */
#include "pkg/webrtc/peer/send_sequence.h"

namespace webrtc::peer {

SendSequence::Out SendSequence::Forward(std::uint16_t out, int step, Verdict verdict) {
  // Shifting a 64-bit value by 64 or more is undefined, so a long step clears the map instead.
  sent_ = step >= kWindow ? 0 : sent_ << step;
  sent_ |= 1;
  highest_ = out;
  behind_run_ = 0;
  return {verdict, out};
}

SendSequence::Out SendSequence::Next(std::uint16_t seq) {
  if (!started_) {
    started_ = true;
    return Forward(seq, kWindow, Verdict::kSend);
  }
  if (restart_) {
    restart_ = false;
    const auto next = static_cast<std::uint16_t>(highest_ + 1);
    offset_ = static_cast<std::uint16_t>(next - seq);
    return Forward(next, 1, Verdict::kSend);
  }
  const auto out = static_cast<std::uint16_t>(seq + offset_);
  // Serial-number distance from the highest number sent (RFC 1982): SRTP's index estimate
  // takes a step forward within half the number space, and back beyond it.
  const int step = static_cast<std::int16_t>(static_cast<std::uint16_t>(out - highest_));
  if (step > 0) return Forward(out, step, Verdict::kSend);
  if (step > -kWindow) {
    const std::uint64_t bit = std::uint64_t{1} << -step;
    if (sent_ & bit) return {Verdict::kRepeated, out};
    sent_ |= bit;
    behind_run_ = 0;
    return {Verdict::kSend, out};
  }
  behind_run_ = behind_run_ > 0 && seq == static_cast<std::uint16_t>(behind_last_ + 1) ? behind_run_ + 1 : 1;
  behind_last_ = seq;
  if (behind_run_ < kRestartRun) return {Verdict::kLate, out};
  const auto next = static_cast<std::uint16_t>(highest_ + 1);
  // With 1099 sent and 46638 third in its run, next is 1100 and the offset 19998 modulo 65536, so
  // 46639 goes out as 1101.
  offset_ = static_cast<std::uint16_t>(next - seq);
  return Forward(next, 1, Verdict::kRebased);
}

}  // namespace webrtc::peer
