/*
 * Opens UDP sockets for SIP and sends messages through them, and holds what the protocols share:
 * host resolution, notes for later failures and the deferred error report. Listen binds a socket,
 * files its connection in the pool and then records it by port in sockets_. Both Send overloads
 * print the message and end in SendBytes, which resolves the target and picks the socket by the
 * port in the message's source. A port must therefore be listened on before a message can leave
 * from it. Listen and the sends may overlap, so sockets_ is read and changed under sockets_mu_.
 */
#include "pkg/sipstack/transport/protocol.h"

#include <sys/socket.h>

#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "pkg/common/async/spawn.h"
#include "pkg/sipstack/sip/values.h"
#include "pkg/sipstack/transport/errors.h"

namespace sipstack::transport {

namespace {

// Bursts of datagrams wait in the kernel rather than being lost while a message is handed up.
constexpr int kReceiveBuffer = 4 << 20;

// Asks for 4 << 20 = 4194304 bytes. Neither outcome is reported, so a socket left with a smaller
// buffer still goes on to bind.
void GrowReceiveBuffer(int fd) {
  // As root the system's cap does not apply; otherwise the kernel trims to its maximum.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  }
}

}  // namespace

// Branch and method are filled together or not at all: a response, or a request without a usable
// Via hop or CSeq, leaves both empty and is known by its text alone.
MessageNote NoteOf(const sip::Message& message) {
  const auto call_id = message.CallID();
  MessageNote note{fmt::format("{} Call-ID {}", message.Short(), call_id ? call_id->Value() : ""), {}, {}};
  if (message.IsRequest()) {
    auto hop = message.ViaHop();
    auto cseq = message.CSeq();
    if (hop && cseq) {
      note.branch = sip::ParamText(hop->params, "branch");
      note.method = cseq->method_name;
    }
  }
  return note;
}

void ReportLater(const asio::any_io_executor& executor, const ProtocolEvents& events, const common::async::Signal& cancel,
                 common::Error err) {
  if (cancel.IsClosed()) return;
  // The task holds its own copies of the events and the signal, because the caller's references
  // may be gone by the time it runs.
  common::async::Spawn(
      executor,
      [events, cancel, err = std::move(err)]() -> asio::awaitable<void> {
        ProtocolEvent event(err);
        co_await events.Send(std::move(event), cancel);
      },
      {.name = "transport error report"});
}

// ptr_ is declared before log_, so it is already set when the logger's fields read it; members are
// initialised in the order of their declaration.
ProtocolBase::ProtocolBase(std::string network, bool reliable, bool streamed, const log::Logger& log)
    : network_(std::move(network)),
      reliable_(reliable),
      streamed_(streamed),
      ptr_(PtrString(this)),
      log_(log.WithPrefix("transport.Protocol").WithFields({{"protocol_ptr", ptr_}})) {}

std::string ProtocolBase::Network() const { return sip::ToUpperAscii(network_); }

std::string ProtocolBase::String() const {
  return fmt::format("transport.Protocol<{}>", log_.Fields().With("network", network_).String());
}

// A literal never reaches the resolver, so a null resolver is an error for names only. When a name
// has several addresses, the first one is used.
common::Result<asio::ip::address> ProtocolBase::ResolveHost(const Target& target, const common::dns::Resolver* resolver) const {
  const std::string_view host = Unbracket(target.Host);
  boost::system::error_code ec;
  if (auto literal = asio::ip::make_address(host, ec); !ec) return literal;
  if (!resolver) return common::Fail(fmt::format("lookup {}: no resolver", host));
  auto found = resolver->LookupIP(host);
  if (!found) return std::unexpected(found.error());
  return found->front();
}

std::shared_ptr<UdpProtocol> UdpProtocol::New(ProtocolInputs inputs) {
  return std::make_shared<UdpProtocol>(std::move(inputs));
}

// The base reads inputs.log before inputs_ takes the rest by move, since bases are initialised
// first. From then on the body must use inputs_, because the parameter has been emptied.
UdpProtocol::UdpProtocol(ProtocolInputs inputs)
    : ProtocolBase("udp", false, false, inputs.log), inputs_(std::move(inputs)) {
  pool_ = ConnectionPool::New(inputs_.executor, inputs_.events, inputs_.cancel, inputs_.mapper, log_,
                              inputs_.pass_up, inputs_.datagrams);
}

// The target is taken by reference because its host and port are completed in place; the endpoint
// and the error text both use the completed values.
common::Result<asio::ip::udp::endpoint> UdpProtocol::Resolve(Target& target) const {
  FillTargetHostAndPort("UDP", target);
  auto address = ResolveHost(target, inputs_.resolver.get());
  if (!address) {
    return std::unexpected(
        NewProtocolError(address.error(), fmt::format("resolve target address UDP {}", target.Addr()), Ptr()));
  }
  return asio::ip::udp::endpoint(*address, *target.Port);
}

common::Result<sip::Port> UdpProtocol::Listen(Target target, std::span<const ListenOption* const>) {
  auto endpoint = Resolve(target);
  if (!endpoint) return std::unexpected(endpoint.error());
  // The socket and its connection share this one strand, so their handlers do not run at the same
  // time.
  auto strand = asio::make_strand(inputs_.executor);
  asio::ip::udp::socket socket(strand);
  boost::system::error_code ec;
  socket.open(endpoint->protocol(), ec);
  if (!ec) {
    // Done between open and bind: the option needs a descriptor, and the larger buffer is then in
    // place before the first datagram can arrive.
    GrowReceiveBuffer(socket.native_handle());
    socket.bind(*endpoint, ec);
  }
  // One check covers both steps, as a failed open skips the bind and leaves its code in ec.
  if (ec) {
    return std::unexpected(
        NewProtocolError(SocketError(ec), fmt::format("listen on UDP {} address", AddrString(*endpoint)), Ptr()));
  }
  // For port 0 this is where the chosen port becomes known; the key, the sockets_ entry and the
  // result are taken from it rather than from the target.
  const auto bound = socket.local_endpoint(ec);
  log_.Debugf("begin listening on UDP {}", AddrString(bound));
  const ConnectionKey key = fmt::format("{}:0.0.0.0:{}", network_, bound.port());
  auto connection = DatagramConnection::New(std::move(socket), strand, key, network_, log_, inputs_.filter);
  if (auto put = pool_->Put(connection, Duration::zero()); !put) {
    (void)connection->Close();
    return std::unexpected(NewProtocolError(put.error(), fmt::format("put {} connection to the pool", key), Ptr()));
  }
  {
    // Reached only after the pool has accepted the connection, so a refused one is never found by
    // a send.
    std::unique_lock lock(sockets_mu_);
    sockets_.emplace_back(bound.port(), connection);
  }
  return bound.port();
}

// The shared lock lets several sends search at once. An entry whose connection is gone gives null,
// just as an unknown port does.
ConnectionPtr UdpProtocol::Socket(sip::Port port) const {
  std::shared_lock lock(sockets_mu_);
  for (const auto& [bound, connection] : sockets_) {
    if (bound == port) return connection.lock();
  }
  return nullptr;
}

common::Result<void> UdpProtocol::Send(Target target, const sip::Message& message) {
  std::string printed;
  return Send(std::move(target), message, printed);
}

common::Result<void> UdpProtocol::Send(Target target, const sip::Message& message, std::string& printed) {
  // Filled before anything can fail, so the caller has the printed text even when the send returns
  // an error.
  printed = message.String();
  return SendBytes(std::move(target), message.Source(), printed, &message);
}

common::Result<void> UdpProtocol::SendBytes(Target target, std::string_view source, std::string_view bytes,
                                            const sip::Message* message) {
  auto endpoint = Resolve(target);
  if (!endpoint) return std::unexpected(endpoint.error());
  // A message leaves through the listening socket whose port its source names, so a peer
  // sees replies come from the port it sent to.
  auto source_target = NewTargetFromAddr(source);
  if (!source_target) return std::unexpected(NewProtocolError(source_target.error(), "resolve source port", Ptr()));
  const ConnectionPtr connection = Socket(*source_target->Port);
  if (!connection) {
    return std::unexpected(NewProtocolError(
        common::Error(fmt::format("connection on port {} not found", *source_target->Port)), "search connection",
        Ptr()));
  }
  if (log_.Enabled(log::Level::kTrace)) {
    log::AddFieldsFrom(log_, connection, message).Tracef("writing SIP message to UDP {}", AddrString(*endpoint));
  }
  if (auto written = connection->WriteTo(bytes, *endpoint); !written) {
    return std::unexpected(NewProtocolError(
        written.error(), fmt::format("write SIP message to the {} connection", connection->Key()), Ptr()));
  }
  return {};
}

}  // namespace sipstack::transport
