// The INVITE dialog states of the calls manager: an incoming INVITE to its 200, the ACK to
// the start of the call, re-INVITEs, and the statuses of outgoing calls.

#include <fmt/format.h>

#include "internal/metrics/metrics.h"
#include "internal/sdpnegotiator/template.h"
#include "internal/sipcall/call.h"
#include "internal/sipcall/call_key.h"
#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/flatsdp/writer.h"
#include "pkg/grpcclients/api_client.h"
#include "pkg/sipstack/util/rand.h"

namespace sipcall {

namespace sip = sipstack::sip;
namespace session_states = sipua::session;
using common::async::SleepFor;
using common::async::Spawn;
using PhoneStatus = signalling::UpdatePhoneCallStatusRequest;

namespace {

// Observes the handling time under `name` and logs "done" with it when the handler ends.
class HandlingTime {
 public:
  HandlingTime(std::string_view name, logger::Logger log) : name_(name), log_(std::move(log)) {}
  ~HandlingTime() {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
    metrics::SetRequestTime(name_, ms);
    log_.Infow("done", "elapsed", static_cast<int64_t>(ms));
  }

 private:
  std::string_view name_;
  logger::Logger log_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

void Answer(const sipua::session::SessionPtr& session, sip::StatusCode code, const logger::Logger& log) {
  if (auto sent = session->Reject(code, std::string(session_states::ReasonPhrase(code))); !sent) {
    log.Warnf("answer %d failed: %v", code, sent.error());
  }
}

std::string SdpText(const std::optional<flatsdp::Session>& session) {
  if (!session) return "";
  auto text = flatsdp::Write(*session);
  return text ? *text : "";
}

// The status of an outgoing call that a failure answer ends.
CallStatus FailureStatus(sip::StatusCode code) {
  switch (code) {
    case 403: return PhoneStatus::NOT_EXIST;
    case 480: return PhoneStatus::IGNORED;
    case 486: return PhoneStatus::BUSY;
    default: return PhoneStatus::ERROR;
  }
}

}  // namespace

bool RoomNumberAccepted(const std::string& room, const std::string& default_ivr_room) {
  if (room.empty() || room == default_ivr_room) return true;
  if (room.size() != 7) return false;
  std::size_t at = (room[0] == '+' || room[0] == '-') ? 1 : 0;
  if (at == room.size()) return false;
  for (; at < room.size(); ++at)
    if (room[at] < '0' || room[at] > '9') return false;
  return true;
}

void CountRequest(const sip::Request& request) {
  auto contact = request.Contact();
  metrics::IncRequestCounter(request.Method(), ContactLabel(contact ? contact->String() : std::string()));
}

asio::awaitable<void> CallsManager::inviteStateHandler(SessionPtr session, RequestPtr request, ResponsePtr response,
                                                       sipua::session::Status status) {
  auto log = log_.Named("InviteStateHandler");
  if (!session || !request) {
    log.Error("request/session is nil");
    co_return;
  }
  log.Infow("InviteStateHandler invoke", "state", std::string(status), "direction",
            std::string(session->GetDirection()), "destination", request->Destination());
  session->SetExternalAddress(config_->SIP.HostRemoteAddr, static_cast<sip::Port>(config_->SIP.SipPort));
  if (status == session_states::kInviteReceived) {
    co_await OnInviteReceived(session, request);
  } else if (status == session_states::kReInviteReceived) {
    co_await OnReInviteReceived(session, request);
  } else if (status == session_states::kConfirmed) {
    co_await OnInviteConfirmed(session, request, response);
  } else if (status == session_states::kProvisional) {
    co_await OnProvisional(session, response);
  } else if (status == session_states::kFailure) {
    co_await OnFailure(session, request, response);
  } else if (status == session_states::kTimedOut) {
    co_await OnTimedOut(session, response);
  } else if (status == session_states::kCanceled || status == session_states::kTerminated) {
    co_await OnTerminated(session);
  }
}

asio::awaitable<void> CallsManager::OnInviteReceived(SessionPtr session, RequestPtr request) {
  auto log = log_.Named("OnInviteReceived");
  HandlingTime timing("sip_INVITE", log);
  CountRequest(*request);
  // Held to the answer: a drain that starts meanwhile refuses the INVITE and waits for this.
  auto setup = setups_.Begin(session);
  if (!setup) {
    Answer(session, 503, log);
    co_return;
  }
  // The call takes its place in set-up over and gives it back where its join ends.
  auto place = admission_.AdmitCall();
  if (!place) {
    if (auto sent = session->Reject(503, "Service Unavailable", admission_.RefusalHeaders()); !sent) {
      log.Warnf("answer 503 failed: %v", sent.error());
    }
    co_return;
  }
  // A failure before the call record: an error line and 503.
  const auto refuse = [&](std::string_view step, const common::Error& error) {
    log.Errorf("%s error: %v", step, error);
    Answer(session, 503, log);
  };
  auto key = getCallKeyBySession(session.get());
  if (!key) {
    refuse("getCallKeyBySession", key.error());
    co_return;
  }
  auto detected = sdpNegotiator->DetectTrunkAndCallProfile(*request, !config_->SipStationAddress.empty());
  if (!detected) {
    refuse("DetectTrunkAndCallProfile", detected.error());
    co_return;
  }
  auto room = getToHeader(session.get());
  if (!room) {
    refuse("getToHeader", room.error());
    co_return;
  }
  auto from = getFromHeader(session.get());
  if (!from) {
    refuse("getFromHeader", from.error());
    co_return;
  }
  database::datatypes::Call record;
  record.ID = *key;
  record.Direction = std::string(session_states::kIncoming);
  record.Remote = from->value;
  record.KamuRoom = *room;
  record.TrunkID = detected->Trunk.ID;
  record.TrunkName = detected->Trunk.Name;
  record.TrunkAddress =
      fmt::format("{}:{}/{}", detected->Route.Address, detected->Route.Port, detected->Route.Transport);
  record.Status = "NEW";
  // The storage stamps Start and never refuses a call record.
  auto live = std::make_shared<LiveRecord>(db_.CreateCall(record));
  {
    std::lock_guard lock(records_mu_);
    callInProgressStorage[*key] = live;
  }
  if (!RoomNumberAccepted(*room, config_->SIP.DefaultIvrRoom)) {
    handleError(live, "invalid conference number");
    Answer(session, 404, log);
    co_return;
  }
  (void)session->Provisional(100, "Trying");
  (void)session->Provisional(180, "Ringing");
  auto built = co_await HandleIncomingCall(session, request, *key, detected->Trunk, detected->CallProfile,
                                           std::move(*place));
  if (!built) {
    handleError(live, built.error().Text());
    Answer(session, 503, log);
    co_return;
  }
  CallPtr c = *built;
  // The drain started while the call was built: it has refused the INVITE already.
  if (stop_.IsClosed()) {
    co_await c->CloseCallExecution("service stopped");
    co_return;
  }
  session->ProvideAnswer(SdpText(c->GetCallSDP()->LocalSDP));
  if (auto accepted = session->Accept(200); !accepted) {
    // Cancelled (or ended by a BYE) while the call was being built: nothing waits for an ACK.
    log.Infof("accept of %s failed: %v", *key, accepted.error());
    co_await c->CloseCallExecution("terminated by remote sip endpoint");
  }
}

asio::awaitable<common::Result<CallPtr>> CallsManager::HandleIncomingCall(SessionPtr session, RequestPtr request,
                                                                          std::string key,
                                                                          database::datatypes::Trunk trunk,
                                                                          database::datatypes::CallProfile profile,
                                                                          Admission::Place place) {
  auto live = LiveCallRecord(key);
  if (!live) co_return common::Fail("call datatype doesn't exists");
  const std::string id = sipstack::util::NewUUIDv4();
  auto from = getFromHeader(session.get());
  if (!from) co_return std::unexpected(from.error());
  live->Update([&](auto& record) { record.Remote = from->value; });
  auto call_id = getCallId(session.get());
  if (!call_id) co_return std::unexpected(call_id.error());
  auto room = getToHeader(session.get());
  if (!room) co_return std::unexpected(room.error());
  auto call_log = log_.Named("sip call").With("call_id", *call_id, "from", from->name, "to", *room, "id", id);
  call_log.Info("starting new incoming sip call");
  static const config::Payloads kNoPayloads;
  auto sdp_template = sdpnegotiator::MakeSdpTemplate(base_.Payloads ? *base_.Payloads : kNoPayloads, profile.Bandwidth,
                                                     profile.Audio, profile.Video, profile.Content);
  auto ports = preparePorts(false);
  if (!ports) co_return common::Fail("failed to prepare ports: " + ports.error().Text());
  auto c = NewCall({
      .id = id,
      .event_id = {},
      .org_id = {},
      .on_cloud = false,
      .call_key = key,
      .call_to = *room,
      .call_from = from->value,
      .call_id = *call_id,
      .record = live,
      .direction = std::string(session_states::kIncoming),
      .trunk = std::move(trunk),
      .call_profile = profile,
      .sdp_template = std::move(sdp_template),
      .guests_allowed = true,
      .ports = *ports,
      .grpc = {.APIClientController = base_.ApiClient, .MediaControllerClient = base_.MediaControllerClient},
      .port_getter = &LocalPortWatcher,
      .ws_cfg = {.Event = {}, .ConnectTimeout = base_.ConnectTimeout},
      .session = session,
      .cfg = config_,
      .log = call_log,
      .close_callback = CloseCallbackOfCalls(),
      .negotiator = sdpNegotiator.get(),
      .audio_files = config_->AudioFiles,
      .video_files = config_->VideoFiles,
      .db = &db_,
      .executor = calls_executor_,
      .confirm_timeout = timings_.ConfirmTimeout,
      .local_sdp = {},
      .services = CallServices(),
      .timings = call_timings_,
      .pin_failures = pin_failures_,
      .setup_place = std::move(place),
  });
  const std::string& ivr_room = config_->SIP.DefaultIvrRoom;
  if (!room->empty() && *room != ivr_room) {
    common::Result<proto::EventResponse> event = common::Fail("no client API");
    if (base_.ApiClient) event = co_await base_.ApiClient->GetEventBySIPNumber(*room);
    if (!event) {
      freePorts(**ports);
      co_return common::Fail("GetEventIDBySIPNumber error: " + event.error().Text());
    }
    if (auto taken = co_await c->SetEventRelatedFields(*event); !taken) {
      freePorts(**ports);
      co_return std::unexpected(taken.error());
    }
  }
  auto offered = HasBody(*request) ? co_await c->HandleEarlyOffer(*request) : co_await c->HandleDelayedOffer(*request);
  if (!offered) {
    freePorts(**ports);
    co_return std::unexpected(offered.error());
  }
  AddCall(key, c);
  std::weak_ptr<Call> watched = c;
  Spawn(
      calls_executor_,
      [watched]() -> asio::awaitable<void> {
        asio::awaitable<void> watch;
        if (auto strong = watched.lock()) watch = strong->ConfirmWatcher();
        if (watch.valid()) co_await std::move(watch);
      },
      {.name = "confirmWatcher"});
  co_return CallPtr(c);
}

void CallsManager::EndAndRelease(const CallPtr& c, const SessionPtr& session, const std::string& key) {
  if (c->GetAtomicSignals().IsCallClosed.exchange(true)) return;
  if (session) (void)session->End();
  if (auto* own = dynamic_cast<call*>(c.get())) {
    deleteCallCallback(key, own->Ports());
  } else {
    CallPorts ports{.ports = c->GetCallPorts()};
    deleteCallCallback(key, ports);
  }
  c->RaiseStopped();
}

asio::awaitable<void> CallsManager::OnInviteConfirmed(SessionPtr session, RequestPtr request, ResponsePtr response) {
  auto log = log_.Named("OnInviteConfirmed");
  auto key = getCallKeyBySession(session.get());
  if (!key) {
    log.Errorf("%v", key.error());
    (void)session->End();
    co_return;
  }
  CallPtr c = co_await AwaitCall(*key, session->GetDirection() == session_states::kOutgoing);
  if (!c) {
    log.Errorf("no sip call: %s", *key);
    (void)session->End();
    co_return;
  }
  auto live = LiveCallRecord(*key);
  if (!live) {
    log.Error("failed to locate call data");
    (void)session->End();
    co_return;
  }
  auto& flags = c->GetAtomicSignals();
  const common::async::Signal forever;
  auto store = [&] {
    if (auto updated = db_.UpdateCallByID(*key, live->Get()); !updated)
      log.Errorf("failed to update call in database: %v", updated.error());
  };
  if (flags.IsCallConfirmed && !flags.IsCallInitialized) {
    if (auto answered = co_await c->HandleReinviteAnswer(response); !answered) {
      (void)session->End();
      handleError(live, "HandleReinviteAnswer error: " + answered.error().Text());
      EndAndRelease(c, nullptr, *key);
      co_return;
    }
    co_await StartIncomingCall(c, live, *key, "error starting incoming call with re-Invite");
    co_return;
  }
  if (flags.IsCallConfirmed) co_return;
  if (session->GetDirection() == session_states::kOutgoing) {
    if (auto confirmed = co_await c->HandleConfirmedOutgoing(); !confirmed) {
      handleError(live, fmt::format("HandleConfirmedOutgoing error: {}", confirmed.error().Text()));
      co_await c->UpdatePhoneCallStatus(PhoneStatus::ERROR);
      EndAndRelease(c, session, *key);
      co_return;
    }
    if (auto started = co_await c->StartOutgoing(forever); !started) {
      handleError(live, "StartOutgoing error: " + started.error().Text());
      co_await c->UpdatePhoneCallStatus(PhoneStatus::ERROR);
      co_await c->CloseCallExecution("error starting outgoing call");
      co_return;
    }
    co_await c->UpdatePhoneCallStatus(PhoneStatus::SUCCESS);
    store();
    co_return;
  }
  if (!c->GetCallSDP()->RemoteSDP) {
    if (auto taken = co_await c->HandleDelayedOfferAck(*request); !taken) {
      handleError(live, "HandleDelayedOfferAck error: " + taken.error().Text());
      EndAndRelease(c, session, *key);
      co_return;
    }
  }
  if (auto confirmed = co_await c->HandleConfirmedIncoming(); !confirmed) {
    handleError(live, "HandleConfirmedIncoming error: " + confirmed.error().Text());
    EndAndRelease(c, session, *key);
    co_return;
  }
  if (c->IsNeededBfcp()) {
    const auto stopped = c->IsCallStopped();
    std::weak_ptr<Call> weak = c;
    c.reset();
    co_await SleepFor(timings_.BfcpReInviteWait, stopped);
    c = weak.lock();
    if (!c || stopped.IsClosed() || c->GetAtomicSignals().IsBfcpReInviteReceived) co_return;
    session->ProvideOffer(co_await c->CreateReInviteSdp());
    if (auto sent = session->ReInvite(); !sent) log.Errorf("bfcp re-INVITE failed: %v", sent.error());
    co_return;
  }
  co_await StartIncomingCall(c, live, *key, "error starting incoming call");
}

asio::awaitable<void> CallsManager::StartIncomingCall(CallPtr c, LiveRecordPtr live, std::string key,
                                                      std::string close_reason) {
  // A call closed while it was confirmed (a BYE right after the ACK) keeps its final record.
  if (c->GetAtomicSignals().IsCallClosed) co_return;
  if (auto started = co_await c->StartIncoming(common::async::Signal()); !started) {
    // Hung up while it waited for its room number: the hang-up's record is the call's last.
    if (started.error().Is(CallError::kClosed)) co_return;
    handleError(live, fmt::format("failed to start call due to error: {}", started.error().Text()));
    co_await c->CloseCallExecution(close_reason);
    co_return;
  }
  if (c->GetAtomicSignals().IsCallClosed) co_return;
  if (auto updated = db_.UpdateCallByID(key, live->Get()); !updated)
    log_.Named("OnInviteConfirmed").Errorf("failed to update call in database: %v", updated.error());
}

asio::awaitable<void> CallsManager::OnReInviteReceived(SessionPtr session, RequestPtr request) {
  auto log = log_.Named("OnReInviteReceived");
  HandlingTime timing("sip_Re-INVITE", log);
  CountRequest(*request);
  auto key = getCallKeyBySession(session.get());
  if (!key) {
    log.Errorf("%v", key.error());
    Answer(session, 481, log);
    co_return;
  }
  std::weak_ptr<Call> weak;
  LiveRecordPtr live;
  bool bfcp = false;
  common::async::Signal settled;
  {
    CallPtr c = GetCall(*key);
    if (!c) {
      log.Errorf("no sip call: %s", *key);
      Answer(session, 481, log);
      co_return;
    }
    live = LiveCallRecord(*key);
    if (!live) {
      log.Error("failed to locate call data");
      Answer(session, 500, log);
      co_await c->CloseCallExecution("OnReInviteReceived");
      co_return;
    }
    weak = c;
    auto& flags = c->GetAtomicSignals();
    bfcp = !flags.IsCallInitialized && c->IsNeededBfcp();
    if (bfcp) flags.IsBfcpReInviteReceived = true;
    settled = bfcp ? c->ConfirmedOrStopped() : c->InitializedOrStopped();
  }
  // The wait holds the call weakly; a call that stops meanwhile leaves the re-INVITE to 487.
  co_await settled.Wait();
  CallPtr c = weak.lock();
  const auto ready = bfcp ? &AtomicSignals::IsCallConfirmed : &AtomicSignals::IsCallInitialized;
  if (!c || !(c->GetAtomicSignals().*ready).load()) {
    Answer(session, 487, log);
    co_return;
  }
  auto answer = bfcp ? co_await c->HandleReInviteBfcp(*request) : co_await c->HandleReInvite(*request);
  if (!answer) {
    handleError(live, answer.error().Text());
    Answer(session, answer.error().Is(CallError::kSdp) ? 488 : 500, log);
    co_await c->CloseCallExecution(bfcp ? "error on HandleReInviteBfcp" : "error on HandleReInvite");
    co_return;
  }
  if (auto updated = db_.UpdateCallByID(*key, live->Get()); !updated) {
    log.Errorf("failed to update call in database on OnReInviteReceived call Info: %+v", live->Get().ID);
  }
  auto text = flatsdp::Write(*answer);
  session->ProvideAnswer(text ? *text : "");
  if (auto accepted = session->Accept(200); !accepted) log.Errorf("re-INVITE answer failed: %v", accepted.error());
}

asio::awaitable<CallPtr> CallsManager::DialogCall(const SessionPtr& session, const logger::Logger& log) {
  auto key = getCallKeyBySession(session.get());
  if (!key) {
    log.Errorf("%v", key.error());
    co_return nullptr;
  }
  co_return co_await AwaitCall(*key, session->GetDirection() == session_states::kOutgoing);
}

asio::awaitable<CallPtr> CallsManager::AwaitCall(const std::string& key, bool outgoing) {
  for (;;) {
    // Taken before the table is read: a call added after the read closes this signal.
    auto watch = setups_.Look();
    if (auto c = GetCall(key)) co_return c;
    if (!outgoing || watch.outgoing == 0) co_return nullptr;
    co_await watch.changed.Wait();
  }
}

asio::awaitable<void> CallsManager::OnProvisional(SessionPtr session, ResponsePtr response) {
  auto log = log_.Named("OnProvisional");
  auto c = co_await DialogCall(session, log);
  if (!c) {
    log.Error("call not found");
    co_return;
  }
  if (session->GetDirection() != session_states::kOutgoing || !response) co_return;
  co_await c->UpdatePhoneCallStatus(response->StatusCode() == 100 ? PhoneStatus::CONNECTING : PhoneStatus::RINGING);
}

asio::awaitable<void> CallsManager::OnFailure(SessionPtr session, RequestPtr request, ResponsePtr response) {
  auto log = log_.Named("OnFailure");
  auto c = co_await DialogCall(session, log);
  if (!c || !response || session->GetDirection() != session_states::kOutgoing) co_return;
  if (request && (request->Method() == "OPTIONS" || request->Method() == "INFO")) co_return;
  const auto code = response->StatusCode();
  const CallStatus status = FailureStatus(code);
  log.Infof("req type: %s, resp code: %d, chosen status: %s", request ? request->Method() : std::string(), code,
            PhoneStatus::CallStatus_Name(status));
  if (!c->GetAtomicSignals().TerminatingStatusSent) co_await c->UpdatePhoneCallStatus(status);
  co_await c->CloseCallExecution(
      fmt::format("call failed, status: {} {}", code, session_states::ReasonPhrase(code)));
}

asio::awaitable<void> CallsManager::OnTimedOut(SessionPtr session, ResponsePtr) {
  auto log = log_.Named("OnTimedOut");
  auto c = co_await DialogCall(session, log);
  // With or without a provisional answer first: an INVITE nobody answered times out too.
  if (!c || session->GetDirection() != session_states::kOutgoing) co_return;
  co_await c->UpdatePhoneCallStatus(PhoneStatus::IGNORED);
  co_await c->CloseCallExecution("call timed out");
}

asio::awaitable<void> CallsManager::OnTerminated(SessionPtr session) {
  auto log = log_.Named("OnTerminated");
  auto c = co_await DialogCall(session, log);
  if (!c) co_return;
  if (session->GetDirection() == session_states::kOutgoing) co_await c->UpdatePhoneCallStatus(PhoneStatus::COMPLETED);
  co_await c->CloseCallExecution("terminated by remote sip endpoint");
}

}  // namespace sipcall
