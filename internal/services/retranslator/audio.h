#pragma once
// The audio leg of a call's media relay. From the endpoint: each RTP datagram, as received,
// to the platform's main audio track; RFC 4733 end-of-event packets to the DTMF handler
// instead. To the endpoint: the platform's conference audio or the IVR player's prompt audio,
// chosen by one switch, renumbered by the audio normaliser and stamped with the endpoint's
// payload type.
//
// The endpoint's datagrams are handled on the socket's read task, a receive batch at a time;
// the two sources towards the endpoint are coroutines on the leg's strand. Nothing on these
// paths waits for the DTMF handler, allocates beyond a kept datagram, or calls gRPC.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/strand.hpp>

#include "internal/services/retranslator/relay_util.h"
#include "internal/services/retranslator/retranslator.h"
#include "tools/pkg/rtpnormalizer/rtp_normalizer.h"

namespace retranslator {

class audio : public std::enable_shared_from_this<audio> {
 public:
  struct Params {
    boost::asio::any_io_executor executor;
    std::string host;  // the internal address the socket binds to
    int port = 0;
    Endpoint sipAddr;
    std::uint8_t sipAudioPT = 0;
    std::uint8_t kamuAudioPT = 0;
    std::uint8_t dtmfPT = 0;
    std::shared_ptr<rtcpService> rtcp;
    std::shared_ptr<webrtc::connector::IWebRTCConnection> webRtc;
    std::shared_ptr<rtpnormalizer::RTPNormalizer> normalizer;
    common::async::Signal closed;  // the relay's end: the socket reads run until it
    Clocks clocks;
    RelayTimings timings;
    logger::Logger logger;  // the relay's; the leg logs under "AudioRelay"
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
  void setSipAddr(Endpoint addr) { sipAddr_.Store(addr); }
  const Stream& stream() const { return stream_; }
  const DropCounters& drops() const { return drops_; }

  // The packet paths, on the read task of their source.
  void sipMessageHandler(std::span<const std::uint8_t> datagram);
  void sendToSIP(std::span<std::uint8_t> datagram);

 private:
  explicit audio(Params params);
  boost::asio::awaitable<void> listenWebRTC(common::async::Signal stop);
  boost::asio::awaitable<void> listenLocalMsg(common::async::Signal stop);
  boost::asio::awaitable<void> keepLiveWorker(common::async::Signal stop);
  void handOverDTMF(std::span<const std::uint8_t> datagram);
  void spawn(boost::asio::awaitable<void> task, const char* name, std::uint64_t run);
  void taskEnded(std::uint64_t run);

  boost::asio::any_io_executor executor_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::string host_;
  int port_;
  SharedEndpoint sipAddr_;
  std::atomic<std::uint8_t> sipAudioPT_;
  std::atomic<std::uint8_t> kamuAudioPT_;
  const std::uint8_t dtmfPT_;
  PacketChan dtmfSignal_{kDTMFQueueCapacity};
  std::optional<std::uint16_t> dtmfEndBitSeqNum_;  // the read task's own; none: no key yet
  std::shared_ptr<rtcpService> rtcpController_;
  std::shared_ptr<webrtc::connector::IWebRTCConnection> webRtc_;
  std::shared_ptr<rtpnormalizer::RTPNormalizer> normalizer_;
  Stream stream_;
  PacketChan localMsg_{kPacketQueueCapacity};
  std::atomic<bool> muteLocal_{true};
  std::atomic<std::int64_t> lastAudioPacketIncome_;  // steady clock, nanoseconds
  common::async::Signal closed_;
  Clocks clocks_;
  RelayTimings timings_;
  logger::Logger logger_;
  PacketLog packetLog_;
  DropCounters drops_;

  std::atomic<bool> started_{false};
  std::once_flag readsStarted_;
  std::mutex mu_;  // the current run
  std::uint64_t runID_ = 0;
  Run run_;
  int tasksLeft_ = 0;
};

}  // namespace retranslator
