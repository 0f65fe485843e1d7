#include "internal/sipcall/calls_manager.h"

#include <future>

#include "internal/metrics/metrics.h"
#include "internal/sipcall/call_key.h"
#include "pkg/common/async/spawn.h"
#include "pkg/common/async/wait_group.h"
#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/parser/header_parser.h"

namespace sipcall {

namespace sip = sipstack::sip;
using common::async::Spawn;

namespace {

// The level of the stack's, the transport's and the transaction layer's loggers: warning.
constexpr int kStackLogLevel = 3;
constexpr std::uint32_t kProfileExpires = 3600;

}  // namespace

CallsManager::CallsManager(asio::any_io_executor executor, std::shared_ptr<const config::Config> cfg,
                           database::DBService& db, logger::Logger log, BaseSIPConfig base)
    : executor_(std::move(executor)),
      config_(std::move(cfg)),
      db_(db),
      log_(std::move(log)),
      base_(std::move(base)),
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
  return std::make_shared<CallsManager>(std::move(executor), std::move(cfg), db, std::move(log), std::move(base));
}

asio::awaitable<common::Result<void>> CallsManager::Start(std::shared_ptr<const ipfilter::IPFilter> filter) {
  std::shared_ptr<sipua::stack::SipStack> failed;
  common::Error error("");
  {
    std::lock_guard lock(sip_mu_);
    if (stop_.IsClosed()) co_return common::Result<void>{};
    sipua::stack::SipStackConfig settings;
    settings.Host = config_->SIP.HostRemoteAddr;
    settings.Extensions = kExtensions;
    settings.UserAgent = std::string(kUserAgent);
    settings.IPFilter = std::move(filter);
    settings.LogLevel = kStackLogLevel;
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
      if (auto port = SipStack_->Listen(network, base_.ClientLocalAddr); !port) {
        error = port.error();
        failed = SipStack_;
        SipStack_ = nullptr;
        SipUA_ = nullptr;
        break;
      }
    }
    if (!failed) BuildProfile();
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
    if (auto self = weak.lock()) co_await self->inviteStateHandler(session, request, response, status);
  });
  SipStack_->OnConnectionError(
      [log = log_](const common::Error& err) { log.Warnf("SipStack connection error detected err: %v", err); });
  using Handler = asio::awaitable<void> (CallsManager::*)(RequestPtr, ServerTxPtr);
  const std::pair<const char*, Handler> handlers[] = {{"BYE", &CallsManager::byeHandler},
                                                       {"INFO", &CallsManager::infoHandler},
                                                       {"OPTIONS", &CallsManager::optionsHandler}};
  for (const auto& [method, handler] : handlers) {
    SipStack_->OnRequest(method, [weak, handler](RequestPtr request, ServerTxPtr tx) -> asio::awaitable<void> {
      if (auto self = weak.lock()) co_await (self.get()->*handler)(request, tx);
    });
  }
}

void CallsManager::BuildProfile() {
  if (auto uri = sip::parser::ParseUri(base_.ClientLocalSIPString); uri) {
    SipProfile = sipua::account::NewProfile(*uri, base_.ClientSIPName, std::nullopt, kProfileExpires, SipStack_.get());
    SipProfile->ContactURI = *uri;
  } else {
    log_.Errorf("%s", uri.error());
  }
}

void CallsManager::Stop(std::chrono::milliseconds bound) {
  if (!stop_.Close()) return;
  common::async::WaitGroup closing;
  for (const auto& [key, call] : Snapshot()) {
    closing.Add();
    Spawn(executor_, [call]() -> asio::awaitable<void> { co_await call->CloseCallExecution("service stopped"); },
          {.name = "close call on stop", .on_exit = [closing] { closing.Done(); }});
  }
  log_.Info("start wait for sipCalls stop");
  auto all_closed = std::make_shared<std::promise<void>>();
  auto closed = all_closed->get_future();
  Spawn(executor_, [closing, all_closed]() -> asio::awaitable<void> {
    co_await closing.Wait();
    all_closed->set_value();
  });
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
    std::lock_guard lock(sip_mu_);
    stack = SipStack_;
    ua = SipUA_;
  }
  if (ua) {
    ua->Shutdown();
  } else if (stack) {
    stack->Shutdown();
  }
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
  std::unique_lock lock(sipCallsMutex);
  sipCalls[key] = std::move(call);
  metrics::SipCallsOnline().Inc();
}

void CallsManager::DeleteCall(const std::string& key) {
  std::unique_lock lock(sipCallsMutex);
  if (sipCalls.erase(key) > 0) metrics::SipCallsOnline().Dec();
}

CallPtr CallsManager::GetCall(const std::string& key) const {
  std::shared_lock lock(sipCallsMutex);
  auto it = sipCalls.find(key);
  return it == sipCalls.end() ? nullptr : it->second;
}

CallPtr CallsManager::GetCallByIDs(const std::string& call_id, const std::string& event_id) const {
  std::shared_lock lock(sipCallsMutex);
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
  callInProgressStorage[key] = std::move(record);
}

std::optional<database::datatypes::Call> CallsManager::CallRecord(const std::string& key) const {
  std::lock_guard lock(records_mu_);
  auto it = callInProgressStorage.find(key);
  if (it == callInProgressStorage.end()) return std::nullopt;
  return it->second;
}

void CallsManager::RemoveCallRecord(const std::string& key) {
  std::lock_guard lock(records_mu_);
  callInProgressStorage.erase(key);
}

asio::awaitable<void> CallsManager::inviteStateHandler(sipua::session::SessionPtr session, RequestPtr,
                                                       sip::ResponsePtr, sipua::session::Status status) {
  // No call is set up yet: every new INVITE is refused, and told to go elsewhere once the
  // service is stopping.
  if (status != sipua::session::kInviteReceived) co_return;
  const sip::StatusCode code = stop_.IsClosed() ? 503 : 480;
  if (auto refused = session->Reject(code, std::string(sipua::session::ReasonPhrase(code))); !refused)
    log_.Errorf("failed to refuse INVITE %s: %s", session->CallID(), refused.error());
}

asio::awaitable<void> CallsManager::byeHandler(RequestPtr request, ServerTxPtr tx) {
  auto key = getCallKeyByRequest(*request);
  if (!key) {
    log_.Errorf("%s", key.error());
  } else if (GetCall(*key)) {
    if (auto ua = SipUA()) co_await ua->HandleBye(request, tx);
    co_return;
  }
  NoSuchCall(*request, tx);
}

asio::awaitable<void> CallsManager::infoHandler(RequestPtr request, ServerTxPtr tx) {
  auto key = getCallKeyByRequest(*request);
  if (!key) {
    log_.Errorf("%s", key.error());
    NoSuchCall(*request, tx);
    co_return;
  }
  if (!GetCall(*key)) {
    log_.Errorf("infoHandler: no sip call %s", *key);
    NoSuchCall(*request, tx);
    co_return;
  }
  // DTMF and key-frame requests reach the call object once calls are set up.
  Respond(*request, tx, 200);
}

asio::awaitable<void> CallsManager::optionsHandler(RequestPtr request, ServerTxPtr tx) {
  Respond(*request, tx, 200);
  co_return;
}

void CallsManager::NoSuchCall(const sip::Request& request, const ServerTxPtr& tx) { Respond(request, tx, 481); }

void CallsManager::Respond(const sip::Request& request, const ServerTxPtr& tx, sip::StatusCode code) const {
  if (!tx) return;
  auto response =
      sip::NewResponseFromRequest("", request, code, std::string(sipua::session::ReasonPhrase(code)), "");
  if (auto sent = tx->Respond(response); !sent) {
    if (request.Method() == "OPTIONS") {
      log_.Errorf("options respose error: %w", sent.error());
    } else {
      log_.Errorf("respond '%d %s' failed: %s", code, sipua::session::ReasonPhrase(code), sent.error());
    }
  }
}

}  // namespace sipcall
