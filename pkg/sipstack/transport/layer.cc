/*
 * Joins the network protocols below to the reader of SIP messages above. Protocols are made on
 * first use and kept by lower-case name. Outgoing messages pass through Deliver; a request also
 * gets its Via hop filled in and its target name resolved, on a separate task if DNS has no cached
 * answer. Incoming messages come from the reading tasks into HandleMessage and on to msgs_, while
 * errors travel through pevents_ to the single ServeProtocols task and on to errs_. Closing
 * canceled_ is the stop signal: ServeProtocols then runs Dispose and closes done_ last.
 */
#include "pkg/sipstack/transport/layer.h"

#include <mutex>

#include <fmt/format.h>

#include "pkg/common/async/spawn.h"
#include "pkg/sipstack/sip/core.h"
#include "pkg/sipstack/sip/errors.h"
#include "pkg/sipstack/sip/values.h"
#include "pkg/sipstack/transport/errors.h"
#include "pkg/sipstack/transport/stream_protocol.h"

namespace sipstack::transport {

namespace {

bool IsStreamNetwork(std::string_view network) {
  const std::string n = sip::ToLowerAscii(network);
  return n == "tcp" || n == "tls" || n == "ws" || n == "wss";
}

common::Error Canceled() { return common::Error("transport layer is canceled"); }

// make_address parses an IPv6 address only without brackets, and the overload with ec reports a
// host name as an error instead of throwing.
bool IsIPLiteral(std::string_view host) {
  boost::system::error_code ec;
  asio::ip::make_address(Unbracket(host), ec);
  return !ec;
}

}  // namespace

bool IsReliableNetwork(std::string_view network) { return IsStreamNetwork(network); }
bool IsStreamedNetwork(std::string_view network) { return IsStreamNetwork(network); }

// The task is started here and not in the constructor, because shared_from_this and weak_from_this
// work only once a shared_ptr owns the layer. The captured pointer keeps the layer alive for its
// own task, so dropping the caller's pointer does not stop it; Cancel does.
std::shared_ptr<Layer> Layer::New(const asio::any_io_executor& executor, asio::ip::address ip,
                                  std::shared_ptr<const common::dns::Resolver> resolver, sip::MessageMapper mapper,
                                  const log::Logger& log, std::shared_ptr<const ipfilter::IPFilter> filter,
                                  StreamSettings stream, DatagramLimits datagrams) {
  auto layer = std::make_shared<Layer>(executor, ip, std::move(resolver), std::move(mapper), log, std::move(filter),
                                       stream, std::move(datagrams));
  // One coroutine that nothing else runs beside: no strand (see the connection pool's task).
  common::async::Spawn(executor, [layer] { return layer->ServeProtocols(); }, {.name = "transport layer"});
  return layer;
}

// An IPv6 address is bracketed for the Via header, where a port may follow after a colon: ::1
// becomes [::1]. log_ reads ptr_, so ptr_ must be declared before it in the class.
Layer::Layer(const asio::any_io_executor& executor, asio::ip::address ip, std::shared_ptr<const common::dns::Resolver> resolver,
             sip::MessageMapper mapper, const log::Logger& log, std::shared_ptr<const ipfilter::IPFilter> filter,
             StreamSettings stream, DatagramLimits datagrams)
    : executor_(executor),
      ip_(ip),
      via_host_(ip.is_v6() ? fmt::format("[{}]", ip.to_string()) : ip.to_string()),
      resolver_(std::move(resolver)),
      mapper_(std::move(mapper)),
      filter_(std::move(filter)),
      stream_(stream),
      datagrams_(std::move(datagrams)),
      ptr_(PtrString(this)),
      log_(log.WithPrefix("transport.Layer").WithFields({{"transport_layer_ptr", ptr_}})) {
  // dns_ stays empty without a resolver or when the asynchronous one cannot be made. That is not
  // fatal: SendRequest then hands names to the protocol unresolved.
  if (resolver_) {
    auto dns = common::dns::AsyncResolver::New(executor_, resolver_->Server());
    if (dns) {
      dns_ = std::move(*dns);
    } else {
      log_.Errorf("names are resolved by the protocols, blocking: {}", dns.error().Text());
    }
  }
}

std::string Layer::String() const { return fmt::format("transport.Layer<{}>", log_.Fields().String()); }

void Layer::Cancel() {
  if (canceled_.Close()) log_.Debug("transport layer canceled");
}

// A known protocol costs only a shared lock; a new one is made under the exclusive lock, so that
// two callers cannot both make it. An unsupported name leaves the map as it was.
common::Result<ProtocolPtr> Layer::GetProtocol(std::string_view network) {
  const std::string key = sip::ToLowerAscii(network);
  {
    std::shared_lock lock(protocols_mu_);
    if (auto it = protocols_.find(key); it != protocols_.end()) return it->second;
  }
  std::unique_lock lock(protocols_mu_);
  // Looked up again, as another thread may have added the protocol between the two locks.
  if (auto it = protocols_.find(key); it != protocols_.end()) return it->second;
  // Every message a handler reads comes up through HandleMessage on the handler's own task,
  // without a stage between: the pools pass only their errors through pevents_. It waits for
  // the layer's reader until the layer stops, as a message handed to the layer's task did.
  MessageSink pass_up = [weak = weak_from_this()](sip::MessagePtr message, common::async::Signal) {
    return HandleMessage(weak.lock(), std::move(message));
  };
  // Holds a weak pointer, because the layer owns the protocols that are given this callback; a
  // strong one would form a cycle.
  auto send_failed = [weak = weak_from_this()](const MessageNote& note, const common::Error& err) {
    if (auto self = weak.lock()) self->RequestFailed(note, err);
  };
  ProtocolInputs inputs{executor_, pevents_, canceled_, mapper_, log_, filter_, resolver_, stream_, nullptr,
                        std::move(pass_up), std::move(send_failed), datagrams_};
  ProtocolPtr made;
  if (key == "udp") {
    made = UdpProtocol::New(std::move(inputs));
  } else if (IsStreamNetwork(key)) {
    if (key == "ws" || key == "wss") {
      const std::string plain_network = key == "wss" ? "tls" : "tcp";
      // Lets a WebSocket protocol hand a connection to its plain partner, ws to tcp and wss to
      // tls, made on demand. The callback calls GetProtocol, which locks protocols_mu_, so it must
      // not run inside StreamProtocol::New below, where that mutex is already held.
      inputs.adopt_plain = [weak = weak_from_this(), plain_network](ConnectionPtr connection) -> common::Result<void> {
        auto self = weak.lock();
        if (!self) return common::Fail("transport layer is gone");
        auto plain = self->GetProtocol(plain_network);
        if (!plain) return std::unexpected(plain.error());
        // The cast holds because plain_network is tcp or tls, and GetProtocol makes both as
        // StreamProtocol.
        return std::static_pointer_cast<StreamProtocol>(*plain)->Adopt(std::move(connection));
      };
    }
    made = StreamProtocol::New(key, std::move(inputs));
  } else {
    return std::unexpected(NewUnsupportedProtocolError(fmt::format("protocol {} is not supported", network)));
  }
  protocols_.emplace(key, made);
  return made;
}

common::Result<sip::Port> Layer::Listen(std::string_view network, std::string_view addr,
                                        std::span<const ListenOption* const> options) {
  if (canceled_.IsClosed()) return std::unexpected(Canceled());
  auto protocol = GetProtocol(network);
  if (!protocol) return std::unexpected(protocol.error());
  auto target = NewTargetFromAddr(addr);
  if (!target) return std::unexpected(target.error());
  const std::string net = (*protocol)->Network();
  FillTargetHostAndPort(net, *target);
  auto port = (*protocol)->Listen(*target, options);
  if (!port) return std::unexpected(port.error());
  std::unique_lock lock(ports_mu_);
  // Keeps an earlier entry: after listening on 5060 and then 5070 the record still holds 5060,
  // while the second call returns 5070. SendRequest looks up by upper-case name, so Network() has
  // to give that spelling.
  listen_ports_.try_emplace(net, std::vector<sip::Port>{*port});
  return *port;
}

// An empty sink clears the old one. The sink is replaced as a whole shared pointer, so a call
// already under way finishes on the old sink, possibly after this function has returned.
void Layer::OnRequestFailed(RequestFailureSink sink) {
  auto shared = sink ? std::make_shared<const RequestFailureSink>(std::move(sink)) : nullptr;
  std::unique_lock lock(sink_mu_);
  request_failed_ = std::move(shared);
}

// A note without a branch is not reported. The pointer is copied under the lock and the sink
// called outside it, so the sink may itself call OnRequestFailed without deadlock.
void Layer::RequestFailed(const MessageNote& note, const common::Error& err) const {
  if (note.branch.empty()) return;
  std::shared_ptr<const RequestFailureSink> sink;
  {
    std::shared_lock lock(sink_mu_);
    sink = request_failed_;
  }
  if (sink) (*sink)(note, err);
}

common::Result<void> Layer::Send(const sip::MessagePtr& message) { return Deliver(message, nullptr); }

// For a request that waits for DNS, success here means accepted, not yet written.
common::Result<sip::SentMessage> Layer::SendKept(const sip::MessagePtr& message) {
  std::string bytes;
  if (auto sent = Deliver(message, &bytes); !sent) return std::unexpected(sent.error());
  return sip::SentMessage{std::move(bytes), message->Transport(), message->Source(), message->Destination()};
}

common::Result<void> Layer::Deliver(const sip::MessagePtr& message, std::string* printed) {
  if (canceled_.IsClosed()) return std::unexpected(Canceled());
  // SendRequest uses the hop without a check, so a message lacking Via has to stop here.
  if (!message->ViaHop()) {
    return std::unexpected(sip::MakeMessageError(sip::ErrorKind::kMalformedMessage, "missing required 'Via' header",
                                                 message->String()));
  }
  if (message->IsRequest()) {
    auto sent = SendRequest(*message);
    // Printed after SendRequest, which writes transport, host and perhaps port into the Via hop;
    // text taken earlier would lack them.
    if (sent && printed) *printed = message->String();
    return sent;
  }
  auto protocol = GetProtocol(message->Transport());
  if (!protocol) return std::unexpected(protocol.error());
  const std::string destination = message->Destination();
  auto target = NewTargetFromAddr(destination);
  if (!target) return std::unexpected(target.error().Wrap(fmt::format("build address target for {}", destination)));
  if (log_.Enabled(log::Level::kInfo)) {
    log::AddFieldsFrom(log_, *protocol, message).Infof("sending SIP response: {}", message->String());
  }
  common::Result<void> sent;
  if (printed && !(*protocol)->Streamed()) {
    // Every network that is not a stream is UDP: the bytes it writes are the ones kept.
    sent = static_cast<UdpProtocol&>(**protocol).Send(*target, *message, *printed);
  } else {
    sent = (*protocol)->Send(*target, *message);
    if (sent && printed) *printed = message->String();
  }
  if (!sent) {
    return std::unexpected(sent.error().Wrap(
        fmt::format("send SIP message through {} protocol to {}", (*protocol)->Network(), target->Addr())));
  }
  return {};
}

common::Result<void> Layer::Resend(const sip::SentMessage& sent) {
  if (canceled_.IsClosed()) return std::unexpected(Canceled());
  // Streams are turned away before the lookup, so that no stream protocol can reach the UDP cast
  // below.
  if (IsStreamNetwork(sent.transport)) {
    return std::unexpected(
        NewUnsupportedProtocolError(fmt::format("{} messages are not sent again as bytes", sent.transport)));
  }
  auto protocol = GetProtocol(sent.transport);
  if (!protocol) return std::unexpected(protocol.error());
  auto target = NewTargetFromAddr(sent.destination);
  if (!target) {
    return std::unexpected(target.error().Wrap(fmt::format("build address target for {}", sent.destination)));
  }
  if (log_.Enabled(log::Level::kInfo)) {
    log::AddFieldsFrom(log_, *protocol).Infof("sending SIP message again: {}", sent.bytes);
  }
  // Every network that is not a stream is UDP (GetProtocol refuses the others).
  auto& udp = static_cast<UdpProtocol&>(**protocol);
  if (auto written = udp.SendBytes(*target, sent.source, sent.bytes); !written) {
    return std::unexpected(
        written.error().Wrap(fmt::format("send SIP message through {} protocol to {}", udp.Network(), target->Addr())));
  }
  return {};
}

// Changes the caller's message: its Via hop gets this layer's host, the upper-case transport and,
// if it had none, a port. The hop must be complete before the clone below is taken, since the
// waiting task sends that copy without filling anything in.
common::Result<void> Layer::SendRequest(sip::Message& request) {
  const std::string transport = request.Transport();
  auto hop = request.ViaHop();
  hop->transport = sip::ToUpperAscii(transport);
  hop->host = via_host_;
  auto protocol = GetProtocol(transport);
  if (!protocol) return std::unexpected(protocol.error());
  // A port already in the hop wins, then the recorded listening port, then the default of the
  // transport.
  if (!hop->port) {
    std::shared_lock lock(ports_mu_);
    // The record holds the port of the network's first listen.
    auto it = listen_ports_.find(sip::ToUpperAscii(transport));
    hop->port = it != listen_ports_.end() && !it->second.empty() ? it->second.front() : sip::DefaultPort(transport);
  }
  const std::string destination = request.Destination();
  auto target = NewTargetFromAddr(destination);
  if (!target) return std::unexpected(target.error().Wrap(fmt::format("build address target for {}", destination)));
  // An IP address needs no lookup, and without dns_ none can be made here; both cases send right
  // away.
  if (!dns_ || IsIPLiteral(target->Host)) return SendResolved(**protocol, *target, request);
  Missing missing;
  auto resolved = WalkTarget(sip::ToLowerAscii(transport), **protocol, *target, {}, missing);
  if (!resolved) {
    // Sent later from a copy: the caller keeps the message and may send it again meanwhile.
    auto copy = request.CloneMessage();
    if (log_.Enabled(log::Level::kDebug)) {
      log::AddFieldsFrom(log_, *protocol, &request).Debugf("waiting for the DNS answer for {}", missing.name);
    }
    common::async::Spawn(
        executor_,
        [self = shared_from_this(), protocol = *protocol, copy = std::move(copy), target = *target,
         missing = std::move(missing)]() mutable {
          return self->SendWhenResolved(std::move(protocol), std::move(copy), std::move(target), std::move(missing));
        },
        {.name = "transport send after DNS"});
    // Success only means the request was taken on; a later failure goes to RequestFailed and
    // pevents_.
    return {};
  }
  if (!*resolved) return std::unexpected(resolved->error());
  return SendResolved(**protocol, **resolved, request);
}

common::Result<void> Layer::SendResolved(Protocol& protocol, const Target& target, const sip::Message& request) {
  if (log_.Enabled(log::Level::kInfo)) {
    log::AddFieldsFrom(log_, protocol, &request).Infof("sending SIP request: {}", request.String());
  }
  if (auto sent = protocol.Send(target, request); !sent) {
    return std::unexpected(sent.error().Wrap(
        fmt::format("send SIP message through {} protocol to {}", protocol.Network(), target.Addr())));
  }
  return {};
}

// Works out where a name leads from the answers at hand, without waiting. nullopt means an answer
// is lacking, and missing then says which; an inner error means no address was found; otherwise
// the target holds an IP address. After fetching the missing answer the caller walks again from
// the start, so the target is taken by value and the original stays unchanged.
std::optional<common::Result<Target>> Layer::WalkTarget(std::string_view proto, const Protocol& protocol,
                                                        Target target, const Fetched& fetched,
                                                        Missing& missing) const {
  // Fetched answers go before the cache, failed ones included. Otherwise an answer the cache does
  // not hold would be asked for again in each round, and the loop in SendWhenResolved might not
  // end.
  const auto srv = [&](const std::string& name) -> std::optional<common::dns::SrvAnswer> {
    if (auto it = fetched.srv.find(name); it != fetched.srv.end()) return it->second;
    return dns_->CachedSRV("sip", proto, name);
  };
  const auto ip = [&](const std::string& host) -> std::optional<common::dns::IPAnswer> {
    if (auto it = fetched.ip.find(host); it != fetched.ip.end()) return it->second;
    return dns_->CachedIP(host);
  };
  const auto address_text = [](const asio::ip::address& address) {
    return address.is_v4() ? address.to_string() : fmt::format("[{}]", address.to_string());
  };
  if (proto == "udp" || IsStreamNetwork(proto)) {
    auto records = srv(target.Host);
    if (!records) {
      missing = {true, target.Host};
      return std::nullopt;
    }
    if (*records) {
      // Only the first record is used, and its port replaces the target's: a target on 5060 with a
      // record for 5080 is sent to 5080. front() needs a successful answer to hold at least one
      // record.
      const common::dns::SrvRecord& first = (*records)->front();
      auto addresses = ip(first.Target);
      if (!addresses) {
        missing = {false, first.Target};
        return std::nullopt;
      }
      // If the SRV host has no address, control falls through to the name's own address and the
      // target's port.
      if (*addresses) return Target{address_text((*addresses)->front()), first.Port};
    } else {
      log_.Debugf("no SRV records for {}: {}", target.Host, records->error().Text());
    }
  }
  // No usable SRV record: the name's own address, on the target's port.
  auto addresses = ip(target.Host);
  if (!addresses) {
    missing = {false, target.Host};
    return std::nullopt;
  }
  if (!*addresses) {
    FillTargetHostAndPort(protocol.Network(), target);
    return std::unexpected(NewProtocolError(addresses->error(),
                                            fmt::format("resolve target address {} {}", protocol.Network(), target.Addr()),
                                            PtrString(&protocol)));
  }
  target.Host = address_text((*addresses)->front());
  return target;
}

asio::awaitable<void> Layer::SendWhenResolved(ProtocolPtr protocol, sip::MessagePtr request, Target target,
                                              Missing missing) {
  const std::string proto = sip::ToLowerAscii(protocol->Network());
  Fetched fetched;
  std::optional<common::Result<Target>> resolved;
  // Each round fetches one answer the walk lacked: three at most (SRV, its host, the name).
  while (!resolved) {
    if (missing.srv) {
      fetched.srv[missing.name] = co_await dns_->LookupSRV("sip", proto, missing.name);
    } else {
      fetched.ip[missing.name] = co_await dns_->LookupIP(missing.name);
    }
    resolved = WalkTarget(proto, *protocol, target, fetched, missing);
  }
  // Checked again, as Cancel may have come during the lookups; cancellation outranks a resolved
  // target and a lookup failure alike.
  common::Result<void> sent = canceled_.IsClosed() ? std::unexpected(Canceled())
                              : *resolved         ? SendResolved(*protocol, **resolved, *request)
                                                  : std::unexpected(resolved->error());
  if (sent) co_return;
  common::Error err = sent.error();
  // SendResolved has already wrapped its own errors with this text; a lookup failure has not been
  // wrapped yet.
  if (!*resolved) {
    err = err.Wrap(fmt::format("send SIP message through {} protocol to {}", protocol->Network(), target.Addr()));
  }
  // Reported both to the request failure sink and to the layer's error path. The sink goes first
  // because the next line moves err away.
  RequestFailed(NoteOf(*request), err);
  ReportLater(executor_, pevents_, canceled_, std::move(err));
}

asio::awaitable<void> Layer::ServeProtocols() {
  log_.Debug("begin serve protocols");
  for (;;) {
    auto event = co_await pevents_.Receive(canceled_);
    if (!event) break;
    if (auto* message = std::get_if<sip::MessagePtr>(&*event)) {
      co_await HandleMessage(shared_from_this(), std::move(*message));
    } else {
      co_await HandleError(std::move(std::get<common::Error>(*event)));
    }
  }
  log_.Debug("stop serve protocols");
  co_await Dispose();
  done_.Close();
}

// Called from pass_up it runs on the reading handler's task, so a slow reader of msgs_ holds up
// that handler. self is passed by value and so keeps the layer alive across the wait. False means
// the layer takes no more messages.
asio::awaitable<bool> Layer::HandleMessage(std::shared_ptr<Layer> self, sip::MessagePtr message) {
  // A handler still reading keeps its pool, which the layer waits for before it ends: `self`
  // is there, but a layer already gone takes nothing.
  if (!self) co_return false;
  if (self->filter_ && self->filter_->Enabled()) {
    const std::string source = message->Source();
    if (!self->filter_->IsIPAllowed(source)) {
      self->log_.Limitedf(log::Level::kInfo, "whitelist",
                          "spam msg on transport layer skipped by ip whitelist, bad IP is {} startLine = {}", source,
                          message->StartLine());
      // A filtered message counts as handled, since false would mean that the layer has stopped.
      co_return true;
    }
  }
  if (self->log_.Enabled(log::Level::kInfo)) {
    const auto log = log::AddFieldsFrom(self->log_, message);
    log.Infof("received SIP message: {}", message->String());
    log.Trace("passing up SIP message...");
  }
  // The message is moved away here, so the logging above has to come first.
  if (!co_await self->msgs_.Send(std::move(message), self->canceled_)) co_return false;
  self->log_.Trace("SIP message passed up");
  co_return true;
}

asio::awaitable<void> Layer::HandleError(common::Error err) {
  // A peer makes these at will (a connection that breaks its framing, a flood of connections).
  if (IsTransportError(err)) log_.Limitedf(log::Level::kWarning, "transport error", "SIP transport error: {}", err.Text());
  if (log_.Enabled(log::Level::kTrace)) {
    const log::Fields fields({{"sip_error", err.Text()}});
    log_.WithFields(fields).Trace("passing up error...");
  }
  if (co_await errs_.Send(std::move(err), canceled_)) log_.Trace("error passed up");
}

// Expects canceled_ to be closed already: the protocols stop on that signal, and the waits for
// Done below depend on it.
asio::awaitable<void> Layer::Dispose() {
  log_.Debug("disposing...");
  // Sends that wait for a DNS answer fail now.
  if (dns_) dns_->Cancel();
  // Moved out under the lock and awaited without it: a mutex must not be held across co_await,
  // which may resume on another thread.
  std::vector<ProtocolPtr> protocols;
  {
    std::unique_lock lock(protocols_mu_);
    for (auto& [key, protocol] : protocols_) protocols.push_back(std::move(protocol));
    protocols_.clear();
  }
  // The pools watch the same stop signal; once each is done, none puts into pevents_ again.
  for (const auto& protocol : protocols) co_await protocol->Done().Wait();
  {
    std::unique_lock lock(ports_mu_);
    listen_ports_.clear();
  }
  pevents_.Close();
  msgs_.Close();
  errs_.Close();
}

}  // namespace sipstack::transport
