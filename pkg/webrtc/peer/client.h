#pragma once
// Client: the call's WebRTC peer connection towards the platform's media server, on a
// GStreamer webrtcbin. It sends the caller's audio, main video and presentation as RTP the
// relay has prepared (stamped with the payload type the answer chose and the SSRC the offer
// announced, everything else untouched but for the packets SRTP would refuse: SendSequence),
// hands the conference audio and the presentation each to its receiver as they arrive
// (dropped while it has none), and passes the platform's picture-loss requests back to the
// relay. With the tracks type "sample" the four sending tracks take media samples
// instead and packetise them themselves (sequence numbers and timestamps of their own); the
// track "audioVoiceMessage" always does, and has no transceiver of its own: ReplaceAudioTrack
// puts it on the sender of mid "1" and back. The pipeline's errors are logged once each; a
// sending track whose stream they stopped is reported (Failures).
//
// Six transceivers, mids "0" to "5" in the order of the offer's transceiver list, and three
// data channels ("vad", "stats", "speed") that only make the offer carry a data-channel
// section. The offer is made without waiting for candidates: the platform learns our
// addresses from the connectivity checks.
//
// webrtcbin's signals run on its own threads: they only post, queue, flag or hand a packet to
// a receiver here; stopping (the pipeline to NULL) never runs on them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pkg/common/async/chan.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/error.h"
#include "pkg/sipua/media/rtp/packet.h"
#include "pkg/webrtc/model/messages.h"
#include "tools/pkg/logger/logger.h"

typedef struct _GstElement GstElement;
typedef struct _GstCaps GstCaps;
typedef struct _GstWebRTCRTPTransceiver GstWebRTCRTPTransceiver;

namespace webrtc::peer {

using Packet = std::vector<uint8_t>;

struct PLIReq {
  std::string TrackName;  // the local track whose sender received the request
  Packet Raw;             // the RTCP picture loss indication
};

// Tuning of the peer that the platform leaves to us: how long received streams wait for
// late packets, and which local addresses ICE offers.
struct Options {
  std::chrono::milliseconds latency{30};  // jitter buffer of the received streams
  // Local addresses ICE may use; empty: every interface.
  std::vector<std::string> local_addresses;
};

struct CodecInfo;

// Takes the conference audio or the presentation on the peer's streaming thread, one RTP packet at a time, in the
// order received: no queue, no copy beyond the one reused buffer of the stream. The packet is
// the receiver's to rewrite and is valid only during the call. A receiver never waits and
// takes no lock that anyone holds across a call into the peer.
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

class Client : public std::enable_shared_from_this<Client> {
 public:
  struct Built;
  // Builds the peer and its offer; returns the client and the compressed offer.
  static common::Result<Built> NewClient(const std::string& video_codec, const std::string& content_codec,
                                         const std::string& audio_codec, const std::string& tracks_type,
                                         int ice_transport_policy, const std::vector<model::TurnServer>& ice_servers,
                                         logger::Logger log, std::shared_ptr<std::atomic<bool>> connected,
                                         const Options& options = {});
  ~Client();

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
  // Why a sending track stopped for good (a pipeline error ended its stream), once. The peer
  // stays up with its other tracks; its owner ends the call.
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

  // Stops the peer once: the stop signal, then the pipeline to NULL. Blocks for the state
  // change; never call it from a GStreamer thread.
  common::Result<void> Stop();

  // The offer's SDP text, the payload types the answer gave each mid, the latency (for tests).
  std::string LocalSDP() const;
  std::map<std::string, int> NegotiatedPayloadTypes() const;
  // The jitter buffer webrtcbin gives the received streams.
  std::chrono::milliseconds Latency() const;
  // The peer's pipeline (for tests).
  GstElement* Pipeline() const;

 private:
  struct Track;
  struct Gst;
  Client(logger::Logger log, std::shared_ptr<std::atomic<bool>> connected);

  common::Result<std::string> Build(const std::string& video_codec, const std::string& content_codec,
                                    const std::string& audio_codec, const std::string& tracks_type,
                                    int ice_transport_policy, const std::vector<model::TurnServer>& ice_servers,
                                    const Options& options);
  // The steps of Build, in their order.
  void MakeTracks(const std::string& video_codec, const std::string& content_codec, const std::string& audio_codec,
                  const std::string& tracks_type);
  common::Result<void> StartPeer(int ice_transport_policy, const std::vector<model::TurnServer>& ice_servers,
                                 const Options& options);
  void AddIceServers(const std::vector<model::TurnServer>& ice_servers);
  void AddLocalAddresses(const std::vector<std::string>& addresses);
  void AddDataChannels();
  common::Result<void> AddTransceivers(const std::string& audio_codec);
  static GstCaps* CodecPreferences(const std::string& kind, const std::string& mid, uint32_t ssrc,
                                   const CodecInfo* only);
  common::Result<GstWebRTCRTPTransceiver*> AddReceivingTransceiver(GstCaps* prefs, const std::string& mid);
  common::Result<GstWebRTCRTPTransceiver*> AddSendingTransceiver(Track& track, const model::TrackType& track_type,
                                                                 const std::string& kind);
  void WatchPictureLoss(const Track& track);
  void ConnectSignals();
  common::Result<std::string> MakeOffer();

  void OnIceState(int state);
  void OnPadAdded(void* pad);
  struct Received;
  void OnReceived(Received& stream, std::span<const uint8_t> packet);
  void OnPLI(const std::string& track, Packet raw);
  void StopInBackground();
  void WatchErrors();
  // The track of that name if it takes this kind of write (pass-through `rtp` or samples) and
  // the peer runs: else "trackNotFound", "trackTypeIncorrect" or "peer stopped".
  common::Result<Track*> WritableTrack(const model::TrackType& track, bool rtp);
  // One RTP packet of `track` out through `sender`, with its write lock held.
  common::Result<void> SendLocked(Track& sender, const Track& track, std::span<const uint8_t> packet);
  void LogSequence(Track& t, std::string_view reason, const char* format, uint16_t seq);

  logger::Logger log_;
  std::shared_ptr<std::atomic<bool>> connected_;
  std::unique_ptr<Gst> gst_;
  std::map<model::TrackType, std::unique_ptr<Track>> tracks_;
  std::vector<model::Transceiver> transceivers_ = model::OfferTransceivers();

  common::async::Signal ice_connected_;
  common::async::Signal stopped_;
  common::async::Signal settled_;  // ICE connected or the peer stopped: ends the wait for ICE
  std::once_flag stop_once_;
  common::async::Chan<PLIReq> pli_chan_{kPLIQueueCapacity};
  std::atomic<std::shared_ptr<PacketReceiver>> audio_receiver_;
  std::atomic<std::shared_ptr<PacketReceiver>> video_content_receiver_;
  common::async::Chan<std::string> failures_{1};

  mutable std::mutex mu_;  // the presentation's MIME type and SSRC, the negotiated types
  std::atomic<bool> video_content_known_{false};  // the MIME type is set: no lock per packet
  std::string video_content_mime_type_;
  uint32_t video_content_ssrc_ = 0;
  std::map<std::string, int> negotiated_pt_;
  std::string local_sdp_;
};

struct Client::Built {
  std::shared_ptr<Client> client;
  std::string offer;  // compressed
};

// webrtcbin's FEC decoder renumbers every received packet consecutively from a random start,
// closing up losses, even when no FEC was negotiated (and we never offer any). This makes the
// decoders of `webrtcbin` pass received packets on with the sequence numbers they came with.
void KeepReceivedSequenceNumbers(GstElement* webrtcbin);

// The MIME type texts the stack knows and their RTP form.
struct CodecInfo {
  std::string mime;           // "audio/PCMU"
  std::string encoding_name;  // "PCMU"
  int clock_rate;
  int channels;  // 0: not written
  int payload_type;
  std::string fmtp;  // caps fields, e.g. "packetization-mode=(string)1"
};
// The default codecs of a kind ("audio" or "video"), in order of preference.
const std::vector<CodecInfo>& DefaultCodecs(std::string_view kind);

}  // namespace webrtc::peer
