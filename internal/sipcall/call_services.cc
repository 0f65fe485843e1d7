/*
 * Binds each factory to the real constructor of its service. The factories hold no service
 * themselves: a call hands in its own arguments and gets a new object. What differs per call
 * travels in those arguments, while the executor and the pool are captured once here.
 */
#include "internal/sipcall/call_services.h"

#include "internal/services/mediaplayer/player/player.h"

namespace sipcall {

CallServiceFactories DefaultCallServices(boost::asio::any_io_executor executor, common::async::BlockingPool* players) {
  CallServiceFactories f;
  f.Connector = [](const grpcclients::APIClient* api, const logger::Logger& log, const config::Config& cfg)
      -> std::shared_ptr<webrtc::connector::IWebRTCConnection> {
    return webrtc::connector::NewWebrtcConn(api, log, webrtc::connector::OptionsFromConfig(cfg.Webrtc));
  };
  f.Bfcp = [executor](BfcpArgs a) {
    // Cfg is dereferenced here, so the arguments must carry a configuration.
    return bfcpmanager::NewBFCPManager(std::move(a.Flags), a.IsClient, a.Creds, std::move(a.Conn), a.LocalPort,
                                       *a.Cfg, a.Log, {.executor = executor, .timings = {}});
  };
  f.Relay = [](retranslator::RetranslatorParams params) { return retranslator::NewRetranslator(std::move(params)); };
  // The pool is captured as a plain pointer, so this factory must not be used after the pool is
  // gone.
  f.Player = [executor, players](PlayerArgs a) {
    return mediaplayer::player::NewGstProcessor(std::move(a.AudioFiles), std::move(a.VideoFiles),
                                                std::move(a.AudioSwitch), std::move(a.VideoSwitch),
                                                std::move(a.Audio), std::move(a.Video), a.Stop, a.Log,
                                                {.executor = executor, .pool = players});
  };
  f.Dtmf = [](handlers::dtmf::Params params) { return handlers::dtmf::NewDTMFHandler(std::move(params)); };
  f.WebSocket = [](handlers::websocket::Params params) {
    return handlers::websocket::NewWebSocketHandler(std::move(params));
  };
  return f;
}

}  // namespace sipcall
