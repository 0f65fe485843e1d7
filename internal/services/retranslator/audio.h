#pragma once
// The audio leg of a call's media relay. From the endpoint: each RTP datagram, as received,
// to the platform's main audio track; RFC 4733 end-of-event packets to the DTMF handler
// instead. To the endpoint: the platform's conference audio or the IVR player's prompt audio,
// chosen by one switch, renumbered by the audio normaliser and stamped with the endpoint's
// payload type.
//
// The endpoint's datagrams are handled on the socket's read task, a receive batch at a time;
// the platform's audio on the peer's streaming thread as the peer hands it over (a direct call:
// no queue, no copy, no lock but the normaliser's, uncontended), the IVR's on a coroutine of the
// leg's strand. Only the endpoint's
// datagrams are taken (LegBase::fromEndpoint). While we send the endpoint audio, a silence of
// both its RTP and its audio RTCP for SIP.MediaSilenceTimeoutSec signals the loss queue, on
// which call control ends the call. Nothing on these
// paths waits for the DTMF handler, allocates beyond a kept datagram, or calls gRPC.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/strand.hpp>

#include "internal/services/retranslator/leg.h"

namespace retranslator {

class audio : public LegBase, public std::enable_shared_from_this<audio> {
 public:
  struct Params : LegParams {
    std::uint8_t sipAudioPT = 0;
    std::uint8_t kamuAudioPT = 0;
    std::uint8_t dtmfPT = 0;
    std::shared_ptr<rtpnormalizer::RTPNormalizer> normalizer;
    // Signalled once per loss the watch reports: call control ends the call on it.
    std::optional<SignalChan> lossSignal;
  };
  // Opens the RTP socket: "failed to start rtp stream udp for audio: %v".
  static common::Result<std::shared_ptr<audio>> New(Params params);

  // Runs the leg until `ctx` closes or stop; nothing when it runs already.
  void start(common::async::Signal ctx);
  void stop();
  // The end of the call: stops the leg and closes the socket.
  void disconnect();
  bool isStarted() const { return started_.load(); }

  const PacketChan& localMsg() const { return localMsg_; }
  const PacketChan& dtmfSignal() const { return dtmfSignal_; }
  void setMuteLocal(bool on);
  void setPayloadTypes(std::uint8_t sip, std::uint8_t kamu);
  std::uint8_t sipAudioPT() const { return sipAudioPT_.load(); }
  std::uint8_t kamuAudioPT() const { return kamuAudioPT_.load(); }
  const Stream& stream() const { return stream_; }
  // Whether the endpoint takes audio from us (not held: its line is neither sendonly nor
  // inactive, its address is given). While it takes none we send it none, and the silence
  // watch waits; it counts afresh from the moment the endpoint takes audio again.
  void setToEndpoint(bool on);
  bool toEndpoint() const { return toEndpoint_.load(); }
  // One pass of the silence watch: true once the silence was reported on the loss queue (the
  // first time only).
  bool checkSilence();

  // The packet paths, on the read task or thread of their source.
  void sipMessageHandler(std::span<const std::uint8_t> datagram);
  void platformMessageHandler(std::span<std::uint8_t> datagram);
  void sendToSIP(std::span<std::uint8_t> datagram);

 private:
  class PlatformAudio;
  explicit audio(Params params);
  boost::asio::awaitable<void> listenLocalMsg(common::async::Signal stop);
  boost::asio::awaitable<void> keepLiveWorker(common::async::Signal stop);
  boost::asio::awaitable<void> silenceWatch(common::async::Signal stop);
  void sipBatch(const sipua::media::rtp::ReceivedBatch& batch);
  void handOverDTMF(std::span<const std::uint8_t> datagram);
  void spawnRun(boost::asio::awaitable<void> task, const char* name, std::uint64_t run);
  void taskEnded(std::uint64_t run);

  std::atomic<std::uint8_t> sipAudioPT_;
  std::atomic<std::uint8_t> kamuAudioPT_;
  const std::uint8_t dtmfPT_;
  PacketChan dtmfSignal_{kDTMFQueueCapacity};
  std::optional<std::uint16_t> dtmfEndBitSeqNum_;  // the read task's own; none: no key yet
  std::uint32_t dtmfEndTimestamp_ = 0;             // the RTP timestamp of that key's event
  std::uint8_t dtmfEndEvent_ = 0;                  // and its event code
  std::shared_ptr<rtpnormalizer::RTPNormalizer> normalizer_;
  const std::optional<SignalChan> lossSignal_;
  Stream stream_;
  PacketChan localMsg_{kPacketQueueCapacity};
  std::atomic<bool> muteLocal_{true};
  std::atomic<std::int64_t> lastAudioPacketIncome_;  // steady clock, nanoseconds
  std::atomic<std::int64_t> lastPlatformPacket_{0};  // steady clock, nanoseconds; 0: none yet
  std::atomic<bool> toEndpoint_{true};
  std::atomic<std::int64_t> toEndpointSince_;  // steady clock, nanoseconds: the watch's start
  std::atomic<bool> silenceReported_{false};
  const std::chrono::seconds silenceLimit_;  // 0: not watched

  std::atomic<bool> started_{false};
  std::once_flag readsStarted_;
  std::mutex mu_;  // the current run
  std::uint64_t runID_ = 0;
  Run run_;
  int tasksLeft_ = 0;
};

}  // namespace retranslator
