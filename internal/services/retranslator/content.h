#pragma once
// The content (presentation) leg of a call's media relay, one direction at a time. From SIP:
// the endpoint's presentation unchanged to a transcoder output, whose VP8 comes back
// renumbered to the WebRTC peer's presentation track, while the platform is told that this
// participant shares its screen. From the platform: the peer's presentation unchanged to a
// second transcoder output, whose output goes unchanged to the endpoint.
//
// The platform's presentation is handed over by the peer on its streaming thread (a direct
// call to the transcoder's socket: no queue, no copy, no lock but the address's, uncontended);
// it is dropped while the direction from the platform does not run.
//
// A start claims its direction before anything else (a refused start touches nothing of the
// running one); a started direction runs until its stop or the call's context, and its way
// out runs the stop steps (screen-sharing notice, output removal) exactly once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <boost/asio/strand.hpp>

#include "internal/services/retranslator/leg.h"

namespace retranslator {

class content : public LegBase, public std::enable_shared_from_this<content> {
 public:
  // rtcp: its content part open, so that its kamuContentID names our output.
  struct Params : LegParams {
    medianegotiator::Media mediaParams;
    std::shared_ptr<rtpnormalizer::RTPNormalizer> sipNormalizer;
  };
  static common::Result<std::shared_ptr<content>> New(Params params);

  // The start's result once the direction runs or was refused.
  boost::asio::awaitable<common::Result<void>> startSIP(common::async::Signal ctx);
  boost::asio::awaitable<common::Result<void>> startKAMU(common::async::Signal ctx);
  // Ends a running (or starting) direction and waits for its stop steps.
  boost::asio::awaitable<void> stopSIP();
  boost::asio::awaitable<void> stopKAMU();
  // Signals both directions to stop without waiting.
  void stopAll();
  void disconnect();

  bool transmitingSIP() const { return transmitingSIP_.load(); }
  bool transmitingKAMU() const { return transmitingKAMU_.load(); }
  const std::string& sipTranscoderID() const { return sipTranscoderID_; }
  const std::string& kamuTranscoderID() const { return kamuTranscoderID_; }
  const medianegotiator::Media& mediaParams() const { return mediaParams_; }
  int localPort() const { return sipUDP_->LocalAddr().port(); }

  // The packet path of the platform's presentation, on the peer's streaming thread.
  void platformMessageHandler(std::span<const std::uint8_t> datagram);

 private:
  enum Owner { kNone, kSIP, kKAMU };
  class PlatformPresentation;
  explicit content(Params params);
  void sipBatch(const sipua::media::rtp::ReceivedBatch& batch);
  void sipTranscoderBatch(const sipua::media::rtp::ReceivedBatch& batch);
  void kamuTranscoderBatch(const sipua::media::rtp::ReceivedBatch& batch);
  // Claims a direction and makes its run; the refusal text otherwise.
  common::Result<Run> claim(Owner direction, const common::async::Signal& ctx, common::async::Signal& stop);
  void release(Owner direction, const Run& run);
  boost::asio::awaitable<common::Result<void>> openSIPTranscoder();
  boost::asio::awaitable<common::Result<void>> openKAMUTranscoder(common::async::Signal stop);
  boost::asio::awaitable<void> stopSIPTransmission();
  boost::asio::awaitable<void> stopKAMUTransmission();
  boost::asio::awaitable<void> runSIP(Run run, common::async::Signal stop, common::async::Signal ctx);
  boost::asio::awaitable<void> runKAMU(Run run, common::async::Signal stop, common::async::Signal ctx);
  boost::asio::awaitable<void> sipChecker(common::async::Signal stop);
  boost::asio::awaitable<void> kamuChecker(common::async::Signal stop);
  // The presentation's MIME type once the peer has seen one, waiting for its first packet
  // (for timings_.mimeTypeWait at most); empty if none came.
  boost::asio::awaitable<std::string> presentationMimeType(common::async::Signal stop);
  boost::asio::awaitable<void> stopRun(Owner direction);
  void startReads();

  const medianegotiator::Media mediaParams_;
  std::shared_ptr<rtpnormalizer::RTPNormalizer> sipNormalizer_;
  Stream sipUDP_;
  Stream sipTranscoderUDP_;
  Stream kamuTranscoderUDP_;
  const std::string sipTranscoderID_;
  const std::string kamuTranscoderID_;
  SharedEndpoint sipTranscoderAddr_;
  SharedEndpoint kamuTranscoderAddr_;
  std::atomic<bool> transmitingSIP_{false};
  std::atomic<bool> transmitingKAMU_{false};
  // Closed by the next packet of the platform's presentation while a start waits for its type
  // (awaitingPresentation_ set, so that the packet path reads only the flag otherwise).
  std::atomic<bool> awaitingPresentation_{false};
  std::atomic<std::shared_ptr<const common::async::Signal>> presentationSeen_;
  std::once_flag readsStarted_;

  std::mutex mu_;  // the owner, the runs and the events the outputs were made in
  Owner owner_ = kNone;
  Run sipRun_;
  Run kamuRun_;
  std::string sipTranscoderEvent_;
  std::string kamuTranscoderEvent_;
};

}  // namespace retranslator
