#pragma once
// One INVITE dialog (RFC 3261 12, 13, 14, 15): incoming (this side is the UAS) or outgoing
// (UAC). The user agent creates it, stores the dialog's requests, responses and transactions
// into it and sets its state; call control answers the INVITE through it (Provisional,
// Accept, Reject, Redirect), sends in-dialog INFO, re-INVITE and BYE, reads the SDP and ends
// the dialog whatever its state (End).
//
// Answers are guarded so that the INVITE gets at most one final answer: once a final answer
// went out (or the remote side cancelled), answering sends nothing more.
//
// One mutex guards every field; nothing waits while holding it. In-dialog requests are sent
// without waiting for their answer: the user agent follows them and reports the outcome.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/async/signal.h"
#include "pkg/common/error.h"
#include "pkg/sipstack/log/logger.h"
#include "pkg/sipstack/sip/header.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/request_error.h"
#include "pkg/sipstack/sip/response.h"
#include "pkg/sipstack/sip/transaction.h"
#include "pkg/sipstack/sip/uri.h"

namespace sipua::session {

namespace sip = sipstack::sip;

// The state of a dialog, one of the constants below.
using Status = std::string_view;
inline constexpr Status kInviteSent = "InviteSent";
inline constexpr Status kInviteReceived = "InviteReceived";
inline constexpr Status kReInviteReceived = "ReInviteReceived";
inline constexpr Status kProvisional = "Provisional";
inline constexpr Status kEarlyMedia = "EarlyMedia";
inline constexpr Status kWaitingForAnswer = "WaitingForAnswer";
inline constexpr Status kWaitingForACK = "WaitingForACK";
inline constexpr Status kAnswered = "Answered";
inline constexpr Status kConfirmed = "Confirmed";
inline constexpr Status kPending = "Pending";
inline constexpr Status kCanceled = "Canceled";
inline constexpr Status kFailure = "Failure";
inline constexpr Status kTimedOut = "TimedOut";
inline constexpr Status kTerminated = "Terminated";

using Direction = std::string_view;
inline constexpr Direction kIncoming = "Incoming";
inline constexpr Direction kOutgoing = "Outgoing";

inline constexpr std::string_view kUAS = "UAS";
inline constexpr std::string_view kUAC = "UAC";

bool IsInProgressStatus(Status status);
bool IsEstablishedStatus(Status status);
bool IsEndedStatus(Status status);

// The reason phrase of a status code (RFC 3261 21 and later RFCs), empty when unknown.
std::string_view ReasonPhrase(sip::StatusCode code);

// A context of a request: it ends when the signal closes. A default Signal never ends.
using Context = common::async::Signal;

// Why a request failed: with `status` a SIP final answer (or 408 for a timeout, 487 for a
// request ended early), else another failure (transport, stack, credentials).
struct RequestFailure {
  common::Error error;
  std::optional<sip::RequestError> status;
  unsigned Code() const { return status ? status->code : 0; }
};
using RequestOutcome = std::expected<sip::ResponsePtr, RequestFailure>;
RequestFailure FailureOf(sip::RequestError status);
RequestFailure FailureOf(common::Error error);

// Starts an in-dialog request without waiting for its answer: the user agent's
// RequestWithContext without wait. Gives the error of starting its transaction.
using RequestCallback =
    std::function<RequestOutcome(Context ctx, sip::RequestPtr request, std::shared_ptr<sip::Authorizer> authorizer,
                                 int attempt)>;

class Session;
using SessionPtr = std::shared_ptr<Session>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Checks the INVITE ("request is nil", "incorrectToHeader", "incorrectFromHeader",
  // "incorrectCseqHeader", "incorrectContactHeader", in this order). A UAS session adds its
  // To tag to the INVITE when it has none; a UAC session never touches the To.
  static common::Result<SessionPtr> NewInviteSession(RequestCallback callback, std::string_view ua_type,
                                                     std::shared_ptr<sip::ContactHeader> local_contact,
                                                     std::shared_ptr<sip::ContactHeader> remote_contact,
                                                     sip::RequestPtr invite, std::string call_id,
                                                     std::shared_ptr<sip::Transaction> transaction,
                                                     Direction direction);

  // ---- answering the INVITE (UAS) ----
  // Each fails with "session already answered" (nothing sent) once a final answer went out
  // or the remote side cancelled.
  common::Result<void> Provisional(sip::StatusCode code, std::string reason);
  // Needs the answer SDP ("Answer sdp is nil!"); the state becomes "WaitingForACK".
  common::Result<void> Accept(sip::StatusCode code);
  // `extra`: headers the answer carries besides the dialog's own (a Retry-After).
  common::Result<void> Reject(sip::StatusCode code, std::string reason, sip::HeaderList extra = {});
  common::Result<void> Redirect(std::shared_ptr<sip::ContactHeader> contact, sip::StatusCode code);
  // The remote side cancelled: when no final answer went out, answers 487 "Request
  // Terminated", sets "Canceled" and gives true; else false and nothing is sent.
  bool AnswerCanceled();

  // ---- in-dialog requests ----
  common::Result<void> Info(std::string body, std::string content_type);
  common::Result<void> ReInvite();
  // Claims the move to "Terminated" before the BYE leaves, so that a crossing BYE of the peer
  // (ClaimRemoteEnd) finds the dialog ended; fails with "session already terminated", sending
  // nothing, when the dialog ended first. A BYE that could not be sent gives the claim back.
  common::Result<void> Bye();
  // By state: reject 603 an unanswered INVITE; BYE an established dialog (a pending
  // re-INVITE answered 500 first); cancel an outgoing INVITE; "invalid status: %v" else.
  common::Result<void> End();

  // ---- SDP ----
  void ProvideOffer(std::string sdp);
  void ProvideAnswer(std::string sdp);
  std::string LocalSdp() const;
  std::string RemoteSdp() const;
  std::string GetEarlyMedia() const;
  std::string Offer() const;
  std::string Answer() const;

  // ---- state and storage (the user agent) ----
  void SetState(Status status);
  // Sets `to` only when the state is one of `from`; true when it did.
  bool SetStateIf(std::initializer_list<Status> from, Status to);
  // The peer's BYE: moves the dialog to "Terminated". False when this side's BYE claimed that
  // move first: the answer to our BYE reports the end, the peer's BYE reports nothing.
  bool ClaimRemoteEnd();
  Status State() const;
  bool IsInProgress() const { return IsInProgressStatus(State()); }
  bool IsEstablished() const { return IsEstablishedStatus(State()); }
  bool IsEnded() const { return IsEndedStatus(State()); }
  // The dialog was confirmed at least once (a re-INVITE's failure leaves it alive).
  bool WasConfirmed() const;
  // End asked to cancel the outgoing INVITE.
  bool CancelRequested() const;
  void StoreRequest(sip::RequestPtr request);
  void StoreResponse(sip::ResponsePtr response);
  // A new server transaction (a re-INVITE) is answered afresh.
  void StoreTransaction(std::shared_ptr<sip::ServerTransaction> tx);
  void StoreTransaction(std::shared_ptr<sip::ClientTransaction> tx);
  void StoreRouteSet(const sip::Message& message, bool reverse);
  // Told when this side ended a dialog that was never confirmed with a final error answer.
  void SetOnRejected(std::function<void(const Session&)> on_rejected);
  // Told of each 2xx answer Accept sent, which waits for its ACK (the user agent sends it again
  // until then over an unreliable transport, RFC 3261 13.3.1.4).
  void SetOnAccepted(std::function<void(const SessionPtr&, const sip::ResponsePtr&)> on_accepted);
  // Whether `answer` is the 2xx answer still waiting for its ACK.
  bool AwaitsAckOf(const sip::ResponsePtr& answer) const;
  // This side's public address, written by every answer into a Record-Route of its own.
  void SetExternalAddress(std::string ip, sip::Port port);

  // ---- accessors ----
  const std::string& CallID() const { return call_id_; }
  Direction GetDirection() const { return direction_; }
  std::string_view UAType() const { return ua_type_; }
  sip::RequestPtr Request() const;
  sip::ResponsePtr Response() const;
  std::shared_ptr<sip::Transaction> Transaction() const;
  sip::Address LocalURI() const;
  sip::Address RemoteURI() const;
  sip::Uri RemoteTarget() const;
  std::vector<sip::Uri> RouteSet() const;
  // "Contact: <...>"
  std::string Contact() const;
  // "Local: <local address>, Remote: <remote address>"
  std::string String() const;
  std::uint32_t NextLocalCSeq() { return ++local_cseq_; }
  // A request of the dialog that went out with `seq` (the INVITE repeated with credentials):
  // the next in-dialog request counts on from it.
  void RaiseLocalCSeq(std::uint32_t seq) {
    std::uint32_t now = local_cseq_.load();
    while (now < seq && !local_cseq_.compare_exchange_weak(now, seq)) {
    }
  }
  std::uint32_t RemoteCSeq() const { return remote_cseq_.load(); }
  void SetRemoteCSeq(std::uint32_t seq) { remote_cseq_.store(seq); }
  const sipstack::log::Logger& Log() const { return log_; }

  Session(RequestCallback callback, std::string_view ua_type, std::string call_id, Direction direction);

 private:
  sip::ResponsePtr MakeResponseLocked(sip::StatusCode code, std::string reason, std::string body) const;
  common::Result<void> SendOnServerTx(const sip::ResponsePtr& response, std::shared_ptr<sip::ServerTransaction> tx);
  sip::RequestPtr BuildInDialogRequest(std::string_view method);
  common::Result<void> SendInDialog(const sip::RequestPtr& request);
  common::Result<void> FinalAnswer(sip::StatusCode code, std::string reason,
                                   std::shared_ptr<sip::ContactHeader> extra_contact, sip::HeaderList extra = {});

  const RequestCallback callback_;
  const std::string ua_type_;
  const std::string call_id_;
  const Direction direction_;
  sipstack::log::Logger log_;

  mutable std::mutex mu_;
  Status status_;
  bool confirmed_once_ = false;
  bool final_sent_ = false;  // on the current server transaction
  bool cancel_requested_ = false;
  std::string offer_;
  std::string answer_;
  sip::RequestPtr request_;
  sip::ResponsePtr response_;
  std::shared_ptr<sip::ServerTransaction> server_tx_;
  std::shared_ptr<sip::ClientTransaction> client_tx_;
  bool client_tx_last_ = false;
  std::shared_ptr<sip::ContactHeader> local_contact_;
  std::shared_ptr<sip::ContactHeader> remote_contact_;
  sip::Address local_uri_;
  sip::Address remote_uri_;
  sip::Uri remote_target_;
  std::vector<sip::Uri> route_set_;
  std::string external_ip_;
  sip::Port external_port_ = 0;
  std::function<void(const Session&)> on_rejected_;
  std::function<void(const SessionPtr&, const sip::ResponsePtr&)> on_accepted_;

  std::atomic<std::uint32_t> local_cseq_{0};
  std::atomic<std::uint32_t> remote_cseq_{0};
};

}  // namespace sipua::session
