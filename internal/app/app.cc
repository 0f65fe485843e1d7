/*
 * Builds the service's long-lived objects in dependency order, starts them, and takes them down
 * again on a thread of its own. NewApp passes each finished object to the ones built after it,
 * many as raw pointers or references, so App has to outlive its users. Run launches the shutdown
 * thread first and then the SIP, HTTP and gRPC servers. That thread sleeps on the Trigger until a
 * signal, a failed SIP start or an ended HTTP listener fires it, then stops the services and ends
 * the process without returning to Run.
 */
#include "internal/app/app.h"

#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <condition_variable>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <glib.h>
#include <gst/gst.h>

#include "internal/services/database/localstorage/new_local_storage.h"
#include "pkg/common/async/spawn.h"
#include "pkg/grpcclients/clients.h"
#include "pkg/sipua/utils/structured_logger.h"
#include "tools/pkg/logger/plain.h"

namespace app {

namespace asio = boost::asio;

// The first event that starts the shutdown; later ones are dropped.
class Trigger {
 public:
  // Takes a closure instead of writing the log itself, so only the winning event is logged, and on
  // the shutdown thread. If SIGTERM arrives and a listener then ends because of it, the second
  // call finds fired_ set and its line is discarded.
  void Fire(std::function<void()> log_line) {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    line_ = std::move(log_line);
    cv_.notify_all();
  }
  // Blocks until Fire has run. The predicate also covers a Fire that came before the wait began:
  // fired_ is already true and the call returns at once, so no event is lost to thread timing.
  std::function<void()> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return fired_; });
    return line_;
  }

 private:
  // Guards fired_ and line_, which executor threads write and the shutdown thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
  std::function<void()> line_;
};

// The administration API's outgoing calls: a call to a SIP terminal through a stored trunk.
calls::PlaceCall PlaceCallsThrough(std::shared_ptr<sipcall::CallsManager> manager) {
  // The closure holds its own shared_ptr, so the manager stays alive as long as the HTTP server
  // can still place a call.
  return [manager = std::move(manager)](calls::OutgoingCall call) {
    return manager->HandleRestOutgoingCall({.KamuSlug = std::move(call.KamuSlug),
                                            .KamuRoom = std::move(call.KamuRoom),
                                            .Remote = std::move(call.Remote),
                                            .Bandwidth = call.Bandwidth,
                                            .TrunkID = std::move(call.TrunkID),
                                            .TrunkName = std::move(call.TrunkName)});
  };
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGABRT: return "aborted";
    case SIGHUP: return "hangup";
    default: return "signal " + std::to_string(signal);
  }
}

App::App(std::shared_ptr<const config::Config> cfg, logger::Logger log, asio::any_io_executor executor)
    : config_(std::move(cfg)),
      logger_(std::move(log)),
      executor_(std::move(executor)),
      trigger_(std::make_unique<Trigger>()) {}

App::~App() = default;

// Deregisters before logging because Fatalf ends the process; afterwards nothing could remove the
// instance from Consul. It works at any stage of NewApp, since Deregister does nothing while
// Consul is still null.
void App::Fatal(std::string_view text, const common::Error& cause) {
  Deregister();
  logger_.Fatalf(logger::Text(text), cause);
}

void App::Deregister() {
  // The null test comes first, so a call made without Consul leaves the flag untouched. The atomic
  // exchange lets one caller through when Fatal and gracefulDown run on different threads. The
  // flag is set before the work, so a failed lookup is not tried again.
  if (!Consul || deregistered_.exchange(true)) return;
  // Stopped first, so that no pass registers the instance again behind the deregistration.
  Consul->StopReRegistration();
  const std::string& id = config_->ServiceNodeID;
  auto instances = Consul->GetService(config_->Consul.ServiceGroup, "");
  if (!instances) {
    logger_.Warnf("error get service %v instances, err=%v", id, instances.error());
    return;
  }
  // The service group can hold instances of other nodes, so only an exact ID match is removed. If
  // the own instance is not listed, nothing is sent or logged.
  for (const auto& instance : *instances) {
    if (instance.ID != id) continue;
    if (auto done = Consul->DeregisterAgentService(id); !done) {
      logger_.Warnf("error deregister service %v err=%v", id, done.error());
    } else {
      logger_.Infof("deregister service %v complete", id);
    }
  }
}

std::unique_ptr<App> App::NewApp(std::shared_ptr<const config::Config> cfg, const std::string& cf,
                                 asio::any_io_executor executor, asio::any_io_executor sip_executor) {
  // GST_DEBUG=0 is set by main before any thread starts; here GStreamer only initialises.
  gst_init(nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The second reference outlasts gracefulDown: two are held here, the unref there leaves one, and
  // the loop's memory stays valid for the thread that may still be returning from g_main_loop_run.
  g_main_loop_ref(loop);

  auto log = logger::NewLogger(
      {.Level = logger::LevelFromConfig(cfg->Log.Level), .UDP = cfg->Log.UDP, .FileOutput = false, .FilePath = ""});
  // No service logger exists yet, hence the plain one; from the App's construction on, failures go
  // through Fatal.
  if (!log) logger::PlainFatalf("failed to start logger: %s", log.error());
  // Before the calls manager makes the stack's loggers.
  sipua::utils::SetStructuredLoggerMostLevel(StackLogLevel(logger::LevelFromConfig(cfg->Log.Level)));
  for (const auto& key : cfg->UnknownKeys) log->Warnf("unknown configuration key %s: no setting reads it", key);
  // Captures a copy of the logger rather than the App, so the handler does not depend on the App's
  // lifetime.
  common::async::SetExceptionLog([l = *log](std::string_view task, std::string_view what) {
    l.Errorf("task %s failed: %s", task, what);
  });
  std::unique_ptr<App> app(new App(cfg, *log, executor));
  app->mainLoop_ = loop;
  app->main_loop_thread_ = std::thread([loop] { g_main_loop_run(loop); });

  auto mk = grpcclients::NewMediaControllerGrpcClient(*cfg, app->logger_);
  if (!mk) app->Fatal("failed to start mediacontroller grpc client: %s", mk.error());
  app->MediaControllerClient = std::move(*mk);
  auto capi = grpcclients::NewCapiGrpcClient(*cfg, app->logger_);
  if (!capi) app->Fatal("failed to start capi grpc client: %s", capi.error());
  app->CapiClient = std::move(*capi);

  // Consul is optional: a failure is logged and the pointer stays null, which the white list
  // receives and Deregister checks.
  if (cfg->Consul.Enabled) {
    if (auto agent = consul::InitConsul(*cfg, app->logger_); agent) {
      app->Consul = std::move(*agent);
    } else {
      app->logger_.Errorf("can't init consul due to error: %s", agent.error());
    }
  }
  // Built even when the white list is disabled, because gracefulDown calls Stop on it
  // unconditionally.
  app->whitelist_ = std::make_unique<WhiteList>(app->Consul, cfg->Consul.ServiceWhiteListKey,
                                                cfg->SIP.InviteIPWhitelist, app->logger_);
  // Must precede the filter's construction, which reads Current() as its starting list. The
  // refresher comes last because it needs the finished filter to update.
  if (cfg->SIP.EnableIPWhiteList) app->whitelist_->Init();

  auto filter = ipfilter::NewIPFilter(app->whitelist_->Current(), cfg->SIP.EnableIPWhiteList);
  if (!filter) app->Fatal("failed to start ip filter: %s", filter.error());
  app->Filter = std::move(*filter);
  if (cfg->SIP.EnableIPWhiteList) {
    app->whitelist_->StartRefresher(*app->Filter);
    app->logger_.Infof("ip white list enabled: %+v", app->whitelist_->Current());
  }

  // Payloads are loaded first because both the tenants and the organizations are built from them.
  auto payloads = config::InitPayloads(cf);
  if (!payloads) app->Fatal("failed to load list of payloads, error: %s", payloads.error());
  app->payloads_ = std::move(*payloads);
  auto tenants = config::InitTenants(app->payloads_, cf);
  if (!tenants) app->Fatal("failed to load list of tenants, error: %s", tenants.error());
  app->tenants_ = std::move(*tenants);
  auto organizations = config::InitOrganizations(app->payloads_, cf);
  if (!organizations) app->Fatal("failed to load list of orgs, error: %s", organizations.error());
  app->organizations_ = std::move(*organizations);

  auto db = database::localstorage::NewLocalStorage(*cfg, app->logger_.Named("DB"));
  if (!db) app->Fatal("failed to start database service: %s", db.error());
  app->DB = std::move(*db);
  // Ends only with the storage, which lives until the process ends.
  app->clear_calls_ = std::thread([db = app->DB.get()] { db->RoutineClearCallsListOnCounter(); });

  const auto& sip_cfg = cfg->SIP;
  const auto sip_port = static_cast<sipstack::sip::Port>(sip_cfg.SipPort);
  // The first address is the full SIP URI and the second only host and port: user "kamu", host
  // "host" and port 5060 give "sip:kamu@host:5060". Storage and both gRPC clients are borrowed
  // here, while App keeps ownership.
  auto manager = sipcall::NewSipCallsManager(
      std::move(sip_executor), cfg, *app->DB, app->logger_,
      "sip:" + sip_cfg.UserName + "@" + sipstack::sip::JoinHostPort(sip_cfg.HostRemoteAddr, sip_port),
      sipstack::sip::JoinHostPort(sip_cfg.ClientHost, sip_port), sip_cfg.UserName,
      std::chrono::seconds(sip_cfg.ConnectTimeoutSec), app->MediaControllerClient.get(), app->CapiClient.get(),
      app->tenants_, app->organizations_, app->payloads_);
  if (!manager) app->Fatal("failed to init sip calls manager: %s", manager.error());
  // Calls live on the worker pool; the SIP handlers reach them from the signalling thread.
  (*manager)->SetCallsExecutor(executor);
  app->SIPCallsManager = std::move(*manager);

  app->adminPool_ = std::make_shared<common::async::BlockingPool>(common::async::BlockingPool::Options{});
  app->SipUseCase = std::make_shared<const usecase::SIPCallUseCase>(app->SIPCallsManager, app->CapiClient.get());
  auto http = httpserver::Server::New(executor, cfg, app->logger_,
                                      {.db = app->DB.get(),
                                       .auth = {.pool = app->adminPool_},
                                       .calls = {.manager = app->SIPCallsManager,
                                                 .place_call = PlaceCallsThrough(app->SIPCallsManager)},
                                       .sip_use_case = app->SipUseCase});
  if (!http) app->Fatal("failed to init http server: %s", http.error());
  app->HTTPServer = std::move(*http);
  app->GRPCServer = std::make_unique<grpcserver::GRPCServer>(cfg, app->logger_, app->organizations_,
                                                             app->SIPCallsManager, executor);
  return app;
}

void App::Run() {
  // Started before any server, so the shutdown thread is already there when one of them fails to
  // start.
  shutdown_ = std::thread([this] { gracefulDown(); });
  // A SIP listener that cannot open ends the service in order, as a listener of HTTP does.
  common::async::Spawn(executor_, [this]() -> asio::awaitable<void> {
    auto started = co_await SIPCallsManager->Start(Filter);
    if (started) co_return;
    const std::string text = started.error().Text();
    // The text is copied into the closure because it is logged later on the shutdown thread, when
    // this coroutine's frame may be gone.
    trigger_->Fire([this, text] { logger_.Error("app - gracefulDown - SIPCallsManager.Start: ", text); });
  });
  HTTPServer->StartLocalServer();
  HTTPServer->StartPublicRouter();
  if (auto served = GRPCServer->Start(); !served) Fatal("failed to start grpc server: %w", served.error());
}

void App::gracefulDown() {
  // The loop only ran while the services were being built.
  g_main_loop_quit(mainLoop_);
  g_main_loop_unref(mainLoop_);

  Trigger& trigger = *trigger_;
  asio::signal_set signals(executor_, SIGINT, SIGTERM, SIGABRT);
  // Added separately because the signal_set constructor takes at most three signals.
  signals.add(SIGHUP);
  // Waits for one signal only. The set stays registered for the rest of the process, so a second
  // interrupt during the shutdown does not kill it by default action.
  signals.async_wait([this, &trigger](boost::system::error_code ec, int signal) {
    if (ec) return;
    trigger.Fire([this, signal] { logger_.Infof("app - gracefulDown - signal: %s", SignalName(signal)); });
  });
  // The first listener to end starts the shutdown.
  auto watch = [this, &trigger](common::async::Chan<common::Error> ended, std::string prefix) {
    common::async::Spawn(executor_, [ended, prefix, &trigger, this]() -> asio::awaitable<void> {
      // A listener that ends without an error also fires the trigger, with an empty text after the
      // prefix.
      auto error = co_await ended.Receive();
      const std::string text = error ? error->Text() : "";
      trigger.Fire([this, prefix, text] { logger_.Error(prefix, text); });
    });
  };
  watch(HTTPServer->NotifyLocalServer(), "app - gracefulDown - httpserver.NotifyLocalServer: ");
  watch(HTTPServer->NotifyPublicServer(), "app - gracefulDown - httpserver.NotifyPublicServer: ");
  // Wait returns the winner's log closure and the second pair of parentheses runs it, so the cause
  // is logged before any service is stopped.
  trigger.Wait()();

  // New calls are refused from here on: SIP 503 while the live ones close, gRPC UNAVAILABLE.
  GRPCServer->RefuseCalls();
  SIPCallsManager->Stop(kCallsStopTimeout);
  whitelist_->Stop();
  Deregister();
  // Blocks this thread until the coroutine finishes on executor_. That works because the shutdown
  // has its own thread; waiting on the executor's only thread would deadlock.
  auto shut = asio::co_spawn(executor_, HTTPServer->Shutdown(), asio::use_future).get();
  if (!shut) logger_.Errorf("app - gracefulDown - httpserver.Shutdown: %w", shut.error());
  // Skips destructors and exit handlers. The App's threads are never joined, and destroying a
  // joinable std::thread would call std::terminate.
  std::_Exit(255);
}

sipstack::log::Level StackLogLevel(int8_t service_level) {
  using sipstack::log::Level;
  // Debug, the service's most verbose, leaves every stack logger at its own level.
  switch (service_level) {
    case static_cast<int8_t>(logger::Level::kDebug): return Level::kTrace;
    case static_cast<int8_t>(logger::Level::kInfo): return Level::kInfo;
    case static_cast<int8_t>(logger::Level::kWarn): return Level::kWarning;
    case static_cast<int8_t>(logger::Level::kError): return Level::kError;
    // Covers values that are none of the four named levels: negative ones open the stack's log
    // fully, the rest leave only fatal messages.
    default: return service_level < 0 ? Level::kTrace : Level::kFatal;
  }
}

std::shared_ptr<httpserver::Listener> StartDiagnostics(asio::any_io_executor executor, const config::Config& cfg,
                                                       const logger::Logger& log) {
  const auto port = static_cast<std::uint16_t>(cfg.HTTP.DiagnosticsPort);
  if (cfg.HTTP.PublicPort == port || cfg.HTTP.LocalPort == port) return nullptr;
  auto listener = httpserver::Listener::New(
      executor, {.host = cfg.HTTP.DiagnosticsHost, .port = port},
      [](const httpserver::Request& request, const httpserver::Peer&) -> asio::awaitable<httpserver::Response> {
        namespace http = boost::beast::http;
        // Compares the whole target, so "/?a=1" gets 404, as does a HEAD request for "/".
        if (request.target() == "/" && request.method() == http::verb::get)
          co_return httpserver::TextResponse(request, http::status::ok, "ok\n");
        co_return httpserver::TextResponse(request, http::status::not_found, "404 page not found\n");
      });
  listener->Start();
  // Start binds at once: a failure is already on the end queue.
  if (listener->Port() == 0) {
    // TryReceive does not wait; if no error is queued, the warning falls back to "not bound".
    const auto failed = listener->Ended().TryReceive();
    log.Warnf("diagnostics listener on port %d not started: %s", port,
              failed ? failed->Text() : std::string("not bound"));
    return nullptr;
  }
  return listener;
}

}  // namespace app
