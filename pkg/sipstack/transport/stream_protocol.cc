/*
 * Two routes lead into one connection pool here. An accepted socket finishes its handshakes,
 * travels as a connection over conns_ to the PipePools task, and is filed there or handed to the
 * plain protocol. A sent message resolves its target, looks for a pooled connection by key, and on
 * a miss files an unopened one and queues its bytes on it. Both routes build the key from the
 * network and the peer's address and port, so a send can reuse a connection the peer opened. New
 * must be used to build the protocol, since it starts the task that drains conns_.
 */
#include "pkg/sipstack/transport/stream_protocol.h"

#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "pkg/common/async/spawn.h"
#include "pkg/sipstack/sip/values.h"
#include "pkg/sipstack/transport/errors.h"

namespace sipstack::transport {

namespace {

// Both the accepting and the dialling side build their pool keys from this text; a change on one
// side only would stop sends from finding accepted connections.
std::string StreamEndpointText(const asio::ip::tcp::endpoint& endpoint) {
  return sip::JoinHostPort(endpoint.address().to_string(), endpoint.port());
}

// TLS 1.2 and later only.
constexpr auto kTlsOptions = asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1;

// An idle TLS connection gives its record buffers back (some 50 KB) until bytes come again.
void ReleaseIdleBuffers(asio::ssl::context& context) { SSL_CTX_set_mode(context.native_handle(), SSL_MODE_RELEASE_BUFFERS); }

common::Result<std::shared_ptr<asio::ssl::context>> ServerContext(const TLSConfig& config) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->set_options(kTlsOptions);
  ReleaseIdleBuffers(*context);
  // Without a callback OpenSSL would prompt for the key's password on the terminal.
  context->set_password_callback([pass = config.Pass](std::size_t, asio::ssl::context::password_purpose) { return pass; });
  boost::system::error_code ec;
  // The chain is loaded before the key because OpenSSL checks a key against the certificate
  // already in the context, so a mismatched pair fails here instead of at the first handshake. The
  // key is not tried once the chain has failed, which keeps the first error in ec.
  context->use_certificate_chain_file(config.Cert, ec);
  if (!ec) context->use_private_key_file(config.Key, asio::ssl::context::pem, ec);
  if (ec) return std::unexpected(SocketError(ec).Wrap(fmt::format("load TLS certficate {}", config.Cert)));
  return context;
}

std::shared_ptr<asio::ssl::context> ClientContext() {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  context->set_options(kTlsOptions);
  ReleaseIdleBuffers(*context);
  context->set_password_callback([](std::size_t, asio::ssl::context::password_purpose) { return std::string(); });
  boost::system::error_code ignored;
  // The system's authorities, or the bundle that SSL_CERT_FILE names.
  context->set_default_verify_paths(ignored);
  // Without this the client would accept any certificate, as a context verifies nothing by
  // default. A failure to load the authorities is not reported above; it shows up later as a
  // handshake that finds no trusted issuer.
  context->set_verify_mode(asio::ssl::verify_peer);
  return context;
}

// Runs the server side of a handshake under `deadline`; the socket is closed when it passes
// or when the listener stops.
asio::awaitable<boost::system::error_code> OpenServerSide(ByteStream& stream, Strand strand, Duration deadline,
                                                          OpenHandshakes& handshakes) {
  common::async::Timer timer(strand);
  auto timed_out = std::make_shared<bool>(false);
  // Closing the socket is what ends a pending Open: its operation then completes with an error and
  // the coroutine below resumes.
  auto close = [&stream] {
    boost::system::error_code ignored;
    stream.Socket().close(ignored);
  };
  timer.Arm(deadline, [close, timed_out] {
    *timed_out = true;
    close();
  });
  // A stop goes through the timer, which is built on the strand, with zero delay instead of
  // closing the socket directly. It leaves timed_out false, so the caller then sees Open's own
  // error and not a timeout.
  const auto id = handshakes.Add([&timer, close] { timer.Arm(Duration::zero(), close); });
  auto ec = co_await stream.Open();
  // The callback refers to the timer and the stream by reference, so it must be gone from
  // handshakes before this coroutine ends and the timer is destroyed.
  handshakes.Remove(id);
  timer.Cancel();
  // The timeout takes precedence over ec: Open would report just the closed socket, and even an
  // Open that succeeded as the deadline passed is left with a closed socket.
  co_return *timed_out ? boost::system::error_code(asio::error::timed_out) : ec;
}

// Opens one accepted socket of `network` as a connection. A WebSocket port that finds plain
// SIP gives a connection of the plain network ("tcp" under "ws", "tls" under "wss").
asio::awaitable<common::Result<ConnectionPtr>> OpenAccepted(asio::ip::tcp::socket socket, Strand strand,
                                                            std::string network,
                                                            std::shared_ptr<asio::ssl::context> context,
                                                            StreamSettings settings, log::Logger log,
                                                            std::shared_ptr<const ipfilter::IPFilter> filter,
                                                            std::shared_ptr<OpenHandshakes> handshakes) {
  boost::system::error_code ec;
  // The peer's address is read before the socket is moved into a stream. The call fails when the
  // peer has already disconnected, and the accept ends there.
  const auto remote_endpoint = socket.remote_endpoint(ec);
  if (ec) co_return std::unexpected(SocketError(ec));
  const std::string remote = StreamEndpointText(remote_endpoint);
  std::unique_ptr<ByteStream> stream;
  const bool websocket = network == "ws" || network == "wss";
  // WebSocket is tested before the context because "wss" has both; a null context with "ws" gives
  // WebSocket over bare TCP.
  if (websocket) {
    stream = NewWsStream(std::move(socket), context, std::nullopt, "");
  } else if (context) {
    stream = NewTlsStream(std::move(socket), context, std::nullopt, "");
  } else {
    stream = NewTcpStream(std::move(socket), std::nullopt);
  }
  if (websocket || context) {
    const auto handshake = co_await OpenServerSide(*stream, strand, settings.handshake_timeout, *handshakes);
    if (handshake) {
      co_return std::unexpected(SocketError(handshake).Wrap(fmt::format("{} handshake", sip::ToUpperAscii(network))));
    }
  }
  // ServesPlain has its answer only after the handshake has read the first line. The network is
  // renamed before the key is built, so plain SIP on a "wss" port is keyed as "tls:" plus the
  // peer, the form the plain protocol looks up.
  if (stream->ServesPlain()) {
    network = network == "wss" ? "tls" : "tcp";
    log.Limitedf(log::Level::kWarning, "no upgrade",
                 "fallback to simple TCP connection due to WS upgrade error: no upgrade request from {}", remote);
  }
  const ConnectionKey key = fmt::format("{}:{}", network, remote);
  // The stream is already open, hence false for open_first. No failure callback is given, so later
  // write failures on accepted connections are not passed to ReportWriteFailure.
  ConnectionPtr connection = StreamConnection::New(std::move(stream), strand, key, network, remote, false, settings,
                                                   log, filter, nullptr);
  co_return connection;
}

}  // namespace

std::shared_ptr<StreamProtocol> StreamProtocol::New(std::string network, ProtocolInputs inputs) {
  auto protocol = std::make_shared<StreamProtocol>(std::move(network), std::move(inputs));
  // Started here and not in the constructor, where no shared pointer to the object exists yet. The
  // captured pointer lets the task hold the protocol while it runs.
  common::async::Spawn(asio::make_strand(protocol->inputs_.executor), [protocol] { return protocol->PipePools(); },
                       {.name = "stream protocol pipe"});
  return protocol;
}

// The base is initialised before inputs_, so inputs.log is read before inputs is moved from. Later
// lines must use inputs_, not the parameter.
StreamProtocol::StreamProtocol(std::string network, ProtocolInputs inputs)
    : ProtocolBase(std::move(network), true, true, inputs.log), inputs_(std::move(inputs)) {
  if (Secure()) client_tls_ = ClientContext();
  connections_ = ConnectionPool::New(inputs_.executor, inputs_.events, inputs_.cancel, inputs_.mapper, log_,
                                     inputs_.pass_up);
  listeners_ = ListenerPool::New(inputs_.executor, conns_, inputs_.events, inputs_.cancel, log_, inputs_.filter);
}

// Changes the caller's target: the host and port are filled in first, and callers dereference
// target.Port after a successful return.
common::Result<asio::ip::address> StreamProtocol::Resolve(Target& target) const {
  FillTargetHostAndPort(Network(), target);
  auto address = ResolveHost(target, inputs_.resolver.get());
  if (!address) {
    return std::unexpected(NewProtocolError(
        address.error(), fmt::format("resolve target address {} {}", Network(), target.Addr()), Ptr()));
  }
  return address;
}

common::Result<sip::Port> StreamProtocol::Listen(Target target, std::span<const ListenOption* const> options) {
  const std::string net = Network();
  auto address = Resolve(target);
  if (!address) return std::unexpected(address.error());
  const auto fail_listen = [&](const common::Error& cause) {
    return std::unexpected(NewProtocolError(cause, fmt::format("listen on {} {} address", net, target.Addr()), Ptr()));
  };
  std::shared_ptr<asio::ssl::context> server_tls;
  if (Secure()) {
    ListenOptions given;
    for (const ListenOption* option : options) option->ApplyListen(given);
    // Never plaintext on a port that peers reach as TLS.
    if (!given.TLS || given.TLS->Cert.empty() || given.TLS->Key.empty()) {
      return fail_listen(common::Error("TLS listen needs certificate and key files"));
    }
    // The files are read once per Listen and the context is shared by that listener's connections,
    // so a renewed certificate takes effect with a new Listen.
    auto context = ServerContext(*given.TLS);
    if (!context) return fail_listen(context.error());
    server_tls = *context;
  }
  const asio::ip::tcp::endpoint endpoint(*address, *target.Port);
  auto strand = asio::make_strand(inputs_.executor);
  asio::ip::tcp::acceptor acceptor(strand);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Each step is skipped after an error, so ec keeps the first cause. The reuse option has to
  // precede bind; it allows a restart on a port whose old connections still linger.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail_listen(SocketError(ec));
  // The port is read back from the socket because a bind to port 0 lets the system choose; the key
  // and the return value carry the real one.
  const auto bound = acceptor.local_endpoint(ec);
  log_.Debugf("begin listening on {} {}", net, StreamEndpointText(bound));
  // The host part is the wildcard whatever address was bound, so within a network the port alone
  // tells listeners apart.
  const ListenerKey key = fmt::format("{}:0.0.0.0:{}", network_, bound.port());

  auto listener = std::make_unique<StreamListener>(StreamListener{std::move(acceptor), network_, nullptr, nullptr});
  // Captures copies, not the protocol itself, so a handshake in progress does not depend on its
  // lifetime. A null server_tls is what makes OpenAccepted choose an unencrypted stream.
  listener->open = [network = network_, server_tls, settings = inputs_.stream, log = log_,
                    filter = inputs_.filter](asio::ip::tcp::socket socket, Strand on,
                                             std::shared_ptr<OpenHandshakes> handshakes) {
    return OpenAccepted(std::move(socket), std::move(on), network, server_tls, settings, log, filter,
                        std::move(handshakes));
  };
  // The weak pointer keeps a listener from holding the pool alive; once the pool is gone, nothing
  // is admitted. With a maximum of 4096, a pool of 4095 admits at once, while one of 4096 admits
  // only if a silent connection could be dropped.
  listener->admit = [pool = std::weak_ptr<ConnectionPool>(connections_), max = inputs_.stream.max_connections] {
    auto p = pool.lock();
    return p && (p->Length() < max || p->DropOldestSilent());
  };
  if (auto put = listeners_->Put(key, std::move(listener)); !put) {
    return std::unexpected(NewProtocolError(put.error(), fmt::format("put {} listener to the pool", key), Ptr()));
  }
  return bound.port();
}

common::Result<void> StreamProtocol::Send(Target target, const sip::Message& message) {
  const std::string net = Network();
  auto address = Resolve(target);
  if (!address) return std::unexpected(address.error());
  const asio::ip::tcp::endpoint endpoint(*address, *target.Port);
  // The host as given goes along with the resolved endpoint, because a new TLS or WebSocket
  // connection needs the name for its certificate check or upgrade request.
  auto connection = GetOrCreateConnection(endpoint, std::string(Unbracket(target.Host)));
  if (!connection) {
    return std::unexpected(
        NewProtocolError(connection.error(), fmt::format("get or create {} connection", net), Ptr()));
  }
  if (log_.Enabled(log::Level::kTrace)) {
    log::AddFieldsFrom(log_, *connection, &message).Tracef("writing SIP message to {} {}", net, StreamEndpointText(endpoint));
  }
  // Success means the message is queued, not sent. Errors returned here are immediate ones; a
  // later failure on a dialled connection arrives through ReportWriteFailure.
  if (auto written = (*connection)->Write(message.String(), NoteOf(message)); !written) {
    return std::unexpected(NewProtocolError(
        written.error(), fmt::format("write SIP message to the {} connection", (*connection)->Key()), Ptr()));
  }
  return {};
}

// Makes at most two attempts. If another send files the key between Get and Put, the first Put
// fails and the second round's Get finds that connection. A second failed Put is returned as the
// error, and a closed cancel signal ends the loop after the first.
common::Result<ConnectionPtr> StreamProtocol::GetOrCreateConnection(const asio::ip::tcp::endpoint& endpoint,
                                                                    const std::string& host) {
  const ConnectionKey key = fmt::format("{}:{}", network_, StreamEndpointText(endpoint));
  // Two sends to a new address may race here: the pool files the first connection, and the
  // second send writes through it.
  for (int attempt = 0;; ++attempt) {
    if (auto pooled = connections_->Get(key)) return *pooled;
    log_.Debugf("connection for remote address {} {} not found, create a new one", Network(), StreamEndpointText(endpoint));
    // Building the connection does not touch the network, as it dials on its first Read; one that
    // loses the race is dropped without having dialled.
    auto connection = NewOutgoing(endpoint, key, host);
    auto put = connections_->Put(connection, Times(false));
    if (put) return connection;
    if (attempt > 0 || inputs_.cancel.IsClosed()) {
      return std::unexpected(put.error().Wrap(fmt::format("put {} connection to the pool", key)));
    }
  }
}

ConnectionPtr StreamProtocol::NewOutgoing(const asio::ip::tcp::endpoint& endpoint, const ConnectionKey& key,
                                          const std::string& host) {
  // The socket and the connection share this strand, which is what keeps reads, writes and timers
  // of one connection from overlapping.
  auto strand = asio::make_strand(inputs_.executor);
  asio::ip::tcp::socket socket(strand);
  std::unique_ptr<ByteStream> stream;
  if (WebSocket()) {
    stream = NewWsStream(std::move(socket), client_tls_, endpoint, host);
  } else if (Secure()) {
    stream = NewTlsStream(std::move(socket), client_tls_, endpoint, host);
  } else {
    stream = NewTcpStream(std::move(socket), endpoint);
  }
  // Passing true for open_first leaves the dial to the first Read, so the connection can be filed
  // and written to before it is open.
  return StreamConnection::New(std::move(stream), strand, key, network_, StreamEndpointText(endpoint), true, inputs_.stream,
                               log_, inputs_.filter, ReportWriteFailure());
}

StreamConnection::WriteFailure StreamProtocol::ReportWriteFailure() {
  // The pool holds the connection and the protocol holds the pool, so a strong pointer in this
  // callback would form a cycle that never frees them. Failures that arrive after the protocol is
  // gone are discarded.
  return [weak = weak_from_this()](common::Error err, const MessageNote& note) {
    if (auto self = weak.lock()) {
      auto failed = NewProtocolError(err, fmt::format("send SIP message {}", note.what), self->Ptr());
      // The sink is optional and is called before Report, which moves the error away.
      if (self->inputs_.send_failed) self->inputs_.send_failed(note, failed);
      self->Report(std::move(failed));
    }
  };
}

void StreamProtocol::Report(common::Error err) {
  ReportLater(inputs_.executor, inputs_.events, inputs_.cancel, std::move(err));
}

HandlerTimes StreamProtocol::Times(bool accepted) const {
  const StreamSettings& s = inputs_.stream;
  return {.ttl = s.ttl, .accepted = accepted, .first_message_ttl = s.first_message_ttl, .head_timeout = s.head_timeout};
}

// The connection is filed as an accepted one under this protocol's deadlines, not those of the
// protocol whose port it came to.
common::Result<void> StreamProtocol::Adopt(ConnectionPtr connection) {
  return connections_->Put(std::move(connection), Times(true));
}

asio::awaitable<void> StreamProtocol::PipePools() {
  log_.Debug("start pipe pools");
  const auto stop = listeners_->Done();
  for (;;) {
    // Ends with no connection once the listeners are done, which is the way out of the loop.
    auto connection = co_await conns_.Receive(stop);
    if (!connection) break;
    // Plain SIP that came to a WebSocket port belongs to the plain protocol.
    const bool plain = (*connection)->Network() != Network() && inputs_.adopt_plain;
    // A "ws" protocol that receives a connection of network "tcp" hands it to adopt_plain; if that
    // hook is not set, the connection stays in this pool. A failed put closes that one connection
    // and the loop goes on, so one refusal does not stop later accepts.
    if (auto put = plain ? inputs_.adopt_plain(*connection) : connections_->Put(*connection, Times(true));
        !put) {
      log::AddFieldsFrom(log_, *connection)
          .Errorf("put {} connection to the pool failed: {}", (*connection)->Key(), put.error().Text());
      (void)(*connection)->Close();
    }
  }
  log_.Debug("stop pipe pools");
  // Nothing receives from the channel after this point, so it is closed and not left open without
  // a reader.
  conns_.Close();
}

}  // namespace sipstack::transport
