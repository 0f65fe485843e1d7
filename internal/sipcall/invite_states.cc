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

// An absent session and one that can't be written both give an empty text, so callers get no error
// from here.
std::string SdpText(const std::optional<flatsdp::Session>& session) {
  if (!session) return "";
  auto text = flatsdp::Write(*session);
  return text ? *text : "";
}

}  // namespace

// An empty room and the default IVR room pass without a format check. Otherwise the text must be
// seven characters long, a leading sign included: "1234567" and "+123456" pass, "123456" and
// "+1234567" don't.
bool RoomNumberAccepted(const std::string& room, const std::string& default_ivr_room) {
  if (room.empty() || room == default_ivr_room) return true;
  if (room.size() != 7) return false;
  std::size_t at = (room[0] == '+' || room[0] == '-') ? 1 : 0;
  if (at == room.size()) return false;
  for (; at < room.size(); ++at)
    if (room[at] < '0' || room[at] > '9') return false;
  return true;
}

// A request without a Contact is counted under an empty contact. ContactLabel bounds how many
// different labels the counter can get.
void CountRequest(const sip::Request& request) {
  auto contact = request.Contact();
  metrics::IncRequestCounter(request.Method(), ContactLabel(contact ? contact->String() : std::string()));
}

// Dispatches on the dialog status. The receiving states have handlers of their own, while the
// later ones are turned into an input and posted to the call, which acts on it itself.
asio::awaitable<void> CallsManager::inviteStateHandler(SessionPtr session, RequestPtr request, ResponsePtr response,
                                                       sipua::session::Status status) {
  auto log = log_.Named("InviteStateHandler");
  if (!session || !request) {
    log.Error("request/session is nil");
    co_return;
  }
  log.Infow("InviteStateHandler invoke", "state", std::string(status), "direction",
            std::string(session->GetDirection()), "destination", request->Destination());
  // Set before the dispatch, so the session has the external address before a handler below
  // answers through it.
  session->SetExternalAddress(config_->SIP.HostRemoteAddr, static_cast<sip::Port>(config_->SIP.SipPort));
  if (status == session_states::kInviteReceived) {
    co_await OnInviteReceived(session, request);
  } else if (status == session_states::kReInviteReceived) {
    co_await OnReInviteReceived(session, request);
  } else if (status == session_states::kConfirmed) {
    co_await OnInviteConfirmed(session, request, response);
  } else if (status == session_states::kProvisional) {
    if (response) co_await PostToDialogCall(session, "OnProvisional", input::Provisional{.code = response->StatusCode()});
  } else if (status == session_states::kFailure) {
    // A failure of the outgoing INVITE ends its call; one of an OPTIONS or INFO in the dialog does not.
    if (!response || session->GetDirection() != session_states::kOutgoing) co_return;
    // The session reports failures of requests inside the dialog with the same status, so the
    // method tells a refused INVITE from a refused OPTIONS or INFO.
    if (request && (request->Method() == "OPTIONS" || request->Method() == "INFO")) co_return;
    co_await PostToDialogCall(session, "OnFailure",
                              input::Failed{.method = request ? request->Method() : std::string(),
                                            .code = response->StatusCode()});
  } else if (status == session_states::kTimedOut) {
    co_await PostToDialogCall(session, "OnTimedOut", input::TimedOut{});
  } else if (status == session_states::kCanceled || status == session_states::kTerminated) {
    // A cancelled and a terminated dialog mean the same to the call, so both arrive as
    // DialogEnded.
    co_await PostToDialogCall(session, "OnTerminated", input::DialogEnded{});
  }
}

// The order matters here: the set-up guard and the admission place come first, then the checks
// that need no record, then the record, and last the call itself. A refusal before the record goes
// through refuse; one after it also passes the record to handleError.
asio::awaitable<void> CallsManager::OnInviteReceived(SessionPtr session, RequestPtr request) {
  auto log = log_.Named("OnInviteReceived");
  HandlingTime timing("sip_INVITE", log);
  CountRequest(*request);
  // Held to the answer: a drain that starts meanwhile refuses the INVITE and waits for this.
  auto setup = setups_.Begin(session);
  // No guard means that set-ups are no longer accepted, so the INVITE is refused before a place, a
  // record or ports are taken.
  if (!setup) {
    AnswerInvite(session, 503, log);
    co_return;
  }
  // The call takes its place in set-up over and gives it back where its join ends.
  auto place = admission_.AdmitCall();
  // Admission has its own refusal because its 503 carries extra headers from RefusalHeaders, which
  // AnswerInvite isn't given.
  if (!place) {
    if (auto sent = session->Reject(503, "Service Unavailable", admission_.RefusalHeaders()); !sent) {
      log.Warnf("answer 503 failed: %v", sent.error());
    }
    co_return;
  }
  // A failure before the call record: an error line and 503.
  const auto refuse = [&](std::string_view step, const common::Error& error) {
    log.Errorf("%s error: %v", step, error);
    AnswerInvite(session, 503, log);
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
    // From here LiveCallRecord finds the record. HandleIncomingCall depends on that, and so does
    // byeHandler, which must recognise a dialog whose call isn't in the table yet. The mutex
    // covers just the insertion.
    std::lock_guard lock(records_mu_);
    callInProgressStorage[*key] = live;
  }
  // Checked after the record is stored, so a call to a bad number still leaves a trace in the
  // storage.
  if (!RoomNumberAccepted(*room, config_->SIP.DefaultIvrRoom)) {
    handleError(live, "invalid conference number");
    AnswerInvite(session, 404, log);
    co_return;
  }
  (void)session->Provisional(100, "Trying");
  (void)session->Provisional(180, "Ringing");
  // The place is moved into the set-up, so it must not be used here afterwards. A failure comes
  // back with the ports already freed; what remains is the record and the answer.
  auto built = co_await HandleIncomingCall(session, request, *key, detected->Trunk, detected->CallProfile,
                                           std::move(*place));
  if (!built) {
    handleError(live, built.error().Text());
    AnswerInvite(session, 503, log);
    co_return;
  }
  CallPtr c = *built;
  // The drain started while the call was built: it has refused the INVITE already.
  if (stop_.IsClosed()) {
    co_await c->CloseCallExecution("service stopped");
    co_return;
  }
  // The answer has to be in the session before Accept, since the 200 carries it to the caller.
  session->ProvideAnswer(SdpText(c->GetCallSDP()->LocalSDP));
  if (auto accepted = session->Accept(200); !accepted) {
    // Cancelled (or ended by a BYE) while the call was being built: nothing waits for an ACK.
    log.Infof("accept of %s failed: %v", *key, accepted.error());
    // The call is in the table by now and holds its resources, so it's closed through its own
    // shutdown instead of being dropped here.
    co_await c->CloseCallExecution("terminated by remote sip endpoint");
  }
}

asio::awaitable<common::Result<CallPtr>> CallsManager::HandleIncomingCall(SessionPtr session, RequestPtr request,
                                                                          std::string key,
                                                                          database::datatypes::Trunk trunk,
                                                                          database::datatypes::CallProfile profile,
                                                                          Admission::Place place) {
  // Relies on the caller having put the record into callInProgressStorage under this key.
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
  // Ports are taken after the header checks, so the earlier returns have nothing to release. From
  // here to the end of the set-up, a failing path has to call freePorts before it returns.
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
      .fail_callback = FailCallbackOfCalls(),
      .negotiator = sdpNegotiator.get(),
      .audio_files = config_->AudioFiles,
      .video_files = config_->VideoFiles,
      .db = &db_,
      .executor = calls_executor_,
      .confirm_timeout = timings_.ConfirmTimeout,
      .bfcp_reinvite_wait = timings_.BfcpReInviteWait,
      .local_sdp = {},
      .services = CallServices(),
      .timings = call_timings_,
      .pin_failures = pin_failures_,
      .setup_place = std::move(place),
  });
  // A call to the default IVR room, or with no room, has no conference yet, so event stays empty
  // and SetUpIncoming is told so. For other rooms the event must be found, or the set-up fails.
  const std::string& ivr_room = config_->SIP.DefaultIvrRoom;
  std::optional<proto::EventResponse> event;
  if (!room->empty() && *room != ivr_room) {
    // Starting from a failure lets a manager without an API client take the same error path as a
    // failed look-up.
    common::Result<proto::EventResponse> found = common::Fail("no client API");
    if (base_.ApiClient) found = co_await base_.ApiClient->GetEventBySIPNumber(*room);
    if (!found) {
      freePorts(**ports);
      co_return common::Fail("GetEventIDBySIPNumber error: " + found.error().Text());
    }
    event = std::move(*found);
  }
  // The second argument tells the call whether the INVITE brought a body, that is, whether there
  // is a remote offer to answer.
  if (auto set = co_await c->SetUpIncoming(std::move(event), HasBody(*request)); !set) {
    freePorts(**ports);
    co_return std::unexpected(set.error());
  }
  // The call enters the table after its set-up has succeeded, so GetCall can't hand out a
  // half-built incoming call. Until then a BYE is recognised by the record alone.
  AddCall(key, c);
  c->WatchConfirmation();
  co_return CallPtr(c);
}

asio::awaitable<void> CallsManager::OnInviteConfirmed(SessionPtr session, RequestPtr request, ResponsePtr response) {
  auto log = log_.Named("OnInviteConfirmed");
  auto key = getCallKeyBySession(session.get());
  if (!key) {
    log.Errorf("%v", key.error());
    (void)session->End();
    co_return;
  }
  // An outgoing call can be answered before completeOutgoing has put it into the table, so this
  // waits for it. An incoming call is in the table before its 200 goes out and needs no waiting.
  CallPtr c = co_await AwaitCall(*key, session->GetDirection() == session_states::kOutgoing);
  if (!c) {
    log.Errorf("no sip call: %s", *key);
    (void)session->End();
    co_return;
  }
  // A call without its live record can't be started, so the dialog is ended although the call was
  // found.
  if (!LiveCallRecord(*key)) {
    log.Error("failed to locate call data");
    (void)session->End();
    co_return;
  }
  c->Post(input::Confirmed{.request = std::move(request), .response = std::move(response)});
}

asio::awaitable<void> CallsManager::OnReInviteReceived(SessionPtr session, RequestPtr request) {
  auto log = log_.Named("OnReInviteReceived");
  auto timing = std::make_shared<HandlingTime>("sip_Re-INVITE", log);
  CountRequest(*request);
  auto key = getCallKeyBySession(session.get());
  if (!key) {
    log.Errorf("%v", key.error());
    AnswerInvite(session, 481, log);
    co_return;
  }
  // GetCall is enough here, without waiting: a missing call is answered 481, the SIP status for a
  // dialog that doesn't exist.
  CallPtr c = GetCall(*key);
  if (!c) {
    log.Errorf("no sip call: %s", *key);
    AnswerInvite(session, 481, log);
    co_return;
  }
  // Here the call exists but its record is gone. The re-INVITE gets 500 first and the call is
  // closed after that, so the request is answered before the shutdown begins.
  if (!LiveCallRecord(*key)) {
    log.Error("failed to locate call data");
    AnswerInvite(session, 500, log);
    co_await c->CloseCallExecution("OnReInviteReceived");
    co_return;
  }
  // The call answers it once it can: after its start-up, or its confirmation for floor control.
  c->Post(input::ReInviteOffer{.session = std::move(session), .request = std::move(request), .timing = std::move(timing)});
}

// Returns null both for a session without a usable key, which is logged here, and for a call that
// isn't found, which is left to the caller to report.
asio::awaitable<CallPtr> CallsManager::DialogCall(const SessionPtr& session, const logger::Logger& log) {
  auto key = getCallKeyBySession(session.get());
  if (!key) {
    log.Errorf("%v", key.error());
    co_return nullptr;
  }
  co_return co_await AwaitCall(*key, session->GetDirection() == session_states::kOutgoing);
}

// Waits for a call that is still being set up. If a 200 arrives while completeOutgoing is at work,
// the first read finds nothing and watch.outgoing is 1, so this sleeps; AddCall closes the signal
// and the second read finds the call.
asio::awaitable<CallPtr> CallsManager::AwaitCall(const std::string& key, bool outgoing) {
  for (;;) {
    // Taken before the table is read: a call added after the read closes this signal.
    auto watch = setups_.Look();
    if (auto c = GetCall(key)) co_return c;
    // With no outgoing set-up running, nobody is left to add the call, and waiting could go on
    // forever. Incoming dialogs return at once for the reason given in OnInviteConfirmed.
    if (!outgoing || watch.outgoing == 0) co_return nullptr;
    co_await watch.changed.Wait();
  }
}

asio::awaitable<void> CallsManager::PostToDialogCall(SessionPtr session, std::string_view name, CallInput input) {
  auto log = log_.Named(name);
  auto c = co_await DialogCall(session, log);
  if (!c) {
    // A missing call is logged for provisional answers alone. The ending statuses often come after
    // the call has left the table, or for a set-up that was refused, so there it's no error.
    if (name == "OnProvisional") log.Error("call not found");
    co_return;
  }
  c->Post(std::move(input));
}

}  // namespace sipcall
