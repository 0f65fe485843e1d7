/*
 * Keeps the state of one call's dialog and turns it into answers and in-dialog requests.
 * NewInviteSession fills the object before anyone else can see it; the Store methods then refresh
 * the addresses, target, routes and SDP that later messages are built from. The answering methods
 * lock, test final_sent_ and status_, build the response, record the outcome, then unlock before
 * they send or notify. mu_ is not recursive, so a method must release it before calling another
 * one that locks. End picks between rejecting, BYE and cancelling by the current state.
 */
#include "pkg/sipua/session/session.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/util/rand.h"
#include "pkg/sipua/utils/structured_logger.h"

namespace sipua::session {

namespace {

constexpr std::string_view kAlreadyAnswered = "session already answered";

// Status is a string_view, so this compares the text and not the pointer.
bool OneOf(Status status, std::initializer_list<Status> set) {
  return std::find(set.begin(), set.end(), status) != set.end();
}

// The params are copied along, so a tag on the From or To stays with the stored address and
// reappears in later in-dialog requests.
sip::Address AddressOf(const sip::AddressHeader& header) {
  return sip::Address{header.display_name, header.address.Clone(), header.params};
}

}  // namespace

// The three groups do not overlap, and kReInviteReceived and kPending are in none of them: during
// a re-INVITE a dialog counts neither as established nor as ended.
bool IsInProgressStatus(Status s) {
  return OneOf(s, {kInviteSent, kInviteReceived, kProvisional, kEarlyMedia, kWaitingForAnswer});
}
bool IsEstablishedStatus(Status s) { return OneOf(s, {kAnswered, kWaitingForACK, kConfirmed}); }
bool IsEndedStatus(Status s) { return OneOf(s, {kFailure, kCanceled, kTimedOut, kTerminated}); }

std::string_view ReasonPhrase(sip::StatusCode code) {
  // Built once, on the first call. The views point to string literals, so a returned phrase stays
  // valid for the whole run.
  static const std::map<sip::StatusCode, std::string_view> table = {
      {100, "Trying"}, {180, "Ringing"}, {181, "Call Is Being Forwarded"}, {182, "Queued"},
      {183, "Session Progress"}, {199, "Early Dialog Terminated"}, {200, "OK"}, {202, "Accepted"},
      {204, "No Notification"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Moved Temporarily"}, {305, "Use Proxy"}, {380, "Alternative Service"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {410, "Gone"}, {412, "Conditional Request Failed"},
      {413, "Request Entity Too Large"}, {414, "Request-URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Unsupported URI Scheme"}, {417, "Unknown Resource-Priority"}, {420, "Bad Extension"},
      {421, "Extension Required"}, {422, "Session Interval Too Small"}, {423, "Interval Too Brief"},
      {424, "Bad Location Information"}, {428, "Use Identity Header"}, {429, "Provide Referrer Identity"},
      {430, "Flow Failed"}, {433, "Anonymity Disallowed"}, {436, "Bad Identity-Info"},
      {437, "Unsupported Certificate"}, {438, "Invalid Identity Header"},
      {439, "First Hop Lacks Outbound Support"}, {440, "Max-Breadth Exceeded"}, {469, "Bad Info Package"},
      {470, "Consent Needed"}, {478, "Unresolvable Destination"}, {480, "Temporarily Unavailable"},
      {481, "Call/Transaction Does Not Exist"}, {482, "Loop Detected"}, {483, "Too Many Hops"},
      {484, "Address Incomplete"}, {485, "Ambiguous"}, {486, "Busy Here"}, {487, "Request Terminated"},
      {488, "Not Acceptable Here"}, {489, "Bad Event"}, {491, "Request Pending"}, {493, "Undecipherable"},
      {494, "Security Agreement Required"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Server Time-out"},
      {505, "Version Not Supported"}, {513, "Message Too Large"}, {580, "Precondition Failure"},
      {600, "Busy Everywhere"}, {603, "Decline"}, {604, "Does Not Exist Anywhere"}, {606, "Not Acceptable"},
  };
  auto it = table.find(code);
  return it == table.end() ? std::string_view() : it->second;
}

RequestFailure FailureOf(sip::RequestError status) {
  // The error is taken from status before status is moved from on the next line; the order
  // matters.
  common::Error error(status.Error());
  return RequestFailure{std::move(error), std::move(status)};
}
RequestFailure FailureOf(common::Error error) { return RequestFailure{std::move(error), std::nullopt}; }

// Leaves status_ empty and the dialog fields unset; NewInviteSession fills them in. It is public
// because std::make_shared has to reach it.
Session::Session(RequestCallback callback, std::string_view ua_type, std::string call_id, Direction direction)
    : callback_(std::move(callback)),
      ua_type_(ua_type),
      call_id_(std::move(call_id)),
      direction_(direction),
      log_(utils::NewStructuredLogger(5, "Session")) {}

common::Result<SessionPtr> Session::NewInviteSession(RequestCallback callback, std::string_view ua_type,
                                                     std::shared_ptr<sip::ContactHeader> local_contact,
                                                     std::shared_ptr<sip::ContactHeader> remote_contact,
                                                     sip::RequestPtr invite, std::string call_id,
                                                     std::shared_ptr<sip::Transaction> transaction,
                                                     Direction direction) {
  // Can run with a null invite, hence the test before IsInvite. Failures of other methods are
  // returned but not logged.
  auto fail = [&](std::string_view why) -> common::Result<SessionPtr> {
    if (invite && invite->IsInvite()) utils::NewStructuredLogger(5, "Session").Errorf("new invite session error: {}", why);
    return common::Fail(std::string(why));
  };
  if (!invite) return fail("request is nil");
  auto to = invite->To();
  if (!to) return fail("incorrectToHeader");
  auto from = invite->From();
  if (!from) return fail("incorrectFromHeader");
  auto cseq = invite->CSeq();
  if (!cseq) return fail("incorrectCseqHeader");
  // Both are required: the Contact in the INVITE itself and the remote_contact passed in, which a
  // UAS session dereferences below for its target.
  if (!invite->Contact() || !remote_contact) return fail("incorrectContactHeader");

  auto s = std::make_shared<Session>(std::move(callback), ua_type, std::move(call_id), direction);
  s->local_contact_ = std::move(local_contact);
  s->remote_contact_ = std::move(remote_contact);
  if (ua_type == kUAS) {
    // This side's tag, whatever else the To carries; the To moves to the end of the headers
    // so that every answer copies it.
    if (!to->params) to->params.emplace();
    if (!to->params->Has("tag")) {
      to->params->Add("tag", sipstack::util::RandString(8));
      invite->RemoveHeader("To");
      invite->AppendHeader(to);
    }
    s->status_ = kInviteReceived;
    // For the UAS the To is the local side and the From the remote one; the UAC branch has them
    // swapped. Read after the tag was added, so that local_uri_ carries it.
    s->local_uri_ = AddressOf(*to);
    s->remote_uri_ = AddressOf(*from);
    // In-dialog requests go to the peer's Contact, not to its From address.
    s->remote_target_ = s->remote_contact_->address.Clone();
    s->offer_ = invite->Body();
    // The UAS keeps the Record-Route entries in the order received; the UAC reverses those of the
    // response.
    s->StoreRouteSet(*invite, false);
    s->remote_cseq_ = cseq->seq_no;
  } else {
    s->status_ = kInviteSent;
    s->local_uri_ = AddressOf(*from);
    s->remote_uri_ = AddressOf(*to);
    // Only a starting value: StoreResponse replaces it with the Contact of a response whose To has
    // a tag.
    s->remote_target_ = invite->Recipient();
    s->offer_ = invite->Body();
    // In-dialog requests count on from the INVITE: if it went out with 1, the next one gets 2.
    s->local_cseq_ = cseq->seq_no;
  }
  s->request_ = std::move(invite);
  // A null transaction matches neither cast; both pointers then stay null until StoreTransaction
  // is called.
  if (auto server = std::dynamic_pointer_cast<sip::ServerTransaction>(transaction)) {
    s->server_tx_ = std::move(server);
  } else if (auto client = std::dynamic_pointer_cast<sip::ClientTransaction>(transaction)) {
    s->client_tx_ = std::move(client);
    s->client_tx_last_ = true;
  }
  return s;
}

// ---- state and storage ----

void Session::SetState(Status status) {
  std::lock_guard lock(mu_);
  status_ = status;
  // Never cleared again, so FinalAnswer can tell a refused re-INVITE from a refused first INVITE
  // even after the status has moved on.
  if (status == kConfirmed) confirmed_once_ = true;
}

// Test and change happen under one lock, so no other thread can change the state between them, as
// it could with State followed by SetState.
bool Session::SetStateIf(std::initializer_list<Status> from, Status to) {
  std::lock_guard lock(mu_);
  if (!OneOf(status_, from)) return false;
  status_ = to;
  if (to == kConfirmed) confirmed_once_ = true;
  return true;
}

bool Session::ClaimRemoteEnd() {
  std::lock_guard lock(mu_);
  // Only kTerminated blocks the claim; another ended state, such as kCanceled, is overwritten.
  if (status_ == kTerminated) return false;
  status_ = kTerminated;
  return true;
}

Status Session::State() const {
  std::lock_guard lock(mu_);
  return status_;
}

bool Session::WasConfirmed() const {
  std::lock_guard lock(mu_);
  return confirmed_once_;
}

bool Session::CancelRequested() const {
  std::lock_guard lock(mu_);
  return cancel_requested_;
}

void Session::StoreRequest(sip::RequestPtr request) {
  std::lock_guard lock(mu_);
  request_ = std::move(request);
}

// The response must not be null. Dialog data is taken from it on the UAC side only; a UAS session
// just keeps the pointer.
void Session::StoreResponse(sip::ResponsePtr response) {
  std::unique_lock lock(mu_);
  if (ua_type_ == kUAC) {
    auto to = response->To();
    // Without a To tag the response sets up no dialog, so the remote address, target and routes
    // stay as they were.
    if (to && to->params && to->params->Has("tag")) {
      remote_uri_ = AddressOf(*to);
      if (auto contact = response->Contact()) remote_target_ = contact->address.Clone();
      const auto code = response->StatusCode();
      // The route set may still change with each provisional or 2xx response until the dialog is
      // confirmed; after that it is fixed, and a re-INVITE's answer does not alter it.
      if (code < 300 && status_ != kConfirmed && request_ && (request_->IsInvite() || request_->Method() == "SUBSCRIBE")) {
        // StoreRouteSet locks mu_ itself, so holding it here would deadlock. Other threads may
        // change fields in this gap.
        lock.unlock();
        StoreRouteSet(*response, true);
        lock.lock();
      }
    }
    // An empty body keeps the earlier answer: after a 183 with SDP, a 200 without a body leaves
    // the SDP of the 183 in place.
    if (auto body = response->Body(); !body.empty()) answer_ = std::move(body);
  }
  response_ = std::move(response);
}

void Session::StoreTransaction(std::shared_ptr<sip::ServerTransaction> tx) {
  std::lock_guard lock(mu_);
  // Storing the same transaction again keeps the flag, so an INVITE already answered cannot get a
  // second final answer that way.
  if (tx != server_tx_) final_sent_ = false;
  server_tx_ = std::move(tx);
  client_tx_last_ = false;
}

void Session::StoreTransaction(std::shared_ptr<sip::ClientTransaction> tx) {
  std::lock_guard lock(mu_);
  client_tx_ = std::move(tx);
  client_tx_last_ = true;
}

// Flattens all Record-Route headers, each of which may hold several addresses, into one list. With
// reverse set, a response listing p2, p1 is stored as p1, p2, the order in which this side's
// requests must pass the proxies.
void Session::StoreRouteSet(const sip::Message& message, bool reverse) {
  std::vector<sip::Uri> routes;
  for (const auto& header : message.GetHeaders("Record-Route")) {
    auto rr = sip::HeaderAs<sip::RecordRouteHeader>(header);
    if (!rr) continue;
    for (const auto& uri : rr->addresses) routes.push_back(uri.Clone());
  }
  // A message without Record-Route leaves the stored route set alone instead of clearing it.
  if (routes.empty()) return;
  if (reverse) std::reverse(routes.begin(), routes.end());
  log_.Debug("Storing Route-Set");
  std::lock_guard lock(mu_);
  route_set_ = std::move(routes);
}

void Session::SetOnRejected(std::function<void(const Session&)> on_rejected) {
  std::lock_guard lock(mu_);
  on_rejected_ = std::move(on_rejected);
}

void Session::SetOnAccepted(std::function<void(const SessionPtr&, const sip::ResponsePtr&)> on_accepted) {
  std::lock_guard lock(mu_);
  on_accepted_ = std::move(on_accepted);
}

bool Session::AwaitsAckOf(const sip::ResponsePtr& answer) const {
  std::lock_guard lock(mu_);
  // Compares pointers, not contents: once another response has been stored, an older answer no
  // longer matches, even with equal text.
  return status_ == kWaitingForACK && response_ == answer;
}

void Session::SetExternalAddress(std::string ip, sip::Port port) {
  std::lock_guard lock(mu_);
  external_ip_ = std::move(ip);
  external_port_ = port;
}

// ---- SDP ----

void Session::ProvideOffer(std::string sdp) {
  std::lock_guard lock(mu_);
  offer_ = std::move(sdp);
}
void Session::ProvideAnswer(std::string sdp) {
  std::lock_guard lock(mu_);
  answer_ = std::move(sdp);
}
std::string Session::LocalSdp() const {
  std::lock_guard lock(mu_);
  // The offer is the caller's SDP and the answer the callee's, so which one is local depends on
  // the role; RemoteSdp is the mirror image.
  return ua_type_ == kUAC ? offer_ : answer_;
}
std::string Session::RemoteSdp() const {
  std::lock_guard lock(mu_);
  return ua_type_ == kUAS ? offer_ : answer_;
}
// Early media has no slot of its own: it is the latest answer, from a provisional or a final
// response.
std::string Session::GetEarlyMedia() const { return Answer(); }
std::string Session::Offer() const {
  std::lock_guard lock(mu_);
  return offer_;
}
std::string Session::Answer() const {
  std::lock_guard lock(mu_);
  return answer_;
}

// ---- accessors ----

sip::RequestPtr Session::Request() const {
  std::lock_guard lock(mu_);
  return request_;
}
sip::ResponsePtr Session::Response() const {
  std::lock_guard lock(mu_);
  return response_;
}
std::shared_ptr<sip::Transaction> Session::Transaction() const {
  std::lock_guard lock(mu_);
  // Gives the transaction of whichever kind was stored last; the result is null when none was
  // stored.
  if (client_tx_last_) return client_tx_;
  return server_tx_;
}
sip::Address Session::LocalURI() const {
  std::lock_guard lock(mu_);
  return local_uri_.Clone();
}
sip::Address Session::RemoteURI() const {
  std::lock_guard lock(mu_);
  return remote_uri_.Clone();
}
sip::Uri Session::RemoteTarget() const {
  std::lock_guard lock(mu_);
  return remote_target_.Clone();
}
std::vector<sip::Uri> Session::RouteSet() const {
  std::lock_guard lock(mu_);
  std::vector<sip::Uri> out;
  // Deep copies, so the caller can use the list without the lock while StoreRouteSet replaces the
  // original.
  for (const auto& uri : route_set_) out.push_back(uri.Clone());
  return out;
}
std::string Session::Contact() const {
  std::lock_guard lock(mu_);
  return local_contact_ ? local_contact_->String() : std::string();
}
std::string Session::String() const {
  std::lock_guard lock(mu_);
  return "Local: " + local_uri_.String() + ", Remote: " + remote_uri_.String();
}

// ---- answering ----

sip::ResponsePtr Session::MakeResponseLocked(sip::StatusCode code, std::string reason, std::string body) const {
  if (external_ip_.empty()) return sip::NewResponseFromRequest("", *request_, code, std::move(reason), std::move(body));
  return sip::NewResponseFromRequestModified("", *request_, code, std::move(reason), std::move(body), external_ip_,
                                             external_port_);
}

// Called without mu_ held. The caller passes the transaction it copied under the lock, so one
// stored meanwhile does not receive this answer.
common::Result<void> Session::SendOnServerTx(const sip::ResponsePtr& response,
                                             std::shared_ptr<sip::ServerTransaction> tx) {
  if (!tx) return common::Fail("no server transaction to answer on");
  return tx->Respond(response);
}

common::Result<void> Session::Provisional(sip::StatusCode code, std::string reason) {
  std::unique_lock lock(mu_);
  if (final_sent_ || IsEndedStatus(status_)) return common::Fail(std::string(kAlreadyAnswered));
  auto response = MakeResponseLocked(code, std::move(reason), "");
  // An answer provided beforehand goes out with the provisional response, which is how early media
  // reaches the caller; otherwise the body stays empty.
  if (!answer_.empty()) {
    response->AppendHeader(std::make_shared<sip::ContentType>("application/sdp"));
    response->SetBody(answer_, true);
  }
  // A 100 sets up no dialog, so the tag added in NewInviteSession is taken out of it.
  if (code == 100) {
    if (auto to = response->To(); to && to->params) to->params->Remove("tag");
  }
  if (local_contact_) response->AppendHeader(local_contact_->Clone());
  response_ = response;
  auto tx = server_tx_;
  lock.unlock();
  return SendOnServerTx(response, std::move(tx));
}

// A missing answer SDP is reported first, even when the INVITE has already been answered.
common::Result<void> Session::Accept(sip::StatusCode code) {
  std::unique_lock lock(mu_);
  if (answer_.empty()) {
    log_.Error("Answer sdp is nil!");
    return common::Fail("Answer sdp is nil!");
  }
  if (final_sent_ || IsEndedStatus(status_)) return common::Fail(std::string(kAlreadyAnswered));
  auto response = MakeResponseLocked(code, "OK", "");
  // Repeats the content type of the INVITE, and falls back to SDP when it had none, as with an
  // INVITE without an offer.
  auto content_type = request_->ContentType();
  response->AppendHeader(content_type ? content_type->Clone() : std::make_shared<sip::ContentType>("application/sdp"));
  if (local_contact_) response->AppendHeader(local_contact_->Clone());
  response->SetBody(answer_, true);
  log_.Infof("Accept {}", response->Short());
  response_ = response;
  // Set before sending and not undone if sending fails: a second Accept or Reject on this
  // transaction is refused either way.
  final_sent_ = true;
  // Before the answer leaves: its ACK may come back at once.
  status_ = kWaitingForACK;
  auto tx = server_tx_;
  auto on_accepted = on_accepted_;
  lock.unlock();
  auto sent = SendOnServerTx(response, std::move(tx));
  // Called without the lock, so the callback may use the session, and only after a successful
  // send. shared_from_this needs the session to be owned by a shared_ptr, as NewInviteSession
  // makes it.
  if (sent && on_accepted) on_accepted(shared_from_this(), response);
  return sent;
}

// Shared by Reject and Redirect. A given extra_contact takes the place of the local Contact; the
// two are never sent together. Unlike Accept, it does not store the response in response_.
common::Result<void> Session::FinalAnswer(sip::StatusCode code, std::string reason,
                                          std::shared_ptr<sip::ContactHeader> extra_contact, sip::HeaderList extra) {
  std::unique_lock lock(mu_);
  if (final_sent_ || IsEndedStatus(status_)) return common::Fail(std::string(kAlreadyAnswered));
  auto response = MakeResponseLocked(code, std::move(reason), "");
  if (extra_contact) response->AppendHeader(extra_contact);
  else if (local_contact_) response->AppendHeader(local_contact_->Clone());
  for (auto& header : extra) response->AppendHeader(std::move(header));
  final_sent_ = true;
  auto tx = server_tx_;
  // A refused re-INVITE leaves the dialog as it was (RFC 3261 14.2); a refused dialog-making
  // INVITE ends it.
  const bool dialog_ends = !confirmed_once_;
  if (!dialog_ends && status_ == kReInviteReceived) status_ = kConfirmed;
  // Copied under the lock and called after it is released, whether or not the answer could be
  // sent. For a refused re-INVITE it stays empty.
  auto on_rejected = dialog_ends ? on_rejected_ : nullptr;
  lock.unlock();
  auto sent = SendOnServerTx(response, std::move(tx));
  if (on_rejected) on_rejected(*this);
  return sent;
}

common::Result<void> Session::Reject(sip::StatusCode code, std::string reason, sip::HeaderList extra) {
  if (log_.Enabled(sipstack::log::Level::kDebug)) {
    auto request = Request();
    log_.Debugf("Reject: Request => {}, body => {}", request->Short(), request->Body());
  }
  return FinalAnswer(code, std::move(reason), nullptr, std::move(extra));
}

common::Result<void> Session::Redirect(std::shared_ptr<sip::ContactHeader> contact, sip::StatusCode code) {
  // A code missing from the table gives an empty reason phrase, and a null contact falls back to
  // the local one.
  return FinalAnswer(code, std::string(ReasonPhrase(code)), std::move(contact));
}

bool Session::AnswerCanceled() {
  std::unique_lock lock(mu_);
  if (final_sent_ || IsEndedStatus(status_)) return false;
  // Flag and state change under the same lock as the test, so of a racing Accept and cancel only
  // one gets to answer.
  final_sent_ = true;
  status_ = kCanceled;
  auto response = MakeResponseLocked(487, "Request Terminated", "");
  auto tx = server_tx_;
  lock.unlock();
  // A failed send is only logged: the call is cancelled all the same, and the result stays true.
  if (auto sent = SendOnServerTx(response, std::move(tx)); !sent) {
    log_.Errorf("answer 487 to cancelled INVITE failed: {}", sent.error().Text());
  }
  return true;
}

// ---- in-dialog requests ----

sip::RequestPtr Session::BuildInDialogRequest(std::string_view method) {
  std::lock_guard lock(mu_);
  sip::HeaderList headers;
  headers.push_back(std::make_shared<sip::FromHeader>(local_uri_.display_name, local_uri_.uri.Clone(), local_uri_.params));
  headers.push_back(std::make_shared<sip::ToHeader>(remote_uri_.display_name, remote_uri_.uri.Clone(), remote_uri_.params));
  if (local_contact_) headers.push_back(local_contact_->Clone());
  headers.push_back(std::make_shared<sip::CallID>(call_id_));
  // A UAS session starts from 0, so its first request gets 1; a UAC session counts on from its
  // INVITE.
  headers.push_back(std::make_shared<sip::CSeq>(++local_cseq_, std::string(method)));
  headers.push_back(std::make_shared<sip::MaxForwards>(70));
  auto request = sip::NewRequest("", std::string(method), remote_target_.Clone(), "SIP/2.0", std::move(headers), "",
                                 {{"message_id", call_id_}});
  // The proxies go into a Route header in stored order, while the request URI remains the peer's
  // target.
  if (!route_set_.empty()) {
    std::vector<sip::Uri> routes;
    for (const auto& uri : route_set_) routes.push_back(uri.Clone());
    request->AppendHeader(std::make_shared<sip::RouteHeader>(std::move(routes)));
  }
  return request;
}

common::Result<void> Session::SendInDialog(const sip::RequestPtr& request) {
  if (log_.Enabled(sipstack::log::Level::kDebug)) {
    log_.Debugf("{} send request: {} => \n{}", ua_type_, request->Method(), request->String());
  }
  // A default Context never ends, and no authorizer is passed. Success means only that the request
  // was started, not that the peer accepted it.
  auto outcome = callback_(Context(), request, nullptr, 1);
  if (!outcome) return std::unexpected(outcome.error().error);
  return {};
}

common::Result<void> Session::Info(std::string body, std::string content_type) {
  auto request = BuildInDialogRequest("INFO");
  request->AppendHeader(std::make_shared<sip::ContentType>(std::move(content_type)));
  request->SetBody(std::move(body), true);
  return SendInDialog(request);
}

common::Result<void> Session::ReInvite() {
  auto request = BuildInDialogRequest("INVITE");
  request->AppendHeader(std::make_shared<sip::ContentType>("application/sdp"));
  // Offer locks mu_ itself; BuildInDialogRequest has already released it by now.
  request->SetBody(Offer(), true);
  return SendInDialog(request);
}

common::Result<void> Session::Bye() {
  // Kept so that a BYE that could not be sent can restore exactly this state. The lock ends with
  // the inner block because building the request locks again.
  Status before;
  {
    std::lock_guard lock(mu_);
    before = status_;
    if (IsEndedStatus(before)) return common::Fail("session already terminated");
    status_ = kTerminated;
  }
  auto sent = SendInDialog(BuildInDialogRequest("BYE"));
  // Restores the old state only if it is still kTerminated, so a state set by another thread in
  // the meantime survives.
  if (!sent) SetStateIf({kTerminated}, before);
  return sent;
}

// Acts on a snapshot of the state; the methods it calls check again under the lock. Their failures
// are dropped, so success means that the ending was attempted.
common::Result<void> Session::End() {
  const Status state = State();
  if (OneOf(state, {kAnswered, kInviteReceived, kWaitingForAnswer})) {
    log_.Info("Rejecting session");
    (void)Reject(603, "Decline");
    return {};
  }
  if (OneOf(state, {kConfirmed, kWaitingForACK})) {
    log_.Info("Terminating session.");
    // The peer's BYE may have ended the dialog since the state was read: Bye sends nothing then.
    (void)Bye();
    return {};
  }
  // Reject moves the state back to kConfirmed when the dialog was confirmed before, and Bye then
  // ends it from there.
  if (state == kReInviteReceived) {
    // The re-INVITE would be left waiting for ever: refused first, then the dialog ends.
    log_.Info("Terminating session.");
    (void)Reject(500, "Internal Server Error");
    (void)Bye();
    return {};
  }
  if (OneOf(state, {kInviteSent, kProvisional, kEarlyMedia})) {
    log_.Info("Canceling session.");
    std::shared_ptr<sip::ClientTransaction> tx;
    {
      std::lock_guard lock(mu_);
      // The client transaction counts only if it was stored last. The flag is set before Cancel
      // runs, so whoever handles the INVITE's failure can already see it through CancelRequested.
      if (client_tx_last_) tx = client_tx_;
      if (tx) cancel_requested_ = true;
    }
    if (tx) (void)tx->Cancel();
    return {};
  }
  if (state == kTerminated) {
    log_.Info("Session already terminated");
    return {};
  }
  // Reached by the remaining states, such as kPending, and by the ended ones other than
  // kTerminated, such as kCanceled or kFailure.
  log_.Errorf("Session::End() {}", state);
  return common::Fail(fmt::format("invalid status: {}", state));
}

}  // namespace sipua::session
