/*
 * Relays the main video of a SIP call in both directions. Endpoint packets go through a transcoder
 * to WebRTC, while the platform's video arrives from a translator and goes out to the endpoint, or
 * local IVR video takes its place. The three sockets are opened by New() and first read in
 * start(). A run's loop() then takes open and close requests and owns one Outputs record, the
 * transcoder and translator held at the media controller. The opening tasks, the watchers and the
 * packet handlers share that record under mu_, and its released signal ends the tasks that depend
 * on it.
 */
#include "internal/services/retranslator/video.h"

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
// Failed pings a watcher counts before it gives up. They add up over the watcher's life: with one
// failure, one success and five more failures, it ends on the seventh ping.
constexpr int kLivenessFailures = 6;

}  // namespace

// LegBase is built from params before the members below move their parts out of it. Null shared
// flags and a null session ID get objects of their own, so later code dereferences them unchecked.
// The arrival time starts at the current time, so that arrivalMonitor() measures the first gap
// from construction and not from zero.
video::video(Params params)
    : LegBase(params, "VideoRelay"),
      isCamEnabled_(params.isCamEnabled ? std::move(params.isCamEnabled) : std::make_shared<std::atomic<bool>>(false)),
      isReadyForPli_(params.isReadyForPli ? std::move(params.isReadyForPli)
                                          : std::make_shared<std::atomic<bool>>(false)),
      translatorSessionID_(std::move(params.translatorSessionID)),
      isDualVideoEnabled_(params.isDualVideoEnabled),
      isBFCPCreated_(params.isBFCPCreated),
      mediaParams_(std::move(params.mediaParams)),
      videoNormalizer_(std::move(params.videoNormalizer)),
      sipNormalizer_(std::move(params.sipNormalizer)),
      lastVideoPacketIncome_(Nanos(clocks_.steady())),
      signalingSessionID_(params.signalingSessionID ? std::move(params.signalingSessionID)
                                                    : std::make_shared<AtomicText>()) {}

// Opens the three sockets in turn and hands them to the leg once all have succeeded. A failure
// closes those opened before it, so the error path leaves no port held. Nothing is read yet:
// start() begins that.
common::Result<std::shared_ptr<video>> video::New(Params params) {
  std::shared_ptr<video> leg(new video(std::move(params)));
  auto open = [&](int port, void (video::*handler)(const rtp::ReceivedBatch&)) {
    return leg->openStream(leg, port, handler);
  };
  auto sip = open(leg->ports_.VideoSIPIncomePort, &video::sipBatch);
  if (!sip) return common::Fail(logger::Sprintf("failed to start udp connection for sip video receiver: %v", sip.error()));
  auto transcoder = open(leg->ports_.VideoTranscoderPort, &video::transcoderBatch);
  if (!transcoder) {
    (*sip)->Close();
    return common::Fail(
        logger::Sprintf("failed to start udp connection for transcoder video receiver: %v", transcoder.error()));
  }
  auto translator = open(leg->ports_.VideoSIPTranslatorPort, &video::translatorBatch);
  if (!translator) {
    (*sip)->Close();
    (*transcoder)->Close();
    return common::Fail(
        logger::Sprintf("failed to start udp connection for translator video receiver: %v", translator.error()));
  }
  leg->sipVideoReceiver_ = std::move(*sip);
  leg->transcoderStream_ = std::move(*transcoder);
  leg->translatorStream_ = std::move(*translator);
  return leg;
}

// Starts a run and returns false if one is already active. The compare-exchange lets a single
// caller through when several arrive together. The leg can be started again after stop() or after
// its context has ended.
bool video::start(common::async::Signal ctx, std::shared_ptr<AtomicText> signalingSessionID) {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return false;
  // Reading outlives a run: it is tied to closed_ rather than to the run's stop signal, and a
  // restart finds the sockets already being read. A second AsyncRead per run would double the
  // readers, hence the once flag.
  std::call_once(readsStarted_, [&] {
    sipVideoReceiver_->AsyncRead(closed_);
    transcoderStream_->AsyncRead(closed_);
    translatorStream_->AsyncRead(closed_);
    if (rtcpController_) rtcpController_->StartMainVideo(closed_);
  });
  // A fresh object for this run, with its own stop signal and request queue, so a stop or close
  // meant for an earlier run cannot reach this one.
  auto run = std::make_shared<VideoRun>();
  {
    std::lock_guard lock(mu_);
    if (signalingSessionID) signalingSessionID_ = std::move(signalingSessionID);
    run_ = run;
  }
  // Queued before the loop exists, so a new run allocates its outputs without a call to
  // openResources().
  run->control.TrySend(Control::kOpen);
  // The run ends on whichever closes first: the caller's context, its own stop signal or the leg's
  // closed_. The plain ctx is passed as well, so that loop() can log which kind of end it was.
  spawn(shared_from_this(), loop(run, AnyOf(strand_, ctx, AnyOf(strand_, run->run.stop, closed_)), ctx),
        "main video loop");
  return true;
}

// Signals the current run and returns without waiting for it. Clearing started_ first makes a
// repeated call a no-op and lets start() begin a new run while the old one is still releasing its
// outputs.
void video::stop() {
  common::async::Signal stop;
  {
    std::lock_guard lock(mu_);
    if (!started_.exchange(false)) return;
    stop = run_->run.stop;
  }
  stop.Close();
}

// stop() does not wait for the loop, so requests that remove the outputs may still be in progress
// when the sockets are closed and this returns.
void video::disconnect() {
  stop();
  sipVideoReceiver_->Close();
  transcoderStream_->Close();
  translatorStream_->Close();
}

// Passes a request to the active run. With no run started it is dropped, not kept for the next
// one, which queues its own kOpen.
void video::control(Control request) {
  std::shared_ptr<VideoRun> run;
  {
    std::lock_guard lock(mu_);
    if (started_.load()) run = run_;
  }
  if (run) run->control.TrySend(request);
}

void video::openResources() { control(Control::kOpen); }

void video::closeResources() { control(Control::kClose); }

// Chooses the source of the endpoint's video: true lets translatorBatch() send and makes
// listenLocalMsg() discard, false the reverse. Both sources pass through videoNormalizer_ with
// unrelated sequence numbers and timestamps, so a switch asks for a new delta.
void video::setMuteLocal(bool on) {
  muteLocal_->store(on);
  videoNormalizer_->NeedRecalcDelta();
}

// The ID is chosen before the transcoder is requested, so a non-empty result does not prove that
// the transcoder exists yet.
std::string video::transcoderID() const {
  std::lock_guard lock(mu_);
  return outputs_ ? outputs_->transcoderID : std::string();
}

// Unlike the transcoder's, this ID comes from the media controller's reply and stays empty until
// the translator has been made.
std::string video::sipTranslatorID() const {
  std::lock_guard lock(mu_);
  return outputs_ ? outputs_->translatorID : std::string();
}

std::optional<Endpoint> video::transcoderAddr() const {
  std::lock_guard lock(mu_);
  return outputs_ ? outputs_->transcoderAddr : std::nullopt;
}

std::shared_ptr<AtomicText> video::signalingSessionID() const {
  std::lock_guard lock(mu_);
  return signalingSessionID_;
}

// Body of one run: starts the helper tasks, then handles open and close requests one at a time
// until stop closes. Whatever it still holds is released before done is closed, so a waiter on
// done knows that the removal requests have finished, whether or not they succeeded.
awaitable<void> video::loop(std::shared_ptr<VideoRun> run, common::async::Signal stop, common::async::Signal ctx) {
  logger_.Info("starting main video retranslator");
  if (rtcpController_) spawn(shared_from_this(), rtcpController_->startSendingRtcpReportsToSipMainVideo(stop), "main video rtcp reports");
  spawn(shared_from_this(), arrivalMonitor(stop), "main video arrival monitor");
  spawn(shared_from_this(), listenLocalMsg(stop), "IVR video listener");
  spawn(shared_from_this(), cameraWatcher(stop), "camera state watcher");
  packetCounter_.store(0);
  videoNormalizer_->NeedRecalcDelta();
  sipNormalizer_->NeedRecalcDelta();
  std::shared_ptr<Outputs> mine;  // this run's allocation, or none
  for (;;) {
    auto request = co_await run->control.Receive(stop);
    if (!request) break;
    if (*request == Control::kOpen) {
      // A repeated open is ignored while this run holds outputs; otherwise a second pair would be
      // allocated and the first one lost.
      if (mine) continue;
      mine = std::make_shared<Outputs>();
      mine->transcoderID = callID_ + "_" + randstr::RandStringRunes(4) + "_kamumain";
      {
        std::lock_guard lock(mu_);
        outputs_ = mine;
      }
      // The openings run as tasks of their own because they may wait long for WebRTC to connect.
      // Meanwhile the loop can still take a close request, which ends that wait through the
      // released signal.
      spawn(shared_from_this(), openTranslator(mine), "main video translator opening");
      spawn(shared_from_this(), openTranscoder(mine), "main video transcoder opening");
      continue;
    }
    // The move leaves mine empty, so the next open allocates anew and a second close does nothing.
    // Awaiting here also means that a following open is handled after the old outputs' removal has
    // been attempted.
    co_await release(std::move(mine));
  }
  logger_.Info(ctx.IsClosed() ? "closing video retranslation by context signal"
                              : "closing video retranslation by stop signal");
  {
    std::lock_guard lock(mu_);
    // Ended by the call's context: the leg may start again. After stop() the flag is already
    // down, and perhaps up again for a newer run, which owns it then.
    if (run_ == run && !run->run.stop.IsClosed()) started_.store(false);
  }
  co_await release(std::move(mine));
  run->run.done.Close();
}

// Detaches the outputs and then removes them at the media controller. The comparison protects a
// newer run's record, which may already be in outputs_. Closing released under mu_ settles who
// cleans up: an opening task that recorded its result earlier leaves removal to
// closeTransmitters(), while one that finishes later sees the signal and removes its own output.
awaitable<void> video::release(std::shared_ptr<Outputs> outputs) {
  if (!outputs) co_return;
  {
    std::lock_guard lock(mu_);
    if (outputs_ == outputs) outputs_.reset();
    outputs->released.Close();
  }
  co_await closeTransmitters(outputs);
}

// Polls until WebRTC is connected. The result is false once stop has closed, even if the
// connection came up at the same moment, so callers can simply give up.
awaitable<bool> video::waitConnected(common::async::Signal stop) {
  while (!webRtc_->IsConnected()) {
    const bool more = co_await common::async::SleepFor(timings_.outputConnectPoll, stop);
    if (!more) co_return false;
  }
  co_return !stop.IsClosed();
}

// Creates the transcoder that turns the endpoint's video into VP8 for the platform, and records
// where sipBatch() must send its packets. The event ID is loaded once, because later pings and the
// removal must name the event the transcoder was made in, even if eventID_ changes meanwhile.
awaitable<void> video::openTranscoder(std::shared_ptr<Outputs> outputs) {
  if (!co_await waitConnected(outputs->released)) co_return;
  logger_.Infof("starting main video transcoder: video from sip '%s' to kamu '%s'", mediaParams_.Name, "VP8");
  const std::string event = eventID_->Load();
  const std::string id = outputs->transcoderID;
  auto input = co_await addTranscoder(event, id, transcoderStream_, mediaParams_.KamuPayloadType,
                                      CodecNumber(mediaParams_.Name).value_or(1), kVP8, {640, 360, 400, 30},
                                      "failed to start main video transcoder: %v");
  if (!input) co_return;
  logger_.Infof("starting main video transcoder '%s:%d', eventID '%s'", input->IP, input->Port, event);
  auto addr = ResolveUDPAddr(input->IP, input->Port);
  // The flag is copied out under mu_ and acted on after the lock is dropped: a std::mutex must not
  // be held across co_await, since the coroutine may resume on another thread.
  bool released;
  {
    std::lock_guard lock(mu_);
    released = outputs->released.IsClosed();
    if (!released) {
      outputs->transcoderEvent = event;
      if (addr) outputs->transcoderAddr = *addr;
    }
  }
  if (released) {
    // Released while it was being made: removed at once, under the event it was made in.
    logger_.Infof("closing main video transcoder '%s', eventID '%s'", id, event);
    if (auto removed = co_await mediaController_->RemoveOutputTransServer(event, id); !removed) {
      logger_.Errorf("failed to release transcoder: %v", removed.error());
    }
    co_return;
  }
  // The event has already been recorded, so release() will still remove this transcoder. Without
  // an address, sipBatch() forwards nothing to it, and neither the watcher nor the readiness task
  // is started.
  if (!addr) {
    logger_.Errorf("failed to resolve udp adress of main video transcoder: %v", addr.error());
    co_return;
  }
  videoNormalizer_->NeedRecalcDelta();
  sipNormalizer_->NeedRecalcDelta();
  spawn(shared_from_this(), readyForPli(outputs->released), "key frame readiness");
  spawn(shared_from_this(), watchTranscoder(outputs), "main video transcoder watcher");
}

// Creates the translator that sends the platform's video to translatorStream_'s port, for
// translatorBatch() to pass on. The event and session IDs are read once, after the connection is
// up, and the same event is later used for pings and removal.
awaitable<void> video::openTranslator(std::shared_ptr<Outputs> outputs) {
  if (!co_await waitConnected(outputs->released)) co_return;
  const auto codec = static_cast<siptranslator::VideoCodec>(CodecNumber(mediaParams_.Name).value_or(0));
  // The endpoint gets faces alone when it has both dual video and a BFCP channel. With dual video
  // but no BFCP, for instance, the type is ALL and content stays in the main picture.
  const bool faces = isDualVideoEnabled_ && isBFCPCreated_;
  logger_.Infof("starting main video translator: video from kamu to sip '%s', type '%s'", mediaParams_.Name,
                faces ? "people only" : "people+content");
  const std::string event = eventID_->Load();
  siptranslator::Quality quality;
  quality.set_width(mediaParams_.Width);
  quality.set_height(mediaParams_.Height);
  quality.set_bitratekbitsec(mediaParams_.Bitrate);
  quality.set_framerate(mediaParams_.Framerate);
  const std::string hide = signalingSessionID()->Load();
  auto id = co_await mediaController_->AddOutputSipTranslator(
      event, cfg_->SIP.HostInternalAddr + ":" + std::to_string(translatorStream_->LocalAddr().port()),
      mediaParams_.SipPayloadType, quality, codec, hide, faces ? siptranslator::FACES : siptranslator::ALL,
      translatorSessionID_);
  if (!id) {
    logger_.Errorf("failed to start main video translator: %v", id.error());
    metrics::AddSipTranslatorMKAllocatesError("unknown", event);
    co_return;
  }
  logger_.Infof("starting main video translator '%s', eventID '%s'", *id, event);
  bool released;
  {
    std::lock_guard lock(mu_);
    released = outputs->released.IsClosed();
    if (!released) {
      outputs->translatorID = *id;
      outputs->translatorEvent = event;
    }
  }
  if (released) {
    logger_.Infof("closing main video translator '%s', eventID '%s'", *id, event);
    if (auto removed = co_await mediaController_->RemoveOutputSipTranslator(event, *id); !removed) {
      logger_.Errorf("failed to release translator: %v", removed.error());
    }
    co_return;
  }
  videoNormalizer_->NeedRecalcDelta();
  sipNormalizer_->NeedRecalcDelta();
  if (rtcpController_) {
    rtcpController_->setSipTranslatorID(*id);
    rtcpController_->resetLastVideoKeyFrame();
  }
  spawn(shared_from_this(), watchTranslator(outputs), "main video translator watcher");
}

// Raises the key-frame readiness flag after a fixed delay and, with an RTCP controller, once the
// translator's SSRC is known; 0 means none yet. translatorBatch() supplies that SSRC and skips its
// packets while local video is on, so readiness can wait for the local video to end.
awaitable<void> video::readyForPli(common::async::Signal released) {
  if (!co_await common::async::SleepFor(timings_.readyForPliDelay, released)) co_return;
  while (rtcpController_ && rtcpController_->videoTranslatorSsrc() == 0) {
    if (!co_await common::async::SleepFor(timings_.readyForPliPoll, released)) co_return;
  }
  isReadyForPli_->store(true);
}

// Keeps the transcoder alive by pinging it once per period until the outputs are released; the
// first ping comes one full period after creation. Giving up after too many failures ends the
// pings alone: the record stays in outputs_ and is still removed by release().
awaitable<void> video::watchTranscoder(std::shared_ptr<Outputs> outputs) {
  std::string event, id;
  {
    std::lock_guard lock(mu_);
    event = outputs->transcoderEvent;
    id = outputs->transcoderID;
  }
  logger_.Infof("opened transcoder watcher with event id: %s", event);
  int failures = 0;
  for (;;) {
    if (!co_await common::async::SleepFor(timings_.videoLivenessPeriod, outputs->released)) break;
    if (auto live = co_await mediaController_->SetOutputLiveTransServer(event, id); !live) {
      logger_.Errorf("failed to set live transcoder server : %v", live.error());
      if (++failures >= kLivenessFailures) {
        logger_.Error("to much sip transcoder errors exit from watcher");
        break;
      }
    }
  }
  logger_.Infof("closed transcoder watcher with event id: %s", event);
}

// The translator's counterpart of watchTranscoder(), with the same period, failure limit and end
// on release. Event and ID are copied under mu_ so that no lock is held while a ping is awaited.
awaitable<void> video::watchTranslator(std::shared_ptr<Outputs> outputs) {
  std::string event, id;
  {
    std::lock_guard lock(mu_);
    event = outputs->translatorEvent;
    id = outputs->translatorID;
  }
  logger_.Infof("opened sip-translator watcher with event id: %s", event);
  int failures = 0;
  for (;;) {
    if (!co_await common::async::SleepFor(timings_.videoLivenessPeriod, outputs->released)) break;
    if (auto live = co_await mediaController_->SetEventLiveSiptranslator(event, id); !live) {
      logger_.Errorf("failed to send event live siptranslator '%s': %v", id, live.error());
      if (++failures >= kLivenessFailures) {
        logger_.Errorf("sip translator '%s': too many live ping errors, exit from watcher", id);
        break;
      }
    }
  }
  logger_.Infof("closed sip-translator watcher with event id: %s", event);
}

awaitable<void> video::closeTransmitters(std::shared_ptr<Outputs> outputs) {
  std::string transcoderEvent, transcoderID, translatorEvent, translatorID;
  {
    std::lock_guard lock(mu_);
    transcoderEvent = outputs->transcoderEvent;
    transcoderID = outputs->transcoderID;
    translatorEvent = outputs->translatorEvent;
    translatorID = outputs->translatorID;
  }
  // The event tells whether a transcoder was made, since it is stored after a successful request
  // while the ID is set beforehand. For the translator below, the ID itself serves as that mark.
  if (!transcoderEvent.empty()) {
    logger_.Infof("closing main video transcoder '%s', eventID '%s'", transcoderID, transcoderEvent);
    if (auto removed = co_await mediaController_->RemoveOutputTransServer(transcoderEvent, transcoderID); !removed) {
      logger_.Errorf("failed to release transcoder: %v", removed.error());
    }
    std::lock_guard lock(mu_);
    if (!outputs_) isReadyForPli_->store(false);  // a newer run's outputs keep their readiness
  }
  if (!translatorID.empty()) {
    logger_.Infof("closing main video translator '%s', eventID '%s'", translatorID, translatorEvent);
    if (auto removed = co_await mediaController_->RemoveOutputSipTranslator(translatorEvent, translatorID); !removed) {
      logger_.Errorf("failed to release translator: %v", removed.error());
    }
  }
}

// Derives the camera state from the packets counted in each period and reports changes only.
// Starting from on, counts of 0, 0, 12 and 7 give off, nothing, on, nothing. While WebRTC is not
// connected the count is left to grow and no state is reported.
awaitable<void> video::cameraWatcher(common::async::Signal stop) {
  bool on = true;
  for (;;) {
    if (!co_await common::async::SleepFor(timings_.cameraPeriod, stop)) co_return;
    if (!webRtc_->IsConnected()) continue;
    // Reading and clearing in one step keeps packets that arrive at the same time: they count
    // either in this period or in the next.
    const std::uint32_t count = packetCounter_.exchange(0);
    if (count == 0 && on) {
      on = false;
      isCamEnabled_->store(false);
      // The lambda captures nothing and takes its values as parameters, which are copied into the
      // coroutine's frame. Captures would die with the temporary lambda while the task was still
      // suspended.
      spawn(shared_from_this(), [](auto webRtc, logger::Logger log) -> awaitable<void> {
        if (auto done = co_await webRtc->SetVideoMainState(false, false); !done) log.Errorf("%v", done.error());
      }(webRtc_, logger_), "camera off");
    } else if (count > 0 && !on) {
      on = true;
      isCamEnabled_->store(true);
      spawn(shared_from_this(), [](auto webRtc, logger::Logger log) -> awaitable<void> {
        if (auto done = co_await webRtc->SetVideoMainState(true, false); !done) log.Errorf("%v", done.error());
      }(webRtc_, logger_), "camera on");
      spawn(shared_from_this(), [](std::shared_ptr<video> self, common::async::Signal stop) -> awaitable<void> {
        if (!co_await common::async::SleepFor(self->timings_.cameraKeyFrameDelay, stop)) co_return;
        if (self->rtcpController_) self->rtcpController_->requestSipMainVideoKeyFrame();
        self->sipNormalizer_->NeedRecalcDelta();
      }(shared_from_this(), stop), "camera key frame");
    }
  }
}

// Compares the age of the last endpoint packet with the period and logs at the change, not on
// every tick. A packet that is 0.9 periods old passes one check and, with nothing newer, is about
// 1.9 periods old and reported at the next.
awaitable<void> video::arrivalMonitor(common::async::Signal stop) {
  bool missing = false;
  for (;;) {
    if (!co_await common::async::SleepFor(timings_.videoLossPeriod, stop)) co_return;
    const auto since = std::chrono::nanoseconds(Nanos(clocks_.steady()) - lastVideoPacketIncome_.load());
    const bool quiet = since > timings_.videoLossPeriod;
    if (quiet && !missing) logger_.Warn("video packets wasn't received in some time");
    if (!quiet && missing) logger_.Info("video packets receive resumed");
    missing = quiet;
  }
}

// Sends local IVR video to the endpoint. Muted datagrams are still taken from the queue and
// discarded, so no old video is waiting when the local source is switched on.
awaitable<void> video::listenLocalMsg(common::async::Signal stop) {
  for (;;) {
    auto datagram = co_await localMsg_.Receive(stop);
    if (!datagram) co_return;
    if (muteLocal_->load(std::memory_order_relaxed)) continue;
    rtp::Packet packet;
    if (!toSIP(*datagram, packet, "local")) continue;
    const auto to = sipAddr_->Load();
    if (!to) continue;
    if (auto sent = sipVideoReceiver_->Send(*datagram, *to); !sent) {
      drops_.sendFailed.fetch_add(1, std::memory_order_relaxed);
      packetLog_.Error("local send", logger::Sprintf("failed to send local packet from ffmpeg to sip terminal: %v",
                                                     sent.error()));
      continue;
    }
    if (rtcpController_) rtcpController_->updateSipMainVideoSenderReport(packet);
  }
}

// Prepares a datagram for the endpoint, rewriting sequence number and timestamp in place. The
// parsed packet gets the same values, so the sender report matches what goes out on the wire. On
// false the datagram is unchanged and must not be sent.
bool video::toSIP(std::span<std::uint8_t> datagram, rtp::Packet& packet, std::string_view what) {
  auto parsed = rtp::Parse(datagram);
  if (!parsed) {
    drops_.undecodable.fetch_add(1, std::memory_order_relaxed);
    packetLog_.Error(what, logger::Sprintf("failed to unmarshal msg from %s: %v", what, parsed.error()));
    return false;
  }
  packet = *parsed;
  const auto [seq, ts] = videoNormalizer_->Normalize(packet.SequenceNumber, packet.Timestamp);
  rtp::WriteSequenceNumber(datagram, seq);
  rtp::WriteTimestamp(datagram, ts);
  packet.SequenceNumber = seq;
  packet.Timestamp = ts;
  return true;
}

// Takes the endpoint's packets from a batch, feeds the camera and arrival checks and the RTCP
// receiver report, and forwards the packets unchanged to the transcoder. The arrival time is
// stored even between runs, and packets are counted before the WebRTC check, so both reflect the
// endpoint and not the platform's connection.
void video::sipBatch(const rtp::ReceivedBatch& batch) {
  std::array<std::size_t, kBatch> endpoint;  // the endpoint's datagrams of the batch
  std::size_t taken = 0;
  for (std::size_t i = 0; i < batch.size() && taken < endpoint.size(); ++i) {
    if (fromEndpoint(batch.From(i))) endpoint[taken++] = i;
  }
  if (taken == 0) return;
  lastVideoPacketIncome_.store(Nanos(clocks_.steady()), std::memory_order_relaxed);
  if (!started_.load(std::memory_order_relaxed)) return;
  packetCounter_.fetch_add(static_cast<std::uint32_t>(taken), std::memory_order_relaxed);
  if (!webRtc_->IsConnected()) return;
  // Copied once per batch to keep the lock short. It is empty until the transcoder has been made;
  // packets are then still parsed and reported to RTCP but not forwarded.
  std::optional<Endpoint> to;
  {
    std::lock_guard lock(mu_);
    if (outputs_) to = outputs_->transcoderAddr;
  }
  std::array<rtp::OutDatagram, kBatch> out;
  std::size_t n = 0;
  for (std::size_t at = 0; at < taken; ++at) {
    const std::size_t i = endpoint[at];
    auto packet = rtp::Parse(batch[i]);
    if (!packet) {
      drops_.undecodable.fetch_add(1, std::memory_order_relaxed);
      packetLog_.Error("sip unmarshal", "failed to unmarshal sip main video packet: " + packet.error().Text());
      continue;
    }
    // Reached only with WebRTC connected, so a packet that arrives earlier does not use up the
    // flag. The exchange lets a single packet announce the camera, without waiting for
    // cameraWatcher()'s next period.
    if (isFirstPacket_.exchange(false)) {
      logger_.Info("got first main video packet, starting NeedRecalcDelta and SetVideoMainState=true");
      sipNormalizer_->NeedRecalcDelta();
      isCamEnabled_->store(true);
      spawn(shared_from_this(), [](auto webRtc, logger::Logger log) -> awaitable<void> {
        if (auto done = co_await webRtc->SetVideoMainState(true, false); !done) log.Errorf("%v", done.error());
      }(webRtc_, logger_), "camera on");
    }
    if (rtcpController_) {
      rtcpController_->setVideoSsrc(packet->SSRC);
      rtcpController_->updateSipMainVideoReceiverReport(*packet);
    }
    if (to && n < out.size()) out[n++] = {batch[i], *to};
  }
  if (n == 0) return;
  if (auto sent = transcoderStream_->SendBatch(std::span(out.data(), n)); !sent) {
    drops_.sendFailed.fetch_add(1, std::memory_order_relaxed);
    packetLog_.Error("transcoder send",
                     logger::Sprintf("failed to send sip main video packet to transcoder: %v", sent.error()));
  }
}

void video::transcoderBatch(const rtp::ReceivedBatch& batch) {
  if (!webRtc_->IsConnected()) {
    drops_.notConnected.fetch_add(batch.size(), std::memory_order_relaxed);
    return;
  }
  toPlatform(batch, *sipNormalizer_, &webrtc::connector::IWebRTCConnection::WriteMainVideoBytes);
}

// Passes the platform's video on to the endpoint while local video is muted. It leaves through the
// socket that receives the endpoint's video, so the endpoint sees one port for both directions.
void video::translatorBatch(const rtp::ReceivedBatch& batch) {
  if (!muteLocal_->load(std::memory_order_relaxed)) return;
  const auto to = sipAddr_->Load();
  if (!to) return;
  std::array<rtp::OutDatagram, kBatch> out;
  std::array<rtp::Packet, kBatch> packets;
  std::size_t n = 0;
  for (std::size_t i = 0; i < batch.size() && n < out.size(); ++i) {
    // A packet that fails to parse does not advance n, so its slot is reused and packets stays
    // aligned with out. If the second of three is bad, slots 0 and 1 hold the first and the third.
    if (!toSIP(batch[i], packets[n], "translator")) continue;
    if (rtcpController_) rtcpController_->setVideoTranslatorSsrc(packets[n].SSRC);
    out[n++] = {batch[i], *to};
  }
  if (n == 0) return;
  auto sent = sipVideoReceiver_->SendBatch(std::span(out.data(), n));
  if (!sent) {
    drops_.sendFailed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Sender reports are updated after a successful send, so a batch that failed to go out is not
  // counted as sent.
  if (rtcpController_) {
    for (std::size_t i = 0; i < n; ++i) rtcpController_->updateSipMainVideoSenderReport(packets[i]);
  }
}

}  // namespace retranslator
