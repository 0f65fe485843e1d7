/*
 * Builds and runs the relay of one call's audio, main video and content between the SIP endpoint
 * and the WebRTC platform. NewRetranslator checks the dependencies, and build() then makes the
 * RTCP controller first and the legs after it, since each leg is handed that controller. Callers
 * start, stop and renegotiate the legs through the service, which turns key-frame and bitrate
 * wishes into RTCP or media controller calls. Background tasks run on one strand and are counted
 * in pending_. Closing webrtcPliStop_ ends the loops and retry waits, after which the legs and the
 * controller are disconnected.
 */
#include "internal/services/retranslator/service.h"

#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"

namespace retranslator {

using boost::asio::awaitable;

namespace {

// Both addresses of one medium, or none when the credentials name no stream of it.
struct Pair {
  std::optional<Endpoint> rtp;
  std::optional<Endpoint> rtcp;
};

common::Result<Pair> ResolvePair(const std::string& ip, int port, const std::string& rtcpIP, int rtcpPort,
                                 const char* rtpText, const char* rtcpText) {
  if (ip.empty() || rtcpIP.empty() || port == 0 || rtcpPort == 0) return Pair{};
  auto rtp = ResolveUDPAddr(ip, port);
  if (!rtp) return common::Fail(logger::Sprintf(rtpText, rtp.error()));
  auto rtcp = ResolveUDPAddr(rtcpIP, rtcpPort);
  if (!rtcp) return common::Fail(logger::Sprintf(rtcpText, rtcp.error()));
  return Pair{*rtp, *rtcp};
}

// The figures are the negotiated ones: Bitrate is reported as the target, and nothing here is
// measured from the traffic.
reports::VideoStream StreamOf(const medianegotiator::Media& media) {
  reports::VideoStream stream;
  stream.IsEnabled = true;
  stream.Framerate = media.Framerate;
  stream.Resolution = {media.Width, media.Height};
  stream.TargetBitrate = media.Bitrate;
  return stream;
}

}  // namespace

// The checks have to precede the constructor, which dereferences Logger, and build(), which
// dereferences Config. The relay must be owned by a shared_ptr from the start, because spawn()
// calls shared_from_this().
common::Result<std::shared_ptr<Retranslator>> NewRetranslator(retranslator::RetranslatorParams params) {
  if (!params.Config) return common::Fail("can't create retranslator without config");
  if (!params.WebRTC) return common::Fail("can't create retranslator without webrtc connector");
  if (!params.MediaController) return common::Fail("can't create retranslator without mediacontroller");
  if (!params.Logger) return common::Fail("can't create retranslator without logger");
  if (!params.Executor) return common::Fail("can't create retranslator without executor");
  auto relay = std::make_shared<service>(std::move(params));
  // build() can fail after some legs and sockets exist. Closing here disconnects whatever it had
  // stored by then, and the caller receives only the error.
  if (auto built = relay->build(); !built) {
    relay->CloseRetranslator();
    return std::unexpected(built.error());
  }
  return relay;
}

// The initializers read params_ because params has already been moved from, so params_ must stay
// declared ahead of the other fields in the class.
service::service(retranslator::RetranslatorParams params)
    : params_(std::move(params)),
      executor_(params_.Executor),
      strand_(boost::asio::make_strand(params_.Executor)),
      eventID_(params_.EventID ? params_.EventID : std::make_shared<AtomicText>()),
      callID_(params_.CallID),
      cfg_(params_.Config),
      webRTC_(params_.WebRTC),
      mediaController_(params_.MediaController),
      logger_(*params_.Logger) {
  // When the caller gave no event ID holder, the one made above is written back, so params_ and
  // eventID_ point at the same text and a later change shows in both.
  params_.EventID = eventID_;
  // Opus runs its RTP clock at 48 kHz; PCMU, PCMA and G.722 at 8 kHz.
  const int audioClock = params_.AudioParams && params_.AudioParams->Clockrate > 0 ? params_.AudioParams->Clockrate : 8000;
  audioNormalizer_ = rtpnormalizer::NewRTPNormalizer(logger_, static_cast<std::uint32_t>(audioClock), params_.Clock.steady);
  // RTP video runs on a 90 kHz clock whatever the frame rate, so 30 frames per second means 3000
  // ticks from one frame to the next.
  videoNormalizer_ = rtpnormalizer::NewRTPNormalizer(logger_, 90000, params_.Clock.steady);
  videoSIPNormalizer_ = rtpnormalizer::NewRTPNormalizer(logger_, 90000, params_.Clock.steady);
  contentSIPNormalizer_ = rtpnormalizer::NewRTPNormalizer(logger_, 90000, params_.Clock.steady);
}

// Covers a relay dropped without an explicit close. After an earlier close it does nothing, and it
// must not reach spawn(), as shared_from_this() no longer works in a destructor.
service::~service() { CloseRetranslator(); }

// Audio is mandatory: missing parameters or an unresolvable address fail the whole relay. Missing
// video or content parameters only log a warning and leave that leg null, but once parameters are
// present, any failure of that leg is fatal too.
common::Result<void> service::build() {
  const auto& p = params_;
  const auto& creds = p.SipCreds;
  const std::string& host = cfg_->SIP.HostInternalAddr;
  if (!p.AudioParams) return common::Fail("failed to init audio relay don't have audio media params");
  auto audioAddr = ResolveUDPAddr(creds.AudioSIPIP, creds.AudioSIPPort);
  if (!audioAddr) return common::Fail(logger::Sprintf("failed to resolve sip-audio udp address: %v", audioAddr.error()));
  auto audioRtcpAddr = ResolveUDPAddr(creds.AudioRTCPIP, creds.AudioRTCPPort);
  if (!audioRtcpAddr) {
    return common::Fail(logger::Sprintf("failed to resolve sip-audio rtcp udp address %s:%d: %v", creds.AudioRTCPIP,
                                        creds.AudioRTCPPort, audioRtcpAddr.error()));
  }
  RtcpServiceParams rtcpParams{.callID = callID_,
                               .eventID = eventID_,
                               .sipSession = p.SipSession,
                               .mediaController = mediaController_,
                               .logger = logger_,
                               .host = host,
                               .clocks = p.Clock,
                               .keepAlivePeriod = p.Timings.rtcpKeepAlive,
                               .reportPeriod = p.Timings.rtcpReport};
  // Comes before every leg, because legParams() copies rtcpController_ into each of them and a leg
  // made earlier would hold a null pointer.
  auto rtcp = NewRtcpService(executor_, rtcpParams, p.ListenPorts.AudioSIPRTCPIncomePort, *audioRtcpAddr);
  if (!rtcp) return std::unexpected(rtcp.error());
  rtcpController_ = *rtcp;
  audio::Params audioParams;
  // Assigns only the shared LegParams base; the fields special to audio are set below. The video
  // and content legs are filled in the same way.
  static_cast<LegParams&>(audioParams) = legParams(*audioAddr, p);
  audioParams.sipAudioPT = p.AudioParams->SipPayloadType;
  audioParams.kamuAudioPT = p.AudioParams->KamuPayloadType;
  audioParams.dtmfPT = p.DTMFPayloadType;
  audioParams.normalizer = audioNormalizer_;
  audioParams.lossSignal = audioPacketLossSignal_;
  auto leg = audio::New(std::move(audioParams));
  if (!leg) return std::unexpected(leg.error());
  audio_ = *leg;
  // A held call still gets its leg, with sending to the endpoint switched off. ReInitMedia()
  // switches it again when the hold changes.
  audio_->setToEndpoint(!creds.AudioHeld);
  rtcpController_->followAudio(audio_->source());

  if (!p.VideoParams) {
    logger_.Warn("can't create video retranslator, due to missing media params");
  } else {
    auto videoAddr = ResolveUDPAddr(creds.VideoSIPIP, creds.VideoSIPPort);
    if (!videoAddr) return common::Fail(logger::Sprintf("failed to resolve sip-video udp address: %v", videoAddr.error()));
    auto videoRtcpAddr = ResolveUDPAddr(creds.VideoRTCPIP, creds.VideoRTCPPort);
    if (!videoRtcpAddr) {
      return common::Fail(logger::Sprintf("failed to resolve sip-video rtcp udp address: %v", videoRtcpAddr.error()));
    }
    video::Params videoParams;
    static_cast<LegParams&>(videoParams) = legParams(*videoAddr, p);
    videoParams.signalingSessionID = p.SignalingSessionID;
    videoParams.isCamEnabled = p.IsCamEnabledSignal;
    videoParams.isReadyForPli = p.IsReadyForPli;
    videoParams.translatorSessionID = p.SipTranslatorSessionID;
    videoParams.isDualVideoEnabled = p.IsDualVideoEnabled;
    videoParams.isBFCPCreated = p.IsBFCPCreated;
    videoParams.mediaParams = *p.VideoParams;
    videoParams.videoNormalizer = videoNormalizer_;
    videoParams.sipNormalizer = videoSIPNormalizer_;
    auto v = video::New(std::move(videoParams));
    if (!v) return std::unexpected(v.error());
    if (auto opened = rtcpController_->OpenMainVideo(p.ListenPorts.VideoSIPRTCPIncomePort, *videoRtcpAddr,
                                                     (*v)->muteLocal());
        !opened) {
      (*v)->disconnect();
      return std::unexpected(opened.error());
    }
    rtcpController_->followVideo((*v)->source());
    // The leg is published only when complete, with its RTCP socket open, so videoLeg() gives
    // either null or a usable leg.
    std::lock_guard lock(mu_);
    video_ = *v;
  }

  if (!p.ContentParams) {
    logger_.Warn("can't create content relay content media params is missing");
    // No content is a normal outcome: ReInitMedia() can add that leg later, once a renegotiation
    // brings its parameters.
    return {};
  }
  auto c = buildContent(p);
  if (!c) return std::unexpected(c.error());
  std::lock_guard lock(mu_);
  content_ = *c;
  return {};
}

// Returns the leg without storing it in content_, so that build() and ReInitMedia() each decide
// when it becomes visible. Requires p.ContentParams to be set, as it is dereferenced unchecked,
// and rtcpController_ to exist.
common::Result<std::shared_ptr<content>> service::buildContent(const retranslator::RetranslatorParams& p) {
  const auto& creds = p.SipCreds;
  auto contentAddr = ResolveUDPAddr(creds.ContentSIPIP, creds.ContentSIPPort);
  if (!contentAddr) return common::Fail(logger::Sprintf("failed to parse content sip address: %v", contentAddr.error()));
  auto contentRtcpAddr = ResolveUDPAddr(creds.ContentRTCPIP, creds.ContentRTCPPort);
  if (!contentRtcpAddr) {
    return common::Fail(logger::Sprintf("failed to parse content rtcp sip address: %v", contentRtcpAddr.error()));
  }
  if (auto opened = rtcpController_->OpenContent(p.ListenPorts.ContentSIPRTCPTraffic, *contentRtcpAddr); !opened) {
    return std::unexpected(opened.error());
  }
  content::Params contentParams;
  static_cast<LegParams&>(contentParams) = legParams(*contentAddr, p);
  contentParams.mediaParams = *p.ContentParams;
  contentParams.sipNormalizer = contentSIPNormalizer_;
  auto leg = content::New(std::move(contentParams));
  // Without its leg the content RTCP socket goes too: a later renegotiation binds its port anew.
  if (!leg) {
    rtcpController_->closeContent();
    return leg;
  }
  rtcpController_->followContent((*leg)->source());
  return leg;
}

// Ports come from p, which at a renegotiation is the new set, while clocks and timings come from
// params_ and so stay those the relay was created with. Every leg shares webrtcPliStop_ as its
// closed signal.
LegParams service::legParams(Endpoint sipAddr, const retranslator::RetranslatorParams& p) const {
  LegParams leg;
  leg.executor = executor_;
  leg.cfg = cfg_;
  leg.callID = callID_;
  leg.eventID = eventID_;
  leg.sipAddr = sipAddr;
  leg.ports = p.ListenPorts;
  leg.rtcp = rtcpController_;
  leg.webRtc = webRTC_;
  leg.mediaController = mediaController_;
  leg.closed = webrtcPliStop_;
  leg.clocks = params_.Clock;
  leg.timings = params_.Timings;
  leg.logger = logger_;
  return leg;
}

// Hands out a copy of the pointer taken under the lock. The caller works on the leg without
// holding mu_, and the copy keeps it alive meanwhile. Call it once per operation and test the
// result, as contentLeg() can turn from null to set during a renegotiation.
std::shared_ptr<video> service::videoLeg() const {
  std::lock_guard lock(mu_);
  return video_;
}

std::shared_ptr<content> service::contentLeg() const {
  std::lock_guard lock(mu_);
  return content_;
}

// The count is raised before the task is handed over, so WaitIdle() cannot see zero between the
// two, and on_exit lowers it again. Needs a living shared_ptr owner, so it cannot be used from the
// constructor or destructor.
void service::spawn(awaitable<void> task, const char* name) {
  pending_.Add();
  // The task keeps the relay alive: its coroutine runs on the relay's members.
  common::async::Spawn(strand_, std::move(task),
                       {.name = name, .on_exit = [pending = pending_, self = shared_from_this()] { pending.Done(); }});
}

template <class Request>
void service::request(const char* name, Request make) {
  spawn(make(), name);
}

// Blocks the calling thread, so it must not be called on a thread the tasks need in order to
// finish. The monitor and the PLI handler are counted as well: after StartRetranslator() it
// returns only once their context or the relay is closed.
void service::WaitIdle() const {
  pending_.BlockingWait();
  if (auto v = videoLeg()) v->pending().BlockingWait();
  if (auto c = contentLeg()) c->pending().BlockingWait();
  if (rtcpController_) rtcpController_->PendingRequests().BlockingWait();
}

std::optional<PacketChan> service::AudioLocalChanel() {
  if (!audio_) return std::nullopt;
  return audio_->localMsg();
}

std::optional<PacketChan> service::VideoLocalChanel() {
  auto v = videoLeg();
  if (!v) return std::nullopt;
  return v->localMsg();
}

// The same signal object was given to the audio leg as lossSignal in build(), so what the leg
// raises is seen by the holder of this copy.
std::optional<SignalChan> service::IsPacketsIncoming() {
  if (!audio_) return std::nullopt;
  return audioPacketLossSignal_;
}

// Without an audio leg the caller still gets a channel it can wait on, but a new one at each call
// that nothing in the relay writes to.
PacketChan service::ReadDTMF() { return audio_ ? audio_->dtmfSignal() : PacketChan(kDTMFQueueCapacity); }

// The fallback without a controller is a fresh channel of capacity 5, unconnected to any RTCP
// source.
SignalChan service::RequestKeyFrameFromLocalPlayer() {
  return rtcpController_ ? rtcpController_->localKeyFrame() : SignalChan(5);
}

bool service::IsSIPTransmitting() const {
  auto c = contentLeg();
  return c && c->transmitingSIP();
}

// The exchange lets one caller through, so repeated or concurrent calls and the destructor are
// harmless. The stop signal closes first so that loops and waits begin to end; the RTCP controller
// goes last, after the legs that use it. The null checks serve a build() that failed half-way. The
// pointers stay set, so the getters keep working after a close.
void service::CloseRetranslator() {
  if (closed_.exchange(true)) return;
  webrtcPliStop_.Close();
  if (audio_) audio_->disconnect();
  if (auto v = videoLeg()) v->disconnect();
  if (auto c = contentLeg()) c->disconnect();
  if (rtcpController_) rtcpController_->disconnect();
}

void service::FreeMediaResources() {
  if (auto v = videoLeg()) v->closeResources();
}

void service::OpenMediaResources() {
  if (auto v = videoLeg()) v->openResources();
}

// Works in three steps: resolve all addresses, build a content leg if one is newly offered, and
// only then touch the running legs. An error in the first two steps leaves the existing legs as
// they were. A video leg that build() did not create is not added here.
common::Result<void> service::ReInitMedia(const retranslator::RetranslatorParams& p) {
  const auto& creds = p.SipCreds;
  // Every address first: one that does not resolve changes nothing.
  auto audioPair = ResolvePair(creds.AudioSIPIP, creds.AudioSIPPort, creds.AudioRTCPIP, creds.AudioRTCPPort,
                               "failed to resolve audio udp address: %v", "failed to resolve audio rtcp address: %v");
  if (!audioPair) return std::unexpected(audioPair.error());
  auto videoPair = ResolvePair(creds.VideoSIPIP, creds.VideoSIPPort, creds.VideoRTCPIP, creds.VideoRTCPPort,
                               "failed to resolve video udp address: %v", "failed to resolve video rtcp address: %v");
  if (!videoPair) return std::unexpected(videoPair.error());
  auto contentPair = ResolvePair(creds.ContentSIPIP, creds.ContentSIPPort, creds.ContentRTCPIP, creds.ContentRTCPPort,
                                 "failed to resolve content udp address: %v", "failed to resolve content rtcp address: %v");
  if (!contentPair) return std::unexpected(contentPair.error());
  std::shared_ptr<content> added;
  // An existing content leg is kept and only its addresses can change below; new ContentParams are
  // not applied to it.
  if (contentLeg()) {
    logger_.Info("content already initialized");
  } else if (p.ContentParams) {
    auto c = buildContent(p);
    if (!c) return std::unexpected(c.error());
    added = *c;
  }

  // Payload types are changed before the addresses, and also when the offer names no new audio
  // address.
  if (audio_ && p.AudioParams) {
    logger_.Infof("update audio PT: sip %d -> %d; kamu %d -> %d", static_cast<int>(audio_->sipAudioPT()),
                  static_cast<int>(p.AudioParams->SipPayloadType), static_cast<int>(audio_->kamuAudioPT()),
                  static_cast<int>(p.AudioParams->KamuPayloadType));
    audio_->setPayloadTypes(p.AudioParams->SipPayloadType, p.AudioParams->KamuPayloadType);
  }
  if (added) {
    std::lock_guard lock(mu_);
    content_ = added;
  }
  // An empty pair means the credentials named no stream, and the old addresses stay in force. RTP
  // and RTCP move together, so media and reports do not go to different peers.
  if (audio_ && audioPair->rtp) {
    audio_->setSipAddr(*audioPair->rtp);
    rtcpController_->setAudioAddr(*audioPair->rtcp);
  }
  // Applied even when the address pair is empty, so a renegotiation that only holds or resumes the
  // call takes effect.
  if (audio_) audio_->setToEndpoint(!creds.AudioHeld);
  if (auto v = videoLeg(); v && videoPair->rtp) {
    v->setSipAddr(*videoPair->rtp);
    rtcpController_->setVideoAddr(*videoPair->rtcp);
  }
  if (auto c = contentLeg(); c && contentPair->rtp) {
    c->setSipAddr(*contentPair->rtp);
    rtcpController_->setContentAddr(*contentPair->rtcp);
  }
  audioNormalizer_->NeedRecalcDelta();
  videoNormalizer_->NeedRecalcDelta();
  videoSIPNormalizer_->NeedRecalcDelta();
  return {};
}

// Returns at once: the request runs as a counted background task and its failure is only logged,
// so the caller learns nothing of the outcome.
void service::RequestKamuContentKeyFrame() {
  auto c = contentLeg();
  if (!c || !webRTC_->IsConnected()) {
    logger_.Error("failed to request kamu content key frame: no content or webrtc is not connected");
    return;
  }
  const std::string id = c->kamuTranscoderID();
  logger_.Infof("requesting kamu content key frame, kamuTranscoderID is '%s'", id);
  request("kamu content key frame", [mc = mediaController_, event = eventID_->Load(), id, log = logger_]() -> awaitable<void> {
    if (auto done = co_await mc->RequestKeyFrameTransServer(event, id); !done) {
      log.Errorf("failed to request kamu content key frame, kamuTranscoderID is '%s': %v", id, done.error());
    }
  });
}

void service::RequestKamuMainVideoKeyFrame() {
  auto v = videoLeg();
  if (!v || !webRTC_->IsConnected()) {
    logger_.Warn("failed to request kamu main video key frame from sip endpoint: no video or webrtc is not connected");
    return;
  }
  const std::string id = v->sipTranslatorID();
  // An empty ID means there is no translator to address, so the request is dropped without a log
  // line.
  if (id.empty()) return;
  logger_.Infof("requesting kamu main video key frame from sip translator ID '%s'", id);
  request("kamu main video key frame", [mc = mediaController_, event = eventID_->Load(), id, log = logger_]() -> awaitable<void> {
    if (auto done = co_await mc->RequestKeyFrameSipTranslator(event, id); !done) {
      log.Errorf("failed to request kamu main video key frame from sip translator ID '%s': %v", id, done.error());
    }
  });
}

// This direction goes to the endpoint as an RTCP PLI and not to the media controller. The
// controller sends at most one per second for each medium, so a call 0.5 s after the last PLI
// sends nothing, while the normalizer is told to recalculate either way.
void service::RequestSipContentKeyFrame() {
  if (!contentLeg() || !rtcpController_) {
    logger_.Error("failed to request sip content key frame from sip endpoint: no content or rtcp controller");
    return;
  }
  logger_.Info("requesting sip content key frame from sip endpoint");
  rtcpController_->requestSipContentKeyFrame();
  contentSIPNormalizer_->NeedRecalcDelta();
}

void service::RequestSipMainVideoKeyFrame() {
  if (!videoLeg() || !rtcpController_) {
    logger_.Error("failed to request sip main video key frame from sip endpoint: no video or rtcp controller");
    return;
  }
  logger_.Info("requesting sip main video key frame from sip endpoint");
  rtcpController_->requestSipMainVideoKeyFrame();
  videoSIPNormalizer_->NeedRecalcDelta();
}

// Gives a partial set: addresses, ports and media parameters are left at their defaults and must
// be filled in by the caller. The session ID and the two flags are asked of the video leg and stay
// default without one. The type is written with its namespace because inside the class the bare
// name means this method.
retranslator::RetranslatorParams service::RetranslatorParams() const {
  retranslator::RetranslatorParams out;
  out.CallID = callID_;
  out.EventID = eventID_;
  out.WebRTC = webRTC_;
  out.MediaController = mediaController_;
  out.Config = cfg_;
  out.Logger = logger_;
  out.Executor = executor_;
  out.Clock = params_.Clock;
  out.Timings = params_.Timings;
  if (auto v = videoLeg()) {
    out.SignalingSessionID = v->signalingSessionID();
    out.IsDualVideoEnabled = v->isDualVideoEnabled();
    out.IsBFCPCreated = v->isBFCPCreated();
  }
  return out;
}

// The newest call wins. If the counter stands at 4, a first call takes 5 and a second takes 6; the
// first then finds 6 at its next check and ends. A request already under way is not cancelled. The
// coroutine holds no reference to the relay, so the caller must keep it alive while awaiting.
awaitable<void> service::SetKamuMainVideoBitrate(int kbps) {
  auto v = videoLeg();
  if (!v) co_return;
  const std::uint64_t mine = ++bitrateGeneration_;
  logger_.Infof("setting sip translator bitrate to %d kbps", kbps);
  // A round with no translator ID yet uses up an attempt just as a failed request does. After ten
  // rounds, each followed by a wait of bitrateRetry, it gives up; closing the relay cuts the wait
  // short.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (bitrateGeneration_.load() != mine) co_return;  // a newer request took over
    if (const std::string id = v->sipTranslatorID(); !id.empty()) {
      auto done = co_await mediaController_->SetBitrateSipTranslator(eventID_->Load(), id, kbps);
      if (done) {
        logger_.Infof("sip translator '%s' bitrate succsessfully set to %d kbps", id, kbps);
        co_return;
      }
      logger_.Errorf("error setting sip translator bitrate to %d kbps, sipTranslator ID '%s': %v", kbps, id, done.error());
    }
    if (!co_await common::async::SleepFor(params_.Timings.bitrateRetry, webrtcPliStop_)) co_return;
  }
}

void service::SetPreviousEventID(std::string eventID) {
  if (auto v = videoLeg()) v->setPreviousEventID(std::move(eventID));
}

void service::StartAudio(common::async::Signal ctx) {
  if (!audio_) {
    logger_.Error("audio component wasn't created");
    return;
  }
  audio_->start(std::move(ctx));
}

void service::StopAudio() {
  if (audio_) audio_->stop();
}

common::Result<void> service::StartVideo(common::async::Signal ctx, std::shared_ptr<AtomicText> signalingSessionID) {
  auto v = videoLeg();
  if (!v) return common::Fail("failed to start video");
  v->start(std::move(ctx), std::move(signalingSessionID));
  return {};
}

void service::StopVideo() {
  if (auto v = videoLeg()) v->stop();
}

awaitable<common::Result<void>> service::StartContentFromSIP(common::async::Signal ctx) {
  auto c = contentLeg();
  if (!c) co_return common::Fail("failed to start content from sip");
  // Starting twice counts as success, but the new ctx is then dropped and the one from the first
  // start stays in force.
  if (c->transmitingSIP()) co_return common::Result<void>{};
  co_return co_await c->startSIP(std::move(ctx));
}

awaitable<common::Result<void>> service::StartContentFromKAMU(common::async::Signal ctx) {
  auto c = contentLeg();
  if (!c) co_return common::Fail("failed to start content from kamu");
  if (c->transmitingKAMU()) co_return common::Result<void>{};
  auto started = co_await c->startKAMU(ctx);
  if (started) {
    // The key frame is requested after a delay and in a task of its own, so the caller gets the
    // start result without waiting for it. The lambda captures nothing: self and ctx are
    // parameters, which are copied into the coroutine frame and outlive the lambda itself.
    spawn([](std::shared_ptr<service> self, common::async::Signal ctx) -> awaitable<void> {
      // Stopping the caller's context or closing the relay during the delay cancels the request.
      if (!co_await common::async::SleepFor(self->params_.Timings.contentKeyFrameDelay, AnyOf(self->strand_, ctx, self->webrtcPliStop_))) {
        co_return;
      }
      if (auto pli = self->webRTC_->WritePLIContent(); !pli) self->logger_.Errorf("%v", pli.error());
    }(shared_from_this(), ctx), "platform content key frame");
  }
  co_return started;
}

awaitable<void> service::StopContentFromSIP() {
  if (auto c = contentLeg()) co_await c->stopSIP();
}

awaitable<void> service::StopContentFromKAMU() {
  if (auto c = contentLeg()) co_await c->stopKAMU();
}

void service::StopAVC() {
  StopAudio();
  StopVideo();
  if (auto c = contentLeg()) c->stopAll();
}

void service::SwitchLocalAudioTraffic(bool on) {
  if (audio_) audio_->setMuteLocal(on);
}

void service::SwitchLocalVideoTraffic(bool on) {
  if (auto v = videoLeg()) v->setMuteLocal(on);
}

// Both loops end on whichever comes first, the caller's context or the relay's close. The flag
// allows one PLI handler at a time, as two would split the signals of one queue between them; the
// handler clears it on exit so that a later call can start another.
void service::StartRetranslator(common::async::Signal ctx) {
  auto stop = AnyOf(strand_, ctx, webrtcPliStop_);
  spawn(runMonitor(stop), "sip monitor");
  bool expected = false;
  if (isHandlingWebrtc_.compare_exchange_strong(expected, true)) spawn(handleWebrtcPli(stop), "webrtc pli handler");
}

awaitable<void> service::runMonitor(common::async::Signal ctx) {
  for (;;) {
    // The wait comes first, so the first report goes out one full period after the start.
    if (!co_await common::async::SleepFor(params_.Timings.monitorPeriod, ctx)) break;
    try {
      if (auto sent = webRTC_->SendReportToWebsocket(buildReport()); !sent) {
        logger_.Warnf("failed to send report: %v", sent.error());
      } else {
        logger_.Info("sip report was sended");
      }
    } catch (const std::exception& e) {
      // An exception costs only this report; without the catch it would leave the loop and end the
      // monitoring for good.
      logger_.Errorf("panic in runMonitor: %v", e.what());
    }
  }
  logger_.Info("exiting from sip monitor due to context");
}

// Directions are seen from the platform: content from SIP is reported as Out and content from the
// platform as In. A section whose leg is absent or idle is left unset.
reports::CClientStatMsg service::buildReport() const {
  reports::CClientStatMsg report;
  if (auto v = videoLeg(); v && v->isStarted()) {
    reports::Video record;
    record.In.push_back(StreamOf(v->mediaParams()));
    // Out is added only while the camera signal exists and is true. Both directions carry the same
    // negotiated parameters.
    if (params_.IsCamEnabledSignal && params_.IsCamEnabledSignal->load()) record.Out = StreamOf(v->mediaParams());
    report.Video = record;
  }
  if (auto c = contentLeg(); c && (c->transmitingSIP() || c->transmitingKAMU())) {
    reports::Screensharing record;
    if (c->transmitingSIP()) record.Out = StreamOf(c->mediaParams());
    if (c->transmitingKAMU()) record.In.push_back(StreamOf(c->mediaParams()));
    report.Screensharing = record;
  }
  return report;
}

// Waits for the peer to connect, then serves its PLI queue until ctx closes. Each way out clears
// isHandlingWebrtc_, without which StartRetranslator() could not start the handler again.
awaitable<void> service::handleWebrtcPli(common::async::Signal ctx) {
  while (!webRTC_->IsConnected()) {
    if (!co_await common::async::SleepFor(params_.Timings.pliConnectPoll, ctx)) {
      isHandlingWebrtc_.store(false);
      co_return;
    }
  }
  for (;;) {
    auto queue = webRTC_->IsConnected() ? webRTC_->GetPLIChan() : std::nullopt;
    // No queue or a closed one means the peer is away. Sleeping before the next look keeps the
    // loop from spinning until a new queue appears.
    if (!queue || queue->IsClosed()) {
      if (!co_await common::async::SleepFor(params_.Timings.pliConnectPoll, ctx)) break;
      continue;
    }
    // Asked anew each period: a reconnected peer brings a new queue.
    auto pli = co_await queue->Receive(std::chrono::steady_clock::now() + params_.Timings.pliConnectPoll);
    // Receive() is not given ctx, so a close is noticed when it returns, at the latest after about
    // one pliConnectPoll. A signal that arrives together with the close is dropped.
    if (ctx.IsClosed()) break;
    if (!pli) continue;
    logger_.Infof("got webrtc pli signal: %v", pli->TrackName);
    handlePli();
  }
  logger_.Info(webrtcPliStop_.IsClosed() ? "exiting from webrtc pli handler due to exit signal"
                                         : "exiting from webrtc pli handler due to context");
  isHandlingWebrtc_.store(false);
}

// The track name is not considered: one PLI refreshes the main video and, if it is flowing from
// SIP, the content too. Each is asked for at two places, the endpoint over RTCP and the transcoder
// through the media controller.
void service::handlePli() {
  if (auto v = videoLeg()) {
    rtcpController_->requestSipMainVideoKeyFrame();
    videoSIPNormalizer_->NeedRecalcDelta();
    request("sip main video key frame", [mc = mediaController_, event = eventID_->Load(), id = v->transcoderID(),
                                         log = logger_]() -> awaitable<void> {
      if (auto done = co_await mc->RequestKeyFrameTransServer(event, id); !done) {
        log.Errorf("failed to request sip main video key frame: %v", done.error());
      }
    });
  }
  // The leg may exist while content flows from the platform or not at all, and then there is no
  // SIP picture to refresh.
  if (auto c = contentLeg(); c && c->transmitingSIP()) {
    rtcpController_->requestSipContentKeyFrame();
    contentSIPNormalizer_->NeedRecalcDelta();
    request("sip content key frame", [mc = mediaController_, event = eventID_->Load(), id = c->sipTranscoderID(),
                                      log = logger_]() -> awaitable<void> {
      if (auto done = co_await mc->RequestKeyFrameTransServer(event, id); !done) {
        log.Errorf("failed to request sip content key frame, sipContentID is '%s': %v", id, done.error());
      }
    });
  }
}

}  // namespace retranslator
