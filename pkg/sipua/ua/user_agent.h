#pragma once
// The user agent: turns the SIP stack into INVITE dialogs. It handles the dialog-creating and
// in-dialog INVITE, the ACK, the BYE and the CANCEL that reach the stack, keeps the table of
// live sessions by Call-ID, places INVITE and OPTIONS requests for an account profile, and
// follows every request it sends to its end (RequestWithContext): it acknowledges 2xx answers
// to INVITE, retries once with digest credentials, cancels when the request's context ends,
// and turns every outcome into a session state reported to one callback.
//
//   auto ua = UserAgent::NewUserAgent({.SipStack = stack, .HostExternalAddress = "203.0.113.5",
//                                      .HostExternalPort = 5060});
//   ua->SetInviteStateHandler([](SessionPtr s, RequestPtr req, ResponsePtr resp, Status st)
//                                 -> asio::awaitable<void> { ... });
//   auto session = co_await ua->Invite(profile, to, request_uri, sdp, {}, "udp");
//
// The state callback runs on the task that saw the event, and the user agent waits for it
// before it goes on with that request; reports of one dialog may come from several tasks.
// "WaitingForAnswer", "WaitingForACK" and the "Terminated" that Bye sets are not reported.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "pkg/common/async/signal.h"
#include "pkg/common/async/wait_group.h"
#include "pkg/sipstack/log/logger.h"
#include "pkg/sipstack/sip/header.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/response.h"
#include "pkg/sipstack/sip/transaction.h"
#include "pkg/sipua/account/profile.h"
#include "pkg/sipua/session/session.h"
#include "pkg/sipua/stack/sip_stack.h"

namespace sipua::ua {

namespace asio = boost::asio;
namespace sip = sipstack::sip;
using session::Context;
using session::RequestFailure;
using session::RequestOutcome;
using session::SessionPtr;
using session::Status;

// Told of every reported state change; request and response may be null.
using InviteSessionHandler =
    std::function<asio::awaitable<void>(SessionPtr session, sip::RequestPtr request, sip::ResponsePtr response,
                                        Status status)>;
// Kept for call control; never called (UPDATE is answered 405 by the stack).
using UpdateHandler = std::function<void(SessionPtr session, sip::RequestPtr request)>;
// The client side of digest authentication for a profile's credentials.
using ClientAuthorizerFactory = std::function<std::shared_ptr<sip::Authorizer>(const account::AuthInfo&)>;

struct UserAgentConfig {
  std::shared_ptr<stack::SipStack> SipStack;
  // This side's public address, written into the local Contact of every session.
  std::string HostExternalAddress;
  sip::Port HostExternalPort = 0;
  // Makes the authorizer of a profile with credentials; without it, or for a profile
  // without credentials, a 401 or 407 answer is an ordinary failure.
  ClientAuthorizerFactory NewClientAuthorizer;
};

class UserAgent : public std::enable_shared_from_this<UserAgent> {
 public:
  // Registers the INVITE, ACK, BYE and CANCEL handlers with the stack.
  static std::shared_ptr<UserAgent> NewUserAgent(UserAgentConfig config);

  void SetInviteStateHandler(InviteSessionHandler handler);
  void SetUpdateHandler(UpdateHandler handler);

  // Places an INVITE for `profile` to `recipient` (the To) at `request_uri`; gives the
  // session once the request is on its way (its outcome is reported). The call is cancelled
  // when `ctx` ends before a final answer.
  asio::awaitable<common::Result<SessionPtr>> InviteWithContext(const Context& ctx, const account::Profile& profile,
                                                                const sip::Uri& recipient, const sip::Uri& request_uri,
                                                                const std::optional<std::string>& body,
                                                                const sip::HeaderList& headers,
                                                                const std::string& transport);
  asio::awaitable<common::Result<SessionPtr>> Invite(const account::Profile& profile, const sip::Uri& recipient,
                                                     const sip::Uri& request_uri, const std::optional<std::string>& body,
                                                     const sip::HeaderList& headers, const std::string& transport);
  // One OPTIONS, no digest retry; success means a 2xx answer. The error "network timeout"
  // when `ctx` ends first.
  asio::awaitable<common::Result<void>> Options(const Context& ctx, const account::Profile& profile,
                                                const sip::Uri& recipient, const sip::Uri& request_uri,
                                                const std::string& transport);

  // Follows one request to its end. With `wait`, gives its final 2xx answer or its failure;
  // without, gives a null response once the request is started (or the error of starting it).
  asio::awaitable<RequestOutcome> RequestWithContext(const Context& ctx, const sip::RequestPtr& request,
                                                     const std::shared_ptr<sip::Authorizer>& authorizer, bool wait,
                                                     int attempt);
  // RequestWithContext without wait, for a request that creates no session (the sessions'
  // in-dialog requests).
  RequestOutcome StartRequest(Context ctx, sip::RequestPtr request, std::shared_ptr<sip::Authorizer> authorizer,
                              int attempt);
  // The stack's Request.
  common::Result<stack::ClientTxPtr> Request(const sip::RequestPtr& request);

  // Answers a BYE of a known dialog 200 and ends its session ("Terminated"), any other BYE
  // 481; call control's own BYE handler calls it for the calls it knows.
  asio::awaitable<void> HandleBye(sip::RequestPtr request, stack::ServerTxPtr tx);

  SessionPtr FindSession(const std::string& call_id) const;
  std::size_t SessionCount() const;

  const std::shared_ptr<stack::SipStack>& Stack() const { return config_.SipStack; }
  // Shuts the stack down, then waits for every task of the user agent (watchers, readers,
  // the state callbacks they run) and every call into it still running: once it returns,
  // nothing of the user agent runs any more, and what is started later fails with
  // "user agent is stopped". From a thread that runs none of the executor's work, never from
  // a state callback.
  void Shutdown();
  const sipstack::log::Logger& Log() const { return log_; }

  explicit UserAgent(UserAgentConfig config);

 private:
  struct Tracked;
  struct Event;
  // Counts a call into the user agent (or a task) as running until it is destroyed.
  class Running {
   public:
    explicit Running(common::async::WaitGroup wg) : wg_(std::move(wg)) {}
    Running(Running&& other) noexcept : wg_(std::move(other.wg_)), owns_(std::exchange(other.owns_, false)) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    Running& operator=(Running&&) = delete;
    ~Running() {
      if (owns_) wg_.Done();
    }

   private:
    common::async::WaitGroup wg_;
    bool owns_ = true;
  };

  // Counts the caller as running, or gives nothing once the stop began.
  std::optional<Running> Enter();
  // Starts a task of the user agent, counted until it ends.
  template <class Task>
  void SpawnTask(std::string_view name, Task&& task);

  asio::awaitable<void> HandleInvite(sip::RequestPtr request, stack::ServerTxPtr tx);
  asio::awaitable<void> HandleAck(sip::RequestPtr request, stack::ServerTxPtr tx);
  asio::awaitable<void> HandleCancel(sip::RequestPtr request, stack::ServerTxPtr tx);
  asio::awaitable<void> WatchCancel(sip::RequestPtr invite, stack::ServerTxPtr tx);
  // Over an unreliable transport, sends a 2xx answer to an INVITE again at T1, doubling up to
  // T2, until its ACK comes, 64*T1 pass or the user agent stops (RFC 3261 13.3.1.4).
  void RetransmitAccepted(const SessionPtr& session, const sip::ResponsePtr& answer);
  asio::awaitable<void> Retransmit(std::weak_ptr<session::Session> session, sip::ResponsePtr answer);

  // Sets the state (unless `set_state` is false: already set) after storing what is given,
  // then calls the state handler and waits for it.
  asio::awaitable<void> Report(const SessionPtr& session, const sip::RequestPtr& request,
                               const sip::ResponsePtr& response, Status status,
                               const std::shared_ptr<sip::Transaction>& tx, bool set_state = true);

  // Starts the request; `created` is the session it made (an INVITE out of dialog). Its
  // answers wait in the transaction until WatchAnswers.
  common::Result<std::shared_ptr<Tracked>> Start(Context ctx, sip::RequestPtr request,
                                                 std::shared_ptr<sip::Authorizer> authorizer, int attempt,
                                                 std::optional<bool> dialog_creating, SessionPtr& created);
  asio::awaitable<RequestOutcome> Follow(const Context& ctx, const sip::RequestPtr& request,
                                         const std::shared_ptr<sip::Authorizer>& authorizer, bool wait, int attempt,
                                         std::optional<bool> dialog_creating);
  // Starts the watcher of the request's answers: after "InviteSent" was reported, so that no
  // later state is reported before it.
  void WatchAnswers(const std::shared_ptr<Tracked>& tracked);
  asio::awaitable<void> Watch(std::shared_ptr<Tracked> tracked);
  asio::awaitable<RequestOutcome> Read(std::shared_ptr<Tracked> tracked);
  // After the watcher gave up: reads the transaction out; a 2xx is acknowledged and ended.
  void DrainAfterGiveUp(std::shared_ptr<Tracked> tracked);
  void ReacknowledgeLater(std::shared_ptr<Tracked> tracked, bool end_with_bye);
  // A BYE for a dialog made by `response` to `invite` that this side no longer wants.
  void ByeUnwantedDialog(const sip::Request& invite, const sip::Response& response);

  std::shared_ptr<sip::ContactHeader> LocalContact(const sip::Request& request) const;
  std::shared_ptr<sip::Authorizer> AuthorizerFor(const account::Profile& profile) const;
  common::Result<sip::RequestPtr> BuildRequest(std::string method, const account::Profile& profile,
                                               const sip::Uri& recipient, const sip::Uri& request_uri,
                                               const sip::HeaderList& headers, const std::string& transport) const;
  void Store(const SessionPtr& session);
  // Removes the entry of `session`'s Call-ID when it is that very session.
  void Remove(const SessionPtr& session);
  void RemoveByIdentity(const session::Session& session);
  session::RequestCallback SessionCallback();

  const UserAgentConfig config_;
  sipstack::log::Logger log_;

  mutable std::mutex handlers_mu_;
  InviteSessionHandler invite_state_handler_;
  UpdateHandler update_handler_;

  // The calls into the user agent and its tasks still running; Shutdown waits for them.
  common::async::WaitGroup running_;
  std::mutex stop_mu_;
  bool stopping_ = false;  // under stop_mu_
  // Closed when the stop begins: ends the waits of tasks that no transaction ends.
  common::async::Signal stopped_;

  mutable std::mutex sessions_mu_;
  std::unordered_map<std::string, SessionPtr> sessions_;  // by Call-ID
};

}  // namespace sipua::ua
