#pragma once
// The main video leg of a call's media relay. The endpoint's camera goes unchanged to a
// platform transcoder output, whose VP8 comes back to be renumbered and written to the
// WebRTC peer's main video track; the SIP translator's picture of the conference (or, while
// the IVR shows a still, the IVR player's video) goes renumbered to the endpoint. Around
// that: the camera state from the presence of SIP video, liveness pings of both outputs,
// the readiness for key frames, and the release and re-allocation of the outputs.
//
// Datagrams are handled on the read task of their socket, a receive batch at a time, and
// sent on with one sendmmsg; the outputs, watchers and the control loop are coroutines on
// the leg's strand. Every output is removed under the event it was created in.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/strand.hpp>

#include "internal/services/retranslator/leg.h"

namespace retranslator {

class video : public LegBase, public std::enable_shared_from_this<video> {
 public:
  struct Params : LegParams {
    std::shared_ptr<AtomicText> signalingSessionID;
    std::shared_ptr<std::atomic<bool>> isCamEnabled;
    std::shared_ptr<std::atomic<bool>> isReadyForPli;
    std::string translatorSessionID;
    bool isDualVideoEnabled = false;
    bool isBFCPCreated = false;
    medianegotiator::Media mediaParams;
    std::shared_ptr<rtpnormalizer::RTPNormalizer> videoNormalizer;  // towards the endpoint
    std::shared_ptr<rtpnormalizer::RTPNormalizer> sipNormalizer;    // towards the platform
  };
  // Opens the three sockets (SIP video, transcoder, translator).
  static common::Result<std::shared_ptr<video>> New(Params params);

  // Runs the leg until `ctx` closes or stop; false when it runs already.
  bool start(common::async::Signal ctx, std::shared_ptr<AtomicText> signalingSessionID);
  void stop();
  void disconnect();
  bool isStarted() const { return started_.load(); }
  void openResources();
  void closeResources();

  const PacketChan& localMsg() const { return localMsg_; }
  const std::shared_ptr<std::atomic<bool>>& muteLocal() const { return muteLocal_; }
  void setMuteLocal(bool on);
  void setPreviousEventID(std::string id) { previousEventID_.Store(std::move(id)); }
  std::string transcoderID() const;
  std::string sipTranslatorID() const;
  std::optional<Endpoint> transcoderAddr() const;
  std::shared_ptr<AtomicText> signalingSessionID() const;
  bool isDualVideoEnabled() const { return isDualVideoEnabled_; }
  bool isBFCPCreated() const { return isBFCPCreated_; }
  const medianegotiator::Media& mediaParams() const { return mediaParams_; }
  int localPort() const { return sipVideoReceiver_->LocalAddr().port(); }

 private:
  // One allocation of the platform outputs; `released` closes when they are released.
  struct Outputs {
    common::async::Signal released;
    std::string transcoderID;
    std::string transcoderEvent;  // the event it was created in
    std::optional<Endpoint> transcoderAddr;
    std::string translatorID;
    std::string translatorEvent;
  };
  enum class Control { kOpen, kClose };
  // One start of the leg: its stop and done signals and the control loop's own input, so that
  // a run on its way out never takes a request or an output of the run after it.
  struct VideoRun {
    Run run;
    common::async::Chan<Control> control{8};
  };

  explicit video(Params params);
  void sipBatch(const sipua::media::rtp::ReceivedBatch& batch);
  void transcoderBatch(const sipua::media::rtp::ReceivedBatch& batch);
  void translatorBatch(const sipua::media::rtp::ReceivedBatch& batch);
  // Renumbers one packet towards the endpoint in place; false when it is not RTP.
  bool toSIP(std::span<std::uint8_t> datagram, sipua::media::rtp::Packet& packet, std::string_view what);
  boost::asio::awaitable<void> loop(std::shared_ptr<VideoRun> run, common::async::Signal stop, common::async::Signal ctx);
  // Asks the current run's control loop, when the leg runs.
  void control(Control request);
  // Releases `outputs` (the run's own, none: nothing) and unpublishes them unless a newer run
  // published its own meanwhile.
  boost::asio::awaitable<void> release(std::shared_ptr<Outputs> outputs);
  boost::asio::awaitable<void> listenLocalMsg(common::async::Signal stop);
  boost::asio::awaitable<void> cameraWatcher(common::async::Signal stop);
  boost::asio::awaitable<void> arrivalMonitor(common::async::Signal stop);
  boost::asio::awaitable<void> openTranscoder(std::shared_ptr<Outputs> outputs);
  boost::asio::awaitable<void> openTranslator(std::shared_ptr<Outputs> outputs);
  boost::asio::awaitable<void> readyForPli(common::async::Signal released);
  boost::asio::awaitable<void> watchTranscoder(std::shared_ptr<Outputs> outputs);
  boost::asio::awaitable<void> watchTranslator(std::shared_ptr<Outputs> outputs);
  boost::asio::awaitable<void> closeTransmitters(std::shared_ptr<Outputs> outputs);
  boost::asio::awaitable<bool> waitConnected(common::async::Signal stop);

  AtomicText previousEventID_;
  std::shared_ptr<std::atomic<bool>> isCamEnabled_;
  std::shared_ptr<std::atomic<bool>> isReadyForPli_;
  std::string translatorSessionID_;
  const bool isDualVideoEnabled_;
  const bool isBFCPCreated_;
  const medianegotiator::Media mediaParams_;
  std::shared_ptr<rtpnormalizer::RTPNormalizer> videoNormalizer_;
  std::shared_ptr<rtpnormalizer::RTPNormalizer> sipNormalizer_;
  Stream sipVideoReceiver_;
  Stream transcoderStream_;
  Stream translatorStream_;
  PacketChan localMsg_{kPacketQueueCapacity};
  std::shared_ptr<std::atomic<bool>> muteLocal_ = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> isFirstPacket_{true};
  std::atomic<std::uint32_t> packetCounter_{0};
  std::atomic<std::int64_t> lastVideoPacketIncome_;

  std::atomic<bool> started_{false};
  std::once_flag readsStarted_;
  mutable std::mutex mu_;  // the run, the outputs, the session identifier
  std::shared_ptr<VideoRun> run_;  // the newest run, none before the first start
  std::shared_ptr<AtomicText> signalingSessionID_;
  std::shared_ptr<Outputs> outputs_;  // the current allocation, or none
};

}  // namespace retranslator
