#pragma once
// Retranslator: one call's media relay between the SIP endpoint's RTP and RTCP sockets and the
// platform (the WebRTC peer of the call's connector, the transcoder outputs and the SIP
// translator output of the media controller). Call control builds one per call
// (NewRetranslator), hands its local queues and switches to the IVR player, attaches it to
// the BFCP floor control, and closes it at the end of the call.
//
// The legs are objects on strands of the executor given in RetranslatorParams; no operation
// here blocks its caller's thread. Operations that talk to the media controller are
// awaitables (the caller's coroutine waits, its thread does not) or start a task of their own.
//
//   auto relay = NewRetranslator(params);           // every socket open, nothing runs
//   (*relay)->StartRetranslator(ctx);
//   (*relay)->StartAudio(ctx);
//   (*relay)->StartVideo(ctx, session_id);
//   co_await (*relay)->StartContentFromSIP(ctx);    // the floor was granted to the endpoint
//   ...
//   (*relay)->CloseRetranslator();                  // after `ctx` was closed

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/medianegotiator/media.h"
#include "internal/services/retranslator/rtcp_service.h"
#include "pkg/common/async/chan.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/error.h"
#include "pkg/config/config.h"
#include "pkg/flatsdp/helpers.h"
#include "pkg/grpcclients/media_controller.h"
#include "pkg/webrtc/connector/connector.h"
#include "tools/pkg/logger/logger.h"

namespace retranslator {

// One RTP datagram kept beyond its read: a buffer of exactly its length.
using MediaPacket = std::vector<std::uint8_t>;
using PacketChan = common::async::Chan<MediaPacket>;
using Unit = rtcpService::Unit;
using SignalChan = common::async::Chan<Unit>;
using Duration = std::chrono::steady_clock::duration;

// Capacity of every packet queue of the legs and of the IVR inputs.
inline constexpr std::size_t kPacketQueueCapacity = 1500;
// DTMF end packets waiting for the DTMF handler; when it falls this far behind, the oldest
// key is dropped with a warning so that audio never waits for it.
inline constexpr std::size_t kDTMFQueueCapacity = 16;

// The periods of the relay's timers, as the service runs them; tests scale them down.
struct RelayTimings {
  Duration monitorPeriod = std::chrono::seconds(5);           // statistics report
  Duration audioLossPeriod = std::chrono::seconds(10);        // audio arrival check
  // Platform audio after a quiet spell this long is rebased.
  Duration audioQueueRefresh = std::chrono::seconds(1);
  Duration pliConnectPoll = std::chrono::seconds(1);          // platform key-frame task waits for the peer
  Duration cameraPeriod = std::chrono::milliseconds(3500);    // camera state from the presence of SIP video
  Duration cameraKeyFrameDelay = std::chrono::seconds(1);     // key frame after the camera came back
  Duration videoLossPeriod = std::chrono::seconds(10);        // main video arrival check
  Duration outputConnectPoll = std::chrono::milliseconds(100);  // output openings wait for the peer
  Duration readyForPliDelay = std::chrono::seconds(2);
  Duration readyForPliPoll = std::chrono::milliseconds(350);
  Duration videoLivenessPeriod = std::chrono::seconds(4);     // pings of the main video outputs
  Duration contentLivenessPeriod = std::chrono::seconds(5);   // pings of the content outputs
  Duration contentKeyFrameDelay = std::chrono::seconds(2);    // key frame after a content start
  // A start of the platform's presentation waits this long for its first packet to name its
  // type, then takes VP8.
  Duration mimeTypeWait = std::chrono::milliseconds(2500);
  Duration bitrateRetry = std::chrono::seconds(1);
  Duration rtcpKeepAlive = std::chrono::seconds(10);
  Duration rtcpReport = std::chrono::seconds(5);
};

struct RetranslatorParams {
  std::string CallID;
  std::shared_ptr<AtomicText> SignalingSessionID;
  std::shared_ptr<AtomicText> EventID;
  std::shared_ptr<std::atomic<bool>> IsCamEnabledSignal;
  std::shared_ptr<std::atomic<bool>> IsReadyForPli;
  std::string SipSession;
  std::uint8_t DTMFPayloadType = 0;  // 0: none negotiated
  std::string SipTranslatorSessionID;
  std::optional<medianegotiator::Media> AudioParams;    // required
  std::optional<medianegotiator::Media> VideoParams;    // none: no main video leg
  std::optional<medianegotiator::Media> ContentParams;  // none: no content leg
  flatsdp::SIPTerminalCredentials SipCreds;
  flatsdp::LocalPorts ListenPorts;
  bool IsDualVideoEnabled = false;
  bool IsBFCPCreated = false;
  std::shared_ptr<webrtc::connector::IWebRTCConnection> WebRTC;         // required
  std::shared_ptr<grpcclients::MediaController> MediaController;       // required
  std::shared_ptr<const config::Config> Config;                        // required
  std::optional<logger::Logger> Logger;                                // required

  // Where the legs run (the service's shared io_context), their clocks and periods.
  boost::asio::any_io_executor Executor;
  Clocks Clock;
  RelayTimings Timings;
};

class Retranslator {
 public:
  virtual ~Retranslator() = default;

  // The IVR player's audio input (capacity 1500); none without audio leg. The player sends
  // with TrySend: a full queue drops its packet, it never waits.
  virtual std::optional<PacketChan> AudioLocalChanel() = 0;
  // At the end of the call, after its context was closed: stops what still runs and closes
  // every socket. Returns at once; never waits for a leg.
  virtual void CloseRetranslator() = 0;
  // Releases (Free) or allocates again (Open) the main video leg's platform outputs, when
  // that leg runs.
  virtual void FreeMediaResources() = 0;
  // The audio-loss queue; none without audio leg.
  virtual std::optional<SignalChan> IsPacketsIncoming() = 0;
  // True while the endpoint's presentation is relayed to the platform.
  virtual bool IsSIPTransmitting() const = 0;
  virtual void OpenMediaResources() = 0;
  // Applies a renegotiation. Every address is resolved first; when one fails nothing is
  // changed and its error is returned.
  virtual common::Result<void> ReInitMedia(const retranslator::RetranslatorParams& params) = 0;
  // DTMF end-of-event packets from the endpoint, one per key.
  virtual PacketChan ReadDTMF() = 0;
  // Key frames from the platform for what the endpoint sees; each asks the media controller
  // in a task of its own.
  virtual void RequestKamuContentKeyFrame() = 0;
  virtual void RequestKamuMainVideoKeyFrame() = 0;
  // The endpoint's key-frame requests meant for the IVR still picture (capacity 5).
  virtual SignalChan RequestKeyFrameFromLocalPlayer() = 0;
  // A PLI to the endpoint (at most one per second per medium).
  virtual void RequestSipContentKeyFrame() = 0;
  virtual void RequestSipMainVideoKeyFrame() = 0;
  // CallID, EventID, WebRTC, MediaController, Config, Logger, Executor, Clock, Timings and,
  // with main video, SignalingSessionID, IsDualVideoEnabled and IsBFCPCreated.
  virtual retranslator::RetranslatorParams RetranslatorParams() const = 0;
  // Up to ten tries a retry period apart; a newer call ends the tries of an older one.
  virtual boost::asio::awaitable<void> SetKamuMainVideoBitrate(int kbps) = 0;
  virtual void SetPreviousEventID(std::string eventID) = 0;
  virtual void StartAudio(common::async::Signal ctx) = 0;
  // Start one content direction and give its result: no error once the transcoder output is
  // open and the platform took the screen-sharing notice, else the refusal or the failure.
  // A direction already relayed gives no error and starts nothing.
  virtual boost::asio::awaitable<common::Result<void>> StartContentFromKAMU(common::async::Signal ctx) = 0;
  virtual boost::asio::awaitable<common::Result<void>> StartContentFromSIP(common::async::Signal ctx) = 0;
  // The statistics monitor and the platform key-frame task.
  virtual void StartRetranslator(common::async::Signal ctx) = 0;
  // "failed to start video" without main video leg.
  virtual common::Result<void> StartVideo(common::async::Signal ctx, std::shared_ptr<AtomicText> signalingSessionID) = 0;
  // Stops audio, main video and both content directions without waiting for them.
  virtual void StopAVC() = 0;
  virtual void StopAudio() = 0;
  // Stop one content direction: its stop steps (platform notice, output removal) run once,
  // on the direction's way out; the wait ends when they are done.
  virtual boost::asio::awaitable<void> StopContentFromKAMU() = 0;
  virtual boost::asio::awaitable<void> StopContentFromSIP() = 0;
  virtual void StopVideo() = 0;
  // true: platform media goes to the endpoint; false: the IVR player's media does.
  virtual void SwitchLocalAudioTraffic(bool on) = 0;
  virtual void SwitchLocalVideoTraffic(bool on) = 0;
  // The IVR player's video input (capacity 1500); none without main video leg.
  virtual std::optional<PacketChan> VideoLocalChanel() = 0;
};

// Builds the relay: checks the required parameters ("can't create retranslator without
// config", "... without webrtc connector", "... without mediacontroller", "... without
// logger"), opens every socket of the negotiated legs and starts nothing.
common::Result<std::shared_ptr<Retranslator>> NewRetranslator(retranslator::RetranslatorParams params);

}  // namespace retranslator
