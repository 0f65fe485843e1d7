#pragma once
// What every leg of the relay is made of: the call's values it reads, the endpoint's address
// and source, its strand for coroutines, the sockets' executor, the relay's end signal, clocks, periods, its logger and
// rate-limited packet lines, and the tasks it started.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/strand.hpp>

#include "internal/services/retranslator/relay_util.h"
#include "internal/services/retranslator/retranslator.h"
#include "pkg/common/async/wait_group.h"
#include "tools/pkg/rtpnormalizer/rtp_normalizer.h"

namespace retranslator {

struct LegParams {
  boost::asio::any_io_executor executor;
  std::shared_ptr<const config::Config> cfg;  // SIP.HostInternalAddr: where the sockets bind
  std::string callID;
  std::shared_ptr<AtomicText> eventID;
  Endpoint sipAddr;  // the endpoint's RTP address of the leg's medium
  flatsdp::LocalPorts ports;
  std::shared_ptr<rtcpService> rtcp;
  std::shared_ptr<webrtc::connector::IWebRTCConnection> webRtc;
  std::shared_ptr<grpcclients::MediaController> mediaController;
  common::async::Signal closed;  // the relay's end: the socket reads run until it
  Clocks clocks;
  RelayTimings timings;
  logger::Logger logger;  // the relay's; each leg logs under its own child
};

class LegBase {
 public:
  const DropCounters& drops() const { return drops_; }
  // The leg's tasks still running (tests wait for them).
  const common::async::WaitGroup& pending() const { return pending_; }
  void setSipAddr(Endpoint addr) { sipAddr_->Store(addr); }
  // The endpoint's address and source on the leg's endpoint socket (its RTCP follows it).
  std::shared_ptr<const EndpointSource> source() const { return sipAddr_; }
  // Whether a datagram from `from` on the leg's endpoint socket is the endpoint's; another
  // source's is counted and logged (rate-limited) and must be dropped.
  bool fromEndpoint(const Endpoint& from);

 protected:
  LegBase(LegParams params, std::string_view name);
  // A task of the leg on its strand, which keeps `keep` (the leg) alive until it ends; a
  // failure inside is logged as the relay's recovery.
  void spawn(std::shared_ptr<const void> keep, boost::asio::awaitable<void> task, const char* name,
             std::function<void()> on_exit = {});
  // A socket on the internal address whose receive batches go to `handler` while `self` lives.
  template <class Leg>
  common::Result<Stream> openStream(const std::shared_ptr<Leg>& self, int port,
                                    void (Leg::*handler)(const sipua::media::rtp::ReceivedBatch&)) {
    std::weak_ptr<Leg> weak = self;
    return sipua::media::rtp::NewRtpUDPStream(
        executor_, cfg_->SIP.HostInternalAddr, port, port, 3,
        [weak, handler](const sipua::media::rtp::ReceivedBatch& batch) {
          if (auto leg = weak.lock()) ((*leg).*handler)(batch);
        });
  }
  // Transcoded video to a track of the peer: renumbered in place, written as it then is.
  void toPlatform(const sipua::media::rtp::ReceivedBatch& batch, rtpnormalizer::RTPNormalizer& normalizer,
                  common::Result<void> (webrtc::connector::IWebRTCConnection::*write)(std::span<const std::uint8_t>));

  // A transcoder output that sends to `target`'s local address and asks our gRPC entry for
  // key frames; a refusal is logged with `failText` and counted.
  struct Quality {
    int width, height, bitrateKbps, framerate;
  };
  boost::asio::awaitable<common::Result<grpcclients::TranscoderInput>> addTranscoder(
      std::string event, std::string id, const Stream& target, std::int64_t outPayload, int inCodec, int outCodec,
      Quality quality, const char* failText);

  boost::asio::any_io_executor executor_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<const config::Config> cfg_;
  std::string callID_;
  std::shared_ptr<AtomicText> eventID_;
  const std::shared_ptr<EndpointSource> sipAddr_ = std::make_shared<EndpointSource>();
  flatsdp::LocalPorts ports_;
  std::shared_ptr<rtcpService> rtcpController_;
  std::shared_ptr<webrtc::connector::IWebRTCConnection> webRtc_;
  std::shared_ptr<grpcclients::MediaController> mediaController_;
  common::async::Signal closed_;
  Clocks clocks_;
  RelayTimings timings_;
  logger::Logger logger_;
  PacketLog packetLog_;
  DropCounters drops_;
  common::async::WaitGroup pending_;
};

}  // namespace retranslator
