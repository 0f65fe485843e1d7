/*
 * Relays a call's presentation video between the endpoint and the platform through a transcoder,
 * in one direction at a time. A start claims the leg, opens a transcoder, raises that direction's
 * transmitting flag and spawns a coroutine that waits for the stop signal, takes the transcoder
 * down and releases the leg. Three sockets carry the media: the endpoint's own and one per
 * transcoder. Their reads, once begun, outlast the runs, so the batch handlers drop what arrives
 * while their direction's flag is down. The mutex guards the owner, the runs and the remembered
 * event IDs, and is not held across a co_await.
 */
#include "internal/services/retranslator/content.h"

#include <array>

#include "internal/metrics/metrics.h"
#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/randstr/rand_str.h"
#include "pkg/sipua/media/rtp/packet.h"

namespace retranslator {

namespace rtp = sipua::media::rtp;
using boost::asio::awaitable;

namespace {

// Failed pings within one run at which sipChecker stops the platform's screen sharing; the three
// before it are logged and pinging goes on.
constexpr int kSIPPingFailures = 4;

}  // namespace

// The base is built from params before the moves empty two of its fields. With an RTCP controller
// the kamu transcoder takes the controller's ID, so that both name the same transcoder; otherwise
// the leg makes its own from the call ID and random runes.
content::content(Params params)
    : LegBase(params, "ContentRelay"),
      mediaParams_(std::move(params.mediaParams)),
      sipNormalizer_(std::move(params.sipNormalizer)),
      sipTranscoderID_(callID_ + "_" + randstr::RandStringRunes(4) + "_content"),
      kamuTranscoderID_(rtcpController_ ? rtcpController_->kamuContentID()
                                        : callID_ + "_" + randstr::RandStringRunes(4) + "_kamucontent") {}

// The platform's presentation, handed over by the peer, to the leg while it lives.
class content::PlatformPresentation final : public webrtc::peer::PacketReceiver {
 public:
  // Weak, so that a receiver still registered with the connection does not keep the leg alive.
  explicit PlatformPresentation(std::weak_ptr<content> leg) : leg_(std::move(leg)) {}
  void OnPacket(std::span<std::uint8_t> packet) override {
    if (auto leg = leg_.lock()) leg->platformMessageHandler(packet);
  }
  // The transcoder takes the presentation as it comes, from any peer.
  void OnNewStream() override {}

 private:
  const std::weak_ptr<content> leg_;
};

// Opens the three sockets but reads from none of them; the first start does that. A leg is
// returned only with all three open, which is why the other methods use the sockets without a null
// check.
common::Result<std::shared_ptr<content>> content::New(Params params) {
  std::shared_ptr<content> leg(new content(std::move(params)));
  std::vector<Stream> opened;
  auto open = [&](int port, void (content::*handler)(const rtp::ReceivedBatch&), const char* text) -> common::Result<Stream> {
    auto stream = leg->openStream(leg, port, handler);
    if (!stream) {
      // Ports opened before the failing one are given up at once: if the third open fails, the
      // first two streams are closed here.
      for (auto& s : opened) s->Close();
      return common::Fail(logger::Sprintf(text, stream.error()));
    }
    opened.push_back(*stream);
    return *stream;
  };
  auto kamu = open(leg->ports_.ContentTranscoderFromKAMUPort, &content::kamuTranscoderBatch,
                   "failed to kamu udp connection for content: %v");
  if (!kamu) return std::unexpected(kamu.error());
  auto sipTranscoder = open(leg->ports_.ContentTranscoderFromSIPPort, &content::sipTranscoderBatch,
                            "failed to open transcoder udp connection for content: %v");
  if (!sipTranscoder) return std::unexpected(sipTranscoder.error());
  auto sip = open(leg->ports_.ContentSIPIncomePort, &content::sipBatch, "failed to open sip udp connection for content: %v");
  if (!sip) return std::unexpected(sip.error());
  leg->kamuTranscoderUDP_ = std::move(*kamu);
  leg->sipTranscoderUDP_ = std::move(*sipTranscoder);
  leg->sipUDP_ = std::move(*sip);
  // Registered last, so that a failed open leaves no receiver behind and a presentation packet
  // finds the sockets in place.
  if (leg->webRtc_) leg->webRtc_->SetVideoContentReceiver(std::make_shared<PlatformPresentation>(leg));
  return leg;
}

// Both directions and later restarts share these reads, hence the once flag. They are bound to
// closed_ and not to a run's stop signal, since a stopped run may be followed by another on the
// same sockets.
void content::startReads() {
  std::call_once(readsStarted_, [&] {
    sipUDP_->AsyncRead(closed_);
    sipTranscoderUDP_->AsyncRead(closed_);
    kamuTranscoderUDP_->AsyncRead(closed_);
    if (rtcpController_) rtcpController_->StartContent(closed_);
  });
}

// Takes the leg for one direction, or fails naming the direction that holds it. After a success
// the caller must reach release on every path: until then further starts are refused and stopRun
// keeps waiting.
common::Result<Run> content::claim(Owner direction, const common::async::Signal& ctx, common::async::Signal& stop) {
  const bool sip = direction == kSIP;
  std::lock_guard lock(mu_);
  if (owner_ == direction) {
    return common::Fail(sip ? "can't start content from sip: already started" : "can't start content from kamu: already started");
  }
  if (owner_ != kNone) {
    return common::Fail(sip ? "can't start content from sip: now streaming content from kamu"
                            : "can't start content from kamu: now streaming content from sip");
  }
  if (closed_.IsClosed()) return common::Fail(sip ? "failed to start content from sip" : "failed to start content from kamu");
  owner_ = direction;
  Run run;
  (sip ? sipRun_ : kamuRun_) = run;
  // The run ends on whichever comes first: the caller's context, stopRun or stopAll closing
  // run.stop, or the closing of the leg.
  stop = AnyOf(strand_, ctx, AnyOf(strand_, run.stop, closed_));
  return run;
}

// The owner is cleared before done is closed, so a caller woken from stopRun can start either
// direction straight away.
void content::release(Owner direction, const Run& run) {
  {
    std::lock_guard lock(mu_);
    if (owner_ == direction) owner_ = kNone;
  }
  run.done.Close();
}

// Returns once the presentation is flowing or everything begun has been undone; runSIP then owns
// the clean-up.
awaitable<common::Result<void>> content::startSIP(common::async::Signal ctx) {
  common::async::Signal stop;
  auto run = claim(kSIP, ctx, stop);
  if (!run) co_return std::unexpected(run.error());
  logger_.Info("starting content from sip");
  if (!webRtc_->IsConnected()) {
    release(kSIP, *run);
    co_return common::Fail("can't start content from sip: webrtc not connected");
  }
  if (auto opened = co_await openSIPTranscoder(); !opened) {
    release(kSIP, *run);
    co_return std::unexpected(opened.error());
  }
  common::Result<void> result;
  if (auto shared = co_await webRtc_->StartScreenSharing(false); !shared) {
    result = common::Fail(logger::Sprintf("failed to notify sfu about content from sip %v", shared.error()));
    logger_.Error(result.error().Text());
  } else if (stop.IsClosed()) {
    result = common::Fail("can't start content from sip: stopped while starting");
  }
  // The stop signal may have closed during the awaits above, so a stop during the start is undone
  // like a failure. The leg is released after the transcoder is removed, or a new start could
  // claim it in the middle of the removal.
  if (!result) {
    co_await stopSIPTransmission();
    release(kSIP, *run);
    co_return result;
  }
  // Raised only now, with the transcoder's address stored and the platform told of the
  // presentation; sipBatch and sipTranscoderBatch drop everything before this.
  transmitingSIP_.store(true);
  startReads();
  sipNormalizer_->NeedRecalcDelta();
  // The lambda captures nothing and takes its state as parameters: those are kept in the
  // coroutine's frame, while captures would die with the temporary lambda at its first suspension.
  spawn(shared_from_this(), [](std::shared_ptr<content> self, common::async::Signal stop) -> awaitable<void> {
    if (!co_await common::async::SleepFor(self->timings_.contentKeyFrameDelay, stop)) co_return;
    if (self->rtcpController_) self->rtcpController_->requestSipContentKeyFrame();
    self->sipNormalizer_->NeedRecalcDelta();
  }(shared_from_this(), stop), "content key frame");
  spawn(shared_from_this(), sipChecker(stop), "sip content transcoder checker");
  spawn(shared_from_this(), runSIP(*run, stop, ctx), "content from sip");
  co_return common::Result<void>{};
}

awaitable<void> content::runSIP(Run run, common::async::Signal stop, common::async::Signal ctx) {
  co_await stop.Wait();
  if (ctx.IsClosed()) logger_.Info("exit from sip content streaming by context");
  // Lowered before the transcoder goes, so that the batch handlers stop feeding it while the
  // removal is awaited.
  transmitingSIP_.store(false);
  co_await stopSIPTransmission();
  release(kSIP, run);
}

awaitable<common::Result<void>> content::openSIPTranscoder() {
  if (!webRtc_->IsConnected()) co_return common::Fail("failed to open sip transcoder connection, do to webrtc not connected");
  logger_.Infof("starting content from sip: sip codec type is '%s', kamu codec type is '%s'", mediaParams_.Name, "VP8");
  const std::string event = eventID_->Load();
  // The last four values stand in the order openKAMUTranscoder uses: width 1920, height 1080,
  // bitrate 1920, frame rate 15. The output is VP8 under the platform's payload type.
  auto input = co_await addTranscoder(event, sipTranscoderID_, sipTranscoderUDP_, mediaParams_.KamuPayloadType,
                                      CodecNumber(mediaParams_.Name).value_or(1), kVP8, {1920, 1080, 1920, 15},
                                      "failed to open sip transcoder connection: %v");
  if (!input) co_return std::unexpected(input.error());
  {
    // Remembered before the address is resolved, because stopSIPTransmission does nothing without
    // an event, and a failed resolve must still remove the transcoder just added.
    std::lock_guard lock(mu_);
    sipTranscoderEvent_ = event;
  }
  auto addr = ResolveUDPAddr(input->IP, input->Port);
  if (!addr) {
    co_await stopSIPTransmission();
    co_return std::unexpected(addr.error());
  }
  sipTranscoderAddr_.Store(*addr);
  logger_.Infof("transcoder for content from sip started: %+v", rtp::EndpointText(*addr));
  co_return common::Result<void>{};
}

awaitable<void> content::stopSIPTransmission() {
  std::string event;
  {
    std::lock_guard lock(mu_);
    // Taking the event out under the lock lets one caller do the removal; a second finds it empty
    // and returns. The removal names the event the transcoder was opened under, even if eventID_
    // has changed since.
    event = std::exchange(sipTranscoderEvent_, std::string());
  }
  if (event.empty()) co_return;  // nothing was opened, or it was already undone
  if (auto done = co_await webRtc_->StopScreenSharing(false); !done) {
    logger_.Errorf("failed to notify sfu that sip stopped content stream %v", done.error());
  }
  if (auto removed = co_await mediaController_->RemoveOutputTransServer(event, sipTranscoderID_); !removed) {
    logger_.Errorf("failed to close sip transmission transcoder: %v", removed.error());
  }
  sipTranscoderAddr_.Store(std::nullopt);
  transmitingSIP_.store(false);
  logger_.Info("content from sip stopped");
}

// Pings the transcoder once per liveness period until the stop signal closes. The event is copied
// once, as it stays the same for the length of the run.
awaitable<void> content::sipChecker(common::async::Signal stop) {
  std::string event;
  {
    std::lock_guard lock(mu_);
    event = sipTranscoderEvent_;
  }
  int failures = 0;
  for (;;) {
    if (!co_await common::async::SleepFor(timings_.contentLivenessPeriod, stop)) co_return;
    if (auto live = co_await mediaController_->SetOutputLiveTransServer(event, sipTranscoderID_); !live) {
      logger_.Errorf("failed to ping sip transcoder service: %v", live.error());
      if (++failures >= kSIPPingFailures) {
        if (auto done = co_await webRtc_->StopScreenSharing(false); !done) {
          logger_.Errorf("failed to notify sfu that sip stopped content stream %v", done.error());
        }
        co_return;
      }
    }
  }
}

awaitable<common::Result<void>> content::startKAMU(common::async::Signal ctx) {
  common::async::Signal stop;
  auto run = claim(kKAMU, ctx, stop);
  if (!run) co_return std::unexpected(run.error());
  logger_.Info("starting content from kamu");
  if (!webRtc_->IsConnected()) {
    release(kKAMU, *run);
    co_return common::Fail("can't start content from kamu: webrtc not connected");
  }
  // Reading may begin before the transcoder exists: kamuTranscoderBatch drops its input until the
  // flag below is raised.
  startReads();
  if (auto opened = co_await openKAMUTranscoder(stop); !opened) {
    release(kKAMU, *run);
    co_return std::unexpected(opened.error());
  }
  // A stop cuts the wait for the MIME type short, but openKAMUTranscoder still goes on to add the
  // transcoder, so it has to be removed here.
  if (stop.IsClosed()) {
    co_await stopKAMUTransmission();
    release(kKAMU, *run);
    co_return common::Fail("can't start content from kamu: stopped while starting");
  }
  transmitingKAMU_.store(true);
  spawn(shared_from_this(), kamuChecker(stop), "kamu content transcoder checker");
  spawn(shared_from_this(), runKAMU(*run, stop, ctx), "content from kamu");
  co_return common::Result<void>{};
}

awaitable<void> content::runKAMU(Run run, common::async::Signal stop, common::async::Signal ctx) {
  co_await stop.Wait();
  logger_.Info(ctx.IsClosed() ? "stop kamu content due to context" : "stop kamu content due to stop signal");
  transmitingKAMU_.store(false);
  co_await stopKAMUTransmission();
  release(kKAMU, run);
}

// The transcoder's input codec follows the presentation's MIME type, so this may wait up to
// mimeTypeWait for the first packet. If no codec number results, VP8 is assumed and the start goes
// on.
awaitable<common::Result<void>> content::openKAMUTranscoder(common::async::Signal stop) {
  if (!webRtc_->IsConnected()) co_return common::Fail("failed to open kamu transcoder connection due to webrtc not connected");
  const std::string mime = co_await presentationMimeType(stop);
  if (!mime.empty()) {
    logger_.Infof("starting content from kamu: kamu MIME type is '%s', sip codec type is '%s'", mime, mediaParams_.Name);
  }
  auto in = MimeCodecNumber(mime);
  if (!in) {
    logger_.Errorf("starting content from kamu: didn't get mime type, using default (vp8), sip codec type is '%s'",
                   mediaParams_.Name);
    in = kVP8;
  }
  const std::string event = eventID_->Load();
  auto input = co_await addTranscoder(
      event, kamuTranscoderID_, kamuTranscoderUDP_, mediaParams_.SipPayloadType, *in,
      CodecNumber(mediaParams_.Name).value_or(1),
      {mediaParams_.Width, mediaParams_.Height, mediaParams_.DualVideoBitrate, mediaParams_.Framerate},
      "failed to open kamu transcoder connection: %v");
  if (!input) co_return std::unexpected(input.error());
  {
    std::lock_guard lock(mu_);
    kamuTranscoderEvent_ = event;
  }
  if (rtcpController_) rtcpController_->setContentOutputID(kamuTranscoderID_);
  auto addr = ResolveUDPAddr(input->IP, input->Port);
  if (!addr) {
    co_await stopKAMUTransmission();
    co_return std::unexpected(addr.error());
  }
  kamuTranscoderAddr_.Store(*addr);
  logger_.Infof("transcoder for content from kamu started: %+v", rtp::EndpointText(*addr));
  co_return common::Result<void>{};
}

awaitable<void> content::stopKAMUTransmission() {
  std::string event;
  {
    std::lock_guard lock(mu_);
    event = std::exchange(kamuTranscoderEvent_, std::string());
  }
  if (event.empty()) co_return;
  if (rtcpController_) rtcpController_->setContentOutputID("");
  // Cleared before the removal is awaited, so that platformMessageHandler no longer sends to a
  // transcoder that is going away.
  kamuTranscoderAddr_.Store(std::nullopt);
  if (auto removed = co_await mediaController_->RemoveOutputTransServer(event, kamuTranscoderID_); !removed) {
    logger_.Errorf("failed to close kamu transmission transcoder: %v", removed.error());
  }
  transmitingKAMU_.store(false);
  logger_.Info("content from kamu stopped");
}

// Unlike sipChecker, this ends at the first failed ping and leaves the platform's presentation as
// it is.
awaitable<void> content::kamuChecker(common::async::Signal stop) {
  std::string event;
  {
    std::lock_guard lock(mu_);
    event = kamuTranscoderEvent_;
  }
  for (;;) {
    if (!co_await common::async::SleepFor(timings_.contentLivenessPeriod, stop)) co_return;
    if (auto live = co_await mediaController_->SetOutputLiveTransServer(event, kamuTranscoderID_); !live) {
      logger_.Errorf("failed to ping kamu transcoder service: %v", live.error());
      co_return;
    }
  }
}

// The peer names the type at the presentation's first packet, before it hands the packet over.
awaitable<std::string> content::presentationMimeType(common::async::Signal stop) {
  std::string mime = webRtc_->VideoContentMimeType();
  if (!mime.empty()) co_return mime;
  auto seen = std::make_shared<const common::async::Signal>();
  // The signal is published before the flag is raised, so a packet that sees the flag finds a
  // signal to close. Should the wake-up be missed, the wait still times out and the type is read
  // once more.
  presentationSeen_.store(seen);
  awaitingPresentation_.store(true);
  mime = webRtc_->VideoContentMimeType();  // a packet may have come before the store
  if (mime.empty()) {
    (void)co_await common::async::SleepFor(timings_.mimeTypeWait, AnyOf(strand_, *seen, stop));
    mime = webRtc_->VideoContentMimeType();
  }
  awaitingPresentation_.store(false);
  presentationSeen_.store(nullptr);
  co_return mime;
}

// Called by the peer for each presentation packet: the first one wakes presentationMimeType, and
// packets are dropped until the transcoder is ready. The flag spares the later ones the exchange.
void content::platformMessageHandler(std::span<const std::uint8_t> datagram) {
  if (awaitingPresentation_.load(std::memory_order_relaxed)) {
    // The exchange hands the signal to a single packet, so it is closed once.
    if (auto seen = presentationSeen_.exchange(nullptr)) seen->Close();
  }
  if (!transmitingKAMU_.load(std::memory_order_relaxed)) return;
  const auto to = kamuTranscoderAddr_.Load();
  if (!to) return;
  if (auto sent = kamuTranscoderUDP_->Send(datagram, *to); !sent) {
    drops_.sendFailed.fetch_add(1, std::memory_order_relaxed);
    packetLog_.Error("kamu transcoder send",
                     logger::Sprintf("failed to send data to from kamu to sip transcoder: %v", sent.error()));
  }
}

// Ends the direction's current run and waits until its clean-up is finished; returns at once if
// that direction does not hold the leg. A run's own coroutine must not await this, as it would
// wait for itself.
awaitable<void> content::stopRun(Owner direction) {
  Run run;
  {
    std::lock_guard lock(mu_);
    if (owner_ != direction) co_return;
    run = direction == kSIP ? sipRun_ : kamuRun_;
  }
  run.stop.Close();
  // Waited for without the lock, since release needs mu_ before it closes done.
  co_await run.done.Wait();
}

awaitable<void> content::stopSIP() { return stopRun(kSIP); }
awaitable<void> content::stopKAMU() { return stopRun(kKAMU); }

// Asks both directions to stop without waiting. Closing the signals of a finished run disturbs
// nothing later, because claim stores a new Run.
void content::stopAll() {
  std::lock_guard lock(mu_);
  sipRun_.stop.Close();
  kamuRun_.stop.Close();
}

void content::disconnect() {
  stopAll();
  sipUDP_->Close();
  sipTranscoderUDP_->Close();
  kamuTranscoderUDP_->Close();
}

// Passes the endpoint's datagrams on as received; parsing serves to reject broken packets and to
// learn the SSRC. Accepted ones are packed to the front: of 5 datagrams with one foreign and one
// undecodable, out[0] to out[2] are sent.
void content::sipBatch(const rtp::ReceivedBatch& batch) {
  if (!transmitingSIP_.load(std::memory_order_relaxed)) return;
  const auto to = sipTranscoderAddr_.Load();
  std::array<rtp::OutDatagram, kBatch> out;
  std::size_t n = 0;
  for (std::size_t i = 0; i < batch.size() && n < out.size(); ++i) {
    if (!fromEndpoint(batch.From(i))) continue;
    auto packet = rtp::Parse(batch[i]);
    if (!packet) {
      drops_.undecodable.fetch_add(1, std::memory_order_relaxed);
      packetLog_.Error("sip unmarshal", "failed to unmarshal sip content video packet: " + packet.error().Text());
      continue;
    }
    // Recorded even while no transcoder address is known, so the RTCP side has the SSRC regardless
    // of forwarding.
    if (rtcpController_) rtcpController_->setContentSsrc(packet->SSRC);
    if (to) out[n++] = {batch[i], *to};
  }
  if (n == 0) return;
  if (auto sent = sipTranscoderUDP_->SendBatch(std::span(out.data(), n)); !sent) {
    drops_.sendFailed.fetch_add(1, std::memory_order_relaxed);
    packetLog_.Error("transcoder send", logger::Sprintf("failed to send sip packet to siptranscoder, err: %v", sent.error()));
  }
}

void content::sipTranscoderBatch(const rtp::ReceivedBatch& batch) {
  if (!transmitingSIP_.load(std::memory_order_relaxed)) return;
  if (!webRtc_->IsConnected()) {
    // Counts every datagram of the batch, whereas a failed SendBatch elsewhere counts as one.
    drops_.notConnected.fetch_add(batch.size(), std::memory_order_relaxed);
    packetLog_.Error("not connected", "failed to handle sip transcoder packet: webrtc not connected");
    return;
  }
  toPlatform(batch, *sipNormalizer_, &webrtc::connector::IWebRTCConnection::WriteContentVideoBytes);
}

void content::kamuTranscoderBatch(const rtp::ReceivedBatch& batch) {
  if (!transmitingKAMU_.load(std::memory_order_relaxed)) return;
  // Without an endpoint address the batch is dropped, neither counted nor logged.
  const auto to = sipAddr_->Load();
  if (!to) return;
  std::array<rtp::OutDatagram, kBatch> out;
  const std::size_t n = std::min(batch.size(), out.size());
  for (std::size_t i = 0; i < n; ++i) out[i] = {batch[i], *to};
  // Sent from the socket that receives the endpoint's video, so the endpoint sees one address and
  // port for both directions.
  if (auto sent = sipUDP_->SendBatch(std::span(out.data(), n)); !sent) {
    drops_.sendFailed.fetch_add(1, std::memory_order_relaxed);
    packetLog_.Error("sip send", logger::Sprintf("failed to send transcoded content packet to sip terminal: %v", sent.error()));
  }
}

}  // namespace retranslator
