#pragma once
// The media relay's one implementation: owner and switchboard of the audio, main video and
// content legs and the RTCP service of the SIP legs. It starts and stops them per medium,
// applies renegotiations, routes key-frame and bitrate requests, switches the SIP side
// between platform and IVR media, and reports the call's media state to the platform every
// monitor period.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/strand.hpp>

#include "internal/services/retranslator/audio.h"
#include "internal/services/retranslator/content.h"
#include "internal/services/retranslator/retranslator.h"
#include "internal/services/retranslator/video.h"
#include "tools/pkg/rtpnormalizer/rtp_normalizer.h"

namespace retranslator {

class service final : public Retranslator, public std::enable_shared_from_this<service> {
 public:
  explicit service(retranslator::RetranslatorParams params);
  ~service() override;

  std::optional<PacketChan> AudioLocalChanel() override;
  void CloseRetranslator() override;
  void FreeMediaResources() override;
  std::optional<SignalChan> IsPacketsIncoming() override;
  bool IsSIPTransmitting() const override;
  void OpenMediaResources() override;
  common::Result<void> ReInitMedia(const retranslator::RetranslatorParams& params) override;
  PacketChan ReadDTMF() override;
  void RequestKamuContentKeyFrame() override;
  void RequestKamuMainVideoKeyFrame() override;
  SignalChan RequestKeyFrameFromLocalPlayer() override;
  void RequestSipContentKeyFrame() override;
  void RequestSipMainVideoKeyFrame() override;
  retranslator::RetranslatorParams RetranslatorParams() const override;
  boost::asio::awaitable<void> SetKamuMainVideoBitrate(int kbps) override;
  void SetPreviousEventID(std::string eventID) override;
  void StartAudio(common::async::Signal ctx) override;
  boost::asio::awaitable<common::Result<void>> StartContentFromKAMU(common::async::Signal ctx) override;
  boost::asio::awaitable<common::Result<void>> StartContentFromSIP(common::async::Signal ctx) override;
  void StartRetranslator(common::async::Signal ctx) override;
  common::Result<void> StartVideo(common::async::Signal ctx, std::shared_ptr<AtomicText> signalingSessionID) override;
  void StopAVC() override;
  void StopAudio() override;
  boost::asio::awaitable<void> StopContentFromKAMU() override;
  boost::asio::awaitable<void> StopContentFromSIP() override;
  void StopVideo() override;
  void SwitchLocalAudioTraffic(bool on) override;
  void SwitchLocalVideoTraffic(bool on) override;
  std::optional<PacketChan> VideoLocalChanel() override;

  // The legs, for tests and the statistics; none where not negotiated.
  const std::shared_ptr<audio>& audioLeg() const { return audio_; }
  std::shared_ptr<video> videoLeg() const;
  std::shared_ptr<content> contentLeg() const;
  const std::shared_ptr<rtcpService>& rtcp() const { return rtcpController_; }
  // Every task of the relay and its legs that may still talk to the media controller; after
  // CloseRetranslator it ends without the call's help.
  void WaitIdle() const;
  reports::CClientStatMsg buildReport() const;

  // Construction steps 3 to 5.
  common::Result<void> build();

 private:
  LegParams legParams(Endpoint sipAddr, const retranslator::RetranslatorParams& p) const;
  common::Result<std::shared_ptr<content>> buildContent(const retranslator::RetranslatorParams& params);
  boost::asio::awaitable<void> runMonitor(common::async::Signal ctx);
  boost::asio::awaitable<void> handleWebrtcPli(common::async::Signal ctx);
  void handlePli();
  void spawn(boost::asio::awaitable<void> task, const char* name);
  // A media controller request in a task of its own, logged on failure.
  template <class Request>
  void request(const char* name, Request make);

  retranslator::RetranslatorParams params_;  // as given; the legs copy what they need
  boost::asio::any_io_executor executor_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<AtomicText> eventID_;
  std::string callID_;
  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<webrtc::connector::IWebRTCConnection> webRTC_;
  std::shared_ptr<grpcclients::MediaController> mediaController_;
  logger::Logger logger_;
  std::shared_ptr<rtpnormalizer::RTPNormalizer> audioNormalizer_;
  std::shared_ptr<rtpnormalizer::RTPNormalizer> videoNormalizer_;
  std::shared_ptr<rtpnormalizer::RTPNormalizer> videoSIPNormalizer_;
  std::shared_ptr<rtpnormalizer::RTPNormalizer> contentSIPNormalizer_;
  common::async::Signal webrtcPliStop_;  // closed by CloseRetranslator
  std::atomic<bool> isHandlingWebrtc_{false};
  SignalChan audioPacketLossSignal_{1};
  std::shared_ptr<rtcpService> rtcpController_;
  std::shared_ptr<audio> audio_;
  mutable std::mutex mu_;  // video_ and content_ (content may come with a renegotiation)
  std::shared_ptr<video> video_;
  std::shared_ptr<content> content_;
  std::atomic<std::uint64_t> bitrateGeneration_{0};
  common::async::WaitGroup pending_;
  std::atomic<bool> closed_{false};
};

}  // namespace retranslator
