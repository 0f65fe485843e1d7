#pragma once
// BFCPManager: one call's BFCP floor control over UDP with the SIP endpoint, in the client
// role (the endpoint is the floor control server) or the server role, tied to the content
// directions of the call's media relay: a floor granted to the endpoint relays its
// presentation to the platform, a platform presentation is offered to the endpoint.
//
//   auto bfcp = NewBFCPManager(flags, isClient, creds, conn, ports.BfcpIncomePort, cfg, log, env);
//   (*bfcp)->SetRelay(relay);
//   (*bfcp)->Start(ctx);                   // role loop, read loop and keep-alive
//   co_await (*bfcp)->ProvideSIPFloor();   // a platform participant presents
//   (*bfcp)->Close();
//
// Every wait is a timer wait or a queue wait of a coroutine; no thread is held. Reliability
// over UDP is a fixed redundancy: every message but Hello, HelloAck and Error goes out three
// times, 1 ms apart. As floor control server it takes only messages with the call's
// conference, user and floor ids from the SDP; what it cannot take, in either role, is answered
// by one Error of the RFC 8855 code, within a budget per window.

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "internal/medianegotiator/bfcp.h"
#include "internal/services/retranslator/retranslator.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/error.h"
#include "pkg/config/config.h"
#include "pkg/webrtc/connector/connector.h"
#include "tools/pkg/logger/logger.h"

namespace bfcpmanager {

class BFCPManager {
 public:
  virtual ~BFCPManager() = default;

  // Ends the role loop, which closes the socket. Once per service; never waits.
  virtual void Close() = 0;
  virtual bool IsBFCPVerified() const = 0;
  virtual bool IsSIPStreaming() const = 0;
  // The endpoint's presentation is cut off by the platform.
  virtual boost::asio::awaitable<void> ManualContentRelease() = 0;
  // A platform participant presents: waits for the Hello exchange (ten tries a retry period
  // apart, then goes on), then asks for the floor (client) or grants it to the endpoint and
  // starts the platform's content towards it (server).
  virtual boost::asio::awaitable<void> ProvideSIPFloor() = 0;
  // The platform presentation ended.
  virtual boost::asio::awaitable<void> ReleaseSIPFloor() = 0;
  // Attaches the call's media relay; once, before Start.
  virtual void SetRelay(std::shared_ptr<retranslator::Retranslator> relay) = 0;
  // Starts the role loop, the socket's read loop and the keep-alive; they end with `ctx`
  // or Close.
  virtual void Start(common::async::Signal ctx) = 0;
  // A new peer after a re-INVITE; an empty IP or port 0 keeps the old one. Error: "failed to
  // resolve bfcp udp address: %v".
  virtual common::Result<void> UpdateBFCPPorts(const medianegotiator::BfcpCredentials& creds) = 0;
};

// The call's flags the floor control reads (owned by the call; the pointers keep them alive).
struct CallFlags {
  std::shared_ptr<const std::atomic<bool>> IsPinLocked;
  std::shared_ptr<const std::atomic<bool>> IsWebinar;
  std::shared_ptr<const std::atomic<bool>> IsSpeaker;
  std::shared_ptr<const std::atomic<bool>> InWaitingRoom;
};

// The periods of the floor control, as the service runs them; tests scale them down.
struct Timings {
  std::chrono::steady_clock::duration firstHello = std::chrono::seconds(1);
  std::chrono::steady_clock::duration helloPeriod = std::chrono::seconds(5);
  std::chrono::steady_clock::duration verifyRetry = std::chrono::seconds(1);  // ProvideSIPFloor's wait
  int verifyTries = 10;
  std::chrono::steady_clock::duration resendGap = std::chrono::milliseconds(1);  // of the threefold sends
  std::chrono::steady_clock::duration warnEvery = std::chrono::seconds(1);  // one line per reason
  // Error answers to the peer's bad messages: at most so many in each window, so that a flood
  // of garbage is not answered at its own rate.
  int errorReplies = 10;
  std::chrono::steady_clock::duration errorWindow = std::chrono::seconds(1);
};

struct Env {
  boost::asio::any_io_executor executor;
  Timings timings;
};

// Binds the BFCP socket on `HostInternalAddr` and `localPort` towards the peer of `creds`.
// Errors: the peer address's resolution error; "failed to open bfcp udp connection: %v".
common::Result<std::shared_ptr<BFCPManager>> NewBFCPManager(
    CallFlags flags, bool isClient, const medianegotiator::BfcpCredentials& creds,
    std::shared_ptr<webrtc::connector::IWebRTCConnection> conn, int localPort, const config::Config& cfg,
    const logger::Logger& log, Env env);

// The address the service's socket is bound to (a local port of 0 picks a free one).
boost::asio::ip::udp::endpoint BfcpLocalAddr(const BFCPManager& manager);

}  // namespace bfcpmanager
