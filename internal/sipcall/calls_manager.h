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
// Every INVITE dialog state reaches inviteStateHandler (invite_states.cc): the manager sets
// up an incoming INVITE's call (admission, the record, the room, the first offer, the table)
// and hands every later state to the call of the dialog as an input (Call::Post); BYE, INFO
// and OPTIONS have handlers of their own (in_dialog.cc), which do the same. Calls live in the
// table as std::shared_ptr<Call>; only a call's close step takes it out, and whatever can
// close a call runs outside the table's lock.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/sdpnegotiator/negotiator.h"
#include "internal/handlers/dtmf/pin_failures.h"
#include "internal/sipcall/admission.h"
#include "internal/sipcall/call_input.h"
#include "internal/sipcall/call_setups.h"
#include "internal/sipcall/registrar.h"
#include "internal/sipcall/trunks_health.h"
#include "internal/services/database/datatypes/records.h"
#include "internal/services/database/db_service.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/async/wait_group.h"
#include "pkg/common/error.h"
#include "pkg/config/config.h"
#include "internal/sipcall/call_services.h"
#include "internal/types/sipcall/call_types.h"
#include "pkg/flatsdp/helpers.h"
#include "pkg/config/sidetables/side_tables.h"
#include "proto/api_client/api_client.pb.h"
#include "proto/signalling/signalling.pb.h"
#include "proto/sipserver/sipserver.pb.h"
#include "pkg/ipfilter/ip_filter.h"
#include "pkg/sipua/account/profile.h"
#include "pkg/sipua/auth/server_authorizer.h"
#include "pkg/sipua/stack/sip_stack.h"
#include "pkg/sipua/ua/user_agent.h"
#include "tools/pkg/logger/logger.h"
#include "tools/pkg/portgetter/free_port_getter.h"

namespace grpcclients {
class MediaController;
class APIClient;
}  // namespace grpcclients

namespace handlers::dtmf {
class HandlerDTMF;  // the per-call DTMF handler, built at start-up
}

namespace sipcall {

namespace asio = boost::asio;

// Kinds of the errors of the call's steps, where the answer to a request depends on them.
// kClosed: a start that ended because the call was closed meanwhile by another end.
enum class CallError { kOther = 0, kSdp = 1, kClosed = 2 };

// One SIP call bridged to one platform conference, as the calls manager, the administration
// API and the gRPC entry see it. The call object implements it; tests put recording doubles
// into the table. What happens to the call reaches it as an input (Post): the call decides on
// its own strand, in arrival order. The awaitable steps below run there too, whoever awaits
// them: the caller resumes on its own executor afterwards.
class Call {
 public:
  virtual ~Call() = default;
  // Hands `input` to the call and returns; the call decides on its home, in arrival order.
  virtual void Post(CallInput input) = 0;
  // The SIP dialog.
  virtual sipua::session::SessionPtr CallSession() const = 0;
  // A hang-up (input::Hangup) awaited until the call's one close step has run: it ends the
  // dialog, writes "FINISHED: <reason>", tells the manager and raises the stop signal. Later
  // calls only log.
  virtual asio::awaitable<void> CloseCallExecution(std::string reason) = 0;
  virtual AtomicSignals& GetAtomicSignals() = 0;
  // Snapshots: a re-INVITE stores new ones, a holder keeps the one it took.
  virtual std::shared_ptr<const MediaFormats> GetCallMediaFormats() const = 0;
  virtual flatsdp::LocalPorts GetCallPorts() const = 0;
  virtual std::shared_ptr<const SDPSessions> GetCallSDP() const = 0;
  virtual ServiceControllers GetCallServices() const = 0;
  // None before start-up.
  virtual std::shared_ptr<handlers::dtmf::HandlerDTMF> GetDTMFHandler() const = 0;
  virtual std::string GetEid() const = 0;
  virtual std::string GetEventID() const = 0;
  virtual logger::Logger GetLogger() const = 0;
  // None for incoming calls.
  virtual std::optional<OutgoingCallParams> GetOutgoingCallParams() const = 0;
  // Raised once, when the call closes; for waiting only.
  virtual common::async::Signal IsCallStopped() const = 0;
  // A content key frame from the platform.
  virtual void SendPLIWebRTCContent() = 0;
  virtual asio::awaitable<void> SetOutgoingCallParams(OutgoingCallParams params) = 0;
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

// The waits of call control; tests scale them down.
struct Timings {
  std::chrono::milliseconds ConfirmTimeout{32000};   // the ACK of an answered INVITE
  std::chrono::milliseconds BfcpReInviteWait{500};   // for the remote's own BFCP re-INVITE
  std::chrono::milliseconds InfoThrottle{100};       // between two key-frame requests by INFO
  // The clock of the INFO throttle and of the connection-error warnings; empty: the steady clock.
  std::function<std::chrono::milliseconds()> Now;
  // The SIP stack's timers (T1, T2, T4); empty: the RFC's.
  std::optional<sipstack::transaction::TimerValues> StackTimers;
};

struct OutgoingSetup;  // an outgoing INVITE sent, before its call is built (outgoing.h)

// The ports of one call. Written once when they are taken and never changed after; given
// back once, by whoever releases first (the flag is taken by exchange).
struct CallPorts {
  flatsdp::LocalPorts ports;
  std::atomic<bool> released{false};
};

// The call record of a call being set up or live, shared by the manager's table of records
// in progress and the call object; each access takes its lock.
class LiveRecord {
 public:
  explicit LiveRecord(database::datatypes::Call record) : record_(std::move(record)) {}
  database::datatypes::Call Get() const {
    std::lock_guard lock(mu_);
    return record_;
  }
  template <class F>
  void Update(F&& change) {
    std::lock_guard lock(mu_);
    change(record_);
  }

 private:
  mutable std::mutex mu_;
  database::datatypes::Call record_;
};
using LiveRecordPtr = std::shared_ptr<LiveRecord>;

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

  // The executor the calls live on (their watchers and tasks); the SIP executor until set.
  // Set before Start.
  void SetCallsExecutor(asio::any_io_executor executor) { calls_executor_ = std::move(executor); }
  void SetTimings(Timings timings) { timings_ = std::move(timings); }
  // The services every new call builds at start-up, and the waits of started calls; the
  // server's own services and waits until set. Set before Start.
  void SetCallServices(CallServiceFactories services);
  void SetCallTimings(CallTimings timings) { call_timings_ = std::move(timings); }
  std::shared_ptr<const CallServiceFactories> CallServices();
  const CallTimings& GetCallTimings() const { return call_timings_; }
  const Timings& GetTimings() const { return timings_; }
  void SetRegistrarTimings(RegistrarTimings timings) {
    registrar_.SetTimings(timings);
    registrar_timings_ = std::move(timings);
  }

  // The registrar's entry of a user, the number of entries, and one sweep of the expired ones.
  std::optional<registryEntry> RegistryEntry(const std::string& user) const { return registrar_.Entry(user); }
  std::size_t RegistrySize() const { return registrar_.Size(); }
  void SweepRegistry() { registrar_.Sweep(); }

  void AddCall(const std::string& key, CallPtr call);
  void DeleteCall(const std::string& key);
  CallPtr GetCall(const std::string& key) const;
  CallPtr GetCallByIDs(const std::string& call_id, const std::string& event_id) const;

  // The records of calls being set up or live, by call key.
  void StoreCallRecord(const std::string& key, database::datatypes::Call record);
  std::optional<database::datatypes::Call> CallRecord(const std::string& key) const;
  void RemoveCallRecord(const std::string& key);
  LiveRecordPtr LiveCallRecord(const std::string& key) const;

  // The close callback of every call: table entry, ports, end time and the stored record.
  void deleteCallCallback(const std::string& key, CallPorts& ports);
  // deleteCallCallback as handed to a call: it holds the manager weakly.
  std::function<void(const std::string& key, CallPorts& ports)> CloseCallbackOfCalls();
  // handleError as handed to a call: it holds the manager weakly.
  std::function<void(const LiveRecordPtr& record, const std::string& reason)> FailCallbackOfCalls();
  // Marks a record "FAILED: <reason>" and drops it from the records in progress; closes
  // nothing, answers nothing, frees nothing.
  void handleError(const LiveRecordPtr& record, const std::string& reason);
  // The call's ports, all of them or those of audio only; on failure none is held.
  common::Result<std::shared_ptr<CallPorts>> preparePorts(bool audio_only);
  // Gives every port back, once: a second release finds the flag taken.
  void freePorts(CallPorts& ports);
  // The first tenant named "default", or null.
  const config::Tenant* GetDefaultTenant() const;

  // ---- outgoing calls (outgoing.cc) ----
  // A phone call the platform asked for, through the trunks of the organization's group;
  // every failure before the call exists is reported ERROR to the media controller.
  asio::awaitable<void> HandleGrpcOutgoingCall(sipserver::StartCallRequest request);
  // Reports CANCELLED for the live call of the call session id and closes it; an unknown or
  // empty id matches nothing.
  asio::awaitable<void> CancelGrpcOutgoingCall(std::string call_session_id);
  // A call to a SIP terminal through a stored trunk; the new call record, or an error whose
  // text the operator is shown.
  asio::awaitable<common::Result<database::datatypes::Call>> HandleRestOutgoingCall(StartOutgoingParams params);

  const BaseSIPConfig& Base() const { return base_; }
  sdpnegotiator::SDPNegotiator& Negotiator() { return *sdpNegotiator; }
  // Null until Start has built them.
  std::shared_ptr<sipua::stack::SipStack> SipStack() const;
  std::shared_ptr<sipua::ua::UserAgent> SipUA() const;

 private:
  using RequestPtr = sipstack::sip::RequestPtr;
  using ResponsePtr = sipstack::sip::ResponsePtr;
  using ServerTxPtr = sipua::stack::ServerTxPtr;
  using SessionPtr = sipua::session::SessionPtr;

  // With sip_mu_ held: the user agent over the stack, its callbacks and the handlers; then,
  // once listening, the local profile.
  void BuildUserAgent();
  void BuildProfile();

  // ---- INVITE dialog states: the INVITE's set-up here, every later state posted to its call ----
  asio::awaitable<void> inviteStateHandler(SessionPtr session, RequestPtr request, ResponsePtr response,
                                           sipua::session::Status status);
  asio::awaitable<void> OnInviteReceived(SessionPtr session, RequestPtr request);
  asio::awaitable<common::Result<CallPtr>> HandleIncomingCall(SessionPtr session, RequestPtr request,
                                                              std::string key,
                                                              database::datatypes::Trunk trunk,
                                                              database::datatypes::CallProfile profile,
                                                              Admission::Place place);
  asio::awaitable<void> OnInviteConfirmed(SessionPtr session, RequestPtr request, ResponsePtr response);
  asio::awaitable<void> OnReInviteReceived(SessionPtr session, RequestPtr request);
  // The dialog's later states of outgoing calls and its end, to the call of the dialog.
  asio::awaitable<void> PostToDialogCall(SessionPtr session, std::string_view name, CallInput input);

  // ---- outgoing calls ----
  asio::awaitable<common::Result<proto::EventResponse>> getEvent(std::string event_id, std::string slug,
                                                                 std::string room) const;
  common::Result<database::datatypes::Trunk> getTrunk(const std::string& trunk_id, const std::string& trunk_name) const;
  asio::awaitable<common::Result<SessionPtr>> sendInvite(std::string offer, std::string user, std::string host,
                                                         int port, std::string transport, std::string display_name,
                                                         std::string from_user);
  asio::awaitable<common::Result<OutgoingSetup>> invitePstnUser(const sipserver::StartCallRequest& request,
                                                                std::shared_ptr<CallPorts>& ports,
                                                                const logger::Logger& log);
  asio::awaitable<common::Result<OutgoingSetup>> inviteSipTerminal(const StartOutgoingParams& params,
                                                                   const proto::EventResponse& event,
                                                                   const database::datatypes::Trunk& trunk,
                                                                   database::datatypes::CallProfile& profile,
                                                                   std::shared_ptr<CallPorts>& ports,
                                                                   const logger::Logger& log);
  // The call of a sent INVITE: record, call object, table; the record or the step's error.
  asio::awaitable<common::Result<LiveRecordPtr>> completeOutgoing(OutgoingSetup& setup);
  // The live call of a dialog, or null (a key that cannot be derived is logged). An outgoing
  // dialog's answers can come before its set-up has put the call into the table: they wait
  // for the set-ups in flight.
  asio::awaitable<CallPtr> DialogCall(const SessionPtr& session, const logger::Logger& log);
  // The live call of `key`; an outgoing one is waited for while outgoing set-ups are in flight.
  asio::awaitable<CallPtr> AwaitCall(const std::string& key, bool outgoing);

  // ---- in-dialog requests ----
  asio::awaitable<void> byeHandler(RequestPtr request, ServerTxPtr tx);
  asio::awaitable<void> infoHandler(RequestPtr request, ServerTxPtr tx);
  asio::awaitable<void> optionsHandler(RequestPtr request, ServerTxPtr tx);
  // True when the INFO of `from` may ask for a key frame now (and notes the time).
  bool InfoPasses(const std::string& from, const std::string& key);
  void DropInfoEntries(const std::string& key);
  std::chrono::milliseconds NowMillis() const;
  // 481 "Call/Transaction Does Not Exist" to an in-dialog request of no live call.
  void NoSuchCall(const sipstack::sip::Request& request, const ServerTxPtr& tx);
  void Respond(const sipstack::sip::Request& request, const ServerTxPtr& tx, sipstack::sip::StatusCode code) const;
  std::map<std::string, CallPtr> Snapshot() const;

  // ---- registrar and trunk health check (classes of their own: registrar.h, trunks_health.h) ----
  asio::awaitable<void> registerHandler(RequestPtr request, ServerTxPtr tx) { co_await registrar_.Handle(request, tx); }
  // The registry sweep and the health check, counted in `background_` until they end on stop.
  void StartBackgroundTasks();

  const asio::any_io_executor executor_;
  asio::any_io_executor calls_executor_;
  const std::shared_ptr<const config::Config> config_;
  database::DBService& db_;
  logger::Logger log_;
  const BaseSIPConfig base_;
  std::unique_ptr<sdpnegotiator::SDPNegotiator> sdpNegotiator;
  Timings timings_;
  CallTimings call_timings_;
  std::mutex services_mu_;
  std::shared_ptr<const CallServiceFactories> call_services_;
  // The IVR players' pipeline state changes; made with the server's own services.
  std::unique_ptr<common::async::BlockingPool> player_pool_;

  common::async::Signal stop_;
  // The bounds on new work: calls in set-up at the INVITE door, live server transactions.
  Admission admission_;
  // The failed PIN checks by source address of the incoming calls.
  const std::shared_ptr<handlers::dtmf::PinFailures> pin_failures_;
  // Guards the stack, the user agent and the profile while Start builds them.
  mutable std::mutex sip_mu_;
  std::shared_ptr<sipua::stack::SipStack> SipStack_;
  std::shared_ptr<sipua::ua::UserAgent> SipUA_;
  std::optional<sipua::account::Profile> SipProfile;

  mutable std::shared_mutex sipCallsMutex;
  std::map<std::string, CallPtr> sipCalls;
  CallSetups setups_;

  mutable std::mutex records_mu_;
  std::map<std::string, LiveRecordPtr> callInProgressStorage;

  // The last INFO that asked for a key frame, by the full From text, with the call it
  // belongs to (so the call's entries go when it closes).
  struct InfoEntry {
    std::chrono::milliseconds at;
    std::string key;
  };
  std::mutex info_mu_;
  std::map<std::string, InfoEntry> InfoThrottler;

  RegistrarTimings registrar_timings_;
  Registrar registrar_;
  // The background tasks and the health check's per-route tasks; Stop waits for them.
  common::async::WaitGroup background_;

 public:
  // Media ports: public ones in blocks of 2 (RTP, RTCP), local ones in blocks of 1.
  portgetter::FreePortGetter PublicPortWatcher;
  portgetter::FreePortGetter LocalPortWatcher;
};

// The room number rule: empty, the default IVR room, or 7 characters that read as a decimal
// integer (a sign counts as one of them).
bool RoomNumberAccepted(const std::string& room, const std::string& default_ivr_room);

// Whether a "picture_fast_update" INFO body asks for the presentation: its stream_id names the
// label of the remote's first slides video line (the empty label when there is none).
bool IsContentKeyFrameRequest(std::string_view body, const std::optional<flatsdp::Session>& remote);

// Counts one request in "sip_total_requests" by method and Contact label.
void CountRequest(const sipstack::sip::Request& request);

// The label value of "sip_total_requests" for a Contact text: the text itself for the first
// 1000 distinct ones, "other" after, so that peers cannot grow the metric without bound.
std::string ContactLabel(const std::string& contact);

// Builds the manager; starts nothing. Never fails today.
common::Result<std::shared_ptr<CallsManager>> NewSipCallsManager(
    asio::any_io_executor executor, std::shared_ptr<const config::Config> cfg, database::DBService& db,
    logger::Logger log, std::string local_sip_string, std::string local_addr, std::string sip_name,
    std::chrono::seconds connect_timeout, grpcclients::MediaController* media_controller,
    grpcclients::APIClient* api_client, const config::Tenants& tenants, const config::Organizations& organizations,
    const config::Payloads& payloads);

}  // namespace sipcall
