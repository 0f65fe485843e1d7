#pragma once
// The RTCP of one call's SIP legs: the audio, main video and content RTCP sockets towards the
// endpoint. It turns the endpoint's key-frame requests into requests to the source of what
// the endpoint sees (the SIP translator output, the IVR still picture, the content
// transcoder), sends the endpoint PLIs at most once per second per medium, watches the
// arrival of audio RTCP, and keeps the sender and receiver reports of the main video leg.
// Each socket takes datagrams only from the endpoint (EndpointSource); the endpoint's FIR and
// PLI are throttled alike before they become platform key-frame requests.
//
// Built with the audio leg (NewRtcpService), completed by the main video and content legs
// (OpenMainVideo, OpenContent). No call of the media controller runs on a socket's read
// path: key-frame requests are tasks of their own, counted in PendingRequests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/services/retranslator/relay_util.h"
#include "pkg/common/async/chan.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/async/wait_group.h"
#include "pkg/common/error.h"
#include "pkg/common/log_limiter.h"
#include "pkg/common/locked_value.h"
#include "pkg/grpcclients/media_controller.h"
#include "pkg/sipua/media/rtp/packet.h"
#include "pkg/sipua/media/rtp/rtcp.h"
#include "pkg/sipua/media/rtp/stream.h"
#include "pkg/tools/throttler.h"
#include "tools/pkg/logger/logger.h"

namespace retranslator {

using Endpoint = sipua::media::rtp::Endpoint;

// The clocks of the relay: steady for elapsed time, system for NTP times. Tests inject both.
struct Clocks {
  std::function<std::chrono::steady_clock::time_point()> steady = std::chrono::steady_clock::now;
  std::function<std::chrono::system_clock::time_point()> system = std::chrono::system_clock::now;
  std::int64_t UnixNanos() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(system().time_since_epoch()).count();
  }
};

// A text several tasks read while one replaces it (the conference identifier).
using AtomicText = common::AtomicText;

// Maps RTP time to local time from the two most recent samples.
struct rtpTimestampCalculator {
  std::uint32_t prelastRtpTs = 0;
  std::uint32_t lastRtpTs = 0;
  std::int64_t prelastUnixNano = 0;
  std::int64_t lastUnixNano = 0;

  void update(std::uint32_t rtp_ts, std::int64_t unix_nanos);
  bool ready() const { return prelastRtpTs != 0; }
  // lastRtpTs moved on at the rate of the two samples to `unix_nanos`, modulo 2^32.
  std::uint32_t extrapolate(std::int64_t unix_nanos) const;
};

// Reception of the endpoint's main video since its SSRC was first seen, tracked as in
// RFC 3550 A.1 (highest sequence number, wrap count, late packets tolerated).
struct rtcpReceiverReportStats {
  std::uint16_t initialSequnceNumber = 0;   // base_seq
  std::uint16_t lastSequnceNumber = 0;      // the highest sequence number received
  std::uint32_t lastSequnceNumberCycle = 0; // wraps of lastSequnceNumber
  std::uint32_t badSequenceNumber = 0x10001;  // after a large jump: the number that confirms it
  std::uint32_t packetsReceived = 0;        // since the SSRC was first seen
  std::uint32_t expectedPrior = 0;          // at the previous report
  std::uint32_t receivedPrior = 0;
  rtpTimestampCalculator tsCalculator;      // fed with the endpoint's sender reports
  std::int64_t lastSenderReportUnixNano = 0;  // local arrival of the last of them
  bool haveTransit = false;
  std::uint32_t previousPacketTransitTime = 0;
  double jitter = 0;
};

struct RtcpServiceParams {
  std::string callID;
  std::shared_ptr<AtomicText> eventID;
  std::string sipSession;
  std::shared_ptr<grpcclients::MediaController> mediaController;
  logger::Logger logger;     // the relay's logger; the service logs under its child "RTCP"
  std::string host;          // the internal host address the sockets bind to
  Clocks clocks;
  std::chrono::steady_clock::duration keepAlivePeriod = std::chrono::seconds(10);
  std::chrono::steady_clock::duration reportPeriod = std::chrono::seconds(5);
};

class rtcpService : public std::enable_shared_from_this<rtcpService> {
 public:
  struct Unit {};

  rtcpService(boost::asio::any_io_executor executor, RtcpServiceParams params);

  // The main video and content legs; their sockets are bound here and read from Start*.
  common::Result<void> OpenMainVideo(int port, Endpoint videoAddr, std::shared_ptr<std::atomic<bool>> localVideoMuted);
  common::Result<void> OpenContent(int port, Endpoint contentAddr);
  void StartAudio(common::async::Signal ctx);
  void StartMainVideo(common::async::Signal ctx);
  void StartContent(common::async::Signal ctx);

  // Read callbacks of the three sockets.
  void handleRtcpFromAudioSip(std::span<const std::uint8_t> datagram, const Endpoint& from);
  void handleRtcpFromMainVideoSip(std::span<const std::uint8_t> datagram, const Endpoint& from);
  void handleRtcpFromContentSip(std::span<const std::uint8_t> datagram, const Endpoint& from);

  // A PLI to the endpoint, at most one per second per medium.
  void requestSipMainVideoKeyFrame();
  void requestSipContentKeyFrame();
  void sendPliRequestToSipMainVideo();
  void sendPliRequestToSipContentVideo();

  // Logs the loss and the return of audio RTCP every keepAlivePeriod until `ctx` closes.
  // This and the report task wait with SleepFor: spawn them on a strand.
  boost::asio::awaitable<void> keepLiveWorker(common::async::Signal ctx);
  void checkAudioRtcp();  // one pass of keepLiveWorker
  // The arrival of the endpoint's last decodable audio RTCP datagram (steady clock, ns).
  std::int64_t lastAudioRtcpIncome() const { return lastAudioRtcpPacketIncome_.load(std::memory_order_relaxed); }
  void disconnect();
  // Closes the content RTCP socket of a content leg that could not be built.
  void closeContent();

  // What the legs set.
  void setSipTranslatorID(std::string id);
  void resetLastVideoKeyFrame();  // the SIP translator output was opened
  void setVideoSsrc(std::uint32_t ssrc) { videoSsrc_.store(ssrc, std::memory_order_relaxed); }
  void setVideoTranslatorSsrc(std::uint32_t ssrc) { videoTranslatorSsrc_.store(ssrc, std::memory_order_relaxed); }
  void setContentSsrc(std::uint32_t ssrc) { contentSsrc_.store(ssrc, std::memory_order_relaxed); }
  void setAudioAddr(Endpoint addr);
  void setVideoAddr(Endpoint addr);
  void setContentAddr(Endpoint addr);
  // The RTP source of each medium, which its RTCP socket follows behind NAT.
  void followAudio(std::shared_ptr<const EndpointSource> rtp) { audioAddr_.Follow(std::move(rtp)); }
  void followVideo(std::shared_ptr<const EndpointSource> rtp) { videoAddr_.Follow(std::move(rtp)); }
  void followContent(std::shared_ptr<const EndpointSource> rtp) { contentAddr_.Follow(std::move(rtp)); }
  // The key-frame requests meant for the IVR player's video; call control drains it.
  const common::async::Chan<Unit>& localKeyFrame() const { return localKeyFrame_; }
  const std::string& kamuContentID() const { return kamuContentID_; }
  // The output the endpoint's content key-frame requests go to: kamuContentID while the
  // platform presentation's output is open, empty (requests skipped) while it is closed.
  void setContentOutputID(std::string id);
  std::string contentOutputID() const;
  std::uint32_t videoTranslatorSsrc() const { return videoTranslatorSsrc_.load(std::memory_order_relaxed); }
  std::uint32_t localContentSsrc() const { return localContentSsrc_; }
  // Key-frame requests to the media controller still running.
  const common::async::WaitGroup& PendingRequests() const { return pending_; }
  sipua::media::rtp::RTPStreamController* audioRTCPUDP() const { return audioRTCPUDP_.get(); }
  sipua::media::rtp::RTPStreamController* videoRTCPUDP() const { return videoRTCPUDP_.get(); }
  sipua::media::rtp::RTPStreamController* contentRTCPUDP() const { return contentRTCPUDP_.get(); }

  // Reports of the main video leg.
  void updateSipMainVideoSenderReport(const sipua::media::rtp::Packet& packet);
  void updateSipMainVideoReceiverReport(const sipua::media::rtp::Packet& packet);
  void updateSipMainVideoReceiverReportWithSenderReport(const sipua::media::rtp::rtcp::SenderReport& report);
  std::optional<sipua::media::rtp::rtcp::SenderReport> buildSenderReportToSipMainVideo();
  std::optional<sipua::media::rtp::rtcp::ReceptionReport> buildReceiverReportToSipMainVideo();
  boost::asio::awaitable<void> startSendingRtcpReportsToSipMainVideo(common::async::Signal ctx);
  void sendRtcpSipMainVideoReports();
  void sendRtcpVideoPacket(const sipua::media::rtp::rtcp::Packet& packet);

 private:
  friend common::Result<std::shared_ptr<rtcpService>> NewRtcpService(boost::asio::any_io_executor, RtcpServiceParams,
                                                                      int, Endpoint);
  using Stream = std::shared_ptr<sipua::media::rtp::RTPStreamController>;
  common::Result<Stream> OpenSocket(int port, void (rtcpService::*handler)(std::span<const std::uint8_t>, const Endpoint&));
  void requestKeyFrameOfWhatTheEndpointSees(const logger::Logger& log);
  void requestContentKeyFrame(const logger::Logger& log);
  // One line per second per reason at most.
  void LimitedWarn(const logger::Logger& log, std::string_view reason, const std::string& line);
  void LimitedError(const logger::Logger& log, std::string_view reason, const std::string& line);
  template <class MakeLine>
  void LimitedInfo(const logger::Logger& log, std::string_view reason, MakeLine make);
  // Whether `from` is the endpoint's source on that socket; another's datagram is dropped
  // with a rate-limited line.
  bool fromEndpoint(EndpointSource& source, const Endpoint& from, const logger::Logger& log, std::string_view reason);
  // An endpoint's FIR or PLI through its throttle, then the key-frame request.
  void keyFrameFromEndpoint(tools::Throttler& throttler, const sipua::media::rtp::rtcp::Packet& request,
                            std::string_view kind);
  bool pliDue(std::chrono::steady_clock::time_point& last);
  struct PliTexts;
  void sendPli(const Stream& socket, const std::optional<Endpoint>& to,
               const sipua::media::rtp::rtcp::PictureLossIndication& pli, const PliTexts& texts);
  // The socket and address of one medium, copied under the lock.
  std::pair<Stream, std::optional<Endpoint>> Target(const Stream& socket, const EndpointSource& to) const;

  boost::asio::any_io_executor executor_;
  std::string callID_;
  std::shared_ptr<AtomicText> eventID_;
  std::string sipSession_;
  std::shared_ptr<grpcclients::MediaController> mediaController_;
  std::string host_;
  Clocks clocks_;
  std::chrono::steady_clock::duration keepAlivePeriod_;
  std::chrono::steady_clock::duration reportPeriod_;
  logger::Logger logger_;
  logger::Logger audioLog_;  // the handlers' own children
  logger::Logger videoLog_;
  logger::Logger contentLog_;
  common::LogLimiter limiter_;
  common::async::WaitGroup pending_;

  std::atomic<std::int64_t> lastAudioRtcpPacketIncome_;  // steady clock, nanoseconds
  bool audioRtcpLost_ = false;  // keepLiveWorker's own
  mutable std::mutex mu_;  // the sockets, sipTranslatorID_ and the key-frame times
  EndpointSource audioAddr_;
  EndpointSource videoAddr_;
  EndpointSource contentAddr_;
  std::string sipTranslatorID_;
  std::chrono::steady_clock::time_point lastVideoKeyFrame_;
  std::chrono::steady_clock::time_point lastContentKeyFrame_;
  Stream audioRTCPUDP_;
  Stream videoRTCPUDP_;
  Stream contentRTCPUDP_;
  std::atomic<std::uint32_t> videoSsrc_{0};
  std::atomic<std::uint32_t> videoTranslatorSsrc_{0};
  std::atomic<std::uint32_t> contentSsrc_{0};
  std::uint32_t localContentSsrc_;
  tools::Throttler firThrottler_;  // the main video read task's own
  tools::Throttler pliThrottler_;  // likewise
  std::shared_ptr<std::atomic<bool>> localVideoMuted_;
  common::async::Chan<Unit> localKeyFrame_{5};
  std::string kamuContentID_;
  std::string contentOutputID_;  // under mu_

  std::mutex videoReceiverReportMutex_;
  sipua::media::rtp::rtcp::ReceiverReport videoReceiverReport_;  // SSRC: the endpoint's media SSRC
  rtcpReceiverReportStats videoReceiverReportStats_;
  std::mutex videoSenderReportMutex_;
  sipua::media::rtp::rtcp::SenderReport videoSenderReport_;
  rtpTimestampCalculator videoRtcpTsCalc_;
};

// The audio leg's part: the service with its audio RTCP socket on `audioPort`; failure
// "failed to create audio rtcp: %v".
common::Result<std::shared_ptr<rtcpService>> NewRtcpService(boost::asio::any_io_executor executor,
                                                            RtcpServiceParams params, int audioPort, Endpoint audioAddr);

}  // namespace retranslator
