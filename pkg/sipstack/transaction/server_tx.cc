#include "pkg/sipstack/transaction/server_tx.h"

#include <array>

#include <fmt/format.h>

#include "pkg/sipstack/sip/errors.h"
#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/transaction/key.h"

namespace sipstack::transaction {
namespace {

enum Action : int {
  kNone,
  kActRespond,
  kActRespondComplete,
  kActRespondAccept,
  kActFinal,
  kActConfirm,
  kActCancel,
  kActCancelAnswered,
  kActPassupAck,
  kActTransErr,
  kActDelete,
};

constexpr std::array<std::string_view, kServerInputs> kInputNames = {
    "server_input_request",   "server_input_ack",         "server_input_cancel",  "server_input_user_1xx",
    "server_input_user_2xx",  "server_input_user_300_plus", "server_input_timer_g", "server_input_timer_h",
    "server_input_timer_i",   "server_input_timer_j",     "server_input_timer_l", "server_input_transport_err",
    "server_input_delete",
};

constexpr std::array<std::string_view, kActDelete + 1> kActionNames = {
    "none",       "act_respond", "act_respond_complete", "act_respond_accept", "act_final",   "act_confirm",
    "act_cancel", "act_cancel_answered", "act_passup_ack", "act_trans_err", "act_delete",
};

enum : int {
  kProceeding = kServerStateProceeding,
  kTrying = kServerStateTrying,
  kCompleted = kServerStateCompleted,
  kConfirmed = kServerStateConfirmed,
  kAccepted = kServerStateAccepted,
  kTerminated = kServerStateTerminated,
  kRequest = kServerInputRequest,
  kAck = kServerInputAck,
  kCancel = kServerInputCancel,
  k1xx = kServerInputUser1xx,
  k2xx = kServerInputUser2xx,
  k300 = kServerInputUser300Plus,
  kG = kServerInputTimerG,
  kH = kServerInputTimerH,
  kI = kServerInputTimerI,
  kJ = kServerInputTimerJ,
  kL = kServerInputTimerL,
  kErr = kServerInputTransportErr,
  kDel = kServerInputDelete,
};

// RFC 3261 17.2.1 with RFC 6026's Accepted state. A CANCEL after the final answer is answered
// 200 and leaves the INVITE alone (RFC 3261 9.2); responses given after the final answer are
// absorbed, so the answer being retransmitted stays the final one.
constexpr ServerTable kInviteTable = fsm::MakeTable<kServerStates, kServerInputs>({
    {kProceeding, {kRequest, k1xx}, kActRespond, kProceeding},
    {kProceeding, {kCancel}, kActCancel, kProceeding},
    {kProceeding, {k2xx}, kActRespondAccept, kAccepted},
    {kProceeding, {k300}, kActRespondComplete, kCompleted},
    {kProceeding, {kErr}, kActTransErr, kTerminated},
    {kCompleted, {kRequest}, kActRespond, kCompleted},
    {kCompleted, {kAck}, kActConfirm, kConfirmed},
    {kCompleted, {kCancel}, kActCancelAnswered, kCompleted},
    {kCompleted, {k1xx, k2xx, k300}, kNone, kCompleted},
    {kCompleted, {kG}, kActRespondComplete, kCompleted},
    {kCompleted, {kH}, kActDelete, kTerminated},
    {kCompleted, {kErr}, kActTransErr, kTerminated},
    {kConfirmed, {kRequest, kAck, k1xx, k2xx, k300, kG, kH}, kNone, kConfirmed},
    {kConfirmed, {kCancel}, kActCancelAnswered, kConfirmed},
    {kConfirmed, {kI}, kActDelete, kTerminated},
    {kAccepted, {kRequest, k1xx, k300, kErr}, kNone, kAccepted},
    {kAccepted, {kCancel}, kActCancelAnswered, kAccepted},
    {kAccepted, {kAck}, kActPassupAck, kAccepted},
    {kAccepted, {k2xx}, kActRespond, kAccepted},
    {kAccepted, {kL}, kActDelete, kTerminated},
    {kTerminated, {kRequest, kAck, k1xx, k2xx, k300, kI, kL}, kNone, kTerminated},
    {kTerminated, {kCancel}, kActCancelAnswered, kTerminated},
    {kTerminated, {kDel}, kActDelete, kTerminated},
});

// RFC 3261 17.2.2. A CANCEL never reaches it (its key names INVITE); the rows stay for a
// CANCEL the layer might still route here.
constexpr ServerTable kNonInviteTable = fsm::MakeTable<kServerStates, kServerInputs>({
    {kTrying, {kRequest, kCancel}, kNone, kTrying},
    {kTrying, {k1xx}, kActRespond, kProceeding},
    {kTrying, {k2xx, k300}, kActFinal, kCompleted},
    {kTrying, {kErr}, kActTransErr, kTerminated},
    {kProceeding, {kRequest, k1xx}, kActRespond, kProceeding},
    {kProceeding, {kCancel}, kNone, kProceeding},
    {kProceeding, {k2xx, k300}, kActFinal, kCompleted},
    {kProceeding, {kErr}, kActTransErr, kTerminated},
    {kCompleted, {kRequest}, kActRespond, kCompleted},
    {kCompleted, {kCancel, k1xx, k2xx, k300}, kNone, kCompleted},
    {kCompleted, {kJ}, kActDelete, kTerminated},
    {kCompleted, {kErr}, kActTransErr, kTerminated},
    {kTerminated, {kRequest, kCancel, k1xx, k2xx, k300, kJ}, kNone, kTerminated},
    {kTerminated, {kDel}, kActDelete, kTerminated},
});

}  // namespace

const ServerTable& ServerInviteTable() { return kInviteTable; }
const ServerTable& ServerNonInviteTable() { return kNonInviteTable; }
std::string_view ServerInputName(int input) {
  return input >= 0 && input < kServerInputs ? kInputNames[input] : std::string_view("server_input_unknown");
}

common::Result<std::shared_ptr<ServerTx>> NewServerTx(sip::RequestPtr request, std::shared_ptr<const TxEnv> env) {
  auto key = MakeServerTxKey(*request);
  if (!key) return std::unexpected(key.error());
  return NewServerTx(std::move(request), std::move(env), std::move(*key));
}

std::shared_ptr<ServerTx> NewServerTx(sip::RequestPtr request, std::shared_ptr<const TxEnv> env, TransactionKey key) {
  // Asked once: the transport layer answers for the networks it has.
  bool reliable = env->transport->IsReliable(request->Transport());
  return std::make_shared<ServerTx>(std::move(env), std::move(key), std::move(request), reliable);
}

ServerTx::ServerTx(std::shared_ptr<const TxEnv> env, TransactionKey key, sip::RequestPtr origin, bool reliable)
    : CommonTx(std::move(env), std::move(key), std::move(origin), reliable),
      invite_(origin_->Method() == "INVITE"),
      method_(origin_->Method()),
      machine_(invite_ ? kInviteTable : kNonInviteTable, invite_ ? kServerStateProceeding : kServerStateTrying) {}

common::Result<void> ServerTx::Init() {
  Debug(invite_ ? "initialising INVITE transaction FSM" : "initialising non-INVITE transaction FSM");
  if (!invite_) return {};
  Post([this] {
    timer_g_time_ = env_->timers.t1;
    StartTimer(kTimer1xx, env_->timers.trying);
  });
  return {};
}

common::Result<void> ServerTx::Receive(sip::MessagePtr message) {
  if (!message->IsRequest()) {
    return std::unexpected(UnexpectedMessage(*message));
  }
  auto request = std::static_pointer_cast<sip::Request>(std::move(message));
  std::string method = request->Method();
  int input;
  if (method == method_) {
    input = kServerInputRequest;
  } else if (method == "ACK") {
    input = kServerInputAck;
  } else if (method == "CANCEL") {
    input = kServerInputCancel;
  } else {
    return std::unexpected(sip::MakeMessageError(
        sip::ErrorKind::kUnexpectedMessage, fmt::format("invalid {} correlated to {}", request->Short(), String()),
        request->String()));
  }
  Run([this, input, request = std::move(request)]() mutable {
    if (input == kServerInputAck) last_ack_ = std::move(request);
    if (input == kServerInputCancel) last_cancel_ = std::move(request);
    SpinLogged(input, nullptr, ServerInputName(input));
  });
  return {};
}

common::Result<void> ServerTx::Respond(sip::ResponsePtr response) {
  if (auto cseq = response->CSeq(); cseq && cseq->method_name == "CANCEL") {
    Post([this, response] { cancel_answer_ = response; });
    return Transport().Send(response);
  }
  sip::StatusCode status = response->StatusCode();
  int input = status < 200 ? kServerInputUser1xx : status < 300 ? kServerInputUser2xx : kServerInputUser300Plus;
  Run([this, input, response = std::move(response)]() mutable {
    SpinLogged(input, std::move(response), ServerInputName(input));
  });
  return {};
}

common::Result<void> ServerTx::SpinInput(int input, sip::ResponsePtr response) {
  return machine_.Spin(input, [&](int action, int state) { return Act(action, state, response); });
}

sip::ResponsePtr ServerTx::Trying() const {
  return sip::NewResponseFromRequest(sip::NextMessageID(), *origin_, 100, "Trying", "");
}

std::optional<int> ServerTx::SendLast() {
  common::Result<void> sent;
  if (sent_answer_) {
    sent = Transport().Resend(*sent_answer_);
  } else if (last_resp_) {
    sent = Transport().Send(last_resp_);
  } else {
    return std::nullopt;
  }
  if (sent) {
    last_err_.reset();
    return std::nullopt;
  }
  last_err_ = sent.error();
  return kServerInputTransportErr;
}

std::optional<int> ServerTx::SendAndKeepOnlyAnswer() {
  auto kept = Transport().SendKept(last_resp_);
  if (!kept) {
    last_err_ = kept.error();
    return kServerInputTransportErr;
  }
  last_err_.reset();
  sent_answer_ = std::move(*kept);
  last_resp_.reset();
  ReleaseOrigin();
  return std::nullopt;
}

std::string ServerTx::LastAnswerText() const {
  if (last_resp_) return last_resp_->Short();
  if (sent_answer_) return std::string(sent_answer_->StartLine());
  return {};
}

std::optional<int> ServerTx::SendCancelAnswer() {
  if (!cancel_answer_) {
    if (!last_cancel_) return std::nullopt;
    cancel_answer_ = sip::NewResponseFromRequest(sip::NextMessageID(), *last_cancel_, 200, "OK", "");
  }
  if (auto sent = Transport().Send(cancel_answer_); !sent && env_->log.Enabled(log::Level::kError)) {
    Log().Errorf("respond '200 OK' on CANCEL request failed: {}", sent.error().Text());
  }
  return std::nullopt;
}

std::optional<int> ServerTx::Act(int action, int state, const sip::ResponsePtr& response) {
  if (action != kNone) Debug(kActionNames[action]);
  // A response given by the user agent becomes the one to send (and to repeat) only in the
  // actions that send it.
  // Once only the final answer's bytes are kept, nothing given later replaces them.
  auto take_response = [&] {
    if (!response || sent_answer_) return;
    last_resp_ = response;
    StopTimer(kTimer1xx);
  };
  // The first send of a final answer over an unreliable network keeps only its bytes, which
  // are all the transaction sends again from then on (its own retransmissions, the answer to
  // a copy of the request).
  auto send_final = [&] { return !reliable_ && last_resp_ ? SendAndKeepOnlyAnswer() : SendLast(); };
  const TimerValues& tv = env_->timers;
  switch (action) {
    case kNone:
      return std::nullopt;
    case kActRespond:
      take_response();
      // A repeated INVITE before any response: the peer is retransmitting, so the 100 that
      // stops it goes out now rather than at the end of the automatic wait.
      if (!last_resp_ && state == kServerStateProceeding && invite_) {
        last_resp_ = Trying();
        StopTimer(kTimer1xx);
      }
      return SendLast();
    case kActRespondComplete: {
      take_response();
      if (auto err = send_final()) return err;
      if (!reliable_) {
        // Timer G: T1, doubling up to T2 (RFC 3261 17.2.1).
        if (TimerStarted(kTimerG)) {
          timer_g_time_ = std::min(2 * timer_g_time_, tv.t2);
          RestartTimer(kTimerG, timer_g_time_);
        } else {
          StartTimer(kTimerG, timer_g_time_);
        }
      }
      if (!TimerStarted(kTimerH)) StartTimer(kTimerH, tv.Long());
      return std::nullopt;
    }
    case kActRespondAccept: {
      take_response();
      // Timer L runs also when the 2xx could not be sent, so the transaction still ends; the
      // failure is reported without ending it (the Accepted state absorbs retransmissions).
      // A send that failed kept the response, which names it.
      auto err = send_final();
      StartTimer(kTimerL, tv.Long());
      if (err) ReportTransportError(LastAnswerText());
      return std::nullopt;
    }
    case kActFinal:
      take_response();
      // Over a reliable network timer J is zero and the transaction ends at once.
      if (auto err = send_final()) return err;
      StartTimer(kTimerJ, tv.Long());
      return std::nullopt;
    case kActConfirm:
      StopTimer(kTimerG);
      StopTimer(kTimerH);
      StartTimer(kTimerI, reliable_ ? Duration::zero() : tv.t4);
      if (last_ack_) HandUp(acks_, last_ack_, "ACK");
      return std::nullopt;
    case kActCancel:
      if (!cancel_passed_up_) {
        cancel_passed_up_ = true;
        if (last_cancel_) HandUp(cancels_, last_cancel_, "CANCEL");
        return std::nullopt;
      }
      // A repeated CANCEL: the answer again once the user agent gave it; until then nothing.
      if (cancel_answer_) return SendCancelAnswer();
      return std::nullopt;
    case kActCancelAnswered:
      return SendCancelAnswer();
    case kActPassupAck:
      if (last_ack_) HandUp(acks_, last_ack_, "ACK");
      return std::nullopt;
    case kActTransErr:
      ReportTransportError(LastAnswerText());
      return kServerInputDelete;
    case kActDelete:
      Delete();
      return std::nullopt;
  }
  return std::nullopt;
}

void ServerTx::OnTimer(int slot) {
  static constexpr std::array<int, 6> kInputs = {-1, kServerInputTimerG, kServerInputTimerH,
                                                 kServerInputTimerI, kServerInputTimerJ, kServerInputTimerL};
  if (slot == kTimer1xx) {
    if (machine_.State() != kServerStateProceeding || last_resp_) return;
    if (auto spun = SpinInput(kServerInputUser1xx, Trying()); !spun && env_->log.Enabled(log::Level::kError)) {
      Log().Errorf("send '100 Trying' response failed: {}", spun.error().Text());
    }
    return;
  }
  SpinLogged(kInputs[slot], nullptr, ServerInputName(kInputs[slot]));
}

void ServerTx::CloseOwnQueuesLocked() {
  if (acks_) acks_->Close();
  if (cancels_) cancels_->Close();
}

}  // namespace sipstack::transaction
