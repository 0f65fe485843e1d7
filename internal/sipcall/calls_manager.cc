/*
 * Runs the lifetime of the SIP service: builds the stack and the user agent, routes their
 * callbacks into the manager, keeps the tables of calls and records, and takes it all down in
 * order. Start builds and listens under sip_mu_ and then waits on stop_, which Stop closes as its
 * first step, so the two can meet at any moment. Calls reach back through callbacks that hold the
 * manager weakly and give up their entries when they close. The stack, the call table and the
 * records have mutexes of their own, and database writes happen with none of them held.
 */
#include "internal/sipcall/calls_manager.h"

#include <future>

#include <boost/asio/post.hpp>

#include "internal/metrics/metrics.h"
#include "internal/services/mediaplayer/media_player.h"
#include "internal/services/database/datatypes/call_time.h"
#include "internal/services/retranslator/relay_util.h"
#include "internal/sipcall/call_key.h"
#include "pkg/common/async/spawn.h"
#include "pkg/common/async/wait_group.h"
#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/parser/header_parser.h"
#include "pkg/sipstack/transport/errors.h"

namespace sipcall {

namespace sip = sipstack::sip;
using common::async::Spawn;

namespace {

// The level of the stack's, the transport's and the transaction layer's loggers: warning.
constexpr int kStackLogLevel = 3;
constexpr std::uint32_t kProfileExpires = 3600;

}  // namespace

// Members are initialized in the order the class declares them. The executor is copied into
// executor_ before the parameter is moved away, and later members read executor_, config_ and log_
// instead of the parameters, which are empty or moved from by then.
CallsManager::CallsManager(asio::any_io_executor executor, std::shared_ptr<const config::Config> cfg,
                           database::DBService& db, logger::Logger log, BaseSIPConfig base)
    : executor_(executor),
      calls_executor_(std::move(executor)),
      config_(std::move(cfg)),
      db_(db),
      log_(std::move(log)),
      base_(std::move(base)),
      sdpNegotiator(sdpnegotiator::NewSDPNegotiator(db, log_, {.SipStationAddress = config_->SipStationAddress, .Now = {}})),
      admission_(config_->SipLimits),
      // Read on the clock of call control, which tests set before Start.
      pin_failures_(std::make_shared<handlers::dtmf::PinFailures>(
          static_cast<std::size_t>(config_->SipLimits.PinFailuresPerMinute), log_.Named("PinFailures"),
          [this] {
            return timings_.Now ? common::async::Deadline(timings_.Now()) : std::chrono::steady_clock::now();
          })),
      registrar_(executor_, config_, log_),
      PublicPortWatcher(static_cast<int>(config_->SIP.MinSipUdpPort), static_cast<int>(config_->SIP.MaxSipUdpPort), 2),
      LocalPortWatcher(static_cast<int>(config_->SIP.MinLocalUdpPort), static_cast<int>(config_->SIP.MaxLocalUdpPort),
                       1) {}

common::Result<std::shared_ptr<CallsManager>> NewSipCallsManager(
    asio::any_io_executor executor, std::shared_ptr<const config::Config> cfg, database::DBService& db,
    logger::Logger log, std::string local_sip_string, std::string local_addr, std::string sip_name,
    std::chrono::seconds connect_timeout, grpcclients::MediaController* media_controller,
    grpcclients::APIClient* api_client, const config::Tenants& tenants, const config::Organizations& organizations,
    const config::Payloads& payloads) {
  BaseSIPConfig base{.ClientLocalSIPString = std::move(local_sip_string),
                     .ClientLocalAddr = std::move(local_addr),
                     .ClientSIPName = std::move(sip_name),
                     .ConnectTimeout = connect_timeout,
                     .MediaControllerClient = media_controller,
                     .ApiClient = api_client,
                     .Tenants = &tenants,
                     .Organizations = &organizations,
                     .Payloads = &payloads};
  // The manager must be owned by a shared_ptr: the handlers and the callbacks use weak_from_this,
  // and StartBackgroundTasks uses shared_from_this, which throws for an object that no shared_ptr
  // owns.
  return std::make_shared<CallsManager>(std::move(executor), std::move(cfg), db, std::move(log), std::move(base));
}

asio::awaitable<common::Result<void>> CallsManager::Start(std::shared_ptr<const ipfilter::IPFilter> filter) {
  std::shared_ptr<sipua::stack::SipStack> failed;
  common::Error error("");
  {
    // The lock ends with this block, before the first co_await. A coroutine may resume on another
    // thread, and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(sip_mu_);
    // Stop closes the signal before it takes sip_mu_. So either this check sees the stop and
    // builds nothing, or Stop waits for the lock and then finds the finished stack to shut down.
    if (stop_.IsClosed()) co_return common::Result<void>{};
    sipua::stack::SipStackConfig settings;
    settings.Host = config_->SIP.HostRemoteAddr;
    settings.Extensions = kExtensions;
    settings.UserAgent = std::string(kUserAgent);
    settings.IPFilter = std::move(filter);
    settings.LogLevel = kStackLogLevel;
    if (timings_.StackTimers) settings.Timers = *timings_.StackTimers;
    const auto& limits = config_->SipLimits;
    settings.Streams.head_timeout = std::chrono::seconds(limits.StreamHeadTimeoutSec);
    settings.Streams.first_message_ttl = std::chrono::seconds(limits.StreamFirstMessageIdleSec);
    settings.TxLimits = admission_.TransactionLimits();
    settings.Datagrams = admission_.DatagramLimits();
    auto stack = sipua::stack::SipStack::New(executor_, std::move(settings));
    if (!stack) {
      log_.Error(stack.error().Text());
      co_return std::unexpected(stack.error());
    }
    // The handlers are in place before the first request can arrive.
    SipStack_ = *stack;
    BuildUserAgent();
    log_.Infof("Listen => %s", base_.ClientLocalSIPString);
    for (const char* network : {"udp", "tcp"}) {
      // Both listeners are needed: if UDP opens and TCP fails, the stack is taken out of the
      // members, so that SipStack() and SipUA() give null again, and is shut down after the lock
      // is released.
      if (auto port = SipStack_->Listen(network, base_.ClientLocalAddr); !port) {
        error = port.error();
        failed = SipStack_;
        SipStack_ = nullptr;
        SipUA_ = nullptr;
        break;
      }
    }
    if (!failed) {
      // The profile and the background tasks come after both listeners are open, so a failed start
      // leaves no task running that Stop would have to wait for.
      BuildProfile();
      StartBackgroundTasks();
    }
  }
  if (failed) {
    log_.Error(error.Text());
    co_await failed->ShutdownAsync();
    co_return std::unexpected(error);
  }
  co_await stop_.Wait();
  co_return common::Result<void>{};
}

void CallsManager::BuildUserAgent() {
  const auto& sip_cfg = config_->SIP;
  SipUA_ = sipua::ua::UserAgent::NewUserAgent({.SipStack = SipStack_,
                                               .HostExternalAddress = sip_cfg.HostRemoteAddr,
                                               .HostExternalPort = static_cast<sip::Port>(sip_cfg.SipPort),
                                               .NewClientAuthorizer = {}});
  // The handlers hold the manager weakly: the stack they are registered with belongs to it.
  std::weak_ptr<CallsManager> weak = weak_from_this();
  SipUA_->SetInviteStateHandler([weak](sipua::session::SessionPtr session, RequestPtr request,
                                       sip::ResponsePtr response,
                                       sipua::session::Status status) -> asio::awaitable<void> {
    // The strong pointer lives across the co_await, so the manager cannot be destroyed while its
    // handler is suspended. Once the manager is gone the state is dropped.
    if (auto self = weak.lock()) co_await self->inviteStateHandler(session, request, response, status);
  });
  // UPDATE is answered 405 by the stack: the user agent never calls this.
  SipUA_->SetUpdateHandler([](sipua::session::SessionPtr, RequestPtr) {});
  // Peers make these: a peer that closes its connection is no error, and the warnings of the
  // others come a line a second at most (every one at debug).
  auto errors = std::make_shared<retranslator::PacketLog>(log_, [now = timings_.Now] {
    return now ? common::LogLimiter::Clock::time_point(now()) : common::LogLimiter::Clock::now();
  });
  SipStack_->OnConnectionError([errors](const common::Error& err) {
    const auto& log = errors->Log();
    if (sipstack::transport::IsEndOfStream(err)) {
      log.Debugf("SipStack connection closed by the peer: %v", err);
      return;
    }
    errors->Warn("connection error", "SipStack connection error detected err: " + err.Text());
    log.Debugf("SipStack connection error: %v", err);
  });
  using Handler = asio::awaitable<void> (CallsManager::*)(RequestPtr, ServerTxPtr);
  const std::pair<const char*, Handler> handlers[] = {{"BYE", &CallsManager::byeHandler},
                                                       {"INFO", &CallsManager::infoHandler},
                                                       {"OPTIONS", &CallsManager::optionsHandler},
                                                       {"REGISTER", &CallsManager::registerHandler}};
  // INVITE is not in this table because its states come through the user agent's handler set
  // above.
  for (const auto& [method, handler] : handlers) {
    SipStack_->OnRequest(method, [weak, handler](RequestPtr request, ServerTxPtr tx) -> asio::awaitable<void> {
      if (auto self = weak.lock()) co_await (self.get()->*handler)(request, tx);
    });
  }
}

// An address that does not parse is logged and leaves the profile empty. Start still goes on, and
// the health check is then handed a user agent without a profile.
void CallsManager::BuildProfile() {
  if (auto uri = sip::parser::ParseUri(base_.ClientLocalSIPString); uri) {
    SipProfile = sipua::account::NewProfile(*uri, base_.ClientSIPName, std::nullopt, kProfileExpires, SipStack_.get());
    SipProfile->ContactURI = *uri;
  } else {
    log_.Errorf("%s", uri.error());
  }
}

void CallsManager::Stop(std::chrono::milliseconds bound) {
  // A second call returns at once and does not wait for the first one to finish.
  if (!stop_.Close()) return;
  // The INVITEs still being set up are refused now (the balancer in front tries another
  // instance); their set-ups see the stop and close what they built.
  auto unanswered = setups_.Drain();
  if (!unanswered.empty()) {
    asio::post(executor_, [sessions = std::move(unanswered)] {
      // One answered meanwhile refuses the second final answer.
      for (const auto& session : sessions) (void)session->Reject(503, std::string(sipua::session::ReasonPhrase(503)));
    });
  }
  common::async::WaitGroup closing;
  // The loop runs over a copy because each closing call takes itself out of the table, which needs
  // the table's lock exclusively.
  for (const auto& [key, call] : Snapshot()) {
    closing.Add();
    // A confirmed call hears that it is being ended; the prompt is not waited for.
    if (call->GetAtomicSignals().IsCallConfirmed) {
      if (auto player = call->GetCallServices().MediaPlayer) {
        player->PlayAudio(call->GetCallMediaFormats()->AudioFormat, "kicked", false);
      }
    }
    Spawn(executor_, [call]() -> asio::awaitable<void> { co_await call->CloseCallExecution("service stopped"); },
          {.name = "close call on stop", .on_exit = [closing] { closing.Done(); }});
  }
  log_.Info("start wait for sipCalls stop");
  // The promise is shared with the waiting task because this function may stop waiting first. A
  // call that closes after the timeout then still completes a promise that exists, not one on a
  // stack frame already left.
  auto all_closed = std::make_shared<std::promise<void>>();
  auto closed = all_closed->get_future();
  Spawn(executor_, [closing, setups = setups_.InFlight(), all_closed]() -> asio::awaitable<void> {
    co_await closing.Wait();
    // Set-ups in flight are waited for as well as the calls of the snapshot, since a set-up may
    // still be closing what it built.
    co_await setups.Wait();
    all_closed->set_value();
  });
  // The bound limits just this wait. The shutdown of the user agent and the wait for the
  // background tasks below come on top of it.
  if (closed.wait_for(bound) == std::future_status::timeout) {
    std::string keys;
    const auto left = Snapshot();
    for (const auto& [key, call] : left) keys += (keys.empty() ? "" : ", ") + key;
    log_.Warnf("sipCalls stop wait ended after %v with %d calls open: %s", bound, left.size(), keys);
  }
  log_.Info("end wait for sipCalls stop; shutdown SipUA");
  std::shared_ptr<sipua::stack::SipStack> stack;
  std::shared_ptr<sipua::ua::UserAgent> ua;
  {
    // The pointers are copied under the lock and used after it, so a shutdown that takes long does
    // not block those who ask for the stack or the user agent.
    std::lock_guard lock(sip_mu_);
    stack = SipStack_;
    ua = SipUA_;
  }
  if (ua) {
    ua->Shutdown();
  } else if (stack) {
    stack->Shutdown();
  }
  registrar_.Stop();
  // The signal closed at the top is what ends these tasks; without it this wait would not return.
  background_.BlockingWait();
}

void CallsManager::StartBackgroundTasks() {
  auto self = shared_from_this();
  // The health check gets the manager through a weak pointer and reads the user agent and the
  // profile under one lock, so it sees them from the same moment. After the manager is gone it
  // gets an empty pair.
  auto health = std::make_shared<TrunksHealth>(executor_, config_, db_, [weak = weak_from_this()] {
    std::pair<std::shared_ptr<sipua::ua::UserAgent>, std::optional<sipua::account::Profile>> sip;
    if (auto manager = weak.lock()) {
      std::lock_guard lock(manager->sip_mu_);
      sip = {manager->SipUA_, manager->SipProfile};
    }
    return sip;
  });
  health->SetTimings(registrar_timings_);
  // Both tasks are counted before either is spawned. Counted afterwards, a task that ends quickly
  // could report itself done before it was added.
  background_.Add(2);
  const auto done = [wg = background_] { wg.Done(); };
  // The sweep holds the manager strongly because the registrar it runs on is a member; the manager
  // therefore lives at least until the sweep has seen the stop.
  Spawn(executor_, [self, stop = stop_]() -> asio::awaitable<void> { co_await self->registrar_.RunSweeps(stop); },
        {.name = "registry sweep", .on_exit = done});
  Spawn(executor_, [health, stop = stop_, running = background_]() { return health->Run(stop, running); },
        {.name = "trunks health check", .on_exit = done});
}

void CallsManager::SetCallServices(CallServiceFactories services) {
  std::lock_guard lock(services_mu_);
  call_services_ = std::make_shared<const CallServiceFactories>(std::move(services));
}

std::shared_ptr<const CallServiceFactories> CallsManager::CallServices() {
  std::lock_guard lock(services_mu_);
  // The default services are built on first use, under the lock, so that concurrent first callers
  // share one set and one pool. They take calls_executor_ as it is at that moment, so a later
  // change of the executor does not reach them. With services set beforehand the pool is not
  // created.
  if (!call_services_) {
    player_pool_ = std::make_unique<common::async::BlockingPool>(common::async::BlockingPool::Options{});
    call_services_ =
        std::make_shared<const CallServiceFactories>(DefaultCallServices(calls_executor_, player_pool_.get()));
  }
  return call_services_;
}

std::shared_ptr<sipua::stack::SipStack> CallsManager::SipStack() const {
  std::lock_guard lock(sip_mu_);
  return SipStack_;
}

std::shared_ptr<sipua::ua::UserAgent> CallsManager::SipUA() const {
  std::lock_guard lock(sip_mu_);
  return SipUA_;
}

void CallsManager::AddCall(const std::string& key, CallPtr call) {
  {
    std::unique_lock lock(sipCallsMutex);
    sipCalls[key] = std::move(call);
    metrics::SipCallsOnline().Inc();
  }
  // This comes after the insertion, so whoever is woken can find the call, and after the lock is
  // released, because looking it up takes the same mutex.
  setups_.Changed();
}

void CallsManager::DeleteCall(const std::string& key) {
  std::unique_lock lock(sipCallsMutex);
  // The gauge follows the actual removal, so a second delete of the same key does not count down
  // twice.
  if (sipCalls.erase(key) > 0) metrics::SipCallsOnline().Dec();
}

// The pointer is copied under the lock, so the call stays alive for the caller even if it is
// deleted from the table right after.
CallPtr CallsManager::GetCall(const std::string& key) const {
  std::shared_lock lock(sipCallsMutex);
  auto it = sipCalls.find(key);
  return it == sipCalls.end() ? nullptr : it->second;
}

CallPtr CallsManager::GetCallByIDs(const std::string& call_id, const std::string& event_id) const {
  std::shared_lock lock(sipCallsMutex);
  // Neither id is the table's key, so this walks the entries, comparing call_id with the call's
  // GetEid(). It returns the first match in key order.
  for (const auto& [key, call] : sipCalls)
    if (call->GetEid() == call_id && call->GetEventID() == event_id) return call;
  return nullptr;
}

std::map<std::string, CallPtr> CallsManager::Snapshot() const {
  std::shared_lock lock(sipCallsMutex);
  return sipCalls;
}

void CallsManager::StoreCallRecord(const std::string& key, database::datatypes::Call record) {
  std::lock_guard lock(records_mu_);
  // An existing record of the key is replaced by a new object. Whoever holds the old one keeps it,
  // but its changes no longer show in the table.
  callInProgressStorage[key] = std::make_shared<LiveRecord>(std::move(record));
}

std::optional<database::datatypes::Call> CallsManager::CallRecord(const std::string& key) const {
  // The table's lock is released before the record's own lock is taken, so the two are never
  // nested here. The result is a copy, and changing it does not change the live record.
  auto live = LiveCallRecord(key);
  if (!live) return std::nullopt;
  return live->Get();
}

LiveRecordPtr CallsManager::LiveCallRecord(const std::string& key) const {
  std::lock_guard lock(records_mu_);
  auto it = callInProgressStorage.find(key);
  return it == callInProgressStorage.end() ? nullptr : it->second;
}

void CallsManager::RemoveCallRecord(const std::string& key) {
  std::lock_guard lock(records_mu_);
  callInProgressStorage.erase(key);
}

void CallsManager::deleteCallCallback(const std::string& key, CallPorts& ports) {
  // The record is fetched first because the last step drops it from the table. If there is none,
  // the call's entry, ports and INFO entries are still given back, and just the database write is
  // skipped.
  auto live = LiveCallRecord(key);
  if (!live) log_.Error("call don't exists");
  DeleteCall(key);
  freePorts(ports);
  DropInfoEntries(key);
  if (live) {
    live->Update([](auto& record) { record.End = database::datatypes::FormatCallTime(std::chrono::system_clock::now()); });
    // The copy lets the database write run without the record's lock. A failed write is logged and
    // the record is dropped all the same, so it is not tried again.
    const auto record = live->Get();
    if (auto updated = db_.UpdateCallByID(key, record); !updated) {
      log_.Errorf("failed to update call in database on deleteCallback call Info: %+v", record.ID);
    }
  }
  RemoveCallRecord(key);
}

std::function<void(const std::string& key, CallPorts& ports)> CallsManager::CloseCallbackOfCalls() {
  // A call keeps this callback and the manager's table keeps the call. A strong pointer here would
  // close that circle, and neither would be freed.
  return [weak = weak_from_this()](const std::string& call_key, CallPorts& call_ports) {
    if (auto self = weak.lock()) self->deleteCallCallback(call_key, call_ports);
  };
}

std::function<void(const LiveRecordPtr& record, const std::string& reason)> CallsManager::FailCallbackOfCalls() {
  return [weak = weak_from_this()](const LiveRecordPtr& record, const std::string& reason) {
    if (auto self = weak.lock()) self->handleError(record, reason);
  };
}

void CallsManager::handleError(const LiveRecordPtr& live, const std::string& reason) {
  if (!live) return;
  database::datatypes::Call record;
  live->Update([&](auto& r) {
    r.Status = "FAILED: " + reason;
    r.End = database::datatypes::FormatCallTime(std::chrono::system_clock::now());
    // The copy is taken inside the same update, so what is written holds exactly this status and
    // end time even if another thread changes the record meanwhile. A reason of "no ports" is
    // stored as "FAILED: no ports".
    record = r;
  });
  log_.Errorf("call %s error: %s", record.ID, reason);
  if (auto updated = db_.UpdateCallByID(record.ID, record); !updated) {
    log_.Errorf("failed to update call record in database on handleError: %v", updated.error());
  }
  RemoveCallRecord(record.ID);
}

const config::Tenant* CallsManager::GetDefaultTenant() const {
  if (!base_.Tenants) return nullptr;
  // The result points into the application's tenant table and is not owned by the caller. Without
  // a table, or without a tenant of that name, it is null, which callers must check.
  for (const auto& tenant : base_.Tenants->Tenants)
    if (tenant.Name == "default") return &tenant;
  return nullptr;
}

void CallsManager::NoSuchCall(const sip::Request& request, const ServerTxPtr& tx) { Respond(request, tx, 481); }

void CallsManager::Respond(const sip::Request& request, const ServerTxPtr& tx, sip::StatusCode code) const {
  if (!tx) return;
  auto response =
      sip::NewResponseFromRequest("", request, code, std::string(sipua::session::ReasonPhrase(code)), "");
  // A failed send is logged and not reported back, so the caller goes on as if the request had
  // been answered.
  if (auto sent = tx->Respond(response); !sent) {
    if (request.Method() == "OPTIONS") {
      log_.Errorf("options respose error: %w", sent.error());
    } else {
      log_.Errorf("respond '%d %s' failed: %s", code, sipua::session::ReasonPhrase(code), sent.error());
    }
  }
}

}  // namespace sipcall
