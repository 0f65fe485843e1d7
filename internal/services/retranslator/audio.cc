#include "internal/services/retranslator/audio.h"

#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/sipua/media/rtp/packet.h"

namespace retranslator {

namespace rtp = sipua::media::rtp;

audio::audio(Params params)
    : LegBase(params, "AudioRelay"),
      sipAudioPT_(params.sipAudioPT),
      kamuAudioPT_(params.kamuAudioPT),
      dtmfPT_(params.dtmfPT),
      normalizer_(std::move(params.normalizer)),
      lossSignal_(std::move(params.lossSignal)),
      lastAudioPacketIncome_(Nanos(clocks_.steady())),
      toEndpointSince_(lastAudioPacketIncome_.load()),
      silenceLimit_(std::max<std::int64_t>(cfg_->SIP.MediaSilenceTimeoutSec, 0)) {}

// The platform's conference audio, handed over by the peer, to the leg while it lives.
class audio::PlatformAudio final : public webrtc::peer::PacketReceiver {
 public:
  explicit PlatformAudio(std::weak_ptr<audio> leg) : leg_(std::move(leg)) {}
  void OnPacket(std::span<std::uint8_t> packet) override {
    if (auto leg = leg_.lock()) leg->platformMessageHandler(packet);
  }
  // A new peer numbers from its own start.
  void OnNewStream() override {
    if (auto leg = leg_.lock()) leg->normalizer_->NeedRecalcDelta();
  }

 private:
  const std::weak_ptr<audio> leg_;
};

common::Result<std::shared_ptr<audio>> audio::New(Params params) {
  std::shared_ptr<audio> leg(new audio(std::move(params)));
  auto stream = leg->openStream(leg, leg->ports_.AudioSIPIncomePort, &audio::sipBatch);
  if (!stream) return common::Fail(logger::Sprintf("failed to start rtp stream udp for audio: %v", stream.error()));
  leg->stream_ = std::move(*stream);
  if (leg->webRtc_) leg->webRtc_->SetAudioReceiver(std::make_shared<PlatformAudio>(leg));
  return leg;
}

void audio::start(common::async::Signal ctx) {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  std::call_once(readsStarted_, [&] {
    stream_->AsyncRead(closed_);
    if (rtcpController_) rtcpController_->StartAudio(closed_);
  });
  Run run{AnyOf(strand_, ctx, closed_), {}};
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++runID_;
    run_ = run;
    tasksLeft_ = (rtcpController_ ? 3 : 2) + (silenceLimit_.count() > 0 ? 1 : 0);
  }
  lastAudioPacketIncome_.store(Nanos(clocks_.steady()));
  toEndpointSince_.store(Nanos(clocks_.steady()));
  normalizer_->NeedRecalcDelta();  // the platform's audio goes on from the endpoint's last numbers
  if (rtcpController_) spawnRun(rtcpController_->keepLiveWorker(run.stop), "audio rtcp watch", id);
  spawnRun(keepLiveWorker(run.stop), "audio loss watch", id);
  if (silenceLimit_.count() > 0) spawnRun(silenceWatch(run.stop), "endpoint silence watch", id);
  spawnRun(listenLocalMsg(run.stop), "IVR audio listener", id);
}

void audio::spawnRun(boost::asio::awaitable<void> task, const char* name, std::uint64_t run) {
  auto self = shared_from_this();
  spawn(self, std::move(task), name, [self, run] { self->taskEnded(run); });
}

void audio::sipBatch(const rtp::ReceivedBatch& batch) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (fromEndpoint(batch.From(i))) sipMessageHandler(batch[i]);
  }
}

void audio::taskEnded(std::uint64_t run) {
  common::async::Signal done;
  {
    std::lock_guard lock(mu_);
    if (run != runID_ || --tasksLeft_ > 0) return;
    done = run_.done;
    // The run ended by the call's context: the leg is free to start again.
    started_.store(false);
  }
  logger_.Info("closing audio retranslation by context signal");
  done.Close();
}

void audio::stop() {
  common::async::Signal stop;
  {
    std::lock_guard lock(mu_);
    if (!started_.exchange(false)) return;
    stop = run_.stop;
    ++runID_;  // the ending run no longer owns the started flag
  }
  logger_.Info("closing audio retranslation do to stop signal");
  stop.Close();
}

void audio::disconnect() {
  stop();
  stream_->Close();
}

void audio::setMuteLocal(bool on) {
  muteLocal_.store(on);
  normalizer_->NeedRecalcDelta();
}

void audio::setToEndpoint(bool on) {
  if (on == toEndpoint_.load()) return;
  if (on) {
    toEndpointSince_.store(Nanos(clocks_.steady()));
    normalizer_->NeedRecalcDelta();  // the first packet after the hold goes on from the last
  }
  toEndpoint_.store(on);
  logger_.Info(on ? "the endpoint takes audio again: sending it audio" : "the endpoint takes no audio (held): sending it none");
}

void audio::setPayloadTypes(std::uint8_t sip, std::uint8_t kamu) {
  sipAudioPT_.store(sip);
  kamuAudioPT_.store(kamu);
}

void audio::sipMessageHandler(std::span<const std::uint8_t> datagram) {
  lastAudioPacketIncome_.store(Nanos(clocks_.steady()), std::memory_order_relaxed);
  if (!started_.load(std::memory_order_relaxed)) return;
  auto packet = rtp::Parse(datagram);
  if (!packet) {
    drops_.undecodable.fetch_add(1, std::memory_order_relaxed);
    packetLog_.Warn("undecodable", logger::Sprintf("dropped undecodable audio packet: %v", packet.error()));
    return;
  }
  const std::uint16_t seq = packet->SequenceNumber;
  // A stream restarted at 1 forgets the last key, unless 1 is a repeat of that key's end
  // packets just after a wrap.
  if (seq == 1 && dtmfEndBitSeqNum_) {
    const auto since = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - *dtmfEndBitSeqNum_));
    if (since <= 0 || since > 2) dtmfEndBitSeqNum_.reset();
  }
  if (dtmfPT_ != 0 && packet->PayloadType == dtmfPT_) {
    // RFC 4733: the end packet is sent three times; a later key's end comes more than two
    // sequence numbers on, compared as serial numbers so that a wrap keeps the key. All
    // packets of one event carry its timestamp, so a repeat sent between audio packets (more
    // than two numbers on) of the same event is still the same key.
    const auto& payload = packet->Payload;
    const bool end = payload.size() >= 2 && (payload[1] & 0x80) != 0;
    const bool repeat = dtmfEndBitSeqNum_ && !payload.empty() && packet->Timestamp == dtmfEndTimestamp_ &&
                        payload[0] == dtmfEndEvent_;
    if (end && !repeat &&
        (!dtmfEndBitSeqNum_ ||
         static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - *dtmfEndBitSeqNum_)) > 2)) {
      dtmfEndBitSeqNum_ = seq;
      dtmfEndTimestamp_ = packet->Timestamp;
      dtmfEndEvent_ = payload[0];
      handOverDTMF(datagram);
    }
    return;
  }
  if (const auto kamu = kamuAudioPT_.load(std::memory_order_relaxed); packet->PayloadType != kamu) {
    drops_.payloadTypeMismatch.fetch_add(1, std::memory_order_relaxed);
    packetLog_.Warn("payload type", logger::Sprintf("got packet payload type mismatch: expected '%d', got '%d'",
                                                    static_cast<int>(kamu), static_cast<int>(packet->PayloadType)));
    return;
  }
  if (!webRtc_->IsConnected()) {
    drops_.notConnected.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (auto written = webRtc_->WriteMainAudioBytes(datagram); !written) {
    drops_.sendFailed.fetch_add(1, std::memory_order_relaxed);
    packetLog_.Error("webrtc write", logger::Sprintf("failed to send audio packets to webrtc endpoint: %v", written.error()));
  }
}

// The DTMF handler reads at its own pace: a full queue loses its oldest key, never the audio.
void audio::handOverDTMF(std::span<const std::uint8_t> datagram) {
  MediaPacket key(datagram.begin(), datagram.end());
  if (dtmfSignal_.TrySend(key)) return;
  dtmfSignal_.TryReceive();
  drops_.dtmfOverflow.fetch_add(1, std::memory_order_relaxed);
  packetLog_.Warn("dtmf overflow", "DTMF keys not read in time: the oldest key dropped");
  dtmfSignal_.TrySend(std::move(key));
}

void audio::sendToSIP(std::span<std::uint8_t> datagram) {
  if (!toEndpoint_.load(std::memory_order_relaxed)) return;
  auto packet = rtp::Parse(datagram);
  if (!packet) {
    drops_.undecodable.fetch_add(1, std::memory_order_relaxed);
    packetLog_.Error("unmarshal", logger::Sprintf("unmarshal audio packet err %v", packet.error()));
    return;
  }
  const auto [seq, ts] = normalizer_->Normalize(packet->SequenceNumber, packet->Timestamp);
  rtp::WriteSequenceNumber(datagram, seq);
  rtp::WriteTimestamp(datagram, ts);
  if (packet->PayloadType >= 96) {
    datagram[1] = static_cast<std::uint8_t>((datagram[1] & 0x80) | (sipAudioPT_.load(std::memory_order_relaxed) & 0x7F));
  }
  const auto to = sipAddr_->Load();
  if (!to) return;
  if (auto sent = stream_->Send(datagram, *to); !sent) {
    drops_.sendFailed.fetch_add(1, std::memory_order_relaxed);
    packetLog_.Error("sip send", logger::Sprintf("failed to send audio packet to sip: %v", sent.error()));
  }
}

void audio::platformMessageHandler(std::span<std::uint8_t> datagram) {
  if (!started_.load(std::memory_order_relaxed)) return;
  // After a quiet spell the next packet may come from another source: rebased, it goes on
  // from the endpoint's last numbers.
  const std::int64_t now = Nanos(clocks_.steady());
  const std::int64_t last = lastPlatformPacket_.exchange(now, std::memory_order_relaxed);
  if (std::chrono::nanoseconds(now - last) > timings_.audioQueueRefresh) normalizer_->NeedRecalcDelta();
  if (muteLocal_.load(std::memory_order_relaxed)) sendToSIP(datagram);
}

boost::asio::awaitable<void> audio::listenLocalMsg(common::async::Signal stop) {
  for (;;) {
    auto packet = co_await localMsg_.Receive(stop);
    if (!packet) co_return;
    if (!muteLocal_.load(std::memory_order_relaxed)) sendToSIP(*packet);
  }
}

boost::asio::awaitable<void> audio::keepLiveWorker(common::async::Signal stop) {
  bool lost = false;
  for (;;) {
    const bool more = co_await common::async::SleepFor(timings_.audioLossPeriod, stop);
    if (!more) co_return;
    const auto since = std::chrono::nanoseconds(Nanos(clocks_.steady()) - lastAudioPacketIncome_.load());
    const bool quiet = since > timings_.audioLossPeriod;
    if (quiet && !lost) logger_.Warn("audio packets wasn't received in some time");
    if (!quiet && lost) logger_.Info("audio packets receive resumed");
    lost = quiet;
  }
}

// The endpoint's RTP and RTCP both silent for the limit while we send it audio: the endpoint
// is gone (or was never at the address its SDP named), and call control ends the call. Checked
// four times per limit (or every loss period, when that is shorter), so the call ends within a
// quarter of the limit after it.
boost::asio::awaitable<void> audio::silenceWatch(common::async::Signal stop) {
  const Duration tick = std::min<Duration>(silenceLimit_ / 4, timings_.audioLossPeriod);
  for (;;) {
    const bool more = co_await common::async::SleepFor(tick, stop);
    if (!more || checkSilence()) co_return;
  }
}

bool audio::checkSilence() {
  const auto limit = silenceLimit_;
  if (limit.count() <= 0 || !toEndpoint_.load()) return false;
  std::int64_t last = std::max(lastAudioPacketIncome_.load(), toEndpointSince_.load());
  if (rtcpController_) last = std::max(last, rtcpController_->lastAudioRtcpIncome());
  if (std::chrono::nanoseconds(Nanos(clocks_.steady()) - last) < limit) return false;
  if (silenceReported_.exchange(true)) return true;
  logger_.Warnf("no RTP or RTCP from the endpoint for %d s while it is sent audio", static_cast<int>(limit.count()));
  if (lossSignal_) lossSignal_->TrySend({});
  return true;
}

}  // namespace retranslator
