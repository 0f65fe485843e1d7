#pragma once
// Client: the call's WebRTC peer connection towards the platform's media server, on the peer's
// own transport (ICE, DTLS-SRTP, the data channels: Transport). It sends the caller's audio,
// main video and presentation as RTP the relay has prepared (stamped with the payload type the
// answer chose and the SSRC the offer announced, everything else untouched but for the packets
// SRTP would refuse: SendSequence), hands the conference audio and the presentation to their
// receivers as they arrive (dropped while there is none), and passes the platform's
// picture-loss requests back to the relay. With the tracks type "sample" the four sending
// tracks take media samples instead and packetise them themselves (sequence numbers and
// timestamps of their own); the track "audioVoiceMessage" always does, and has no transceiver
// of its own: ReplaceAudioTrack puts it on the sender of mid "1" and back. A sending track
// whose packets SRTP refuses stops for good and is reported (Failures).
//
// Six media sections, mids "0" to "5" in the order of the offer's transceiver list, all
// bundled on one transport, and three data channels ("vad", "stats", "speed") announced once
// DTLS is up. The offer carries no candidates: the platform learns our addresses from the
// connectivity checks.
//
// Threads: packets are protected and sent on the writer's thread. Received packets, RTCP and
// the transport's events run on the process's one ICE thread: there the client only hands a
// packet to a receiver, answers a NACK from its send history, queues a picture-loss request
// or closes a signal; stopping never runs there.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pkg/common/async/chan.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/error.h"
#include "pkg/sipua/media/rtp/packet.h"
#include "pkg/webrtc/model/messages.h"
#include "pkg/webrtc/peer/rtcp_feedback.h"
#include "pkg/webrtc/peer/session_description.h"
#include "pkg/webrtc/peer/transport.h"
#include "tools/pkg/logger/logger.h"

typedef struct _GSource GSource;

namespace webrtc::peer {

using Packet = std::vector<uint8_t>;

struct PLIReq {
  std::string TrackName;  // the local track whose sender received the request
  Packet Raw;             // the RTCP picture loss indication
};

// Tuning of the peer that the platform leaves to us: which local addresses ICE offers.
struct Options {
  // Local addresses ICE may use; empty: every interface (loopback when there is no other).
  std::vector<std::string> local_addresses;
};

// Takes the received audio or presentation on the peer's ICE thread, one RTP packet at a time,
// in the order received: no queue, no copy beyond the transport's one reused buffer. The
// packet is the receiver's to rewrite and is valid only during the call. A receiver never
// waits and takes no lock that anyone holds across a call into the peer.
class PacketReceiver {
 public:
  virtual ~PacketReceiver() = default;
  virtual void OnPacket(std::span<uint8_t> packet) = 0;
  // The packets after this come from another peer, numbered from its own start; called before
  // the first of them, from the connector's task.
  virtual void OnNewStream() = 0;
};

inline constexpr std::size_t kPLIQueueCapacity = 100;
inline constexpr std::size_t kMediaQueueCapacity = 1000;

class Client : public std::enable_shared_from_this<Client>, private TransportListener {
 public:
  struct Built;
  // Builds the peer and its offer; returns the client and the compressed offer.
  static common::Result<Built> NewClient(const std::string& video_codec, const std::string& content_codec,
                                         const std::string& audio_codec, const std::string& tracks_type,
                                         int ice_transport_policy, const std::vector<model::TurnServer>& ice_servers,
                                         logger::Logger log, std::shared_ptr<std::atomic<bool>> connected,
                                         const Options& options = {});
  ~Client() override;

  // Applies the compressed answer and waits for ICE to connect: "checkingTimeoutErr" after
  // `timeout`; a decoding failure is returned as the decoder words it.
  boost::asio::awaitable<common::Result<void>> SetRemoteSDP(std::string compressed,
                                                           std::chrono::steady_clock::duration timeout);

  // One raw RTP packet through a pass-through track ("trackNotFound", "trackTypeIncorrect").
  // A track that no sender carries (audioMain while the voice message replaces it) drops it.
  common::Result<void> WriteBytes(std::span<const uint8_t> packet, const model::TrackType& track);
  // The same for a packet object.
  common::Result<void> WriteRTP(const sipua::media::rtp::Packet& packet, const model::TrackType& track);
  // One media sample through a sample track ("trackNotFound", "trackTypeIncorrect"): RTP of
  // the negotiated payload type, the track's next sequence numbers, its timestamp advanced by
  // `duration` after it (zero: the track's packet duration). The RTP timestamps are the
  // track's own; `packet_timestamp` is the caller's and not sent.
  common::Result<void> WriteSample(std::span<const uint8_t> sample, const model::TrackType& track,
                                   std::chrono::nanoseconds duration, uint32_t packet_timestamp);
  // Puts a local track (audioMain or audioVoiceMessage) on the sender of mid "1"
  // ("trackNotFound": no such track or transceiver). Its picture-loss requests name that track.
  common::Result<void> ReplaceAudioTrack(const model::TrackType& track);

  const std::vector<model::Transceiver>& GetTransceivers() const { return transceivers_; }
  const common::async::Chan<PLIReq>& PLIChan() const { return pli_chan_; }
  const common::async::Signal& Stopped() const { return stopped_; }
  // Why a sending track stopped for good (SRTP refused its packets), once. The peer stays up
  // with its other tracks; its owner ends the call.
  const common::async::Chan<std::string>& Failures() const { return failures_; }

  // Where the conference audio goes from now on; none: nowhere. Any thread; a stopped peer
  // keeps no receiver.
  void SetAudioReceiver(std::shared_ptr<PacketReceiver> receiver);
  // The same for the received presentation (mid "5").
  void SetVideoContentReceiver(std::shared_ptr<PacketReceiver> receiver);
  // A picture loss indication for the received presentation.
  common::Result<void> WritePLIContent();

  std::string VideoContentMimeType() const;
  void ResetVideoContentMimeType();

  // Stops the peer once: the stop signal, then the transport. Blocks for the ICE thread; never
  // call it from there.
  common::Result<void> Stop();

  // The offer's SDP text, the payload types the answer gave each mid (for tests).
  std::string LocalSDP() const;
  std::map<std::string, int> NegotiatedPayloadTypes() const;
  // For tests: the receivers now; every later packet of the sender of `mid` refused as SRTP
  // refuses one, so that its track stops.
  std::shared_ptr<PacketReceiver> AudioReceiver() const;
  std::shared_ptr<PacketReceiver> VideoContentReceiver() const;
  void FailSendStream(const std::string& mid);

 private:
  struct Track;
  struct Received;
  Client(logger::Logger log, std::shared_ptr<std::atomic<bool>> connected);

  common::Result<std::string> Build(const std::string& video_codec, const std::string& content_codec,
                                    const std::string& audio_codec, const std::string& tracks_type,
                                    int ice_transport_policy, const std::vector<model::TurnServer>& ice_servers,
                                    const Options& options);
  void MakeTracks(const std::string& video_codec, const std::string& content_codec, const std::string& audio_codec,
                  const std::string& tracks_type);
  std::string MakeOffer(const std::string& audio_codec);
  // What the answer says of the tracks and the received streams, before the transport starts.
  void ApplyAnswer(const Answer& answer);

  // TransportListener, on the ICE thread.
  void OnRtp(std::span<uint8_t> packet) override;
  void OnRtcp(std::span<uint8_t> packet) override;
  void OnIceConnected() override;
  void OnFailed(const std::string& reason) override;
  Received* ReceivedOf(uint32_t ssrc, uint8_t payload_type);
  void OnFeedback(std::span<const uint8_t> datagram);
  void OnPLI(Track& sender);
  void SendReceiverReport();
  void StartReports();
  void StopInBackground();

  // The track of that name if it takes this kind of write (pass-through `rtp` or samples) and
  // the peer runs: else "trackNotFound", "trackTypeIncorrect" or "peer stopped".
  common::Result<Track*> WritableTrack(const model::TrackType& track, bool rtp);
  Track* SenderOf(uint32_t ssrc);
  // One RTP packet of `track` out through `sender`, with its write lock held.
  common::Result<void> SendLocked(Track& sender, const Track& track, std::span<const uint8_t> packet);
  void LogSequence(Track& t, std::string_view reason, const char* format, uint16_t seq);

  logger::Logger log_;
  std::shared_ptr<std::atomic<bool>> connected_;
  std::unique_ptr<Transport> transport_;
  std::map<model::TrackType, std::unique_ptr<Track>> tracks_;
  std::vector<model::Transceiver> transceivers_ = model::OfferTransceivers();
  std::string cname_;

  common::async::Signal ice_connected_;
  common::async::Signal stopped_;
  common::async::Signal settled_;  // ICE connected or the peer stopped: ends the wait for ICE
  std::once_flag stop_once_;
  std::atomic<bool> answered_{false};
  common::async::Chan<PLIReq> pli_chan_{kPLIQueueCapacity};
  std::atomic<std::shared_ptr<PacketReceiver>> audio_receiver_;
  std::atomic<std::shared_ptr<PacketReceiver>> video_content_receiver_;
  common::async::Chan<std::string> failures_{1};

  // The received streams: written by ApplyAnswer before the transport starts, then the ICE
  // thread's own.
  struct ReceivedKinds {
    std::vector<int> audio_types, video_types;  // payload types of mids "0" and "5"
    std::vector<uint32_t> audio_ssrcs, video_ssrcs;
    std::map<int, std::string> video_mimes;  // payload type -> MIME type
    std::map<int, uint32_t> clock_rates;
  } kinds_;
  static constexpr std::size_t kMaxReceived = 8;
  std::array<std::unique_ptr<Received>, kMaxReceived> received_;
  std::size_t received_count_ = 0;  // sources seen
  GSource* report_timer_ = nullptr;  // the ICE thread's
  rtcp::ReceiverReport report_;      // refilled for each report

  mutable std::mutex mu_;  // the presentation's MIME type and SSRC, the negotiated types
  std::string video_content_mime_type_;
  uint32_t video_content_ssrc_ = 0;
  uint32_t answer_content_ssrc_ = 0;  // the presentation's SSRC as the answer announced it
  std::atomic<bool> content_mime_known_{false};  // set with the MIME type, read without the lock
  std::map<std::string, int> negotiated_pt_;
  std::string local_sdp_;
};

struct Client::Built {
  std::shared_ptr<Client> client;
  std::string offer;  // compressed
};

}  // namespace webrtc::peer
