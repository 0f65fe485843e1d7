#pragma once
// The calls manager: the one object of call control that lives for the whole process. It owns
// the SIP stack and the user agent on the configured address, the table of live calls by call
// key and the call records of calls being set up or live. The application builds it at start,
// runs Start in a task of its own and calls Stop in the ordered shutdown.
//
//   auto manager = NewSipCallsManager(cfg, db, log, "sip:sipserver@203.0.113.5:5060", "10.0.0.5:5060", ...);
//   Spawn(executor, [&]() -> asio::awaitable<void> { auto r = co_await manager->Start(filter); ... });
//   ...
//   manager->Stop(15s);   // from a thread that runs none of the executor's work
//
// Until call set-up lands, every INVITE is refused 480 "Temporarily Unavailable" (503 "Service
// Unavailable" once Stop began), a BYE or INFO that matches no live call gets 481, and OPTIONS
// is answered 200 with the stack's Allow and Supported.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/services/database/datatypes/records.h"
#include "internal/services/database/db_service.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/error.h"
#include "pkg/config/config.h"
#include "pkg/config/sidetables/side_tables.h"
#include "pkg/ipfilter/ip_filter.h"
#include "pkg/sipua/account/profile.h"
#include "pkg/sipua/stack/sip_stack.h"
#include "pkg/sipua/ua/user_agent.h"
#include "tools/pkg/logger/logger.h"
#include "tools/pkg/portgetter/free_port_getter.h"

namespace grpcclients {
class MediaController;
class APIClient;
}  // namespace grpcclients

namespace sipcall {

namespace asio = boost::asio;

// A live call as the manager sees it; the call object implements it.
class Call {
 public:
  virtual ~Call() = default;
  virtual std::string GetEid() const = 0;
  virtual std::string GetEventID() const = 0;
  // Ends the call with `reason`; the call leaves the table (DeleteCall) on its way out.
  virtual asio::awaitable<void> CloseCallExecution(std::string reason) = 0;
};
using CallPtr = std::shared_ptr<Call>;

// The identity, the platform clients and the side tables every call shares. The clients and
// the tables belong to the application and outlive the manager.
struct BaseSIPConfig {
  std::string ClientLocalSIPString;  // sip:UserName@HostRemoteAddr:SipPort
  std::string ClientLocalAddr;       // ClientHost:SipPort
  std::string ClientSIPName;         // UserName
  std::chrono::seconds ConnectTimeout{0};
  grpcclients::MediaController* MediaControllerClient = nullptr;
  grpcclients::APIClient* ApiClient = nullptr;
  const config::Tenants* Tenants = nullptr;
  const config::Organizations* Organizations = nullptr;
  const config::Payloads* Payloads = nullptr;
};

// The User-Agent of every message the service sends.
inline constexpr std::string_view kUserAgent = "sipserver";
// The option tags of the Supported header.
inline const std::vector<std::string> kExtensions = {"replaces", "outbound"};

class CallsManager : public std::enable_shared_from_this<CallsManager> {
 public:
  CallsManager(asio::any_io_executor executor, std::shared_ptr<const config::Config> cfg, database::DBService& db,
               logger::Logger log, BaseSIPConfig base);

  // Builds the stack (host HostRemoteAddr, the IP filter), listens on UDP and then TCP at
  // ClientLocalAddr, builds the user agent and the handlers, and waits until Stop. A listener
  // that cannot open is logged at error level and given back at once.
  asio::awaitable<common::Result<void>> Start(std::shared_ptr<const ipfilter::IPFilter> filter);
  // Refuses new calls (503), closes every live call ("service stopped") and waits for them at
  // most `bound`, logs those left, and shuts the user agent down. Blocking: call it from a
  // thread that runs none of the executor's work. Once only.
  void Stop(std::chrono::milliseconds bound);

  void AddCall(const std::string& key, CallPtr call);
  void DeleteCall(const std::string& key);
  CallPtr GetCall(const std::string& key) const;
  CallPtr GetCallByIDs(const std::string& call_id, const std::string& event_id) const;

  // The records of calls being set up or live, by call key.
  void StoreCallRecord(const std::string& key, database::datatypes::Call record);
  std::optional<database::datatypes::Call> CallRecord(const std::string& key) const;
  void RemoveCallRecord(const std::string& key);

  const BaseSIPConfig& Base() const { return base_; }
  // Null until Start has built them.
  std::shared_ptr<sipua::stack::SipStack> SipStack() const;
  std::shared_ptr<sipua::ua::UserAgent> SipUA() const;

 private:
  using RequestPtr = sipstack::sip::RequestPtr;
  using ServerTxPtr = sipua::stack::ServerTxPtr;

  // With sip_mu_ held: the user agent over the stack, its callbacks and the handlers; then,
  // once listening, the local profile.
  void BuildUserAgent();
  void BuildProfile();
  asio::awaitable<void> inviteStateHandler(sipua::session::SessionPtr session, RequestPtr request,
                                           sipstack::sip::ResponsePtr response, sipua::session::Status status);
  asio::awaitable<void> byeHandler(RequestPtr request, ServerTxPtr tx);
  asio::awaitable<void> infoHandler(RequestPtr request, ServerTxPtr tx);
  asio::awaitable<void> optionsHandler(RequestPtr request, ServerTxPtr tx);
  // 481 "Call/Transaction Does Not Exist" to an in-dialog request of no live call.
  void NoSuchCall(const sipstack::sip::Request& request, const ServerTxPtr& tx);
  void Respond(const sipstack::sip::Request& request, const ServerTxPtr& tx, sipstack::sip::StatusCode code) const;
  std::map<std::string, CallPtr> Snapshot() const;

  const asio::any_io_executor executor_;
  const std::shared_ptr<const config::Config> config_;
  database::DBService& db_;
  logger::Logger log_;
  const BaseSIPConfig base_;

  common::async::Signal stop_;
  // Guards the stack, the user agent and the profile while Start builds them.
  mutable std::mutex sip_mu_;
  std::shared_ptr<sipua::stack::SipStack> SipStack_;
  std::shared_ptr<sipua::ua::UserAgent> SipUA_;
  std::optional<sipua::account::Profile> SipProfile;

  mutable std::shared_mutex sipCallsMutex;
  std::map<std::string, CallPtr> sipCalls;

  mutable std::mutex records_mu_;
  std::map<std::string, database::datatypes::Call> callInProgressStorage;

 public:
  // Media ports: public ones in blocks of 2 (RTP, RTCP), local ones in blocks of 1.
  portgetter::FreePortGetter PublicPortWatcher;
  portgetter::FreePortGetter LocalPortWatcher;
};

// Builds the manager; starts nothing. Never fails today.
common::Result<std::shared_ptr<CallsManager>> NewSipCallsManager(
    asio::any_io_executor executor, std::shared_ptr<const config::Config> cfg, database::DBService& db,
    logger::Logger log, std::string local_sip_string, std::string local_addr, std::string sip_name,
    std::chrono::seconds connect_timeout, grpcclients::MediaController* media_controller,
    grpcclients::APIClient* api_client, const config::Tenants& tenants, const config::Organizations& organizations,
    const config::Payloads& payloads);

}  // namespace sipcall
