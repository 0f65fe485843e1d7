#pragma once
// The administration HTTP server: the public listener (health check, service information,
// metrics, the caller-ID webhook; no authentication) built on the listener core, with its end queue and the one
// shutdown of 3 s.
//
//   auto server = Server::New(executor, cfg, log);     // registers the service metrics
//   server.value()->StartPublicRouter();               // returns at once
//   co_await server.value()->NotifyPublicServer().Receive();   // the listener's end
//   co_await server.value()->Shutdown();

#include <chrono>
#include <memory>

#include "internal/controllers/sipcontroller/controller.h"
#include "internal/httpserver/listener.h"
#include "internal/httpserver/local_routes.h"
#include "internal/metrics/prometheus.h"
#include "pkg/common/async/chan.h"
#include "pkg/common/error.h"
#include "pkg/config/config.h"
#include "tools/pkg/logger/logger.h"

namespace httpserver {

// How long Shutdown lets requests in flight finish.
inline constexpr std::chrono::seconds kShutdownTimeout{3};

struct ServerOptions {
  Limits limits{};  // of both listeners
  // Where the service metrics are registered and what /metrics serves.
  metrics::Registry* registry = &metrics::DefaultRegistry();
  // The local listener (the administration API) is built when the storage is given.
  database::DBService* db = nullptr;
  middlewares::AuthOptions auth{};
  calls::CallsControllerOptions calls{};  // the calls manager and the placing of calls
  // The room check of the caller-ID webhook (none: no room is checked) and the webhook's
  // bounds; its outbound-flag number is HTTP.OutboundFlagNumber.
  std::shared_ptr<const usecase::SIPCallUseCase> sip_use_case = {};
  sipcontroller::ControllerOptions webhook{};
  std::function<void(Router&)> extra_local_routes = {};  // tests only
};

class Server {
 public:
  // Registers the service metrics; on failure logs "failed to register metrics: %w" and gives
  // the error.
  static common::Result<std::unique_ptr<Server>> New(asio::any_io_executor executor,
                                                     std::shared_ptr<const config::Config> cfg, logger::Logger log,
                                                     ServerOptions options = {});

  // Serves plain HTTP on HTTP.PublicHost:PublicPort in a task of its own; returns at once.
  void StartPublicRouter();
  // One error when the public listener ends, then closed.
  common::async::Chan<common::Error> NotifyPublicServer() const { return public_->Ended(); }
  // The public listener's bound port (0 before StartPublicRouter or when it failed).
  std::uint16_t PublicPort() const { return public_->Port(); }

  // Serves the administration API on HTTP.LocalHost:LocalPort (HTTPS with HTTP.UseTLS) in a
  // task of its own; returns at once.
  void StartLocalServer();
  common::async::Chan<common::Error> NotifyLocalServer() const { return local_->Ended(); }
  std::uint16_t LocalPort() const { return local_ ? local_->Port() : 0; }

  // Stops the listeners within one deadline of kShutdownTimeout; gives the public one's result.
  asio::awaitable<common::Result<void>> Shutdown();

 private:
  Server(std::shared_ptr<const config::Config> cfg, logger::Logger log) : cfg_(std::move(cfg)), log_(std::move(log)) {}

  std::shared_ptr<const config::Config> cfg_;
  logger::Logger log_;
  std::shared_ptr<Listener> public_;
  std::shared_ptr<Listener> local_;
};

// The route of the caller-ID webhook on the public listener.
inline constexpr std::string_view kWebhookRoute = "/v1/sip/veduzarar";

// The handler of the public routes: GET /ping, /service-info, /metrics and, with a webhook,
// its route.
Handler PublicRoutes(std::shared_ptr<const config::Config> cfg, const metrics::Registry& registry,
                     std::shared_ptr<const sipcontroller::Controller> webhook = nullptr);

}  // namespace httpserver
