/*
 * Connects the SIP stack to a table of INVITE sessions keyed by Call-ID and tells one handler
 * about each step of a call. Incoming requests find or make a session, are answered where needed,
 * and are reported through Report. An outgoing request passes through Start, which sends it, then
 * Watch, which turns the transaction's answers into events, and Read, which turns events into
 * reports and one outcome. Background tasks are counted in running_, so calls from outside must
 * pass Enter before they spawn, and Shutdown refuses new calls, ends the stack and waits for the
 * count to reach zero.
 */
#include "pkg/sipua/ua/user_agent.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "pkg/common/async/chan.h"
#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/transaction/errors.h"
#include "pkg/sipstack/transport/errors.h"
#include "pkg/sipstack/util/rand.h"
#include "pkg/sipua/utils/branch.h"
#include "pkg/sipua/utils/structured_logger.h"

namespace sipua::ua {

using common::async::Chan;
using common::async::Spawn;
using session::Session;

namespace {

// A To tag marks a request inside an existing dialog. A missing To or a To without parameters
// counts as untagged, which makes an INVITE a new call.
bool HasToTag(const sip::Message& message) {
  auto to = message.To();
  return to && to->params && to->params->Has("tag");
}

// Empty when the header is missing. Callers treat that as no dialog: HandleInvite refuses the
// request, and Start makes no session for it.
std::string CallIDOf(const sip::Message& message) {
  auto id = message.CallID();
  return id ? id->Text() : std::string();
}

// Whether an in-dialog request from the remote side belongs to `session`'s dialog (RFC 3261
// 12.2.2): its To tag is ours and its From tag the remote one (a tag not known yet, as in an
// early dialog, matches any).
bool InDialog(const Session& session, const sip::Request& request) {
  // An unknown tag on our side accepts even a missing header. Once the tag is known, say "a1", a
  // request without the header or with another tag is refused.
  const auto matches = [](const sip::Address& mine, const auto& header) {
    const std::string want = sip::ParamText(mine.params, "tag");
    return want.empty() || (header && sip::ParamText(header->params, "tag") == want);
  };
  return matches(session.LocalURI(), request.To()) && matches(session.RemoteURI(), request.From());
}

// Answers `request` on `tx` with a plain response; a failure is only logged.
void AnswerPlain(const sipstack::log::Logger& log, const sip::Request& request, const stack::ServerTxPtr& tx,
                 sip::StatusCode code, std::string reason) {
  auto response = sip::NewResponseFromRequest("", request, code, reason, "");
  if (auto sent = tx->Respond(response); !sent) {
    log.Errorf("respond '{} {}' failed: {}", code, reason, sent.error().Text());
  }
}

RequestFailure RequestFailed(unsigned code, std::string reason, const sip::RequestPtr& request,
                             const sip::ResponsePtr& response) {
  return session::FailureOf(sip::NewRequestError(code, std::move(reason), request, response));
}

// A request the transport could not deliver counts as answered 503 (RFC 3261 8.1.3.1),
// whether its send failed at once or its transaction was told later; the failure keeps the
// transport's cause as its error. Any other failure has no status.
RequestFailure SendFailure(const common::Error& err, const sip::RequestPtr& request) {
  // A failed send gives a transport error directly, while a failure noticed later arrives wrapped
  // as a transaction error, so both tests are needed to reach the same 503.
  if (sipstack::transport::IsTransportError(err) || sipstack::transaction::IsTransport(err)) {
    return RequestFailure{err, sip::NewRequestError(503, "Service Unavailable", request, nullptr)};
  }
  return session::FailureOf(err);
}

constexpr std::string_view kStopped = "user agent is stopped";

}  // namespace

// Gives the caller a token that keeps Shutdown waiting for as long as it lives, or nothing once
// stopping has begun. Callers hold it in a local for the whole call, coroutines across their
// suspensions too.
std::optional<UserAgent::Running> UserAgent::Enter() {
  std::lock_guard lock(stop_mu_);
  if (stopping_) return std::nullopt;
  // Counted under the lock: a Shutdown that saw the count at zero sees no later one.
  running_.Add();
  // The token takes over the Add made above and gives it back when it is destroyed, so no caller
  // has to lower the count by hand.
  return std::optional<Running>(std::in_place, running_);
}

namespace {

// Runs `task` and lets `running` go last: the count drops only once the task's captures (a
// hold on the user agent among them) are gone, which the frame's parameters are, in reverse.
template <class Running, class Task>
asio::awaitable<void> Counted(Running running, Task task) {
  (void)running;
  // The closure is a parameter of this frame, so it outlives the coroutine it returns. A coroutine
  // lambda reads its captures through the closure; awaited from a temporary, they would dangle
  // after the first suspension.
  co_await task();
}

}  // namespace

template <class Task>
void UserAgent::SpawnTask(std::string_view name, Task&& task) {
  // Only from a caller that is counted already (or a handler of the stack, which the stack's
  // shutdown waits for): the count cannot reach zero before this task is in it.
  running_.Add();
  // The token for the Add above moves into the coroutine frame, so the count falls when the frame
  // is destroyed, however the task ends.
  Spawn(config_.SipStack->Executor(), Counted(Running(running_), std::forward<Task>(task)), {.name = name});
}

// One request followed to its end: its transaction, and the queue from its watcher to its
// reader (provisional answers, then one final outcome).
struct UserAgent::Event {
  // May come several times before the outcome; Read reports each and goes on waiting.
  struct Provisional {
    sip::ResponsePtr response;
  };
  struct Final {
    sip::ResponsePtr response;
  };
  // Covers refusals, timeouts, transport errors and a closed context alike; the failure tells them
  // apart by its status and error.
  struct Failed {
    RequestFailure failure;
    // Set when the caller's context closed first. The handler then still learns of a 487, while
    // the caller gets "network timeout".
    bool context_ended = false;
  };
  // A digest retry that has been followed and reported already.
  struct Retried {
    RequestOutcome outcome;
  };
  std::variant<Provisional, Final, Failed, Retried> value;
};

// One attempt of a request, shared by its watcher, its reader and the tasks that look after late
// answers. A digest retry gets a Tracked of its own, with its own transaction and queue.
struct UserAgent::Tracked {
  Context ctx;
  sip::RequestPtr request;
  std::shared_ptr<sip::Authorizer> authorizer;
  // A challenge is answered while this is below 2, so attempt 1 may be retried once and a caller
  // that passes 2 forbids it.
  int attempt = 1;
  // Decides what a failure means for the session: a new call is removed, while an established
  // dialog survives most refusals of a re-INVITE.
  bool dialog_creating = false;  // an out-of-dialog INVITE
  std::string call_id;
  stack::ClientTxPtr tx;
  Chan<Event> events{5};
};

UserAgent::UserAgent(UserAgentConfig config)
    : config_(std::move(config)), log_(utils::NewStructuredLogger(3, "UserAgent")) {}

std::shared_ptr<UserAgent> UserAgent::NewUserAgent(UserAgentConfig config) {
  auto ua = std::make_shared<UserAgent>(std::move(config));
  // The stack keeps these handlers and the user agent keeps the stack, so a strong reference here
  // would form a cycle and neither would be freed.
  std::weak_ptr<UserAgent> weak = ua;
  auto bind = [weak](auto member) {
    return [weak, member](sip::RequestPtr request, stack::ServerTxPtr tx) -> asio::awaitable<void> {
      // The locked pointer lives in the coroutine frame, so the user agent stays alive until the
      // handler has finished, across each suspension. Once it is gone, the request is ignored
      // here.
      if (auto self = weak.lock()) co_await ((*self).*member)(std::move(request), std::move(tx));
    };
  };
  auto& stack = *ua->config_.SipStack;
  stack.OnRequest("INVITE", bind(&UserAgent::HandleInvite));
  stack.OnRequest("ACK", bind(&UserAgent::HandleAck));
  stack.OnRequest("BYE", bind(&UserAgent::HandleBye));
  stack.OnRequest("CANCEL", bind(&UserAgent::HandleCancel));
  return ua;
}

void UserAgent::SetInviteStateHandler(InviteSessionHandler handler) {
  // Report copies the handler under the same lock, so a replacement takes effect from the next
  // report and does not disturb one that is running.
  std::lock_guard lock(handlers_mu_);
  invite_state_handler_ = std::move(handler);
}

void UserAgent::SetUpdateHandler(UpdateHandler handler) {
  std::lock_guard lock(handlers_mu_);
  update_handler_ = std::move(handler);
}

// ---- the session table ----

SessionPtr UserAgent::FindSession(const std::string& call_id) const {
  // The caller gets shared ownership: a session removed by another task meanwhile stays valid for
  // whoever has found it.
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(call_id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::size_t UserAgent::SessionCount() const {
  std::lock_guard lock(sessions_mu_);
  return sessions_.size();
}

void UserAgent::Store(const SessionPtr& session) {
  std::lock_guard lock(sessions_mu_);
  // Replaces a session that has the same Call-ID, which is why removal compares identity and not
  // just the key.
  sessions_[session->CallID()] = session;
}

void UserAgent::Remove(const SessionPtr& session) { RemoveByIdentity(*session); }

void UserAgent::RemoveByIdentity(const Session& session) {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(session.CallID());
  // Erases the entry only if it still is this very object. If session B took over the Call-ID of
  // session A, a late removal of A leaves B in place; removing the same session twice does nothing
  // the second time.
  if (it != sessions_.end() && it->second.get() == &session) sessions_.erase(it);
}

session::RequestCallback UserAgent::SessionCallback() {
  // Weak, because the table owns the sessions and each session holds this callback: a strong
  // pointer would keep both alive forever.
  std::weak_ptr<UserAgent> weak = weak_from_this();
  return [weak](Context ctx, sip::RequestPtr request, std::shared_ptr<sip::Authorizer> authorizer,
                int attempt) -> RequestOutcome {
    auto self = weak.lock();
    if (!self) return std::unexpected(session::FailureOf(common::Error("user agent is gone")));
    return self->StartRequest(std::move(ctx), std::move(request), std::move(authorizer), attempt);
  };
}

// ---- reporting ----

asio::awaitable<void> UserAgent::Report(const SessionPtr& session, const sip::RequestPtr& request,
                                        const sip::ResponsePtr& response, Status status,
                                        const std::shared_ptr<sip::Transaction>& tx, bool set_state) {
  // The session is brought up to date before the handler runs, so the handler finds the request,
  // answer, transaction and state it is being told about.
  if (request) session->StoreRequest(request);
  // Early media is reported right after a provisional report of the same response, which has
  // stored it already.
  if (response && status != session::kEarlyMedia) session->StoreResponse(response);
  // The session keeps client and server transactions apart, hence the casts. A null tx matches
  // neither and leaves the stored ones as they are.
  if (auto client = std::dynamic_pointer_cast<sip::ClientTransaction>(tx)) {
    session->StoreTransaction(client);
  } else if (auto server = std::dynamic_pointer_cast<sip::ServerTransaction>(tx)) {
    session->StoreTransaction(server);
  }
  // Callers pass false when the session's state was settled before the report; setting it again
  // could overwrite a newer state.
  if (set_state) session->SetState(status);
  InviteSessionHandler handler;
  {
    // Copied so that the lock is released before the handler runs: the handler may suspend for
    // long or set another handler itself.
    std::lock_guard lock(handlers_mu_);
    handler = invite_state_handler_;
  }
  if (handler) co_await handler(session, request, response, status);
}

// ---- incoming requests ----

std::shared_ptr<sip::ContactHeader> UserAgent::LocalContact(const sip::Request& request) const {
  sip::Uri uri;
  uri.SetUser(request.Recipient().User());
  uri.SetHost(config_.HostExternalAddress);
  uri.SetPort(config_.HostExternalPort);
  uri.EnsureUriParams().Add("transport", sip::ToLowerAscii(request.Transport()));
  return std::make_shared<sip::ContactHeader>(std::nullopt, std::move(uri), std::nullopt);
}

asio::awaitable<void> UserAgent::HandleInvite(sip::RequestPtr request, stack::ServerTxPtr tx) {
  // The check saves rendering the whole message when debug logging is off.
  if (log_.Enabled(sipstack::log::Level::kDebug)) {
    log_.Debugf("handleInvite => {}, body => {}", request->String(), request->Body());
  }
  const std::string call_id = CallIDOf(*request);
  if (call_id.empty()) {
    AnswerPlain(log_, *request, tx, 400, "Bad Request");
    co_return;
  }
  // To tag and table together decide the case: tagged and known is a re-INVITE, tagged and unknown
  // gets 481, untagged but known gets 482, and untagged and unknown starts a new session.
  auto existing = FindSession(call_id);
  const bool tagged = HasToTag(*request);
  if (tagged && existing) {
    if (auto cseq = request->CSeq()) existing->SetRemoteCSeq(cseq->seq_no);
    co_await Report(existing, request, nullptr, session::kReInviteReceived, tx);
    co_return;
  }
  if (tagged) {
    AnswerPlain(log_, *request, tx, 481, "Call/Transaction does not exist");
    co_return;
  }
  if (existing) {
    AnswerPlain(log_, *request, tx, 482, "Loop Detected");
    co_return;
  }
  // The session gets its own copy of the remote Contact, so changes to either do not reach the
  // other. An INVITE without a Contact passes null.
  auto remote_contact = request->Contact();
  auto created = Session::NewInviteSession(
      SessionCallback(), session::kUAS, LocalContact(*request),
      remote_contact ? std::static_pointer_cast<sip::ContactHeader>(remote_contact->Clone()) : nullptr, request,
      call_id, tx, session::kIncoming);
  if (!created) {
    // An INVITE no dialog can be made of is refused rather than left to time out.
    AnswerPlain(log_, *request, tx, 400, "Bad Request");
    co_return;
  }
  auto s = *created;
  s->SetExternalAddress(config_.HostExternalAddress, config_.HostExternalPort);
  std::weak_ptr<UserAgent> weak = weak_from_this();
  // The hooks hold the user agent weakly for the same reason as the callback: the table already
  // owns the session.
  s->SetOnRejected([weak](const Session& rejected) {
    if (auto self = weak.lock()) self->RemoveByIdentity(rejected);
  });
  s->SetOnAccepted([weak](const SessionPtr& accepted, const sip::ResponsePtr& answer) {
    if (auto self = weak.lock()) self->RetransmitAccepted(accepted, answer);
  });
  // Stored before the watch starts, because WatchCancel looks the session up by Call-ID and would
  // otherwise find nothing for an early CANCEL.
  Store(s);
  // Watching for CANCEL before the state callback runs: a slow callback delays nothing.
  SpawnTask("UserAgent CANCEL watch", [self = shared_from_this(), request, tx]() -> asio::awaitable<void> {
    co_await self->WatchCancel(request, tx);
  });
  // Needs just the logger and the transaction, so it does not hold the user agent. It ends with
  // the first ACK or when the ACK queue ends.
  SpawnTask("UserAgent ACK watch", [log = log_, tx]() -> asio::awaitable<void> {
    // An ACK of a non-2xx answer, which matched the INVITE's transaction.
    if (auto ack = co_await tx->Acks().Receive(); ack && log.Enabled(sipstack::log::Level::kDebug)) {
      log.Debugf("ack => {}", (*ack)->Short());
    }
  });
  // The session was made in "InviteReceived": set again, it would undo a "Canceled" that the
  // CANCEL watch may have set already.
  co_await Report(s, request, nullptr, session::kInviteReceived, tx, false);
  // Only from "InviteReceived": the callback may have answered, and the ACK come, already.
  s->SetStateIf({session::kInviteReceived}, session::kWaitingForAnswer);
}

asio::awaitable<void> UserAgent::WatchCancel(sip::RequestPtr invite, stack::ServerTxPtr tx) {
  // Yields nothing when the transaction ends without a CANCEL, which is the normal end of this
  // task.
  auto cancel = co_await tx->Cancels().Receive();
  if (!cancel) co_return;
  if (log_.Enabled(sipstack::log::Level::kDebug)) {
    log_.Debugf("Cancel => {}, body => {}", (*cancel)->Short(), (*cancel)->Body());
  }
  auto ok = sip::NewResponseFromRequest("", **cancel, 200, "OK", "");
  // The session may be gone by now. The CANCEL is answered all the same, just without our tag.
  auto s = FindSession(CallIDOf(*invite));
  if (s) {
    // The 200 to the CANCEL carries the tag of the INVITE's answers (RFC 3261 9.2).
    const std::string tag = sip::ParamText(s->LocalURI().params, "tag");
    if (auto to = ok->To(); to && !tag.empty()) {
      if (!to->params) to->params.emplace();
      to->params->Add("tag", tag);
    }
  }
  if (auto sent = tx->Respond(ok); !sent) log_.Errorf("respond '200 OK' to CANCEL failed: {}", sent.error().Text());
  // AnswerCanceled decides whether the CANCEL still takes effect. If it returns false, the session
  // stays in the table and nothing is reported.
  if (s && s->AnswerCanceled()) {
    Remove(s);
    co_await Report(s, invite, ok, session::kCanceled, nullptr, false);
  }
}

void UserAgent::RetransmitAccepted(const SessionPtr& session, const sip::ResponsePtr& answer) {
  // A reliable transport delivers the answer itself, so the copies are for transports such as UDP.
  if (config_.SipStack->IsReliable(answer->Transport())) return;
  // Accept is called from anywhere (call control, a state callback): counted as a call in.
  const auto running = Enter();
  if (!running) return;
  // The task holds the session weakly, so waiting for an ACK does not prolong the life of a
  // session that has ended.
  SpawnTask("UserAgent 2xx retransmission",
            [self = shared_from_this(), weak = std::weak_ptr<Session>(session), answer]() -> asio::awaitable<void> {
              co_await self->Retransmit(weak, answer);
            });
}

asio::awaitable<void> UserAgent::Retransmit(std::weak_ptr<Session> weak, sip::ResponsePtr answer) {
  const auto& timers = config_.SipStack->Timers();
  const auto start = std::chrono::steady_clock::now();
  // The schedule counts from the first send, so that late wake-ups do not add up; its length
  // alone decides how many copies go (the first, then 10 with the RFC's values).
  common::async::Duration at{};
  // Intervals double up to T2. With T1 = 500 ms and T2 = 4 s the copies go at 0.5, 1.5, 3.5, 7.5 s
  // and then every 4 s up to 31.5 s; the next would be at 35.5 s, past the 32 s of 64*T1.
  for (auto interval = timers.t1;; interval = std::min(2 * interval, timers.t2)) {
    at += interval;
    if (at >= timers.Long()) {
      log_.WithFields({{"sip_response", answer->Short()}}).Warn("no ACK for the 2xx answer in 64*T1: not sent again");
      co_return;
    }
    // The delay is measured against the planned time, so a wake-up 20 ms late shortens the next
    // sleep by 20 ms. Shutdown closes stopped_, which ends the sleep and this task.
    if (!co_await common::async::SleepFor(start + at - std::chrono::steady_clock::now(), stopped_)) co_return;
    auto s = weak.lock();
    // Asked about this very answer, after each sleep: once the ACK has come or the session is
    // gone, no further copy leaves.
    if (!s || !s->AwaitsAckOf(answer)) co_return;
    if (auto sent = config_.SipStack->Send(answer); !sent) {
      log_.Errorf("send the 2xx answer again failed: {}", sent.error().Text());
      co_return;
    }
  }
}

// The ACK of a 2xx is a request outside the INVITE's transaction and arrives here; the ACK of a
// refusal goes to the ACK watch in HandleInvite. An ACK takes no answer, so the transaction is
// left unnamed.
asio::awaitable<void> UserAgent::HandleAck(sip::RequestPtr request, stack::ServerTxPtr) {
  if (log_.Enabled(sipstack::log::Level::kDebug)) {
    log_.Debugf("handleACK => {}, body => {}", request->Short(), request->Body());
  }
  auto s = FindSession(CallIDOf(*request));
  // One report per answer: a repeated ACK finds the dialog confirmed already.
  if (s && s->SetStateIf({session::kWaitingForACK}, session::kConfirmed)) {
    // The state was changed by the conditional step above, so Report is told not to set it.
    co_await Report(s, request, nullptr, session::kConfirmed, nullptr, false);
  }
}

asio::awaitable<void> UserAgent::HandleBye(sip::RequestPtr request, stack::ServerTxPtr tx) {
  if (log_.Enabled(sipstack::log::Level::kDebug)) {
    log_.Debugf("handleBye: Request => {}, body => {}", request->Short(), request->Body());
  }
  // The Call-ID alone is not enough to end a call: both tags must fit as well, or a BYE of another
  // dialog with the same Call-ID would end this one.
  auto s = FindSession(CallIDOf(*request));
  if (!s || !InDialog(*s, *request)) {
    // RFC 3261 15.1.2: a BYE that matches no dialog.
    log_.Debugf("handleBye: no dialog for {}", request->Short());
    AnswerPlain(log_, *request, tx, 481, "Call/Transaction Does Not Exist");
    co_return;
  }
  // Claimed before the 200 leaves: an End running meanwhile sends no BYE of its own.
  const bool ours = s->ClaimRemoteEnd();
  // Sent where every response goes: the request's source, as RFC 3581 asks.
  auto ok = sip::NewResponseFromRequest("", *request, 200, "OK", "");
  if (auto sent = tx->Respond(ok); !sent) log_.Errorf("respond '200 OK' to BYE failed: {}", sent.error().Text());
  log_.Debugf("handleBye: callID: {}, branchID: {}", s->CallID(), utils::GetBranchID(*request).value_or(""));
  if (!ours) {
    // Our BYE crossed it: the answer to ours reports the end, once.
    log_.Debugf("handleBye: crossing BYE on {}", s->CallID());
    co_return;
  }
  // Taken out of the table before the report, so that the handler, and requests that come while it
  // runs, no longer find the ended call.
  Remove(s);
  co_await Report(s, request, ok, session::kTerminated, tx);
}

asio::awaitable<void> UserAgent::HandleCancel(sip::RequestPtr request, stack::ServerTxPtr tx) {
  if (log_.Enabled(sipstack::log::Level::kDebug)) {
    log_.Debugf("handleCancel: Request => {}, body => {}", request->Short(), request->Body());
  }
  // Answered before the lookup, so the sender gets its 200 whether or not a session is found. A
  // CANCEL that the INVITE's own transaction hands over goes through WatchCancel instead.
  AnswerPlain(log_, *request, tx, 200, "OK");
  if (auto s = FindSession(CallIDOf(*request))) {
    Remove(s);
    co_await Report(s, request, nullptr, session::kCanceled, tx);
  }
}

// ---- outgoing requests ----

common::Result<stack::ClientTxPtr> UserAgent::Request(const sip::RequestPtr& request) {
  // Hands the bare transaction to the caller, who reads its answers alone: no session is made,
  // nothing is reported and no challenge is answered on this path.
  return config_.SipStack->Request(request);
}

std::shared_ptr<sip::Authorizer> UserAgent::AuthorizerFor(const account::Profile& profile) const {
  // Null means that a 401 or 407 ends the request as an ordinary failure, since Watch retries only
  // with an authorizer.
  if (!profile.AuthInfo || !config_.NewClientAuthorizer) return nullptr;
  return config_.NewClientAuthorizer(*profile.AuthInfo);
}

common::Result<sip::RequestPtr> UserAgent::BuildRequest(std::string method, const account::Profile& profile,
                                                        const sip::Uri& recipient, const sip::Uri& request_uri,
                                                        const sip::HeaderList& headers,
                                                        const std::string& transport) const {
  sip::Address from;
  if (!profile.DisplayName.empty()) from.display_name = profile.DisplayName;
  from.uri = profile.URI.Clone();
  from.params.emplace();
  // Each built request opens a dialog of its own with a fresh tag. A digest retry is cloned from
  // the sent request and not built here, so it keeps the tag.
  from.params->Add("tag", sipstack::util::RandString(8));
  // No tag, no parameters: the To of a new dialog.
  sip::Address to{std::nullopt, recipient.Clone(), std::nullopt};
  sip::RequestBuilder builder;
  builder.SetMethod(std::move(method))
      .SetRecipient(request_uri)
      .SetTransport(transport)
      .SetFrom(from)
      .SetTo(to)
      .SetContact(profile.Contact())
      .SetRoutes(profile.Routes);
  // Added after the standard fields are set. The builder reports what cannot be built through
  // Build, and that error goes back to the caller.
  for (const auto& header : headers) builder.AddHeader(header);
  auto built = builder.Build();
  if (!built) log_.Errorf("err => {}", built.error().Text());
  return built;
}

// Returns as soon as the INVITE is on its way, with its session. Ringing, answer or refusal then
// reach the state handler; an error here means that the INVITE could not be built or sent, or that
// its session is gone.
asio::awaitable<common::Result<SessionPtr>> UserAgent::InviteWithContext(
    const Context& ctx, const account::Profile& profile, const sip::Uri& recipient, const sip::Uri& request_uri,
    const std::optional<std::string>& body, const sip::HeaderList& headers, const std::string& transport) {
  const auto running = Enter();
  if (!running) co_return common::Fail(std::string(kStopped));
  auto invite = BuildRequest("INVITE", profile, recipient, request_uri, headers, transport);
  if (!invite) {
    log_.Errorf("INVITE: err = {}", invite.error().Text());
    co_return std::unexpected(invite.error());
  }
  // Without a body the INVITE carries no Content-Type either and makes no offer.
  if (body) {
    (*invite)->SetBody(*body, true);
    (*invite)->AppendHeader(std::make_shared<sip::ContentType>("application/sdp"));
  }
  const std::string call_id = CallIDOf(**invite);
  const auto authorizer = AuthorizerFor(profile);
  // Does not wait, and attempt 1 leaves room for one digest retry. The empty last argument lets
  // Start find out whether the INVITE opens a dialog.
  auto outcome = co_await Follow(ctx, *invite, authorizer, false, 1, std::nullopt);
  if (!outcome) {
    log_.Errorf("INVITE: Request [INVITE] failed, err => {}", outcome.error().error.Text());
    co_return std::unexpected(outcome.error().error);
  }
  // Looked up anew, since the reader runs in the background: a call that failed quickly may
  // already have been removed.
  if (auto s = FindSession(call_id)) co_return s;
  co_return common::Fail("invite session not found, unknown errors");
}

asio::awaitable<common::Result<SessionPtr>> UserAgent::Invite(const account::Profile& profile,
                                                              const sip::Uri& recipient, const sip::Uri& request_uri,
                                                              const std::optional<std::string>& body,
                                                              const sip::HeaderList& headers,
                                                              const std::string& transport) {
  // Nobody closes this context, so the request ends with its transaction or with a cancel through
  // the session.
  const Context forever;
  co_return co_await InviteWithContext(forever, profile, recipient, request_uri, body, headers, transport);
}

asio::awaitable<common::Result<void>> UserAgent::Options(const Context& ctx, const account::Profile& profile,
                                                         const sip::Uri& recipient, const sip::Uri& request_uri,
                                                         const std::string& transport) {
  const auto running = Enter();
  if (!running) co_return common::Fail(std::string(kStopped));
  auto options = BuildRequest("OPTIONS", profile, recipient, request_uri, {}, transport);
  if (!options) co_return std::unexpected(options.error());
  // Attempt 2: no digest retry is ever made.
  const auto authorizer = AuthorizerFor(profile);
  // Waits for the outcome, so success means a 2xx answer; any other final answer, a 401 included,
  // comes back as the error.
  auto outcome = co_await Follow(ctx, *options, authorizer, true, 2, std::nullopt);
  if (!outcome) co_return std::unexpected(outcome.error().error);
  co_return common::Result<void>{};
}

// For a caller with a finished request. With `wait` it returns the final outcome; without it, a
// null response says that the request was sent and the handler reports the rest.
asio::awaitable<RequestOutcome> UserAgent::RequestWithContext(const Context& ctx, const sip::RequestPtr& request,
                                                              const std::shared_ptr<sip::Authorizer>& authorizer, bool wait,
                                                              int attempt) {
  const auto running = Enter();
  if (!running) co_return std::unexpected(session::FailureOf(common::Error(std::string(kStopped))));
  co_return co_await Follow(ctx, request, authorizer, wait, attempt, std::nullopt);
}

// The way sessions send their own requests: a plain function that cannot suspend, so it sends at
// once, returns a failure to send directly, and leaves reports and answers to a task.
RequestOutcome UserAgent::StartRequest(Context ctx, sip::RequestPtr request,
                                       std::shared_ptr<sip::Authorizer> authorizer, int attempt) {
  const auto running = Enter();
  if (!running) return std::unexpected(session::FailureOf(common::Error(std::string(kStopped))));
  SessionPtr created;
  auto tracked = Start(std::move(ctx), request, std::move(authorizer), attempt, std::nullopt, created);
  if (!tracked) return std::unexpected(SendFailure(tracked.error(), request));
  // One task reports the INVITE as sent, then starts the watcher, then reads. In another order an
  // answer could reach the handler before the news that the INVITE had left.
  SpawnTask("UserAgent reader", [self = shared_from_this(), tracked = *tracked, created]() -> asio::awaitable<void> {
    if (created) co_await self->Report(created, tracked->request, nullptr, session::kInviteSent, tracked->tx);
    self->WatchAnswers(tracked);
    (void)co_await self->Read(tracked);
  });
  return sip::ResponsePtr();
}

// Sends the request and prepares its tracking, without yet reading an answer. `created` is filled
// when a session was made here, which tells the caller to report the INVITE as sent before it
// calls WatchAnswers.
common::Result<std::shared_ptr<UserAgent::Tracked>> UserAgent::Start(Context ctx, sip::RequestPtr request,
                                                                     std::shared_ptr<sip::Authorizer> authorizer,
                                                                     int attempt, std::optional<bool> dialog_creating,
                                                                     SessionPtr& created) {
  auto tx = config_.SipStack->Request(request);
  if (!tx) return std::unexpected(tx.error());
  auto tracked = std::make_shared<Tracked>();
  tracked->ctx = std::move(ctx);
  tracked->request = request;
  tracked->authorizer = std::move(authorizer);
  tracked->attempt = attempt;
  tracked->call_id = CallIDOf(*request);
  tracked->tx = *tx;
  // A retry passes on what its first attempt found. By then the session is in the table, so the
  // test below would take a new call's retry for a re-INVITE.
  tracked->dialog_creating = dialog_creating.value_or(false);
  // An INVITE whose Call-ID has a session is a re-INVITE and uses that one. Without a Call-ID
  // there is no key to store a session under.
  if (request->IsInvite() && !tracked->call_id.empty() && !FindSession(tracked->call_id)) {
    const std::string transport = request->Transport();
    std::shared_ptr<sip::ContactHeader> remote;
    // The clone is changed, not the header of the request: its host and port become those the
    // stack reports for this transport.
    if (auto contact = request->Contact()) {
      remote = std::static_pointer_cast<sip::ContactHeader>(contact->Clone());
      const auto info = config_.SipStack->GetNetworkInfo(transport);
      remote->address.SetHost(info.Host);
      remote->address.SetPort(info.Port);
    }
    auto s = Session::NewInviteSession(SessionCallback(), session::kUAC, LocalContact(*request), remote, request,
                                       tracked->call_id, *tx, session::kOutgoing);
    // The INVITE has left already, so it is cancelled; otherwise the other side would go on
    // ringing for a call nobody here keeps track of.
    if (!s) {
      (void)(*tx)->Cancel();
      return std::unexpected(s.error());
    }
    (*s)->SetExternalAddress(config_.HostExternalAddress, config_.HostExternalPort);
    (*s)->ProvideOffer(request->Body());
    // Stored before anyone reads an answer, because Watch and Read find the session through the
    // table.
    Store(*s);
    created = *s;
    tracked->dialog_creating = true;
  }
  return tracked;
}

// Kept apart from Start so that callers can report the new session first. The task holds the
// Tracked, which therefore lives until the watcher is done.
void UserAgent::WatchAnswers(const std::shared_ptr<Tracked>& tracked) {
  SpawnTask("UserAgent watcher",
            [self = shared_from_this(), tracked = tracked]() -> asio::awaitable<void> { co_await self->Watch(tracked); });
}

// The common path of outgoing requests for callers that can suspend. The caller must be counted
// already, as it spawns tasks.
asio::awaitable<RequestOutcome> UserAgent::Follow(const Context& ctx, const sip::RequestPtr& request,
                                                  const std::shared_ptr<sip::Authorizer>& authorizer, bool wait, int attempt,
                                                  std::optional<bool> dialog_creating) {
  SessionPtr created;
  auto tracked = Start(ctx, request, authorizer, attempt, dialog_creating, created);
  if (!tracked) co_return std::unexpected(SendFailure(tracked.error(), request));
  if (created) co_await Report(created, request, nullptr, session::kInviteSent, (*tracked)->tx);
  WatchAnswers(*tracked);
  if (wait) co_return co_await Read(*tracked);
  // The outcome is dropped because nobody waits for it, yet the reader must run: it makes the
  // reports and removes the session.
  SpawnTask("UserAgent reader", [self = shared_from_this(), tracked = *tracked]() -> asio::awaitable<void> {
    (void)co_await self->Read(tracked);
  });
  co_return sip::ResponsePtr();
}

// Reads one attempt's answers until the first final one, or until the context or the transaction
// ends. It queues each provisional answer and then exactly one closing event, on which Read relies
// to finish.
asio::awaitable<void> UserAgent::Watch(std::shared_ptr<Tracked> t) {
  auto responses = t->tx->Responses();
  // The latest answer seen, attached to a 487 so that the handler can tell how far the call had
  // come.
  sip::ResponsePtr last;
  for (;;) {
    std::optional<sip::ResponsePtr> got;
    // With the context closed already, an answer that waits in the queue is still taken: a final
    // answer that came in time counts before the cancellation.
    if (t->ctx.IsClosed()) {
      got = responses.TryReceive();
    } else {
      got = co_await responses.Receive(t->ctx);
    }
    if (!got) {
      // An empty result has two causes. A queue still open means that the context ended; a closed
      // one means that the transaction did.
      if (!responses.IsClosed()) {
        // The context ended first: the INVITE is cancelled (its transaction waits for a
        // provisional answer before it sends the CANCEL) and the request fails.
        if (t->request->IsInvite()) (void)t->tx->Cancel();
        {
          Event event{Event::Failed{RequestFailed(487, "Request Terminated", t->request, last), true}};
          co_await t->events.Send(std::move(event));
        }
        // Started after the event is queued; the drain then becomes the reader of the remaining
        // answers, since a 2xx may still cross the CANCEL.
        DrainAfterGiveUp(t);
        co_return;
      }
      // The transaction ended without a final answer: its error tells why.
      auto err = co_await t->tx->Errors().Receive();
      // The 408 is made here and carries no response, which is how Read tells a local timeout from
      // a 408 sent by the other side.
      if (err && sipstack::transaction::IsTimeout(*err)) {
        {
          Event event{Event::Failed{RequestFailed(408, "Request Timeout", t->request, nullptr)}};
          co_await t->events.Send(std::move(event));
        }
      } else if (err) {
        {
          Event event{Event::Failed{SendFailure(*err, t->request)}};
          co_await t->events.Send(std::move(event));
        }
      } else {
        {
          Event event{Event::Failed{RequestFailed(487, "Request Terminated", t->request, last)}};
          co_await t->events.Send(std::move(event));
        }
      }
      co_return;
    }
    // The events carry a copy, so a handler that keeps or changes the answer does not touch the
    // one the transaction holds.
    auto response = sip::CopyResponse(**got);
    last = response;
    const auto code = response->StatusCode();
    if (code < 200) {
      {
        Event event{Event::Provisional{response}};
        co_await t->events.Send(std::move(event));
      }
      continue;
    }
    if (code < 300) {
      if (t->request->IsInvite()) {
        config_.SipStack->AckInviteRequest(t->request, *response);
        auto s = FindSession(t->call_id);
        const bool unwanted = s && s->CancelRequested();
        // Armed on both paths, since a 2xx may be repeated for an unwanted dialog too. This
        // watcher reads no more answers afterwards, so the new task has the queue to itself.
        ReacknowledgeLater(t, unwanted);
        if (unwanted) {
          // Our CANCEL crossed the 2xx: the dialog exists, and this side ends it at once.
          ByeUnwantedDialog(*t->request, *response);
          {
            Event event{Event::Failed{RequestFailed(487, "Request Terminated", t->request, response)}};
            co_await t->events.Send(std::move(event));
          }
          co_return;
        }
      }
      {
        Event event{Event::Final{response}};
        co_await t->events.Send(std::move(event));
      }
      co_return;
    }
    // A 401 to attempt 1 is retried as attempt 2; a second 401 fails this test and falls through
    // to the ordinary refusal, so wrong credentials cannot loop.
    if ((code == 401 || code == 407) && t->attempt < 2 && t->authorizer) {
      // The credentials go into a clone, so the request that was sent, and that this attempt still
      // refers to, stays as it was.
      auto retry = t->request->Clone();
      if (auto authorized = t->authorizer->AuthorizeRequest(*retry, *response); !authorized) {
        {
          Event event{Event::Failed{session::FailureOf(authorized.error())}};
          co_await t->events.Send(std::move(event));
        }
        co_return;
      }
      // The session learns the retry's number, because later requests in the dialog have to be
      // numbered above it.
      if (auto cseq = retry->CSeq(); cseq && retry->IsInvite()) {
        if (auto s = FindSession(CallIDOf(*retry))) s->RaiseLocalCSeq(cseq->seq_no);
      }
      // The retry runs with its own watcher and reader, which make its reports; this watcher waits
      // and then passes the outcome to the reader of the first attempt, whose caller is still
      // waiting.
      auto outcome = co_await Follow(t->ctx, retry, t->authorizer, true, t->attempt + 1, t->dialog_creating);
      {
        Event event{Event::Retried{std::move(outcome)}};
        co_await t->events.Send(std::move(event));
      }
      co_return;
    }
    {
      // Reached by the other final answers: redirects, refusals, and challenges that may not or
      // cannot be answered.
      Event event{Event::Failed{RequestFailed(code, response->Reason(), t->request, response)}};
      co_await t->events.Send(std::move(event));
    }
    co_return;
  }
}

void UserAgent::ReacknowledgeLater(std::shared_ptr<Tracked> t, bool) {
  SpawnTask("UserAgent re-ACK", [self = shared_from_this(), t]() -> asio::awaitable<void> {
    auto responses = t->tx->Responses();
    // Runs until the transaction closes its answers. A repeated 2xx means that our ACK was lost,
    // so the ACK is sent again; anything else is skipped.
    while (auto again = co_await responses.Receive()) {
      if ((*again)->IsSuccess()) self->config_.SipStack->AckInviteRequest(t->request, **again);
    }
  });
}

void UserAgent::DrainAfterGiveUp(std::shared_ptr<Tracked> t) {
  SpawnTask("UserAgent drain", [self = shared_from_this(), t]() -> asio::awaitable<void> {
    auto responses = t->tx->Responses();
    bool ended = false;
    // Consumes the answers that come after the caller has given up. For requests other than INVITE
    // they are merely discarded.
    while (auto late = co_await responses.Receive()) {
      if (!t->request->IsInvite() || !(*late)->IsSuccess()) continue;
      self->config_.SipStack->AckInviteRequest(t->request, **late);
      // One BYE is enough: a repeated 2xx is acknowledged again, but the dialog has been told to
      // end.
      if (!ended) self->ByeUnwantedDialog(*t->request, **late);
      ended = true;
    }
  });
}

// Builds the BYE by hand from the INVITE and its 2xx, so it needs no session. The To comes from
// the response, because that one carries the remote tag which completes the dialog.
void UserAgent::ByeUnwantedDialog(const sip::Request& invite, const sip::Response& response) {
  sip::HeaderList headers;
  if (auto from = invite.From()) headers.push_back(from->Clone());
  if (auto to = response.To()) headers.push_back(to->Clone());
  if (auto id = invite.CallID()) headers.push_back(id->Clone());
  const auto cseq = invite.CSeq();
  // The next number in our direction: an INVITE sent as 2 gives a BYE of 3.
  headers.push_back(std::make_shared<sip::CSeq>(cseq ? cseq->seq_no + 1 : 1, "BYE"));
  headers.push_back(std::make_shared<sip::MaxForwards>(70));
  // Requests in a dialog go to the Contact of the 2xx; without one, the INVITE's own target has to
  // serve.
  auto contact = response.Contact();
  auto bye = sip::NewRequest("", "BYE", contact ? contact->address.Clone() : invite.Recipient(), "SIP/2.0",
                             std::move(headers), "", {});
  std::vector<sip::Uri> routes;
  for (const auto& header : response.GetHeaders("Record-Route")) {
    if (auto rr = sip::HeaderAs<sip::RecordRouteHeader>(header)) {
      for (const auto& uri : rr->addresses) routes.push_back(uri.Clone());
    }
  }
  // The calling side uses Record-Route in reverse (RFC 3261 12.1.2): p1, p2 in the answer become
  // the route p2, p1.
  std::reverse(routes.begin(), routes.end());
  if (!routes.empty()) bye->AppendHeader(std::make_shared<sip::RouteHeader>(std::move(routes)));
  // Sent without tracking: the call was never confirmed to the handler, so the BYE's answer is
  // neither read nor reported.
  if (auto sent = config_.SipStack->Request(bye); !sent) {
    log_.Errorf("send BYE of an unwanted dialog failed: {}", sent.error().Text());
  }
}

// Turns the events of one attempt into reports and returns its outcome. Sessions are looked up
// again for each event, because a handler or another task may have removed them in between; then
// the outcome is returned without a report.
asio::awaitable<RequestOutcome> UserAgent::Read(std::shared_ptr<Tracked> t) {
  const bool invite = t->request->IsInvite();
  const bool bye = t->request->Method() == sip::kBye;
  for (;;) {
    auto event = co_await t->events.Receive();
    if (!event) co_return std::unexpected(session::FailureOf(common::Error("network timeout")));
    if (auto* p = std::get_if<Event::Provisional>(&event->value)) {
      if (auto s = FindSession(t->call_id)) {
        co_await Report(s, t->request, p->response, session::kProvisional, t->tx);
        // A provisional answer with a body gives two reports in this order, so a handler sees the
        // progress first and then the media.
        if (!p->response->Body().empty()) co_await Report(s, t->request, p->response, session::kEarlyMedia, t->tx);
      }
      continue;
    }
    if (auto* f = std::get_if<Event::Final>(&event->value)) {
      if (auto s = FindSession(t->call_id)) {
        // Other methods are not reported; their caller learns the result from the returned
        // response.
        if (invite) {
          co_await Report(s, t->request, f->response, session::kConfirmed, t->tx);
        } else if (bye) {
          Remove(s);
          co_await Report(s, t->request, f->response, session::kTerminated, t->tx);
        }
      }
      co_return f->response;
    }
    // The retry's own reader has made its reports, so in general the outcome is just passed on.
    if (auto* r = std::get_if<Event::Retried>(&event->value)) {
      // A retry that could not even start was reported by no one.
      auto s = FindSession(t->call_id);
      // A session still in progress after a failed retry shows that no reader dealt with it, so it
      // is removed and reported here, once.
      if (!r->outcome && invite && s && s->IsInProgress()) {
        Remove(s);
        co_await Report(s, t->request, nullptr, session::kFailure, t->tx);
      }
      co_return std::move(r->outcome);
    }

    auto& failed = std::get<Event::Failed>(event->value);
    const auto& failure = failed.failure;
    const unsigned code = failure.Code();
    const sip::ResponsePtr response = failure.status ? failure.status->response : nullptr;
    auto s = FindSession(t->call_id);
    if (s && invite) {
      // A 408 without a response is our own timeout; a 408 that the other side sent is a failure
      // like any other refusal.
      const Status state = (!response && code == 408) ? session::kTimedOut : session::kFailure;
      // A 488 to a re-INVITE leaves the call up, and the handler merely hears of the failure. A
      // 481 or 408 means that the dialog is lost on the other side, so these fall through to the
      // removal below.
      if (!t->dialog_creating && code != 481 && code != 408) {
        // A refused re-INVITE leaves the dialog as it was (RFC 3261 14.1): it is confirmed
        // still while its outcome is reported.
        s->SetState(session::kConfirmed);
        co_await Report(s, t->request, response, code == 491 ? session::kPending : state, t->tx, false);
      } else if (code == 491) {
        if (t->dialog_creating) Remove(s);
        co_await Report(s, t->request, response, session::kPending, t->tx);
      } else {
        // Reached by a refused new call, and by a re-INVITE that got 481 or 408. The session goes
        // first, so the handler finds the table without it.
        Remove(s);
        co_await Report(s, t->request, response, state, t->tx);
      }
    } else if (s && bye) {
      // The dialog is over whatever the answer to its BYE (RFC 3261 15.1.1).
      Remove(s);
      co_await Report(s, t->request, response, session::kTerminated, t->tx);
    }
    // The reports above told of the 487; the caller whose context ended gets this error in place
    // of it.
    if (failed.context_ended) co_return std::unexpected(session::FailureOf(common::Error("network timeout")));
    co_return std::unexpected(failure);
  }
}

// Blocks until the counted tasks and calls are done. It must not be called from one of them, as it
// would then wait for itself.
void UserAgent::Shutdown() {
  {
    // Held just for the flag: Enter takes the same lock, and calls arriving during the wait below
    // must be refused, not blocked.
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  // Wakes the 2xx retransmissions from their sleep; otherwise the final wait could last as long as
  // their longest interval.
  stopped_.Close();
  // The stack's shutdown ends every transaction, and so every watcher and reader; it waits
  // for the stack's handlers, the only callers that start tasks here uncounted.
  config_.SipStack->Shutdown();
  // Comes last, since the tasks counted here end only after the stack has closed their
  // transactions.
  running_.BlockingWait();
}

}  // namespace sipua::ua
