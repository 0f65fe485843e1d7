#pragma once
// The application: builds every long-lived service in a fixed order (NewApp), starts them and
// serves gRPC on the calling thread (Run), and stops them in order when a termination signal
// comes or a listener ends (gracefulDown). Nothing here returns on a failure of a required
// step: the process ends with status 1 (at start) or 255 (after the shutdown).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

#include "internal/app/whitelist.h"
#include "internal/grpcserver/grpc_server.h"
#include "internal/httpserver/server.h"
#include "internal/usecase/sip_call_usecase.h"
#include "pkg/common/async/blocking_pool.h"
#include "internal/sipcall/calls_manager.h"
#include "internal/services/database/db_service.h"
#include "pkg/config/config.h"
#include "pkg/config/sidetables/side_tables.h"
#include "pkg/grpcclients/api_client.h"
#include "pkg/grpcclients/media_controller.h"
#include "pkg/ipfilter/ip_filter.h"
#include "pkg/sipstack/log/logger.h"
#include "tools/pkg/consul/consul.h"
#include "tools/pkg/logger/logger.h"

typedef struct _GMainLoop GMainLoop;

namespace app {

// How long the shutdown waits for the calls to close before it goes on.
inline constexpr std::chrono::seconds kCallsStopTimeout{15};

// The first event that starts the shutdown: a signal, the end of a listener.
class Trigger;

class App {
 public:
  // `executor` runs the listeners and the request tasks (a pool of threads owned by main);
  // `sip_executor` runs the calls manager and its SIP stack (one thread owned by main).
  static std::unique_ptr<App> NewApp(std::shared_ptr<const config::Config> cfg, const std::string& cf,
                                     boost::asio::any_io_executor executor, boost::asio::any_io_executor sip_executor);
  ~App();

  const logger::Logger& Logger() const { return logger_; }
  // Blocks for the life of the process.
  void Run();

 private:
  App(std::shared_ptr<const config::Config> cfg, logger::Logger log, boost::asio::any_io_executor executor);
  void gracefulDown();
  // Deregisters the own instance (once): at shutdown, or before a fatal end after registering.
  void Deregister();
  [[noreturn]] void Fatal(std::string_view text, const common::Error& cause);

  std::shared_ptr<const config::Config> config_;
  logger::Logger logger_;
  boost::asio::any_io_executor executor_;
  GMainLoop* mainLoop_ = nullptr;
  std::thread main_loop_thread_;
  std::unique_ptr<grpcclients::MediaController> MediaControllerClient;
  std::unique_ptr<grpcclients::APIClient> CapiClient;
  std::shared_ptr<consul::Consul> Consul;
  std::unique_ptr<WhiteList> whitelist_;
  std::shared_ptr<ipfilter::IPFilter> Filter;
  config::Payloads payloads_;
  config::Tenants tenants_;
  config::Organizations organizations_;
  std::unique_ptr<database::DBService> DB;
  std::thread clear_calls_;
  std::shared_ptr<sipcall::CallsManager> SIPCallsManager;
  // Password checks and directory work of the administration API, off the network threads.
  std::shared_ptr<common::async::BlockingPool> adminPool_;
  std::shared_ptr<const usecase::SIPCallUseCase> SipUseCase;
  std::unique_ptr<httpserver::Server> HTTPServer;
  std::unique_ptr<grpcserver::GRPCServer> GRPCServer;
  std::unique_ptr<Trigger> trigger_;
  std::thread shutdown_;
  std::atomic<bool> deregistered_{false};
};

// The diagnostics listener on the HTTP section's DiagnosticsHost and DiagnosticsPort (all
// interfaces, 8080, unless set): a plain status page at "/" and 404 for everything else (no
// profiling, heap or command-line pages). Not started when a configured HTTP port is its
// port; a port that cannot be bound is logged as a warning naming the port and the cause (a
// second instance, or another program holding it), and the service runs on without it.
std::shared_ptr<httpserver::Listener> StartDiagnostics(boost::asio::any_io_executor executor,
                                                       const config::Config& cfg, const logger::Logger& log);

// The SIP stack's level for the service's configured one (Log.Level, as the service logger
// takes it): the stack writes nothing the service level hides.
sipstack::log::Level StackLogLevel(int8_t service_level);

// The name of a termination signal as the shutdown line writes it ("terminated").
std::string SignalName(int signal);

}  // namespace app
