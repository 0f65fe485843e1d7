#pragma once
// The fake platform's media end: a webrtcbin that answers one offer. It sends a 1000 Hz tone
// (mu-law, PCMU, 20 ms packets; Opus at 48 kHz when the offer has Opus, A-law when it has
// neither Opus nor PCMU but PCMA) on mid "0" and VP8
// test video on mid "5", records every RTP packet it
// receives per mid, counts the picture loss indications its senders receive, and sends one
// towards a mid on request; it keeps the labels of the data channels the offerer opens. It answers only once its own ICE gathering is complete, so the
// answer carries its candidates.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct _GstElement GstElement;

namespace fakes::platform {

// The sequence number of the tone's first packet.
inline constexpr uint16_t kToneFirstSequence = 40000;

struct AnswererOptions {
  std::vector<std::string> local_addresses = {"127.0.0.1"};
  bool send_video = true;
  double tone_hz = 1000;
};

class Answerer {
 public:
  explicit Answerer(AnswererOptions options = {});
  ~Answerer();
  Answerer(const Answerer&) = delete;
  Answerer& operator=(const Answerer&) = delete;

  // The compressed answer to a compressed offer; nothing when the offer cannot be used.
  std::optional<std::string> Answer(const std::string& compressed_offer);

  // RTP packets received on a mid, as they arrived (after SRTP).
  std::vector<std::vector<uint8_t>> Received(const std::string& mid) const;
  // How many RTP packets arrived on a mid, and the sequence number of the last of them.
  struct ReceivedCount {
    size_t packets = 0;
    uint16_t last_sequence = 0;
  };
  ReceivedCount CountReceived(const std::string& mid) const;
  bool WaitReceived(const std::string& mid, size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Picture loss indications that reached the sender of a mid.
  int PLIsReceived(const std::string& mid) const;
  bool WaitPLIs(const std::string& mid, int count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Asks the sender of the stream received on `mid` for a key frame (an RTCP PLI).
  bool SendPLI(const std::string& mid);
  std::string AnswerSDP() const;
  // The labels of the data channels the offerer opened, in the order they were announced.
  std::vector<std::string> DataChannels() const;
  bool WaitDataChannels(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // RTCP feedback messages (RFC 4585) received: packet type (205, 206), FMT, media SSRC.
  struct Feedback {
    unsigned type;
    unsigned fmt;
    uint32_t media_ssrc;
  };
  std::vector<Feedback> FeedbackReceived() const;
  bool WaitFeedback(unsigned type, unsigned fmt, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes::platform
