/*
 * Carries SIP over TCP, TLS and WebSocket. Each ByteStream does its own opening handshake and
 * hides its framing behind a flow of bytes; StreamConnection drives one of them and adds a write
 * queue, deadlines and failure reports. Read opens the stream first if that is still due, while
 * Write only queues its bytes and a single Writer task sends them in order. Writes made before the
 * open has finished wait for it, so a connection that opens first needs a Read to get them moving.
 * The queue and the state flags are shared under mu_; Close and the writer reach the socket
 * through the strand.
 */
#include "pkg/sipstack/transport/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/range/iterator_range.hpp>
#include <fmt/format.h>

#include "pkg/common/async/spawn.h"
#include "pkg/common/netstream/stream.h"
#include "pkg/common/netstream/websocket.h"
#include "pkg/sipstack/sip/parser/limits.h"
#include "pkg/sipstack/sip/values.h"
#include "pkg/sipstack/transport/errors.h"

namespace sipstack::transport {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace netstream = common::netstream;
namespace websocket = beast::websocket;

// Awaits hand back the error code as a value, so a failed operation is returned to the caller
// instead of thrown.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Bytes pass through unchanged. As in the other streams, `dial_to` decides the role: with a value
// this side connects, without one the socket was accepted and is already connected.
class TcpStream final : public ByteStream {
 public:
  TcpStream(asio::ip::tcp::socket socket, std::optional<asio::ip::tcp::endpoint> dial_to)
      : socket_(std::move(socket)), dial_to_(dial_to) {}

  asio::awaitable<boost::system::error_code> Open() override {
    if (!dial_to_) co_return boost::system::error_code{};
    auto [ec] = co_await socket_.async_connect(*dial_to_, kAwait);
    co_return ec;
  }
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(std::span<char> buffer) override {
    // Completes with whatever has arrived, up to the buffer's size, so one read may hold part of a
    // SIP message or several of them.
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kAwait);
    co_return std::pair{ec, n};
  }
  asio::awaitable<boost::system::error_code> WriteAll(std::string_view bytes) override {
    // Goes on until every byte is sent or an error occurs. The buffer only refers to `bytes`, so
    // the caller must keep them alive until this completes.
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kAwait);
    co_return ec;
  }
  asio::ip::tcp::socket& Socket() override { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  std::optional<asio::ip::tcp::endpoint> dial_to_;
};

// A peer that closes without close_notify has ended its stream like any other.
boost::system::error_code EndOfTls(boost::system::error_code ec) {
  return ec == asio::ssl::error::stream_truncated ? asio::error::eof : ec;
}

bool IsAddressLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The server side runs its handshake; the client side dials `dial_to` and runs its own,
// sending `host` as SNI when it is a name and checking that the certificate names it.
asio::awaitable<boost::system::error_code> OpenTls(netstream::Stream& stream,
                                                   const std::optional<asio::ip::tcp::endpoint>& dial_to,
                                                   const std::string& host) {
  if (!dial_to) co_return co_await stream.Handshake(asio::ssl::stream_base::server);
  auto connect_ec = co_await stream.Connect(*dial_to);
  if (connect_ec) co_return connect_ec;
  // SNI carries names only (RFC 6066 3); an address is checked against the IP SAN.
  if (!IsAddressLiteral(host) && !SSL_set_tlsext_host_name(stream.Tls().native_handle(), host.c_str())) {
    // OpenSSL leaves its reason in the thread's error queue; it is taken from there at once,
    // before another call can add to it.
    co_return boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  }
  // Verification happens during the handshake, so the mode and the callback must both be set
  // before it starts.
  stream.Tls().set_verify_mode(asio::ssl::verify_peer);
  stream.Tls().set_verify_callback(asio::ssl::host_name_verification(host));
  co_return co_await stream.Handshake(asio::ssl::stream_base::client);
}

// `host` matters only when dialing, for SNI and the certificate check; an accepted connection runs
// the server handshake without it.
class TlsStream final : public ByteStream {
 public:
  TlsStream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
            std::optional<asio::ip::tcp::endpoint> dial_to, std::string host)
      : stream_(std::move(socket), std::move(context)), dial_to_(dial_to), host_(std::move(host)) {}

  // A stream cut off during the handshake keeps its own error code here; only later reads and
  // writes turn it into eof.
  asio::awaitable<boost::system::error_code> Open() override { co_return co_await OpenTls(stream_, dial_to_, host_); }
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(std::span<char> buffer) override {
    auto [ec, n] = co_await stream_.ReadSome(asio::buffer(buffer.data(), buffer.size()));
    co_return std::pair{EndOfTls(ec), n};
  }
  asio::awaitable<boost::system::error_code> WriteAll(std::string_view bytes) override {
    co_return EndOfTls(co_await stream_.WriteAll(asio::buffer(bytes.data(), bytes.size())));
  }
  asio::ip::tcp::socket& Socket() override { return stream_.Tcp().socket(); }

 private:
  netstream::Stream stream_;
  std::optional<asio::ip::tcp::endpoint> dial_to_;
  std::string host_;
};

// Whether a first line is an HTTP request line ("GET / HTTP/1.1"); SIP ends its request
// lines with SIP/2.0 and starts its status lines with it.
bool IsHttpRequestLine(std::string_view line) {
  // Nine characters, the leading blank included. "GET / HTTP/1.1" has 14 characters and its first
  // blank at 3, and 3 + 9 < 14 leaves room for a target. "GET HTTP/1.1" has 12, and 3 + 9 < 12
  // fails, so it is not taken for a request line.
  constexpr std::size_t kVersion = sizeof(" HTTP/1.1") - 1;
  const auto space = line.find(' ');
  // Method, a blank, a target, the version.
  return space != std::string_view::npos && space > 0 && space + kVersion < line.size() &&
         (line.ends_with(" HTTP/1.1") || line.ends_with(" HTTP/1.0"));
}

// Whether one of the Sec-WebSocket-Protocol lines offers "sip", byte for byte.
bool OffersSip(const websocket::request_type& request) {
  // The header may be repeated and each line may list several names, so both levels are walked:
  // "chat, sip" gives "chat", then "sip" once the blank is trimmed.
  for (const auto& field : boost::make_iterator_range(request.equal_range(http::field::sec_websocket_protocol))) {
    std::string_view list(field.value().data(), field.value().size());
    while (!list.empty()) {
      const auto comma = list.find(',');
      // Without a comma the length is npos, and substr then takes all that is left as the last
      // token.
      std::string_view token = list.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (token == "sip") return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

// A peer's close, or a connection the WebSocket layer found closed, ends the stream.
boost::system::error_code EndOfWebSocket(boost::system::error_code ec) {
  // Other codes still go through EndOfTls, because a cut TLS stream under the WebSocket can
  // surface here too.
  return ec == websocket::error::closed ? asio::error::eof : EndOfTls(ec);
}

// A WebSocket over TCP or, with a TLS context, over TLS. After the handshake every read
// gives the bytes of whole messages, in order; a message is read whole before any of it is
// handed out, so none is ever cut.
class WsStream final : public ByteStream {
 public:
  WsStream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
           std::optional<asio::ip::tcp::endpoint> dial_to, std::string host)
      : ws_(std::move(socket), std::move(context)), dial_to_(dial_to), host_(std::move(host)) {
    ws_.Ws().text(true);
    ws_.Ws().auto_fragment(false);  // one frame per message
    // The largest head plus the largest body still fits in one message. A longer one fails the
    // read, which keeps a peer from growing message_ without bound.
    ws_.Ws().read_message_max(MaxWebSocketMessage());
  }

  asio::awaitable<boost::system::error_code> Open() override {
    // The layers open from the bottom up: the connection, then TLS if there is any, then the
    // WebSocket handshake on top. OpenTls dials by itself, so the separate connect below is for
    // clients without TLS.
    if (ws_.Next().IsTls()) {
      auto ec = co_await OpenTls(ws_.Next(), dial_to_, host_);
      if (ec) co_return ec;
    } else if (dial_to_) {
      auto ec = co_await ws_.Next().Connect(*dial_to_);
      if (ec) co_return ec;
    }
    if (dial_to_) co_return co_await ClientHandshake();
    co_return co_await ServerHandshake();
  }

  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(std::span<char> buffer) override {
    // These bytes came off the network first and must be given out before any new read, or the
    // stream would be out of order. With 10 bytes kept and a buffer of 4, three calls return 4, 4
    // and 2.
    if (!prefix_.empty()) {
      const std::size_t n = std::min(buffer.size(), prefix_.size());
      std::copy_n(prefix_.data(), n, buffer.data());
      prefix_.erase(0, n);
      co_return std::pair{boost::system::error_code{}, n};
    }
    if (plain_) {
      auto [ec, n] = co_await ws_.Next().ReadSome(asio::buffer(buffer.data(), buffer.size()));
      co_return std::pair{EndOfTls(ec), n};
    }
    // The next message is read only when the last one has been handed out in full. A message of
    // 1000 bytes read with a buffer of 400 comes out as 400, 400 and 200, and the call after that
    // reads again.
    if (message_.size() == 0) {
      auto [ec, n] = co_await ws_.Read(message_);
      if (ec) co_return std::pair{EndOfWebSocket(ec), std::size_t{0}};
    }
    // Copies no more than the smaller of the two sizes. Should nothing be waiting in message_, the
    // result is 0 bytes without an error; the end of the stream is told by the code, not by the
    // count.
    const std::size_t n = asio::buffer_copy(asio::buffer(buffer.data(), buffer.size()), message_.data());
    message_.consume(n);
    co_return std::pair{boost::system::error_code{}, n};
  }

  asio::awaitable<boost::system::error_code> WriteAll(std::string_view bytes) override {
    // On a plain connection the bytes go to the layer below the WebSocket, so no frame header is
    // put around them.
    if (plain_) co_return EndOfTls(co_await ws_.Next().WriteAll(asio::buffer(bytes.data(), bytes.size())));
    // Each call makes one WebSocket message, so the caller has to pass a whole SIP message; Writer
    // does so by sending one queue entry at a time.
    co_return EndOfWebSocket(co_await ws_.Write(asio::buffer(bytes.data(), bytes.size())));
  }

  asio::ip::tcp::socket& Socket() override { return ws_.Next().Tcp().socket(); }
  // Settled by the server handshake, so the answer means something only after Open has succeeded.
  bool ServesPlain() const override { return plain_; }

 private:
  asio::awaitable<boost::system::error_code> ClientHandshake() {
    // The decorator runs while the upgrade request is being built, so it has to be installed
    // before the handshake below.
    ws_.Ws().set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set(http::field::sec_websocket_protocol, "sip"); }));
    co_return co_await ws_.Handshake(sip::JoinHostPort(host_, dial_to_->port()), "/");
  }

  asio::awaitable<boost::system::error_code> ServerHandshake() {
    const std::size_t max_line = sip::parser::Limits{}.max_line_bytes;
    // The first line decides between WebSocket and plain SIP. Whatever is read with it stays in
    // prefix_, so neither path loses bytes.
    auto [line_ec, line_end] = co_await ws_.Next().ReadUntil(prefix_, max_line, "\r\n");
    if (line_ec) co_return EndOfTls(line_ec);
    // line_end counts the CRLF, which is cut off for the test: 16 for "GET / HTTP/1.1\r\n" leaves
    // the 14 characters of the line.
    if (!IsHttpRequestLine(std::string_view(prefix_).substr(0, line_end - 2))) {
      // Plain SIP: what was read is the first bytes of the stream.
      plain_ = true;
      co_return boost::system::error_code{};
    }
    // The start of the request has already left the socket, so the HTTP parser must be given it
    // along with what follows. Clearing prefix_ afterwards keeps ReadSome from handing the HTTP
    // request out as SIP.
    beast::flat_buffer head;
    head.commit(asio::buffer_copy(head.prepare(prefix_.size()), asio::buffer(prefix_)));
    prefix_.clear();
    http::request_parser<http::empty_body> parser;
    // Bounds the HTTP head with the same limit as a SIP head; a longer one makes the read below
    // fail and is answered with 400.
    parser.header_limit(static_cast<std::uint32_t>(sip::parser::Limits{}.max_head_bytes));
    auto read_ec = co_await ws_.Next().ReadRequest(head, parser);
    if (read_ec) {
      co_await Refuse(http::status::bad_request);
      co_return read_ec;
    }
    auto request = parser.release();
    // The request may be sound HTTP and still ask for no WebSocket, as when a browser opens the
    // port.
    if (!websocket::is_upgrade(request)) {
      co_await Refuse(http::status::bad_request);
      co_return websocket::error::no_upgrade;
    }
    // A client must fail the connection if the answer names a subprotocol it did not offer, so
    // "sip" is sent back only when asked for. A client that offers none is still accepted, without
    // the header.
    const bool sip = OffersSip(request);
    ws_.Ws().set_option(websocket::stream_base::decorator([sip](websocket::response_type& response) {
      if (sip) response.set(http::field::sec_websocket_protocol, "sip");
    }));
    // A request that is no valid upgrade is answered with 400 by the accept itself.
    co_return co_await ws_.Accept(request);
  }

  // The 11 is how Beast writes HTTP/1.1. prepare_payload adds a zero Content-Length, so the peer
  // does not wait for a body.
  asio::awaitable<void> Refuse(http::status status) {
    http::response<http::empty_body> response(status, 11);
    response.set(http::field::connection, "close");
    response.prepare_payload();
    co_await ws_.Next().WriteResponse(response);
  }

  netstream::WebSocket ws_;
  std::optional<asio::ip::tcp::endpoint> dial_to_;
  std::string host_;
  std::string prefix_;           // bytes read before the stream's framing was known
  bool plain_ = false;           // plain SIP on a WebSocket port
  beast::flat_buffer message_;   // the rest of the message being handed out
};

}  // namespace

std::size_t MaxWebSocketMessage() {
  const sip::parser::Limits limits;
  return limits.max_head_bytes + limits.max_body_bytes;
}

std::unique_ptr<ByteStream> NewWsStream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
                                        std::optional<asio::ip::tcp::endpoint> dial_to, std::string host) {
  return std::make_unique<WsStream>(std::move(socket), std::move(context), dial_to, std::move(host));
}

std::unique_ptr<ByteStream> NewTlsStream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
                                         std::optional<asio::ip::tcp::endpoint> dial_to, std::string host) {
  return std::make_unique<TlsStream>(std::move(socket), std::move(context), dial_to, std::move(host));
}

std::unique_ptr<ByteStream> NewTcpStream(asio::ip::tcp::socket socket, std::optional<asio::ip::tcp::endpoint> dial_to) {
  return std::make_unique<TcpStream>(std::move(socket), dial_to);
}

std::shared_ptr<StreamConnection> StreamConnection::New(std::unique_ptr<ByteStream> stream, Strand strand,
                                                        ConnectionKey key, std::string network, std::string remote,
                                                        bool open_first, const StreamSettings& settings,
                                                        const log::Logger& log,
                                                        std::shared_ptr<const ipfilter::IPFilter> filter,
                                                        WriteFailure on_write_failure) {
  return std::make_shared<StreamConnection>(std::move(stream), std::move(strand), std::move(key), std::move(network),
                                            std::move(remote), open_first, settings, log, std::move(filter),
                                            std::move(on_write_failure));
}

StreamConnection::StreamConnection(std::unique_ptr<ByteStream> stream, Strand strand, ConnectionKey key,
                                   std::string network, std::string remote, bool open_first,
                                   const StreamSettings& settings, const log::Logger& log,
                                   std::shared_ptr<const ipfilter::IPFilter> filter, WriteFailure on_write_failure)
    : strand_(std::move(strand)),
      stream_(std::move(stream)),
      key_(std::move(key)),
      network_(std::move(network)),
      remote_(std::move(remote)),
      settings_(settings),
      ptr_(PtrString(this)),
      filter_(std::move(filter)),
      on_write_failure_(std::move(on_write_failure)),
      log_(log.WithPrefix("transport.Connection").WithFields({{"connection_ptr", ptr_}, {"connection_key", key_}})),
      open_deadline_(strand_),
      write_deadline_(strand_),
      opened_(!open_first) {
  // A connection that needs no open has its local address already; any other gets it at the end of
  // Open and shows "<nil>" until then.
  if (opened_) {
    boost::system::error_code ec;
    const auto local = stream_->Socket().local_endpoint(ec);
    local_ = ec ? std::string("<nil>") : sip::JoinHostPort(local.address().to_string(), local.port());
  }
}

std::string StreamConnection::Network() const { return sip::ToUpperAscii(network_); }

// Takes mu_, so code that already holds the mutex reads local_ directly, as Write does.
std::string StreamConnection::LocalAddr() const {
  std::lock_guard lock(mu_);
  return local_.empty() ? std::string("<nil>") : local_;
}

std::string StreamConnection::String() const {
  return fmt::format("transport.Connection<{}>",
                     log_.Fields()
                         .WithFields({{"key", key_},
                                      {"network", Network()},
                                      {"local_addr", LocalAddr()},
                                      {"remote_addr", remote_}})
                         .String());
}

// `source` and `dest` follow the bytes: reads pass the peer first, writes pass the local address
// first.
common::Error StreamConnection::Failure(const common::Error& cause, std::string_view op, std::string_view source,
                                        std::string_view dest) const {
  return NewConnectionError(cause, op, Network(), source, dest, ptr_);
}

common::Result<void> StreamConnection::Close() {
  {
    std::lock_guard lock(mu_);
    // Only the first call closes; later ones get bad_descriptor, and so does a Close after a
    // failed open, which sets closed_ itself.
    if (closed_) return std::unexpected(Failure(SocketError(asio::error::bad_descriptor), "close", "", ""));
    // Set before the queue is failed, so no Write can add an entry after the queue has been
    // emptied. The lock is released first because FailQueued takes it again.
    closed_ = true;
  }
  FailQueued(Failure(SocketError(asio::error::operation_aborted), "write", LocalAddr(), remote_));
  // The socket belongs to the strand; a read or write waiting there ends with operation_aborted.
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->stream_->Socket().close(ignored);
  });
  log_.Trace("connection closed");
  return {};
}

// The entries are swapped out under the lock and reported after it is released, so a callback may
// call back into this connection. The swap also means that two callers cannot report the same
// entry twice. An entry the writer has already taken is not in the queue, and Writer reports it
// itself.
void StreamConnection::FailQueued(const common::Error& err) {
  std::deque<Queued> failed;
  {
    std::lock_guard lock(mu_);
    failed.swap(queue_);
    queued_bytes_ = 0;
  }
  if (!on_write_failure_) return;
  for (const auto& q : failed) on_write_failure_(err, q.note);
}

asio::awaitable<common::Result<void>> StreamConnection::Open() {
  // One deadline covers the whole opening, handshakes included. Closing the socket is what ends
  // the pending step, and the flag is set first so the resulting error can be told as a timeout.
  open_deadline_.Arm(settings_.connect_timeout, [self = shared_from_this()] {
    self->open_timed_out_ = true;
    boost::system::error_code ignored;
    self->stream_->Socket().close(ignored);
  });
  auto ec = co_await stream_->Open();
  open_deadline_.Cancel();
  if (!ec) {
    {
      std::lock_guard lock(mu_);
      // Close may have run while the stream was opening; a successful open must not bring the
      // connection back to life.
      if (closed_) ec = asio::error::operation_aborted;
    }
  }
  if (ec) {
    // The deadline's close shows up as an aborted operation, which would hide the real cause.
    if (open_timed_out_) ec = asio::error::timed_out;
    auto err = Failure(SocketError(ec).Wrap(fmt::format("dial to {} {}", Network(), remote_)), "dial", "", remote_);
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // Kept so that later writes return the dial error itself rather than a bare bad_descriptor.
      failure_ = err;
    }
    FailQueued(err);
    co_return std::unexpected(err);
  }
  boost::system::error_code local_ec;
  const auto local = stream_->Socket().local_endpoint(local_ec);
  bool start = false;
  {
    std::lock_guard lock(mu_);
    local_ = local_ec ? std::string("<nil>") : sip::JoinHostPort(local.address().to_string(), local.port());
    opened_ = true;
    // Messages queued during the open have no writer yet. opened_ and writing_ change under the
    // same lock, so a Write arriving now either is seen here or sees the new state, and just one
    // of the two starts a writer.
    start = !queue_.empty() && !writing_;
    writing_ = writing_ || start;
  }
  if (start) StartWriter();
  co_return common::Result<void>{};
}

asio::awaitable<common::Result<std::size_t>> StreamConnection::Read(std::span<char> buffer) {
  bool opened;
  {
    std::lock_guard lock(mu_);
    opened = opened_;
  }
  // The first Read does the opening, so the dial or handshake runs on the reader's task and its
  // error comes back as the read's error.
  if (!opened) {
    auto open = co_await Open();
    if (!open) co_return std::unexpected(open.error());
    log_.Debugf("connected to {} {}", Network(), remote_);
  }
  // Checked before every read rather than once, so a peer the filter starts to refuse is cut off
  // at its next read.
  if (filter_ && !filter_->IsIPAllowed(remote_)) {
    log_.Limitedf(log::Level::kInfo, "whitelist", "spam skipped in connection.Read bad IP is {}", remote_);
    co_return std::unexpected(Failure(common::Error("antiSpam"), "read", remote_, LocalAddr()));
  }
  auto [ec, n] = co_await stream_->ReadSome(buffer);
  // The end of the stream takes this path too, as eof, and so reaches the caller as an error.
  if (ec) co_return std::unexpected(Failure(SocketError(ec), "read", remote_, LocalAddr()));
  if (log_.Enabled(log::Level::kTrace)) {
    log_.Tracef("read {} bytes {} <- {}:\n{}", n, LocalAddr(), remote_, std::string_view(buffer.data(), n));
  }
  co_return n;
}

asio::awaitable<common::Result<Datagram>> StreamConnection::ReadFrom(std::span<char>) {
  co_return common::Fail(fmt::format("{} is not a datagram connection", key_));
}

common::Result<std::size_t> StreamConnection::WriteTo(std::string_view, const asio::ip::udp::endpoint&) {
  return common::Fail(fmt::format("{} is not a datagram connection", key_));
}

// Success means queued, not sent. A failure after this returns is told through on_write_failure_
// with the note, which is why the note travels with the bytes.
common::Result<void> StreamConnection::Write(std::string bytes, MessageNote note) {
  std::unique_lock lock(mu_);
  // Tested before closed_, because a failed open sets both and this error says more.
  if (failure_) return std::unexpected(*failure_);
  if (closed_) {
    return std::unexpected(Failure(SocketError(asio::error::bad_descriptor), "write", local_, remote_));
  }
  // With a bound of 1000 and 900 bytes waiting, 100 more are accepted and 101 are refused. The
  // message being written no longer counts, as Writer subtracts it when taking it out.
  if (queued_bytes_ + bytes.size() > settings_.write_queue_bytes) {
    return std::unexpected(Failure(
        common::Error(fmt::format("write queue full: {} bytes wait for a peer that does not read", queued_bytes_)),
        "write", local_, remote_));
  }
  // The size must be added before the next line moves the bytes away.
  queued_bytes_ += bytes.size();
  queue_.push_back({std::move(bytes), std::move(note)});
  // Before the open is done, Open starts the writer; while one is running, it finds this entry on
  // its next round.
  if (!opened_ || writing_) return {};
  // Claimed while the lock is still held, so of two writes at the same moment only one starts a
  // writer.
  writing_ = true;
  lock.unlock();
  StartWriter();
  return {};
}

// The caller must have set writing_ already; that flag is what keeps two writers from mixing their
// bytes on one stream.
void StreamConnection::StartWriter() {
  // Never inline: the caller may be on the strand already.
  asio::post(strand_, [self = shared_from_this()] {
    common::async::Spawn(self->strand_, [self] { return self->Writer(); }, {.name = "stream writer"});
  });
}

asio::awaitable<void> StreamConnection::Writer() {
  for (;;) {
    Queued next;
    {
      std::lock_guard lock(mu_);
      // The empty check and the clearing of writing_ share one lock with the push in Write, so an
      // entry cannot slip in between and be left without a writer.
      if (queue_.empty() || closed_) {
        writing_ = false;
        co_return;
      }
      // `next` owns the bytes until the write is over, as WriteAll only gets a view of them.
      next = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= next.bytes.size();
    }
    // Armed anew for each message, so a long queue is not cut off as long as each message gets
    // through in time.
    write_deadline_.Arm(settings_.write_timeout, [self = shared_from_this()] {
      self->write_timed_out_ = true;
      boost::system::error_code ignored;
      self->stream_->Socket().close(ignored);
    });
    auto ec = co_await stream_->WriteAll(next.bytes);
    write_deadline_.Cancel();
    if (ec) {
      if (write_timed_out_) ec = asio::error::timed_out;
      auto err = Failure(SocketError(ec), "write", LocalAddr(), remote_);
      log_.Debugf("{}", err.Text());
      // This entry has left the queue, so FailQueued would miss it; telling it first keeps the
      // reports in the order of the writes. The queue is then failed before Close, which would
      // otherwise report its entries as aborted instead of with this error.
      if (on_write_failure_) on_write_failure_(err, next.note);
      // What was queued behind it fails with the same error; the read then ends.
      FailQueued(err);
      (void)Close();
      std::lock_guard lock(mu_);
      // Cleared only once the connection is closed, so a Write arriving during the cleanup cannot
      // start a second writer.
      writing_ = false;
      co_return;
    }
    if (log_.Enabled(log::Level::kTrace)) {
      log_.Tracef("write {} bytes {} -> {}:\n{}", next.bytes.size(), LocalAddr(), remote_, next.bytes);
    }
  }
}

}  // namespace sipstack::transport
