/*
 * Builds a transport layer and a transaction layer over it, and joins them to the handlers of the
 * application. Outgoing messages pass a running check and get their automatic headers, then go to
 * a transaction or straight to the transport; what the transactions send comes back through the
 * same Send by way of SipTransport. Incoming requests are screened, routed by method and run in
 * tasks of their own, while unmatched responses and layer errors meet in one dispatch loop. Init
 * must have succeeded before anything else is called. Shutdown stops the parts in the reverse
 * order of their making, and the end of a layer queue sets it off too.
 */
#include "pkg/sipua/stack/sip_stack.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/common/async/chan.h"
#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/sipstack/sip/core.h"
#include "pkg/sipstack/sip/errors.h"
#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/parser/message_check.h"
#include "pkg/sipstack/sip/via_branch.h"
#include "pkg/sipstack/transaction/key.h"
#include "pkg/sipstack/transaction/layer.h"
#include "pkg/sipstack/transport/errors.h"
#include "pkg/sipstack/transport/layer.h"
#include "pkg/common/dns/resolver.h"
#include "pkg/sipstack/util/self_ip.h"
#include "pkg/sipua/utils/structured_logger.h"

namespace sipua::stack {

namespace transport = sipstack::transport;
namespace transaction = sipstack::transaction;
using common::async::Chan;
using common::async::Spawn;

namespace {

constexpr std::string_view kStopped = "can not send through stopped server";

bool HasHeader(const sip::Message& message, std::string_view name) { return message.GroupSize(name) > 0; }

// The method whose answers carry Allow and Supported: a request's own, a final response's
// CSeq method.
bool WantsCapabilities(const sip::Message& message) {
  // A 200 whose CSeq is "1 INVITE" counts as INVITE and gets both headers; a 180 to the same
  // request is provisional and gets neither, as does a response without a CSeq.
  std::string method;
  if (message.IsRequest()) {
    method = static_cast<const sip::Request&>(message).Method();
  } else {
    const auto& response = static_cast<const sip::Response&>(message);
    auto cseq = response.CSeq();
    if (!cseq || response.IsProvisional()) return false;
    method = cseq->method_name;
  }
  return method == sip::kInvite || method == sip::kRegister || method == sip::kOptions || method == sip::kRefer ||
         method == sip::kNotify;
}

}  // namespace

// Has to be repeatable: a request is stamped in Request and again when its transaction sends it
// through SipTransport. Each header is therefore added only when absent, and a User-Agent that is
// already right is not touched.
void AddAutomaticHeaders(sip::Message& message, const std::vector<std::string>& allow,
                         const std::vector<std::string>& extensions, std::string_view user_agent) {
  if (WantsCapabilities(message)) {
    if (!HasHeader(message, "Allow")) message.AppendHeader(std::make_shared<sip::AllowHeader>(allow));
    if (!HasHeader(message, "Supported")) message.AppendHeader(std::make_shared<sip::SupportedHeader>(extensions));
  }
  if (!HasHeader(message, "User-Agent")) {
    message.AppendHeader(
        std::make_shared<sip::UserAgentHeader>(std::string(user_agent.empty() ? kDefaultUserAgent : user_agent)));
  } else if (!user_agent.empty()) {
    auto present = message.GetHeaders("User-Agent");
    // A retransmitted message already carries ours: left as it is.
    if (present.size() != 1 || present[0]->Value() != user_agent) {
      // Reached with a single header of another value or with several: "a" and "b" both give way
      // to the configured one. The new header is appended, so it may change its place in the
      // message.
      message.RemoveHeader("User-Agent");
      message.AppendHeader(std::make_shared<sip::UserAgentHeader>(std::string(user_agent)));
    }
  }
  // Puts the body back unchanged just to have its length header written. A Content-Length already
  // present is kept and is not compared with the body here.
  if (!HasHeader(message, "Content-Length")) message.SetBody(message.Body(), true);
}

// The Transport the transaction layer sends through: the stack's Send over the transport
// layer's queue.
class SipStack::SipTransport final : public sip::Transport {
 public:
  // The stack owns this adapter through transport_, so the plain reference stays valid as long as
  // the adapter does.
  explicit SipTransport(SipStack& stack) : stack_(stack) {}
  bool IsReliable(std::string_view network) const override { return stack_.tp_->IsReliable(network); }
  bool IsStreamed(std::string_view network) const override { return stack_.tp_->IsStreamed(network); }
  Chan<sip::MessagePtr> Messages() override { return stack_.tp_->Messages(); }
  // Passing through the stack, not directly to tp_, puts transactions under the running check as
  // well: once the shutdown has begun, their sends fail like those of any other caller.
  common::Result<void> Send(sip::MessagePtr message) override { return stack_.Send(message); }
  common::Result<void> Resend(const sip::SentMessage& sent) override { return stack_.Resend(sent); }
  common::Result<sip::SentMessage> SendKept(sip::MessagePtr message) override { return stack_.SendKept(message); }

 private:
  SipStack& stack_;
};

// One input of the dispatch task: an unmatched response, an error of either layer, or the end
// of one of their queues (the routing tasks tell the end of theirs).
struct SipStack::DispatchEvent {
  // A view suffices for the name because Serve passes string literals.
  struct Closed {
    std::string_view queue;
  };
  // Both layers report the same common::Error type; the two wrappers are what lets the dispatch
  // loop tell which layer an error came from.
  struct TxError {
    common::Error err;
  };
  struct TpError {
    common::Error err;
  };
  std::variant<sip::ResponsePtr, TxError, TpError, Closed> value;
};

SipStack::SipStack(const asio::any_io_executor& executor, SipStackConfig config)
    : executor_(executor), config_(std::move(config)) {}

SipStack::~SipStack() = default;

// Made in two steps because Init calls shared_from_this, which needs a shared_ptr that already
// owns the object. Each failure in Init returns before the layers and the dispatch task exist, so
// a failed stack is simply dropped.
common::Result<std::shared_ptr<SipStack>> SipStack::New(const asio::any_io_executor& executor,
                                                        SipStackConfig config) {
  auto stack = std::make_shared<SipStack>(executor, std::move(config));
  if (auto ok = stack->Init(); !ok) return std::unexpected(ok.error());
  return stack;
}

common::Result<void> SipStack::Init() {
  log_ = utils::NewStructuredLogger(config_.LogLevel, "SipStack");
  auto resolver = common::dns::Resolver::New(config_.Dns);
  if (!resolver) return std::unexpected(resolver.error().Wrap("make resolver"));
  if (!config_.Host.empty()) {
    host_ = config_.Host;
    boost::system::error_code ec;
    // An address literal is taken as it is, with no lookup; text that does not parse as one is
    // treated as a name and goes to the resolver.
    ip_ = asio::ip::make_address(transport::Unbracket(host_), ec);
    if (ec) {
      auto ips = (*resolver)->LookupIP(host_);
      if (!ips || ips->empty()) {
        const std::string why = ips ? "no address" : ips.error().Text();
        log_.Errorf("resolve host IP failed: {}", why);
        return common::Fail(fmt::format("resolve host IP failed: {}", why));
      }
      // Only the first address found is used, and only for ip_. host_ keeps the configured name,
      // which is what GetNetworkInfo gives out.
      ip_ = ips->front();
    }
  } else {
    auto self = sipstack::util::ResolveSelfIP();
    if (!self) {
      log_.Errorf("resolve host IP failed: {}", self.error().Text());
      return common::Fail(fmt::format("resolve host IP failed: {}", self.error().Text()));
    }
    ip_ = asio::ip::address_v4(*self);
    host_ = ip_.to_string();
  }

  // config_ is const, so the limits are copied first; the admission callback can then be moved out
  // of the copy and wrapped.
  transport::DatagramLimits datagrams = config_.Datagrams;
  if (datagrams.refuse_call) {
    // Only a new call is refused as it is read: a copy of an INVITE whose transaction lives
    // goes up to that transaction, whatever the admission says now. The transaction layer is
    // made below, before anything is read, and lives within the stack.
    datagrams.refuse_call = [this, refuse = std::move(datagrams.refuse_call)](const sip::Message& invite) {
      const std::string_view reason = refuse(invite);
      // An empty reason admits the call. The transaction lookup runs only when the callback
      // refuses: a refusal such as "busy" stands for a new INVITE and turns into an empty view for
      // a copy of one in progress.
      return reason.empty() || tx_->HasServerTx(invite) ? std::string_view() : reason;
    };
  }
  // The order is fixed: the adapter forwards to tp_, and the transaction layer is built on the
  // adapter.
  tp_ = transport::Layer::New(executor_, ip_, *resolver, config_.MsgMapper,
                              utils::NewStructuredLogger(config_.LogLevel, "transport.Layer"), config_.IPFilter,
                              config_.Streams, std::move(datagrams));
  transport_ = std::make_unique<SipTransport>(*this);
  tx_ = transaction::Layer::NewLayer(executor_, *transport_,
                                     utils::NewStructuredLogger(config_.LogLevel, "transaction.Layer"),
                                     config_.IPFilter.get(), config_.Timers, config_.TxLimits,
                                     // The layer lives within the stack, as the transport it is given.
                                     [this](const sip::RequestPtr& request) { return Screen(request); });
  // A request that fails after its send returned (a dial, a handshake, a stream write, a name
  // lookup) ends its client transaction with that transport error (RFC 3261 17.1.4).
  tp_->OnRequestFailed([weak = std::weak_ptr<transaction::Layer>(tx_)](const transport::MessageNote& note,
                                                                       const common::Error& err) {
    // Held weakly, so that the callback kept by the transport layer does not keep the transaction
    // layer alive; a failure reported after that layer is gone is ignored.
    auto layer = weak.lock();
    if (!layer) return;
    if (auto key = transaction::MakeClientTxKey(note.branch, note.method)) layer->TransportFailed(*key, err);
  });
  // Set only when both layers and the failure callback are in place, since CheckRunning is what
  // keeps the sending methods from using them earlier.
  running_ = true;
  // The dispatch task holds the stack until it ends, which is after the layers stopped.
  Spawn(executor_, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->Serve(); },
        {.name = "SipStack dispatch"});
  return {};
}

common::Result<sip::Port> SipStack::Listen(std::string_view network, std::string_view addr) {
  return ListenTLS(network, addr, nullptr);
}

common::Result<sip::Port> SipStack::ListenTLS(std::string_view network, std::string_view addr,
                                              const transport::TLSConfig* tls) {
  // One spelling for the map key: "tcp" and "TCP" share an entry, and GetNetworkInfo converts its
  // argument the same way.
  const std::string net = sip::ToUpperAscii(network);
  // The span passed to Listen only views this array, so the array has to stay in scope for the
  // call.
  const transport::ListenOption* options[] = {tls};
  auto port = tp_->Listen(net, addr, tls ? std::span<const transport::ListenOption* const>(options)
                                         : std::span<const transport::ListenOption* const>());
  if (!port) return port;
  auto target = transport::NewTargetFromAddr(addr);
  if (!target) return std::unexpected(target.error());
  std::unique_lock lock(ports_mu_);
  // try_emplace leaves an existing entry alone: after listening on UDP 5060 and then 5062, 5060
  // stays the port told. The value is the bound port, so an address with port 0 still records a
  // usable one.
  listen_ports_.try_emplace(net, *port);
  return port;
}

void SipStack::OnRequest(std::string method, RequestHandler handler) {
  std::unique_lock lock(hmu_);
  // Each handler is held by a shared pointer to const. A task that has picked one up keeps it
  // alive for its whole run, even if it is replaced or cleared meanwhile.
  handlers_[std::move(method)] = std::make_shared<const RequestHandler>(std::move(handler));
  // A fresh list is built and swapped in, never edited in place, so a reader holding the old one
  // is undisturbed. With handlers for REFER, BYE and NOTIFY it is the six base methods, then
  // NOTIFY and REFER: BYE is already there, and the map yields its names sorted.
  auto allow = std::make_shared<std::vector<std::string>>(std::begin(kBaseAllow), std::end(kBaseAllow));
  for (const auto& [name, known] : handlers_) {
    if (std::find(allow->begin(), allow->end(), name) == allow->end()) allow->push_back(name);
  }
  allow_ = std::move(allow);
}

void SipStack::OnConnectionError(ConnectionErrorHandler handler) {
  std::unique_lock lock(hmu_);
  on_connection_error_ = std::move(handler);
}

std::shared_ptr<const std::vector<std::string>> SipStack::AllowedMethods() const {
  // The lock covers only the copying of the pointer; the list behind it never changes, so callers
  // read it without a lock.
  std::shared_lock lock(hmu_);
  return allow_;
}

void SipStack::StampHeaders(sip::Message& message) const {
  // The temporary pointer from AllowedMethods lives to the end of this statement, which keeps the
  // list valid while the headers are made.
  AddAutomaticHeaders(message, *AllowedMethods(), config_.Extensions, config_.UserAgent);
}

void SipStack::PrepareRequest(sip::Message& request) const {
  // The branch comes before anything is sent or looked up because, together with the method, it
  // makes the key of the client transaction.
  sip::EnsureBranch(request);
  StampHeaders(request);
}

common::Result<void> SipStack::CheckRunning() const {
  // This is a snapshot: a shutdown may begin right after it, so callers still have to handle an
  // error from the layer they go on to.
  if (!running_.load()) return common::Fail(std::string(kStopped));
  return {};
}

common::Result<ClientTxPtr> SipStack::Request(const sip::RequestPtr& request) {
  if (auto ok = CheckRunning(); !ok) return std::unexpected(ok.error());
  PrepareRequest(*request);
  auto tx = tx_->Request(request);
  if (!tx) return std::unexpected(tx.error());
  return ClientTxPtr(*tx);
}

common::Result<ServerTxPtr> SipStack::Respond(const sip::ResponsePtr& response) {
  if (auto ok = CheckRunning(); !ok) return std::unexpected(ok.error());
  StampHeaders(*response);
  auto tx = tx_->Respond(response);
  if (!tx) return std::unexpected(tx.error());
  return ServerTxPtr(*tx);
}

common::Result<ServerTxPtr> SipStack::RespondOnRequest(const sip::Request& request, sip::StatusCode code,
                                                       std::string reason, std::string body,
                                                       const sip::HeaderList& headers) {
  // The reason is copied and not moved, because the error text below still needs it; the body is
  // not used again.
  auto response = sip::NewResponseFromRequest("", request, code, reason, std::move(body));
  // Appended before Respond stamps the response, so an Allow or Supported given by the caller is
  // kept. A User-Agent given here still yields to a configured one.
  for (const auto& header : headers) response->AppendHeader(header);
  auto tx = Respond(response);
  if (!tx) return std::unexpected(tx.error().Wrap(fmt::format("respond '{} {}' failed", code, reason)));
  return tx;
}

common::Result<void> SipStack::Prepare(sip::Message& message) {
  if (auto ok = CheckRunning(); !ok) return ok;
  if (message.IsRequest()) {
    PrepareRequest(message);
  } else {
    StampHeaders(message);
  }
  return {};
}

common::Result<void> SipStack::Send(const sip::MessagePtr& message) {
  if (auto ok = Prepare(*message); !ok) return ok;
  return tp_->Send(message);
}

common::Result<sip::SentMessage> SipStack::SendKept(const sip::MessagePtr& message) {
  if (auto ok = Prepare(*message); !ok) return std::unexpected(ok.error());
  return tp_->SendKept(message);
}

common::Result<void> SipStack::Resend(const sip::SentMessage& sent) {
  // The running check is all that is done here: the kept bytes were stamped when they were first
  // sent.
  if (auto ok = CheckRunning(); !ok) return ok;
  return tp_->Resend(sent);
}

void SipStack::AckInviteRequest(const sip::RequestPtr& invite, const sip::Response& response) {
  // Without a key the ACK is still built and sent, but it can be neither looked up nor remembered,
  // so a repeated 2xx would get a newly built one.
  auto key = transaction::MakeClientTxKey(*invite);
  if (!key) {
    log_.WithFields({{"sip_request", invite->Short()}}).Errorf("remember of the request failed: {}", key.error().Text());
  }
  const auto to = response.To();
  // A forked INVITE can bring 2xx answers from several peers. Tags "a" and "b" are two dialogs
  // with an ACK each, while a second answer with "a" is a retransmission. An answer without a tag
  // is filed under the empty string.
  const std::string tag = to ? sip::ParamText(to->params, "tag") : std::string();
  if (key) {
    if (auto again = RememberedAck(*key, tag)) {
      if (auto sent = Resend(*again); !sent) {
        log_.WithFields({{"invite_request", invite->Short()}, {"invite_response", response.Short()}})
            .Errorf("send ACK request again failed: {}", sent.error().Text());
      }
      // Returns even if sending again failed: the kept ACK stays, and the next retransmitted 2xx
      // tries it once more.
      return;
    }
  }
  auto ack = sip::NewAckRequest("", *invite, response, "",
                                {{"sent_at", fmt::format("{}", std::chrono::system_clock::now().time_since_epoch().count())}});
  // Sent with SendKept to get back what went out; that is what a later retransmission of the 2xx
  // is answered with.
  auto sent = SendKept(ack);
  if (!sent) {
    log_.WithFields({{"invite_request", invite->Short()}, {"invite_response", response.Short()}, {"ack_request", ack->Short()}})
        .Errorf("send ACK request failed: {}", sent.error().Text());
    return;
  }
  // Remembered only after a successful send, so that after a failure the next 2xx leads to a new
  // ACK and not to one that never left.
  if (key) RememberAck(*key, invite, tag, std::move(*sent));
}

// The response serves the log line alone and may be null.
void SipStack::CancelRequest(const sip::Request& invite, const sip::Response* response) {
  auto cancel = sip::NewCancelRequest(
      "", invite, {{"sent_at", fmt::format("{}", std::chrono::system_clock::now().time_since_epoch().count())}});
  if (auto sent = Send(cancel); !sent) {
    log_.WithFields({{"invite_request", invite.Short()},
                     {"invite_response", response ? response->Short() : std::string("<nil>")},
                     {"cancel_request", cancel->Short()}})
        .Errorf("send CANCEL request failed: {}", sent.error().Text());
  }
}

std::optional<sip::SentMessage> SipStack::RememberedAck(const sip::TransactionKey& key, const std::string& tag) const {
  std::shared_lock lock(invites_mu_);
  auto it = invites_.find(key);
  if (it == invites_.end()) return std::nullopt;
  for (const auto& [dialog, ack] : it->second.acks) {
    // Returned as a copy made under the lock, since Forget may erase the entry as soon as the lock
    // is released.
    if (dialog == tag) return ack;
  }
  return std::nullopt;
}

void SipStack::RememberAck(const sip::TransactionKey& key, const sip::RequestPtr& invite, const std::string& tag,
                           sip::SentMessage ack) {
  bool first = false;
  {
    std::unique_lock lock(invites_mu_);
    // try_emplace creates the entry for the first ACK of an INVITE and finds it for later ones;
    // the INVITE stored first is kept.
    auto [it, inserted] = invites_.try_emplace(key, AnsweredInvite{invite, {}});
    first = inserted;
    it->second.acks.emplace_back(tag, std::move(ack));
  }
  // Only the first ACK starts a timer, so the time runs from there and is not extended. With the
  // default of 60 s, ACKs for tag "a" at 0 s and tag "b" at 5 s are both forgotten at about 60 s.
  if (!first) return;
  Spawn(executor_,
        [self = shared_from_this(), key]() -> asio::awaitable<void> {
          // Ended early by the shutdown; the entry goes either way.
          const bool whole = co_await common::async::SleepFor(self->config_.RememberInvites, self->done_);
          (void)whole;
          self->Forget(key);
        },
        {.name = "SipStack remembered INVITE"});
}

void SipStack::Forget(const sip::TransactionKey& key) {
  std::unique_lock lock(invites_mu_);
  invites_.erase(key);
}

bool SipStack::IsReliable(std::string_view network) const { return tp_->IsReliable(network); }

transport::Target SipStack::GetNetworkInfo(std::string_view network) const {
  const std::string net = sip::ToUpperAscii(network);
  // host_ is read without a lock because it is set in Init and not changed afterwards; only the
  // port map needs one.
  transport::Target target{host_, sip::DefaultPort(net)};
  std::shared_lock lock(ports_mu_);
  if (auto it = listen_ports_.find(net); it != listen_ports_.end()) target.Port = it->second;
  return target;
}

// ---- dispatch ----

asio::awaitable<void> SipStack::Serve() {
  Chan<DispatchEvent> events(0);
  // New server transactions and unmatched ACKs are routed by the task that receives them,
  // with no hop through the dispatch task: the transaction layer hands them up on a
  // rendezvous, and every hop of a request is one more wait for the layer's receive loop.
  // Once the dispatch task has ended, they are drained without routing.
  auto route = [&]<class T>(Chan<T> queue, std::string_view name) {
    // The task takes its own copies of the channels and a pointer to the stack. It goes on
    // draining after Serve has left its loop, so it must not refer to locals of Serve.
    Spawn(executor_, [self = shared_from_this(), queue, name, events]() -> asio::awaitable<void> {
      while (auto value = co_await queue.Receive()) {
        if (!self->routing_.load(std::memory_order_acquire)) continue;
        if constexpr (std::is_same_v<T, ServerTxPtr>) {
          // Taken in a statement of its own: the order in which arguments are evaluated is not
          // fixed, so calling Origin beside the move could read a pointer already emptied.
          auto origin = (*value)->Origin();
          self->Route(std::move(origin), std::move(*value));
        } else {
          // This branch carries the ACKs that matched no transaction; the null pointer tells Route
          // and the handler that there is nothing to answer on.
          self->Route(std::move(*value), nullptr);
        }
      }
      DispatchEvent closed{DispatchEvent::Closed{name}};
      if (self->routing_.load(std::memory_order_acquire)) co_await events.Send(std::move(closed));
    }, {.name = "SipStack routing"});
  };
  route(tx_->Requests(), "transaction requests");
  route(tx_->Acks(), "transaction acks");
  auto forward = [&]<class T, class Wrap>(Chan<T> queue, std::string_view name, Wrap wrap) {
    Spawn(executor_, [queue, name, wrap, events]() -> asio::awaitable<void> {
      // Once the dispatch task has ended, what still comes is drained, so that a layer
      // handing up never waits on us.
      bool open = true;
      while (auto value = co_await queue.Receive()) {
        // Send gives false once the event channel is closed. From then on values are received and
        // discarded, and the loop ends when the layer closes its queue.
        if (open) open = co_await events.Send(wrap(std::move(*value)));
      }
      if (open) co_await events.Send(DispatchEvent{DispatchEvent::Closed{name}});
    }, {.name = "SipStack queue"});
  };
  forward(tx_->Responses(), "transaction responses",
          [](sip::ResponsePtr response) { return DispatchEvent{std::move(response)}; });
  forward(tx_->Errors(), "transaction errors",
          [](common::Error err) { return DispatchEvent{DispatchEvent::TxError{std::move(err)}}; });
  forward(tp_->Errors(), "transport errors",
          [](common::Error err) { return DispatchEvent{DispatchEvent::TpError{std::move(err)}}; });

  // Runs until the first Closed event, whichever of the five queues it comes from: the stack does
  // not go on with part of a layer gone.
  for (;;) {
    auto event = co_await events.Receive();
    if (!event) break;
    if (auto* response = std::get_if<sip::ResponsePtr>(&event->value)) {
      log_.WithFields({{"sip_response", (*response)->Short()}})
          .Limitedf(sipstack::log::Level::kWarning, "unmatched response", "received not matched response");
      // A 2xx retransmitted after its client transaction ended arrives here as unmatched. Its key
      // leads back to the remembered INVITE; a response without a usable key, or whose INVITE is
      // not remembered, is only logged.
      auto key = transaction::MakeClientTxKey(**response);
      if (!key) continue;
      sip::RequestPtr invite;
      {
        std::shared_lock lock(invites_mu_);
        if (auto it = invites_.find(*key); it != invites_.end()) invite = it->second.invite;
      }
      // Called after the lock is released, because AckInviteRequest locks invites_mu_ itself and
      // would block on it otherwise.
      if (invite) AckInviteRequest(invite, **response);
    } else if (auto* tx_err = std::get_if<DispatchEvent::TxError>(&event->value)) {
      log_.Errorf("received SIP transaction error: {}", tx_err->err.Text());
    } else if (auto* tp_err = std::get_if<DispatchEvent::TpError>(&event->value)) {
      HandleTransportError(tp_err->err);
    } else {
      log_.Debugf("SipStack dispatch: {} closed", std::get<DispatchEvent::Closed>(event->value).queue);
      break;
    }
  }
  // Cleared before the channel is closed, so the routing tasks turn to draining. The release pairs
  // with their acquire loads.
  routing_.store(false, std::memory_order_release);
  // Frees tasks waiting in Send on this unbuffered channel. They must be back at draining their
  // queues before the layers are asked to stop, or a layer could wait on them while handing up.
  events.Close();
  // If a shutdown is already under way, this waits for it; if a layer ended by itself, this starts
  // one. The dispatch task is not counted in hwg_, so it does not wait for itself.
  co_await ShutdownAsync();
}

void SipStack::HandleTransportError(const common::Error& err) {
  // What a peer sends makes most of these: a line a second per kind at most, the message
  // itself only at debug.
  using sipstack::log::Level;
  if (transport::IsEndOfStream(err)) {
    log_.Debugf("received SIP transport error: {}", err.Text());
  } else if (sip::IsMalformed(err)) {
    log_.Limitedf(Level::kWarning, "malformed message", "received SIP transport error: {}", sip::WithoutDump(err.Text()));
    log_.Debugf("received SIP transport error: {}", err.Text());
  } else {
    log_.Limitedf(Level::kError, "transport error", "received SIP transport error: {}", sip::WithoutDump(err.Text()));
    log_.Debugf("received SIP transport error: {}", err.Text());
  }
  // Separate from the choice of log level above: an end of stream logged only at debug still
  // reaches the callback if it is a connection error.
  if (transport::KindOf(err) != transport::ErrorKind::kConnection) return;
  ConnectionErrorHandler callback;
  {
    std::shared_lock lock(hmu_);
    // Copied so that it runs without the lock; a callback that registers another one would
    // otherwise block on hmu_. It runs in the dispatch task, so a slow one holds up the events
    // behind it.
    callback = on_connection_error_;
  }
  if (callback) callback(err);
}

void SipStack::Route(sip::RequestPtr request, ServerTxPtr tx) {
  // Counted before the task is spawned, so a shutdown waiting on the group cannot miss a task that
  // has not begun. The on_exit hook takes the count back.
  hwg_.Add();
  Spawn(
      executor_,
      [self = shared_from_this(), request = std::move(request), tx = std::move(tx)]() -> asio::awaitable<void> {
        if (self->log_.Enabled(sipstack::log::Level::kDebug)) {
          self->log_.WithFields(request->Fields()).Debug("routing incoming SIP request...");
        }
        std::shared_ptr<const RequestHandler> handler;
        {
          std::shared_lock lock(self->hmu_);
          // Only the pointer is copied under the lock, which is released before the handler is
          // awaited. The lookup happens when the task runs, so it sees the handlers registered by
          // then.
          if (auto it = self->handlers_.find(request->Method()); it != self->handlers_.end()) handler = it->second;
        }
        if (!handler) {
          // An ACK without a handler ends here silently, as it has no transaction and is never
          // answered.
          if (tx) co_await self->Answer405(request, tx);
          co_return;
        }
        const auto& auth = self->config_.AuthManager;
        // The challenge needs a transaction to answer on, so an ACK skips it. It also needs both
        // an authenticator and a predicate that picks this request; with either unset, requests go
        // straight to their handlers.
        if (tx && auth.Authenticator && auth.RequiresChallenge && auth.RequiresChallenge(*request)) {
          if (!auth.Authenticator->Authenticate(request, tx).ok) co_return;
        }
        co_await (*handler)(request, tx);
      },
      {.name = "SipStack handler", .on_exit = [wg = hwg_] { wg.Done(); }});
}

std::vector<std::string> SipStack::UnsupportedOptions(const sip::Request& request) const {
  std::vector<std::string> unsupported;
  // RFC 3261 8.2.2.3: an ACK or a CANCEL is processed whatever it requires.
  if (request.IsAck() || request.IsCancel() || request.GroupSize("require") == 0) return unsupported;
  // Tags collected so far count as known too, which keeps repeats out of the answer. With
  // Extensions {"timer"} and "Require: 100rel, timer, 100rel" the result is just "100rel". The
  // comparison is exact, including case.
  const auto known = [&](std::string_view tag) {
    return std::find(config_.Extensions.begin(), config_.Extensions.end(), tag) != config_.Extensions.end() ||
           std::find(unsupported.begin(), unsupported.end(), tag) != unsupported.end();
  };
  for (const auto& header : request.GetHeaders("require")) {
    if (auto require = sip::HeaderAs<sip::RequireHeader>(header)) {
      for (const auto& tag : require->options) {
        if (!known(tag)) unsupported.push_back(tag);
      }
    }
  }
  return unsupported;
}

// Runs before a server transaction is made; true lets the transaction layer go on, and false means
// the request has been dealt with here. Option tags are looked at only if the message checks pass,
// so a malformed request is refused for its form first.
bool SipStack::Screen(const sip::RequestPtr& request) {
  std::optional<sip::parser::FailedCheck> failed = sip::parser::FirstFailedCheck(*request);
  std::vector<std::string> unsupported;
  if (!failed) {
    unsupported = UnsupportedOptions(*request);
    if (unsupported.empty()) return true;
    // Writing the 420 as a failed check lets it share the logging and answering below with the
    // other refusals.
    failed = sip::parser::FailedCheck{
        420, fmt::format("unsupported option tags required: {}", fmt::join(unsupported, ", "))};
  }
  // An ACK is never answered (RFC 3261 17.2.3); a request without a Via cannot be.
  const bool answered = failed->answer != 0 && !request->IsAck();
  // The text serves twice: as the key by which log lines are limited and as the reason phrase of
  // the answer. Any code other than 505 and 420 gets "Bad Request".
  const std::string_view reason = !answered               ? "dropped request"
                                  : failed->answer == 505 ? "Version Not Supported"
                                  : failed->answer == 420 ? "Bad Extension"
                                                          : "Bad Request";
  // A peer sends such requests at will: a line a second for each kind of refusal.
  log_.Limitedf(sipstack::log::Level::kWarning, reason, "SIP request {} {}: {}", request->Short(),
                answered ? fmt::format("refused {}", failed->answer) : std::string("dropped"), failed->cause);
  if (!answered) return false;
  auto response = sip::NewResponseFromRequest("", *request, failed->answer, std::string(reason), "");
  if (!unsupported.empty())
    response->AppendHeader(
        std::make_shared<sip::GenericHeader>("Unsupported", fmt::format("{}", fmt::join(unsupported, ", "))));
  // Without a transaction: the request never gets one, and a copy of it is answered again.
  if (auto sent = Send(response); !sent) {
    log_.Errorf("respond '{} {}' failed: {}", failed->answer, reason, sent.error().Text());
  }
  return false;
}

asio::awaitable<void> SipStack::Answer405(sip::RequestPtr request, ServerTxPtr tx) {
  log_.Limitedf(sipstack::log::Level::kWarning, "no handler", "SIP request {} handler not found", request->Method());
  // Started before the response is sent, so that errors of the transaction have a reader from the
  // outset. The done signal ends the task with the transaction.
  Spawn(executor_,
        [log = log_, tx, done = tx_->Done()]() -> asio::awaitable<void> {
          auto errors = tx->Errors();
          while (auto err = co_await errors.Receive(done)) {
            log.Warnf("error from SIP server transaction {}: {}", tx->String(), err->Text());
          }
        },
        {.name = "SipStack 405 errors"});
  // RFC 3261 8.2.1: a 405 lists what is allowed.
  auto response = sip::NewResponseFromRequest("", *request, 405, "Method Not Allowed", "");
  // Added by hand because the automatic headers cover only five methods: a 405 to a MESSAGE would
  // go out without Allow. Where they do apply, the header present here stops a second one.
  response->AppendHeader(std::make_shared<sip::AllowHeader>(*AllowedMethods()));
  if (auto sent = Respond(response); !sent) {
    log_.Errorf("respond '405 Method Not Allowed' failed: {}", sent.error().Text());
  }
  // Nothing is awaited in this function; this statement is what makes it a coroutine.
  co_return;
}

// ---- shutdown ----

asio::awaitable<void> SipStack::ShutdownAsync() {
  // The exchange lets exactly one caller through, and the others wait for its result. A handler
  // must not await this: the shutdown waits for all running handlers, and so for that one too.
  if (shutdown_started_.exchange(true)) {
    co_await done_.Wait();
    co_return;
  }
  // Cleared first, so that new sends are refused while the layers wind down.
  running_ = false;
  tx_->Cancel();
  // The transaction layer has to be finished before the transport is cancelled, because it sends
  // and receives through it.
  co_await tx_->Done().Wait();
  tp_->Cancel();
  co_await tp_->Done().Wait();
  // Waited for after both layers have ended, so no new request can be added. A handler that never
  // returns keeps the shutdown from completing.
  co_await hwg_.Wait();
  {
    // A handler that holds the stack would keep it alive for ever.
    std::unique_lock lock(hmu_);
    handlers_.clear();
    on_connection_error_ = nullptr;
  }
  // Closed last, since it tells every waiter that all of the above is over. It also ends the
  // sleeps of remembered INVITEs early, and with them their hold on the stack.
  done_.Close();
}

void SipStack::Shutdown() {
  // The work is done on the executor while the calling thread blocks, so other threads must be
  // running the executor for this to return.
  Spawn(executor_, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->ShutdownAsync(); },
        {.name = "SipStack shutdown"});
  done_.BlockingWait();
}

}  // namespace sipua::stack
