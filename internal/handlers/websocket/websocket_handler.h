#pragma once
// WebSocketHandler: one call's platform signalling events. Connect opens the signalling
// WebSocket through the call's connector, subscribes the call to its conference and watches
// the connection; every "server:" notification that arrives then becomes actions on the call:
// shared flags, IVR prompts, microphone and camera at the platform, the presentation floor,
// the WebRTC peer, breakout-room moves, reconnects after a disconnect notice, and the close.
//
// The connection's reader never waits on a handler: the message callback only queues the
// envelope, and a dispatcher of the handler's own handles one message at a time in arrival
// order, so pings and answers are read while a PIN wait or a prompt holds a handler. The
// handler reaches its call through CallLink, held by weak_ptr: a call that is gone is not
// kept alive by its own platform events.
//
//   auto ws = handlers::websocket::NewWebSocketHandler(params);
//   if (auto connected = co_await ws->Connect(); !connected) ...
//   ...
//   co_await ws->Disconnect();

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/types/sipcall/call_types.h"
#include "pkg/common/async/clock.h"
#include "pkg/common/error.h"
#include "pkg/config/config.h"
#include "pkg/webrtc/model/messages.h"
#include "tools/pkg/logger/logger.h"

namespace webrtc::connector {
class IWebRTCConnection;
}
namespace handlers::dtmf {
class HandlerDTMF;
}

namespace handlers::websocket {

// What the handler needs of its call: the close (CloseCallExecution, which ends the SIP
// session) and the dialog's requests.
class CallLink {
 public:
  virtual ~CallLink() = default;
  virtual boost::asio::awaitable<void> CloseCallExecution(std::string reason) = 0;
  virtual bool HasSession() const = 0;
  // The dialog ended (a BYE went out or came in): no further BYE.
  virtual bool SessionEnded() const = 0;
  virtual common::Result<void> Bye() = 0;
  // A BYE of the handler's own (unless the dialog has ended), then the close with `reason`, as
  // one step of the call: the dialog's end that answers the BYE, however soon it comes, finds
  // the call closed with this reason.
  virtual boost::asio::awaitable<void> ByeAndClose(std::string reason) = 0;
  virtual common::Result<void> End() = 0;
  virtual common::Result<void> Info(std::string body, std::string content_type) = 0;
  // The WebRTC connection to the platform is up (ICE connected); told after each connect.
  virtual void OnWebRTCConnected() = 0;
  // The join waits on a person (a host's approval, the caller's access code), not on work.
  virtual void OnJoinWaits() {}
};

// The waits of the handler; tests scale them down.
struct Timings {
  common::async::Duration kickPause = std::chrono::milliseconds(100);
  common::async::Duration waitConnect = std::chrono::seconds(1);
  common::async::Duration step = std::chrono::milliseconds(100);  // the after-move and after-reconnect steps
  common::async::Duration reconnectPause = std::chrono::seconds(2);
  common::async::Duration earlyContentPeriod = std::chrono::milliseconds(1500);
  common::async::Duration pinKeyFrameDelay = std::chrono::seconds(1);
};

class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
  virtual boost::asio::awaitable<common::Result<void>> Connect() = 0;
  virtual boost::asio::awaitable<void> Disconnect() = 0;
  virtual std::shared_ptr<webrtc::connector::IWebRTCConnection> GetWebRTCConnection() const = 0;
  // A key-frame request to the SIP endpoint as an INFO in the dialog.
  virtual common::Result<void> SIPInfoPli(bool first, bool withoutStreamID, const std::string& label) = 0;
  virtual void UpdateMediaParams(sipcall::MediaFormats formats) = 0;
  virtual void WebRTCPli() = 0;
  // Handles one platform message now (the dispatcher's step; the message callback only queues).
  virtual boost::asio::awaitable<common::Result<void>> HandleMessage(webrtc::model::BaseRequest message) = 0;
};

struct Params {
  std::string UserID;
  std::weak_ptr<CallLink> call;
  std::shared_ptr<dtmf::HandlerDTMF> dtmfHandler;
  sipcall::MediaFormats mediaFormats;
  bool isDualVideoEnabled = false;
  // The call's shared values; the handler keeps them as long as its tasks run.
  std::shared_ptr<sipcall::AtomicSignals> atomics;
  sipcall::ServiceControllers services;
  std::shared_ptr<webrtc::connector::IWebRTCConnection> webRtc;
  sipcall::WebSocketHandlerConfig WScfg;
  std::shared_ptr<const config::Config> cfg;
  logger::Logger logger;
  boost::asio::any_io_executor executor;
  Timings timings;
};

std::shared_ptr<WebSocketHandler> NewWebSocketHandler(Params params);

// The INFO body asking for a key frame; 191 bytes without a stream id.
std::string PictureFastUpdateBody(const std::string& streamID);

// The envelope as the log shows it: access codes, tokens and tickets masked.
std::string RedactedEnvelope(const webrtc::model::BaseRequest& message);

}  // namespace handlers::websocket
