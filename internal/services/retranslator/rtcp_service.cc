/*
 * Receives the endpoint's RTCP on separate audio, main video and content sockets and acts on it,
 * and sends key-frame requests (PLI) the other way. A datagram passes a source check, is decoded
 * into packets, and each packet is then logged or turned into an action: a key-frame request, or
 * an update of the main video reception state. Requests to the media controller run as spawned
 * tasks counted in pending_, so a read callback doesn't wait for them. The service must be owned
 * by a shared_ptr before a socket is opened, and a leg must be opened before its Start call has
 * any effect. mu_ guards the state that legs, callbacks and senders share, and is released before
 * a socket is used or closed.
 */
#include "internal/services/retranslator/rtcp_service.h"

#include <random>

#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/randstr/rand_str.h"

namespace retranslator {

namespace rtp = sipua::media::rtp;
namespace rtcp = sipua::media::rtp::rtcp;
using namespace std::chrono_literals;

namespace {

// The epoch of a steady clock has no calendar meaning, so these values serve only to be subtracted
// from one another. The integer form lets the time live in a std::atomic.
std::int64_t SteadyNanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A non-zero SSRC of our own (RFC 3550 8.1: chosen at random).
std::uint32_t RandomSsrc() {
  // The device yields 32-bit values, zero among them, hence the loop. Zero can't be used as an
  // identifier here because the SSRC fields start at 0 to mean "not known yet".
  std::random_device device;
  std::uint32_t ssrc = 0;
  while (ssrc == 0) ssrc = device();
  return ssrc;
}

// Joins several lambdas into one visitor for std::visit. Overload resolution prefers a lambda that
// names the packet type over the generic const auto& one, so a FullIntraRequest reaches its own
// handler and a type without one falls to the generic case.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

// The initialisers rely on the declaration order in the class: clocks_ and logger_ come before the
// members built from them. A null eventID is replaced by an empty text, so later Load calls need
// no null check. Taking the present as the last audio arrival and last key-frame times means
// silence is measured from construction, and a PLI asked for within the first second is held back.
rtcpService::rtcpService(boost::asio::any_io_executor executor, RtcpServiceParams params)
    : executor_(std::move(executor)),
      callID_(std::move(params.callID)),
      eventID_(params.eventID ? std::move(params.eventID) : std::make_shared<AtomicText>()),
      sipSession_(std::move(params.sipSession)),
      mediaController_(std::move(params.mediaController)),
      host_(std::move(params.host)),
      clocks_(std::move(params.clocks)),
      keepAlivePeriod_(params.keepAlivePeriod),
      reportPeriod_(params.reportPeriod),
      logger_(params.logger.Named("RTCP")),
      audioLog_(logger_.Named("handleRTCPFromAudioSIP")),
      videoLog_(logger_.Named("HandleRTCPFromMainVideoSIP")),
      contentLog_(logger_.Named("HandleRTCPFromContentSIP")),
      limiter_(clocks_.steady),
      lastAudioRtcpPacketIncome_(SteadyNanos(clocks_.steady())),
      lastVideoKeyFrame_(clocks_.steady()),
      lastContentKeyFrame_(lastVideoKeyFrame_),
      localContentSsrc_(RandomSsrc()),
      firThrottler_(60s, 5s, 5, clocks_.steady),
      pliThrottler_(60s, 5s, 5, clocks_.steady) {}

common::Result<std::shared_ptr<rtcpService>> NewRtcpService(boost::asio::any_io_executor executor,
                                                            RtcpServiceParams params, int audioPort,
                                                            Endpoint audioAddr) {
  // The object has to belong to a shared_ptr before OpenSocket runs: weak_from_this would
  // otherwise give an empty pointer and the read callback would drop every datagram. That is why
  // the constructor opens no socket.
  auto service = std::make_shared<rtcpService>(std::move(executor), std::move(params));
  service->audioAddr_.Store(audioAddr);
  auto socket = service->OpenSocket(audioPort, &rtcpService::handleRtcpFromAudioSip);
  if (!socket) return common::Fail(logger::Sprintf("failed to create audio rtcp: %v", socket.error()));
  service->audioRTCPUDP_ = std::move(*socket);
  return service;
}

// One function serves all three media, with the member pointer choosing the handler. Locking the
// weak pointer keeps the service alive for the length of one callback; once the service is gone, a
// late datagram is ignored.
common::Result<rtcpService::Stream> rtcpService::OpenSocket(
    int port, void (rtcpService::*handler)(std::span<const std::uint8_t>, const Endpoint&)) {
  // The socket holds only a weak reference: the service owns its sockets, not the reverse.
  std::weak_ptr<rtcpService> weak = weak_from_this();
  return rtp::NewRtpUDPStream(executor_, host_, port, port, 3,
                              [weak, handler](std::span<const std::uint8_t> datagram, const Endpoint& from) {
                                if (auto self = weak.lock()) ((*self).*handler)(datagram, from);
                              });
}

common::Result<void> rtcpService::OpenMainVideo(int port, Endpoint videoAddr,
                                                std::shared_ptr<std::atomic<bool>> localVideoMuted) {
  // The socket comes first, so a failure returns with the address, reports and mute flag of the
  // leg untouched.
  auto socket = OpenSocket(port, &rtcpService::handleRtcpFromMainVideoSip);
  if (!socket) return common::Fail(logger::Sprintf("failed to create video rtcp: err %v", socket.error()));
  videoAddr_.Store(videoAddr);
  // scoped_lock takes the three mutexes with deadlock avoidance, so the order used elsewhere
  // doesn't matter. Holding them together lets the new socket and the cleared reports appear as
  // one change, and no count or timestamp of an earlier leg leaks into the new one.
  std::scoped_lock lock(mu_, videoReceiverReportMutex_, videoSenderReportMutex_);
  videoRTCPUDP_ = std::move(*socket);
  localVideoMuted_ = std::move(localVideoMuted);
  videoReceiverReport_ = rtcp::ReceiverReport{0, {rtcp::ReceptionReport{}}, {}};
  videoReceiverReportStats_ = rtcpReceiverReportStats{};
  videoSenderReport_ = rtcp::SenderReport{};
  videoRtcpTsCalc_ = rtpTimestampCalculator{};
  return {};
}

common::Result<void> rtcpService::OpenContent(int port, Endpoint contentAddr) {
  auto socket = OpenSocket(port, &rtcpService::handleRtcpFromContentSip);
  if (!socket) return common::Fail(logger::Sprintf("failed to open rtcp udp for content: %v", socket.error()));
  contentAddr_.Store(contentAddr);
  std::lock_guard lock(mu_);
  contentRTCPUDP_ = std::move(*socket);
  // Four random characters tell apart content legs of the same call: call "c1" may give
  // "c1_abcd_kamucontent". This doesn't direct key-frame requests by itself; they go to
  // contentOutputID_, which setContentOutputID sets.
  kamuContentID_ = callID_ + "_" + randstr::RandStringRunes(4) + "_kamucontent";
  return {};
}

// A leg that was not opened has a null socket, and starting it does nothing. The same holds for
// the two functions below.
void rtcpService::StartAudio(common::async::Signal ctx) {
  if (audioRTCPUDP_) audioRTCPUDP_->AsyncRead(std::move(ctx));
}
void rtcpService::StartMainVideo(common::async::Signal ctx) {
  if (videoRTCPUDP_) videoRTCPUDP_->AsyncRead(std::move(ctx));
}
void rtcpService::StartContent(common::async::Signal ctx) {
  if (contentRTCPUDP_) contentRTCPUDP_->AsyncRead(std::move(ctx));
}

// Each reason string is a separate key of the limiter, so a flood of one kind of line doesn't hide
// another. When earlier lines were held back, their number goes out with the next one allowed.
void rtcpService::LimitedWarn(const logger::Logger& log, std::string_view reason, const std::string& line) {
  std::uint64_t suppressed = 0;
  if (!limiter_.Allow(reason, suppressed)) return;
  if (suppressed) {
    log.Warnw(line, "suppressed", suppressed);
  } else {
    log.Warn(line);
  }
}

void rtcpService::LimitedError(const logger::Logger& log, std::string_view reason, const std::string& line) {
  std::uint64_t suppressed = 0;
  if (!limiter_.Allow(reason, suppressed)) return;
  if (suppressed) {
    log.Errorw(line, "suppressed", suppressed);
  } else {
    log.Error(line);
  }
}

// Takes a callable instead of a finished string, so the text is built only after the limiter lets
// the line through. That matters for lines describing packets that may arrive at a high rate.
template <class MakeLine>
void rtcpService::LimitedInfo(const logger::Logger& log, std::string_view reason, MakeLine make) {
  std::uint64_t suppressed = 0;
  if (!limiter_.Allow(reason, suppressed)) return;
  if (suppressed) {
    log.Infow(make(), "suppressed", suppressed);
  } else {
    log.Info(make());
  }
}

bool rtcpService::fromEndpoint(EndpointSource& source, const Endpoint& from, const logger::Logger& log,
                               std::string_view reason) {
  if (source.Accept(from)) return true;
  std::uint64_t suppressed = 0;
  // The line is formatted only once the limiter allows it, which keeps a stream of foreign
  // datagrams cheap to drop.
  if (limiter_.Allow(reason, suppressed)) {
    const std::string line = ForeignSourceLine(from);
    suppressed ? log.Warnw(line, "suppressed", suppressed) : log.Warn(line);
  }
  return false;
}

void rtcpService::handleRtcpFromAudioSip(std::span<const std::uint8_t> datagram, const Endpoint& from) {
  // The source check precedes decoding and the arrival time below, so datagrams from elsewhere
  // can't make a silent endpoint look alive.
  if (!fromEndpoint(audioAddr_, from, audioLog_, "audio: foreign source")) return;
  auto packets = rtcp::Unmarshal(datagram);
  if (!packets) {
    LimitedWarn(audioLog_, "audio: undecodable", logger::Sprintf("Unmarshal err: %s", packets.error()));
    return;
  }
  // Stored only after a successful decode, so undecodable data doesn't count as a sign of life.
  // Relaxed order is enough because checkAudioRtcp reads this number alone and infers nothing
  // about other memory.
  lastAudioRtcpPacketIncome_.store(SteadyNanos(clocks_.steady()), std::memory_order_relaxed);
  for (const auto& p : *packets) {
    std::visit(Overloaded{
                   [&](const rtcp::TransportLayerNack&) { audioLog_.Infof("TransportLayerNack: %s", rtcp::Describe(p)); },
                   [&](const rtcp::FullIntraRequest&) { audioLog_.Infof("FullIntraRequest: %s", rtcp::Describe(p)); },
                   [&](const rtcp::PictureLossIndication&) {
                     audioLog_.Infof("PictureLossIndication: %s", rtcp::Describe(p));
                   },
                   [&](const rtcp::RawPacket&) {},
                   [&](const auto&) {
                     // The level is tested first because the arguments, Describe included, would
                     // be evaluated even if the line were then discarded.
                     if (audioLog_.Enabled(logger::Level::kDebug)) audioLog_.Debugf("%s: %s", rtcp::Name(p), rtcp::Describe(p));
                   },
               },
               p);
  }
}

void rtcpService::handleRtcpFromMainVideoSip(std::span<const std::uint8_t> datagram, const Endpoint& from) {
  if (!fromEndpoint(videoAddr_, from, videoLog_, "video: foreign source")) return;
  auto packets = rtcp::Unmarshal(datagram);
  if (!packets) {
    LimitedWarn(videoLog_, "video: undecodable", logger::Sprintf("rtpRTCPVideo err: %s", packets.error()));
    return;
  }
  // One datagram may carry several RTCP packets, and each is handled in turn. A sender report
  // followed by a PLI updates the reception state and then asks for a key frame. FIR and PLI have
  // separate throttlers, so a burst of one doesn't use up the other's allowance.
  for (const auto& p : *packets) {
    std::visit(Overloaded{
                   [&](const rtcp::FullIntraRequest&) { keyFrameFromEndpoint(firThrottler_, p, "FIR"); },
                   [&](const rtcp::PictureLossIndication&) { keyFrameFromEndpoint(pliThrottler_, p, "PLI"); },
                   [&](const rtcp::SenderReport& sr) {
                     if (videoLog_.Enabled(logger::Level::kDebug)) videoLog_.Debugf("SenderReport: %s", rtcp::Describe(p));
                     updateSipMainVideoReceiverReportWithSenderReport(sr);
                   },
                   [&](const rtcp::TransportLayerNack&) { videoLog_.Infof("TransportLayerNack: %s", rtcp::Describe(p)); },
                   [&](const rtcp::RawPacket&) {},
                   [&](const auto&) {
                     if (videoLog_.Enabled(logger::Level::kDebug)) videoLog_.Debugf("%s: %s", rtcp::Name(p), rtcp::Describe(p));
                   },
               },
               p);
  }
}

void rtcpService::handleRtcpFromContentSip(std::span<const std::uint8_t> datagram, const Endpoint& from) {
  if (!fromEndpoint(contentAddr_, from, contentLog_, "content: foreign source")) return;
  auto packets = rtcp::Unmarshal(datagram);
  if (!packets) {
    LimitedWarn(contentLog_, "content: undecodable", logger::Sprintf("Unmarshal err: %s", packets.error()));
    return;
  }
  for (const auto& p : *packets) {
    // Both request kinds lead to the same action, so one test covers them. A RawPacket is passed
    // over without a log line.
    if (std::holds_alternative<rtcp::FullIntraRequest>(p) || std::holds_alternative<rtcp::PictureLossIndication>(p)) {
      contentLog_.Infof("%s: %s", rtcp::Name(p), rtcp::Describe(p));
      requestContentKeyFrame(contentLog_);
    } else if (!std::holds_alternative<rtcp::RawPacket>(p) && contentLog_.Enabled(logger::Level::kDebug)) {
      contentLog_.Debugf("%s: %s", rtcp::Name(p), rtcp::Describe(p));
    }
  }
}

// FIR and PLI alike: a burst (each within 5 s of the previous) is let through up to its fifth
// request, then dropped until a pause of more than 5 s or a minute after the last let through.
// A peer may send them at packet rate, so their lines are rate-limited too.
void rtcpService::keyFrameFromEndpoint(tools::Throttler& throttler, const rtcp::Packet& request, std::string_view kind) {
  // The kind selects separate limiter keys for the received and the throttled line, so neither
  // silences the other.
  const bool fir = kind == "FIR";
  LimitedInfo(videoLog_, fir ? "video: FIR" : "video: PLI",
              [&] { return logger::Sprintf("%s: %s", rtcp::Name(request), rtcp::Describe(request)); });
  if (throttler.ThrottleOrNot()) {
    // The lambda is called on the spot to read the translator ID under mu_. The lock is gone by
    // the time LimitedError runs, so logging happens outside it.
    LimitedError(videoLog_, fir ? "video: FIR throttled" : "video: PLI throttled", [&] {
      std::lock_guard lock(mu_);
      return logger::Sprintf("throttling %s request, translator ID '%s", kind, sipTranslatorID_);
    }());
    return;
  }
  requestKeyFrameOfWhatTheEndpointSees(videoLog_);
}

void rtcpService::requestKeyFrameOfWhatTheEndpointSees(const logger::Logger& log) {
  // A missing flag counts as "not muted", so the request goes to the local player. Only a flag
  // that is present and true sends it on to the SIP translator.
  if (!localVideoMuted_ || !localVideoMuted_->load()) {
    // The endpoint sees the IVR picture. A full queue already holds requests that cover this
    // one, and waiting here would stall the RTCP read.
    if (!localKeyFrame_.TrySend(Unit{})) log.Debug("key frame request for the local player dropped: 5 pending");
    return;
  }
  std::string id;
  {
    // The ID is copied so that the task below needs neither the lock nor the service's own string.
    std::lock_guard lock(mu_);
    id = sipTranslatorID_;
  }
  if (!mediaController_) return;
  // Counted before the task is spawned: a waiter on PendingRequests could otherwise see zero while
  // a request is about to start. on_exit holds its own copy of the group to give the count back.
  pending_.Add();
  // The task captures the controller, event text, ID and logger by value and not the service, so
  // it doesn't depend on the service's lifetime. The event text is the one current at the time of
  // the request.
  common::async::Spawn(
      executor_,
      [mc = mediaController_, event = eventID_->Load(), id, log]() -> boost::asio::awaitable<void> {
        auto done = co_await mc->RequestKeyFrameSipTranslator(event, id);
        if (!done) log.Errorf("failed to request kamu main video key frame from sip translator ID '%s': %v", id, done.error());
      },
      {.name = "main video key frame request", .on_exit = [pending = pending_] { pending.Done(); }});
}

void rtcpService::requestContentKeyFrame(const logger::Logger& log) {
  if (!mediaController_) return;
  // An empty ID marks a closed output. Leaving here, before pending_.Add, keeps the count
  // balanced.
  const std::string id = contentOutputID();
  if (id.empty()) {
    log.Debug("content key frame request skipped: the platform presentation's output is closed");
    return;
  }
  pending_.Add();
  common::async::Spawn(
      executor_,
      [mc = mediaController_, event = eventID_->Load(), id, log]() -> boost::asio::awaitable<void> {
        auto done = co_await mc->RequestKeyFrameTransServer(event, id);
        if (!done) log.Errorf("failed to request kamu content key frame, kamuContentID is '%s': %v", id, done.error());
      },
      {.name = "content key frame request", .on_exit = [pending = pending_] { pending.Done(); }});
}

bool rtcpService::pliDue(std::chrono::steady_clock::time_point& last) {
  const auto now = clocks_.steady();
  std::lock_guard lock(mu_);
  if (now - last <= 1s) return false;
  last = now;
  return true;
}

// The limit applies only on this path; calling sendPliRequestToSipMainVideo directly neither
// checks nor moves the time.
void rtcpService::requestSipMainVideoKeyFrame() {
  if (pliDue(lastVideoKeyFrame_)) sendPliRequestToSipMainVideo();
}

void rtcpService::requestSipContentKeyFrame() {
  if (pliDue(lastContentKeyFrame_)) sendPliRequestToSipContentVideo();
}

// The texts of one medium's PLI lines.
struct rtcpService::PliTexts {
  std::string_view missing;
  std::string_view marshal;
  std::string_view send;
  std::string_view sent;
  std::string_view reason;  // of the rate limit on send failures
};

void rtcpService::sendPli(const Stream& socket, const std::optional<Endpoint>& to,
                          const rtcp::PictureLossIndication& pli, const PliTexts& texts) {
  // A media SSRC of 0 means the endpoint's stream has not been identified, so there is nothing to
  // name in the request. The socket is also null for a leg not opened or already closed.
  if (!socket || pli.MediaSSRC == 0 || !to) {
    logger_.Error(texts.missing);
    return;
  }
  auto bytes = rtcp::Marshal(pli);
  if (!bytes) {
    logger_.Errorf(texts.marshal, bytes.error());
    return;
  }
  // Only send failures are rate-limited here, under a reason of their own for each medium.
  if (auto sent = socket->Send(*bytes, *to); !sent) {
    LimitedError(logger_, texts.reason, logger::Sprintf(texts.send, sent.error()));
    return;
  }
  logger_.Infof(texts.sent, pli.MediaSSRC);
}

void rtcpService::sendPliRequestToSipMainVideo() {
  static constexpr PliTexts kTexts{"failed to send rtcp main video pli request: video rtcp is nil or empty SSRC",
                                   "failed to marshal rtcp main video pli request: %v",
                                   "failed to send rtcp main video pli request udp error: %v",
                                   "send pli request to sip main video, SSRC '%d'", "video: pli send"};
  const auto [socket, to] = Target(videoRTCPUDP_, videoAddr_);
  // The first value is the sender's SSRC and the second the media SSRC whose key frame is wanted;
  // swapping them would ask for a picture of our own stream.
  sendPli(socket, to,
          {videoTranslatorSsrc_.load(std::memory_order_relaxed), videoSsrc_.load(std::memory_order_relaxed)}, kTexts);
}

void rtcpService::sendPliRequestToSipContentVideo() {
  static constexpr PliTexts kTexts{"failed to send rtcp content pli request: content rtcp is nil or empty SSRC",
                                   "failed to marshal rtcp content pli request: %v",
                                   "failed to send rtcp content pli request udp error: %v",
                                   "send pli request to sip content video, SSRC '%d'", "content: pli send"};
  // Our own SSRC as sender: the endpoint's SSRC there would look like a loop (RFC 3550 8.2).
  const auto [socket, to] = Target(contentRTCPUDP_, contentAddr_);
  sendPli(socket, to, {localContentSsrc_, contentSsrc_.load(std::memory_order_relaxed)}, kTexts);
}

// The socket parameter is a reference to the member, so the actual read of the shared_ptr happens
// under the lock in the return statement. The copy keeps the socket object alive through the send
// even if closeContent takes the member away meanwhile.
std::pair<rtcpService::Stream, std::optional<Endpoint>> rtcpService::Target(const Stream& socket,
                                                                            const EndpointSource& to) const {
  std::lock_guard lock(mu_);
  return {socket, to.Load()};
}

// The wait comes first, so the first check happens one full period after the start.
boost::asio::awaitable<void> rtcpService::keepLiveWorker(common::async::Signal ctx) {
  while (co_await common::async::SleepFor(keepAlivePeriod_, ctx)) checkAudioRtcp();
}

void rtcpService::checkAudioRtcp() {
  const std::int64_t since = SteadyNanos(clocks_.steady()) - lastAudioRtcpPacketIncome_.load(std::memory_order_relaxed);
  // Exactly 10 s of silence is still accepted. With checks 10 s apart and the last arrival
  // coinciding with one of them, the next check sees 10 s and stays quiet, and the one after sees
  // 20 s and warns.
  const bool quiet = since > std::chrono::nanoseconds(10s).count();
  // The flag remembers the reported state, so a long silence gives one warning and the return one
  // info line, not a line at each check.
  if (quiet && !audioRtcpLost_) {
    audioRtcpLost_ = true;
    logger_.Warn("audio rtcp packets wasn't received in some time");
  } else if (!quiet && audioRtcpLost_) {
    audioRtcpLost_ = false;
    logger_.Info("audio rtcp packets receive resumed");
  }
}

void rtcpService::disconnect() {
  // The pointers are copied under mu_ and closed after its release, so Close never runs with the
  // lock held. The members keep their values.
  Stream audio, video, content;
  {
    std::lock_guard lock(mu_);
    audio = audioRTCPUDP_;
    video = videoRTCPUDP_;
    content = contentRTCPUDP_;
  }
  if (audio) audio->Close();
  if (video) video->Close();
  if (content) content->Close();
}

void rtcpService::closeContent() {
  Stream content;
  {
    std::lock_guard lock(mu_);
    // Unlike disconnect, this empties the member, so a later content PLI finds no socket and is
    // refused in sendPli.
    content = std::move(contentRTCPUDP_);
  }
  contentAddr_.Store(std::nullopt);
  if (content) content->Close();
}

void rtcpService::setSipTranslatorID(std::string id) {
  std::lock_guard lock(mu_);
  sipTranslatorID_ = std::move(id);
}

void rtcpService::setContentOutputID(std::string id) {
  std::lock_guard lock(mu_);
  contentOutputID_ = std::move(id);
}

// Returns a copy, since a reference would let the caller read the string outside the lock.
std::string rtcpService::contentOutputID() const {
  std::lock_guard lock(mu_);
  return contentOutputID_;
}

// Starts the one-second wait of pliDue afresh: after a reset at 20.0 s, the next main video PLI
// through requestSipMainVideoKeyFrame can go out only after 21.0 s.
void rtcpService::resetLastVideoKeyFrame() {
  const auto now = clocks_.steady();
  std::lock_guard lock(mu_);
  lastVideoKeyFrame_ = now;
}

// These setters leave the open sockets alone. Target loads the address for each PLI, so a new one
// needs no reopening of the leg.
void rtcpService::setAudioAddr(Endpoint addr) { audioAddr_.Store(addr); }
void rtcpService::setVideoAddr(Endpoint addr) { videoAddr_.Store(addr); }
void rtcpService::setContentAddr(Endpoint addr) { contentAddr_.Store(addr); }

}  // namespace retranslator
