/*
 * Builds the two listeners from one configuration, starts them separately and stops them together.
 * New registers the metrics, then creates the public listener and, when a database is given, the
 * local one; neither is started there. Each Start call then starts its listener, and Shutdown
 * stops the local one before the public one.
 */
#include "internal/httpserver/server.h"

#include <utility>

#include "internal/metrics/metrics.h"

namespace httpserver {

common::Result<std::unique_ptr<Server>> Server::New(asio::any_io_executor executor,
                                                    std::shared_ptr<const config::Config> cfg, logger::Logger log,
                                                    ServerOptions options) {
  // Done first, so a failed registration returns before a listener has been made.
  if (auto registered = metrics::RegisterMetrics(*options.registry); !registered) {
    log.Errorf("failed to register metrics: %w", registered.error());
    return std::unexpected(registered.error());
  }
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Server> server(new Server(cfg, log));
  // Overrides whatever number the caller put in the options, and must precede the move of
  // options.webhook below.
  options.webhook.outbound_flag_number = cfg->HTTP.OutboundFlagNumber;
  auto webhook = std::make_shared<const sipcontroller::Controller>(std::move(options.sip_use_case), log,
                                                                   std::move(options.webhook));
  // The public routes keep a reference to the registry, so it must outlive the server.
  server->public_ = Listener::New(executor,
                                  {.host = cfg->HTTP.PublicHost,
                                   .port = static_cast<std::uint16_t>(cfg->HTTP.PublicPort),
                                   .limits = options.limits,
                                   .log = log},
                                  PublicRoutes(cfg, *options.registry, std::move(webhook)));
  if (options.db != nullptr) {
    ListenerOptions local{.host = cfg->HTTP.LocalHost,
                          .port = static_cast<std::uint16_t>(cfg->HTTP.LocalPort),
                          .tls = cfg->HTTP.UseTLS,
                          .tls_cert_file = cfg->HTTP.UseTLS ? cfg->HTTP.HttpsClientCert : std::string(),
                          .tls_key_file = cfg->HTTP.UseTLS ? cfg->HTTP.HttpsClientKey : std::string(),
                          .limits = options.limits,
                          .log = log};
    server->local_ = Listener::New(executor, std::move(local),
                                   LocalRoutes({.db = options.db,
                                                .cfg = cfg,
                                                .log = log,
                                                .auth = std::move(options.auth),
                                                .calls = std::move(options.calls),
                                                .extra_routes = std::move(options.extra_local_routes)}));
  }
  return server;
}

void Server::StartPublicRouter() {
  log_.Info("---- Starting public server, only http support enabled ----");
  public_->Start();
}

void Server::StartLocalServer() {
  if (cfg_->HTTP.UseTLS) {
    log_.Info("---- Starting local server with https support ----");
  } else {
    log_.Info("---- Starting local server, only http support enabled ----");
  }
  // Requires that New was given a database; without one local_ is null.
  local_->Start();
}

asio::awaitable<common::Result<void>> Server::Shutdown() {
  // One point in time for both: if the local listener takes 2 s to stop, the public one has 1 s
  // left.
  const auto deadline = std::chrono::steady_clock::now() + kShutdownTimeout;
  if (local_) {
    auto local = co_await local_->Shutdown(deadline);
    // A local failure is only logged, so that the public listener is still stopped; the caller
    // sees the public result alone.
    if (!local) log_.Errorf("failed to shutdown local router: %w", local.error());
  }
  auto result = co_await public_->Shutdown(deadline);
  if (!result) log_.Errorf("failed to shutdown public router: %w", result.error());
  co_return result;
}

}  // namespace httpserver
