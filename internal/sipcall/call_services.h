#pragma once
// The per-call services that a call builds at start-up (platform connector, BFCP floor
// control, media relay, IVR player, DTMF handler, signalling event handler), made through
// factories so that tests put recording doubles in their place, and the waits of the call's
// start-up and watchers, which tests scale down.
//
//   auto services = sipcall::DefaultCallServices(io.get_executor(), &players_pool);
//   services.Relay = [&](auto params) { return fake_relay; };   // a test's own relay

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "internal/handlers/dtmf/dtmf_handler.h"
#include "internal/handlers/websocket/websocket_handler.h"
#include "internal/medianegotiator/bfcp.h"
#include "internal/services/bfcpmanager/bfcp_manager.h"
#include "internal/services/mediaplayer/media_player.h"
#include "internal/services/retranslator/retranslator.h"
#include "pkg/common/async/blocking_pool.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/error.h"
#include "pkg/config/config.h"
#include "pkg/webrtc/connector/connector.h"
#include "tools/pkg/logger/logger.h"

namespace sipcall {

// The waits of a started call.
struct CallTimings {
  std::chrono::milliseconds KeyFramePeriod{300};   // between two looks of the first key-frame request
  int KeyFrameRounds = 100;
  std::chrono::milliseconds JoinGreetDelay{500};   // connected to the greeting
  std::chrono::milliseconds WebinarPause{1000};    // around the webinar announcement
  common::async::Duration KeySilence = std::chrono::seconds(3);
  handlers::websocket::Timings WebSocket;
  retranslator::RelayTimings Relay;
};

struct PlayerArgs {
  std::map<std::string, std::string> AudioFiles;
  std::map<std::string, std::string> VideoFiles;
  std::function<void(bool)> AudioSwitch;
  std::function<void(bool)> VideoSwitch;
  std::optional<retranslator::PacketChan> Audio;
  std::optional<retranslator::PacketChan> Video;
  common::async::Signal Stop;  // the call's player stop signal
  logger::Logger Log;
};

struct BfcpArgs {
  bfcpmanager::CallFlags Flags;
  bool IsClient = false;
  medianegotiator::BfcpCredentials Creds;
  std::shared_ptr<webrtc::connector::IWebRTCConnection> Conn;
  int LocalPort = 0;
  std::shared_ptr<const config::Config> Cfg;
  logger::Logger Log;
};

struct CallServiceFactories {
  std::function<std::shared_ptr<webrtc::connector::IWebRTCConnection>(const grpcclients::APIClient*,
                                                                      const logger::Logger&, const config::Config&)>
      Connector;
  std::function<common::Result<std::shared_ptr<bfcpmanager::BFCPManager>>(BfcpArgs)> Bfcp;
  std::function<common::Result<std::shared_ptr<retranslator::Retranslator>>(retranslator::RetranslatorParams)> Relay;
  std::function<std::shared_ptr<mediaplayer::MediaPlayer>(PlayerArgs)> Player;
  std::function<std::shared_ptr<handlers::dtmf::HandlerDTMF>(handlers::dtmf::Params)> Dtmf;
  std::function<std::shared_ptr<handlers::websocket::WebSocketHandler>(handlers::websocket::Params)> WebSocket;
};

// The services of the running server. The floor control's and the players' tasks run on
// `executor`; the players change their pipelines' states on `players` (it outlives the calls).
CallServiceFactories DefaultCallServices(boost::asio::any_io_executor executor, common::async::BlockingPool* players);

}  // namespace sipcall
