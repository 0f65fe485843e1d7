#pragma once
// SendSequence: the sequence numbers one sending track hands to SRTP. SRTP protects each
// packet index once and refuses one older than its replay window (libsrtp's is 128 packets);
// webrtcbin's SRTP encoder answers a refusal with a flow error, which stops the track's
// stream for the rest of the call. So a packet whose number was sent already, or that is too
// old for the window, never goes on: it is dropped. A sender that restarts with a new
// sequence base far behind (the same stream numbered anew) would have every packet dropped:
// a run of such packets, each following the one before, moves the track's numbering so that
// the stream goes on from the last number sent. Forward steps of any size pass unchanged, so
// the receiver still sees the losses.
//
// Not locked: the track's writer serialises its calls.

#include <cstdint>

namespace webrtc::peer {

class SendSequence {
 public:
  // Packets sent behind the highest number, tracked for repeats: well inside SRTP's window.
  static constexpr int kWindow = 64;
  // Packets in a row behind the window that make a new sequence base.
  static constexpr int kRestartRun = 3;

  enum class Verdict {
    kSend,      // send with `seq`
    kRebased,   // send with `seq`: the first packet of a new base
    kRepeated,  // drop: its number was sent already
    kLate,      // drop: too old for SRTP's window
  };
  struct Out {
    Verdict verdict;
    std::uint16_t seq;  // the number to send the packet with
  };

  Out Next(std::uint16_t seq);
  // Another source takes the stream over: its next packet goes on from the last number sent,
  // whatever its own number, and the numbering follows its steps from there.
  void Restart() { restart_ = true; }

 private:
  Out Forward(std::uint16_t out, int step, Verdict verdict);

  bool started_ = false;
  bool restart_ = false;
  std::uint16_t offset_ = 0;   // added to every incoming number
  std::uint16_t highest_ = 0;  // the highest number sent
  std::uint64_t sent_ = 0;     // bit i: highest_ - i was sent
  // The packets behind the window in a row: the last one's incoming number, their count.
  std::uint16_t behind_last_ = 0;
  int behind_run_ = 0;
};

}  // namespace webrtc::peer
