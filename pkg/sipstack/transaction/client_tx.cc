/*
 * Runs a client transaction from two transition tables, one for INVITE and one for other methods.
 * Responses, timer fires, failed sends and Cancel calls become numbered inputs; the table picks
 * the next state and an action, and Act carries the action out. Act may hand back a further input,
 * which is how a timeout or a failed send leads on to deletion. NewClientTx prepares the request
 * and its key, and Init then sends the first copy and starts the timers. The last response, the
 * pending CANCEL and the retransmission intervals are shared between actions, so code that changes
 * them belongs in a posted function or an action.
 */
#include "pkg/sipstack/transaction/client_tx.h"

#include <array>

#include <fmt/format.h>

#include "pkg/sipstack/sip/core.h"
#include "pkg/sipstack/sip/errors.h"
#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/transaction/errors.h"
#include "pkg/sipstack/transaction/key.h"

namespace sipstack::transaction {
namespace {

// The values index kActionNames, so a new action needs a name at the same position, and kActDelete
// has to stay last because it sets that array's size.
enum Action : int {
  kNone,
  kActInviteResend,
  kActNonInviteResend,
  kActPassup,
  kActInviteProceeding,
  kActInviteFinal,
  kActNonInviteFinal,
  kActPassupAccept,
  kActCancel,
  kActCancelTimeout,
  kActCancelResend,
  kActAck,
  kActInviteCanceled,
  kActTransErr,
  kActTransErrAccepted,
  kActTimeout,
  kActDelete,
};

// Indexed by ClientInput, in the same order. The common prefix "client_input_" has 13 characters,
// and the table test cuts off exactly that many to build its case names.
constexpr std::array<std::string_view, kClientInputs> kInputNames = {
    "client_input_1xx",     "client_input_2xx",      "client_input_300_plus",     "client_input_timer_a",
    "client_input_timer_b", "client_input_timer_d",  "client_input_timer_m",      "client_input_transport_err",
    "client_input_delete",  "client_input_cancel",   "client_input_canceled",     "client_input_timer_cancel",
};

// Both transport-error actions are logged under the same name; they differ in whether the
// transaction ends.
constexpr std::array<std::string_view, kActDelete + 1> kActionNames = {
    "none",           "act_invite_resend",  "act_non_invite_resend", "act_passup",         "act_invite_proceeding",
    "act_invite_final", "act_non_invite_final", "act_passup_accept",  "act_cancel",         "act_cancel_timeout",
    "act_cancel_resend", "act_ack",          "act_invite_canceled",   "act_trans_err",      "act_trans_err",
    "act_timeout",    "act_delete",
};

// Short names that keep the table rows readable. kCalling and kTrying are both 0, so the two
// machines share one start state and one state numbering.
enum : int {
  kCalling = kClientStateCalling,
  kTrying = kClientStateTrying,
  kProceeding = kClientStateProceeding,
  kCompleted = kClientStateCompleted,
  kAccepted = kClientStateAccepted,
  kTerminated = kClientStateTerminated,
  k1xx = kClientInput1xx,
  k2xx = kClientInput2xx,
  k300 = kClientInput300Plus,
  kA = kClientInputTimerA,
  kB = kClientInputTimerB,
  kD = kClientInputTimerD,
  kM = kClientInputTimerM,
  kErr = kClientInputTransportErr,
  kDel = kClientInputDelete,
  kCancel = kClientInputCancel,
  kCanceled = kClientInputCanceled,
  kTC = kClientInputTimerCancel,
};

// RFC 3261 17.1.1 with RFC 6026's Accepted state. A Cancel in calling only marks the CANCEL
// due: it leaves with the first provisional response (RFC 3261 9.1).
constexpr ClientTable kInviteTable = fsm::MakeTable<kClientStates, kClientInputs>({
    {kCalling, {k1xx}, kActInviteProceeding, kProceeding},
    {kCalling, {k2xx}, kActPassupAccept, kAccepted},
    {kCalling, {k300}, kActInviteFinal, kCompleted},
    {kCalling, {kA}, kActInviteResend, kCalling},
    {kCalling, {kB}, kActTimeout, kTerminated},
    {kCalling, {kErr}, kActTransErr, kTerminated},
    {kCalling, {kCancel}, kActCancel, kCalling},
    {kCalling, {kCanceled}, kActInviteCanceled, kCalling},
    {kCalling, {kTC}, kNone, kCalling},
    {kProceeding, {k1xx}, kActPassup, kProceeding},
    {kProceeding, {k2xx}, kActPassupAccept, kAccepted},
    {kProceeding, {k300}, kActInviteFinal, kCompleted},
    {kProceeding, {kA}, kNone, kProceeding},
    {kProceeding, {kB}, kActTimeout, kTerminated},
    {kProceeding, {kErr}, kActTransErr, kTerminated},
    {kProceeding, {kCancel}, kActCancelTimeout, kProceeding},
    {kProceeding, {kCanceled}, kActInviteCanceled, kProceeding},
    {kProceeding, {kTC}, kActCancelResend, kProceeding},
    {kCompleted, {k1xx, k2xx, kA, kB, kCancel, kCanceled, kTC}, kNone, kCompleted},
    {kCompleted, {k300}, kActAck, kCompleted},
    {kCompleted, {kD}, kActDelete, kTerminated},
    {kCompleted, {kErr}, kActTransErr, kTerminated},
    {kAccepted, {k1xx, k300, kA, kB, kCancel, kCanceled, kTC}, kNone, kAccepted},
    {kAccepted, {k2xx}, kActPassup, kAccepted},
    {kAccepted, {kErr}, kActTransErrAccepted, kAccepted},
    {kAccepted, {kM}, kActDelete, kTerminated},
    {kTerminated, {k1xx, k2xx, k300, kA, kB, kD, kM, kErr, kCancel, kCanceled, kTC}, kNone, kTerminated},
    {kTerminated, {kDel}, kActDelete, kTerminated},
});

// RFC 3261 17.1.2: timer E keeps running after a provisional response, at T2.
constexpr ClientTable kNonInviteTable = fsm::MakeTable<kClientStates, kClientInputs>({
    {kTrying, {k1xx}, kActPassup, kProceeding},
    {kTrying, {k2xx, k300}, kActNonInviteFinal, kCompleted},
    {kTrying, {kA}, kActNonInviteResend, kTrying},
    {kTrying, {kB}, kActTimeout, kTerminated},
    {kTrying, {kErr}, kActTransErr, kTerminated},
    {kTrying, {kCancel}, kNone, kTrying},
    {kProceeding, {k1xx}, kActPassup, kProceeding},
    {kProceeding, {k2xx, k300}, kActNonInviteFinal, kCompleted},
    {kProceeding, {kA}, kActNonInviteResend, kProceeding},
    {kProceeding, {kB}, kActTimeout, kTerminated},
    {kProceeding, {kErr}, kActTransErr, kTerminated},
    {kProceeding, {kCancel}, kNone, kProceeding},
    {kCompleted, {k1xx, k2xx, k300, kA, kB, kCancel}, kNone, kCompleted},
    {kCompleted, {kD}, kActDelete, kTerminated},
    {kTerminated, {k1xx, k2xx, k300, kA, kB, kD, kCancel}, kNone, kTerminated},
    {kTerminated, {kDel}, kActDelete, kTerminated},
});

// Gives the request a top Via with a branch: the transport layer fills in the rest.
void PrepareClientRequest(sip::Request& request) {
  // A branch already present is kept even if it is not an RFC 3261 one; MakeClientTxKey then
  // decides whether to refuse it.
  if (auto hop = request.ViaHop()) {
    if (!hop->params) hop->params.emplace();
    if (!hop->params->Has("branch")) hop->params->Add("branch", sip::GenerateBranch());
    return;
  }
  // With no Via at all, a hop holding just a fresh branch is put on top, so the key can be made
  // before the transport layer completes the header.
  sip::ViaHop hop;
  hop.params.emplace();
  hop.params->Add("branch", sip::GenerateBranch());
  request.PrependHeader(std::make_shared<sip::ViaHeader>(std::vector<sip::ViaHop>{std::move(hop)}));
}

}  // namespace

const ClientTable& ClientInviteTable() { return kInviteTable; }
const ClientTable& ClientNonInviteTable() { return kNonInviteTable; }
// Accepts any integer: 0 to 11 give a name, while -1 or 12 give "client_input_unknown" instead of
// reading outside the array.
std::string_view ClientInputName(int input) {
  return input >= 0 && input < kClientInputs ? kInputNames[input] : std::string_view("client_input_unknown");
}

// The order matters. The key is built from the branch, so the Via is prepared first, and the
// reliability is read while env and request are still held here, before both are moved into the
// transaction.
common::Result<std::shared_ptr<ClientTx>> NewClientTx(sip::RequestPtr request, std::shared_ptr<const TxEnv> env) {
  PrepareClientRequest(*request);
  auto key = MakeClientTxKey(*request);
  if (!key) return std::unexpected(key.error());
  bool reliable = env->transport->IsReliable(request->Transport());
  return std::make_shared<ClientTx>(std::move(env), std::move(*key), std::move(request), reliable);
}

// The method is read from origin_, which the base class already holds, because the origin
// parameter has been moved from by then. Starting in Calling suits both tables, since Trying has
// the same value.
ClientTx::ClientTx(std::shared_ptr<const TxEnv> env, TransactionKey key, sip::RequestPtr origin, bool reliable)
    : CommonTx(std::move(env), std::move(key), std::move(origin), reliable),
      machine_(origin_->Method() == "INVITE" ? kInviteTable : kNonInviteTable, kClientStateCalling),
      invite_(origin_->Method() == "INVITE") {}

// A failed first send is told twice: the caller gets the error back, and the posted input takes
// the machine through its transport-error row, so the transaction also reports it and ends. No
// timer is started in that case.
common::Result<void> ClientTx::Init() {
  Debug(invite_ ? "initialising INVITE transaction FSM" : "initialising non-INVITE transaction FSM");
  // The first copy goes out before any timer can send another: the transport layer writes the
  // top Via of each copy it sends. A response that came in while the send returned is
  // handled first; the timers then start only where they would still be running after it:
  // an INVITE still calling, a non-INVITE request not finally answered (timers E and F keep
  // going after a provisional answer).
  auto sent = Transport().Send(origin_);
  if (!sent) {
    Post([this, err = sent.error()] {
      last_err_ = err;
      SpinLogged(kClientInputTransportErr, nullptr, ClientInputName(kClientInputTransportErr));
    });
    return sent;
  }
  Post([this] {
    const int state = machine_.State();
    const bool running = invite_ ? state == kClientStateCalling
                                 : state == kClientStateTrying || state == kClientStateProceeding;
    if (Ended() || !running) return;
    // Timer A exists just for unreliable transports; timer B bounds the wait on both kinds.
    if (!reliable_) {
      timer_a_time_ = env_->timers.t1;
      StartTimer(kTimerA, timer_a_time_);
    }
    StartTimer(kTimerB, env_->timers.Long());
  });
  return sent;
}

// Turns a response into an input by its status: 180 becomes 1xx, 200 becomes 2xx, 486 becomes
// 300_plus. A request is refused at once, without reaching the machine.
common::Result<void> ClientTx::Receive(sip::MessagePtr message) {
  if (!message->IsResponse()) {
    return std::unexpected(UnexpectedMessage(*message));
  }
  auto response = std::static_pointer_cast<sip::Response>(std::move(message));
  if (DebugEnabled()) response->WithFields({{"request_id", origin_->MessageID()}});
  int input;
  // Our CANCEL carries the same transaction key as the INVITE, so its answer arrives here too. The
  // CSeq method tells the two apart; without this check a 200 to the CANCEL would be taken for a
  // 200 to the INVITE.
  if (auto cseq = response->CSeq(); cseq && cseq->method_name == "CANCEL") {
    input = kClientInputCanceled;
  } else {
    sip::StatusCode status = response->StatusCode();
    input = status < 200 ? kClientInput1xx : status < 300 ? kClientInput2xx : kClientInput300Plus;
  }
  Post([this, input, response = std::move(response)]() mutable {
    // The answer to a CANCEL must not replace last_resp_, from which PassUp and SendAck work. The
    // copy is made before response is moved into the spin.
    if (input != kClientInputCanceled) last_resp_ = response;
    SpinLogged(input, std::move(response), ClientInputName(input));
  });
  return {};
}

// Success means that the request to cancel was queued, not that a CANCEL was sent; a later send
// failure comes out on Errors.
common::Result<void> ClientTx::Cancel() {
  Post([this] { SpinLogged(kClientInputCancel, nullptr, ClientInputName(kClientInputCancel)); });
  return {};
}

common::Result<void> ClientTx::SpinInput(int input, sip::ResponsePtr response) {
  return machine_.Spin(input, [&](int action, int state) { return Act(action, state, response); });
}

// Posted because the machine is still inside the action that failed to send. The effect depends on
// the state reached by then: for an INVITE, Proceeding or Completed ends the transaction, Accepted
// just reports the error, and Terminated ignores it.
void ClientTx::FailLater(common::Error err) {
  last_err_ = std::move(err);
  Post([this] { SpinLogged(kClientInputTransportErr, nullptr, ClientInputName(kClientInputTransportErr)); });
}

void ClientTx::PassUp() {
  if (last_resp_) HandUp(responses_, last_resp_, "response");
}

void ClientTx::Resend() {
  if (Ended()) return;
  Debug("resend origin request");
  if (auto sent = Transport().Send(origin_); !sent) {
    FailLater(sent.error());
    return;
  }
  last_err_.reset();
}

// Builds the ACK from the INVITE and the latest response, so last_resp_ has to be the final answer
// by the time this runs; Receive sets it just before the spin.
void ClientTx::SendAck() {
  if (!last_resp_) return;
  auto ack = sip::NewAckRequest(sip::NextMessageID(), *origin_, *last_resp_, "", {});
  if (auto sent = Transport().Send(ack); !sent) {
    if (env_->log.Enabled(log::Level::kError)) {
      Log()
          .WithFields({{"invite_request", origin_->Short()},
                       {"invite_response", last_resp_->Short()},
                       {"ack_request", ack->Short()}})
          .Errorf("send ACK request failed: {}", sent.error().Text());
    }
    FailLater(sent.error());
  }
}

void ClientTx::SendCancel() {
  // cancel_ doubles as the mark that a CANCEL went out, so at most one is created however often
  // Cancel is called. Later copies resend this same message.
  if (!invite_ || cancel_) return;
  cancel_ = sip::NewCancelRequest(sip::NextMessageID(), *origin_, {});
  if (!reliable_) {
    // Retransmitted like a non-INVITE request (it is one), for at most 64*T1.
    cancel_interval_ = env_->timers.t1;
    cancel_until_ = std::chrono::steady_clock::now() + env_->timers.Long();
    StartTimer(kTimerCancel, cancel_interval_);
  }
  if (auto sent = Transport().Send(cancel_); !sent) {
    if (env_->log.Enabled(log::Level::kError)) {
      Log()
          .WithFields({{"invite_request", origin_->Short()},
                       {"invite_response", last_resp_ ? last_resp_->Short() : std::string()},
                       {"cancel_request", cancel_->Short()}})
          .Errorf("send CANCEL request failed: {}", sent.error().Text());
    }
    StopTimer(kTimerCancel);
    FailLater(sent.error());
  }
}

void ClientTx::ResendCancel() {
  if (!cancel_ || Ended()) return;
  if (auto sent = Transport().Send(cancel_); !sent) {
    FailLater(sent.error());
    return;
  }
  // Doubles up to T2: with T1 = 10 ms and T2 = 80 ms the gaps are 10, 20, 40, 80, 80 ms. No
  // further copy is scheduled once it would fall after cancel_until_.
  cancel_interval_ = std::min(2 * cancel_interval_, env_->timers.t2);
  if (std::chrono::steady_clock::now() + cancel_interval_ <= cancel_until_) RestartTimer(kTimerCancel, cancel_interval_);
}

// Performs one action and returns the input to spin next, if there is one. The Delete input
// returned after an error or timeout is accepted in Terminated alone, so those rows must move
// there first.
std::optional<int> ClientTx::Act(int action, int state, const sip::ResponsePtr& response) {
  if (action != kNone) Debug(kActionNames[action]);
  const TimerValues& tv = env_->timers;
  // Common to the three final-answer actions. Clearing cancel_pending_ drops a Cancel that was
  // still waiting for a provisional response, so no CANCEL follows a final answer.
  auto final_answer = [&] {
    StopTimer(kTimerA);
    StopTimer(kTimerB);
    StopTimer(kTimerCancel);
    cancel_pending_ = false;
  };
  switch (action) {
    case kNone:
      return std::nullopt;
    case kActInviteResend:
      if (TimerStarted(kTimerA)) {
        // Sent first: whatever the send brings in (an answer) is heard before the next copy.
        Resend();
        // No cap here, unlike the non-INVITE case: with T1 = 10 ms the gaps run 10, 20, 40, 80,
        // 160, 320 ms until timer B ends the wait.
        timer_a_time_ *= 2;
        RestartTimer(kTimerA, timer_a_time_);
      }
      return std::nullopt;
    case kActNonInviteResend:
      if (TimerStarted(kTimerA)) {
        // Trying: doubling up to T2; Proceeding: every T2 (RFC 3261 17.1.2.2).
        Resend();
        timer_a_time_ = state == kClientStateProceeding ? tv.t2 : std::min(2 * timer_a_time_, tv.t2);
        RestartTimer(kTimerA, timer_a_time_);
      }
      return std::nullopt;
    case kActPassup:
      PassUp();
      return std::nullopt;
    case kActInviteProceeding:
      PassUp();
      // A provisional answer ends both retransmission and the time limit, so an INVITE may ring
      // for as long as the peer likes.
      StopTimer(kTimerA);
      StopTimer(kTimerB);
      if (cancel_pending_) {
        cancel_pending_ = false;
        SendCancel();
        // Once the CANCEL is out the wait is bounded again: if no final answer to the INVITE comes
        // within Long(), timer B times the transaction out from Proceeding.
        StartTimer(kTimerB, tv.Long());
      }
      return std::nullopt;
    case kActInviteFinal:
      SendAck();
      PassUp();
      final_answer();
      // Completed lingers to acknowledge repeated answers. A reliable transport does not repeat
      // them, so the delay there is zero.
      StartTimer(kTimerD, reliable_ ? Duration::zero() : tv.Long());
      return std::nullopt;
    case kActNonInviteFinal:
      PassUp();
      final_answer();
      StartTimer(kTimerD, reliable_ ? Duration::zero() : tv.Long());
      return std::nullopt;
    case kActPassupAccept:
      PassUp();
      final_answer();
      // Runs for the full time on reliable transports too, as further 2xx answers may still come
      // from other branches of the call; they are passed up without an ACK from here.
      StartTimer(kTimerM, tv.Long());
      return std::nullopt;
    case kActCancel:
      // Before any provisional response the peer may not have the INVITE yet.
      if (invite_) cancel_pending_ = true;
      return std::nullopt;
    case kActCancelTimeout:
      // A second Cancel stops here; otherwise it would restart timer B and extend the wait.
      if (!invite_ || cancel_) return std::nullopt;
      SendCancel();
      StartTimer(kTimerB, tv.Long());
      return std::nullopt;
    case kActCancelResend:
      ResendCancel();
      return std::nullopt;
    case kActAck:
      SendAck();
      return std::nullopt;
    case kActInviteCanceled:
      // The answer to our CANCEL: a final one ends its retransmission, a provisional one
      // slows it to T2.
      if (response && response->StatusCode() >= 200) {
        StopTimer(kTimerCancel);
      } else {
        // Takes effect from the next fire: the timer already running keeps its delay, and
        // ResendCancel then holds the interval at T2, as doubling is capped there.
        cancel_interval_ = tv.t2;
      }
      return std::nullopt;
    case kActTransErr:
      ReportTransportError(origin_->Short());
      StopTimer(kTimerA);
      return kClientInputDelete;
    case kActTransErrAccepted:
      ReportTransportError(origin_->Short());
      StopTimer(kTimerA);
      // No Delete here: the transaction stays in Accepted until timer M, so later 2xx answers
      // still get through.
      return std::nullopt;
    case kActTimeout:
      ReportError(TxTimeoutError("transaction timed out", key_, Ptr()));
      StopTimer(kTimerA);
      return kClientInputDelete;
    case kActDelete:
      Delete();
      return std::nullopt;
  }
  return std::nullopt;
}

void ClientTx::OnTimer(int slot) {
  // Indexed by Slot, so the order has to follow that enum: A, B, D, M, Cancel.
  static constexpr std::array<int, 5> kInputs = {kClientInputTimerA, kClientInputTimerB, kClientInputTimerD,
                                                 kClientInputTimerM, kClientInputTimerCancel};
  SpinLogged(kInputs[slot], nullptr, ClientInputName(kInputs[slot]));
}

void ClientTx::CloseOwnQueuesLocked() {
  if (responses_) responses_->Close();
}

}  // namespace sipstack::transaction
