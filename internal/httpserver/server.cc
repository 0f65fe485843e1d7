#include "internal/httpserver/server.h"

#include <utility>

#include "internal/metrics/metrics.h"

namespace httpserver {

common::Result<std::unique_ptr<Server>> Server::New(asio::any_io_executor executor,
                                                    std::shared_ptr<const config::Config> cfg, logger::Logger log,
                                                    ServerOptions options) {
  if (auto registered = metrics::RegisterMetrics(*options.registry); !registered) {
    log.Errorf("failed to register metrics: %w", registered.error());
    return std::unexpected(registered.error());
  }
  std::unique_ptr<Server> server(new Server(cfg, log));
  server->public_ = Listener::New(executor,
                                  {.host = cfg->HTTP.PublicHost,
                                   .port = static_cast<std::uint16_t>(cfg->HTTP.PublicPort),
                                   .limits = options.limits,
                                   .log = log},
                                  PublicRoutes(cfg, *options.registry));
  return server;
}

void Server::StartPublicRouter() {
  log_.Info("---- Starting public server, only http support enabled ----");
  public_->Start();
}

asio::awaitable<common::Result<void>> Server::Shutdown() {
  const auto deadline = std::chrono::steady_clock::now() + kShutdownTimeout;
  auto result = co_await public_->Shutdown(deadline);
  if (!result) log_.Errorf("failed to shutdown public router: %w", result.error());
  co_return result;
}

}  // namespace httpserver
