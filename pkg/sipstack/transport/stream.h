#pragma once
// A stream connection of the SIP transport (TCP, TLS, WebSocket, secure WebSocket): one
// socket with its framing layer, read by its connection handler and written by one writer
// task, both on the connection's strand.
//
// An outgoing connection is filed in its pool before it is open: its first read dials and
// runs the handshakes under the connect deadline, and what is written meanwhile waits in
// the connection's queue. An accepted connection is opened (its server handshake run) before
// it is filed. Writes never block the caller: they are queued, up to a cap in bytes, and a
// write that fails or passes its deadline later is reported through the connection's
// failure callback and closes the connection, whose reading then ends.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "pkg/common/async/timer.h"
#include "pkg/sipstack/transport/connection.h"
#include "pkg/sipstack/transport/connection_pool.h"
#include "pkg/sipstack/transport/stream_settings.h"

namespace sipstack::transport {

// The framing layer of a stream connection over its TCP socket. Every operation runs on the
// connection's strand; Open, ReadSome and WriteAll end with an error once Socket() is closed.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The client side dials and runs its handshakes; the server side runs the rest of its
  // handshake (the socket is already connected).
  virtual asio::awaitable<boost::system::error_code> Open() = 0;
  // Some bytes; a WebSocket gives the bytes of its messages in order.
  virtual asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(std::span<char> buffer) = 0;
  // All of `bytes`; a WebSocket sends them as one text message.
  virtual asio::awaitable<boost::system::error_code> WriteAll(std::string_view bytes) = 0;
  virtual asio::ip::tcp::socket& Socket() = 0;
  // True when the server side of a WebSocket found plain SIP instead of an upgrade request
  // and carries it as a byte stream (of TCP, or of TLS under WSS), nothing lost.
  virtual bool ServesPlain() const { return false; }
};

// Plain TCP. `dial_to` is set for the client side.
std::unique_ptr<ByteStream> NewTcpStream(asio::ip::tcp::socket socket, std::optional<asio::ip::tcp::endpoint> dial_to);

// TLS over TCP. The client side (`dial_to` set) sends `host` as SNI when it is a name and
// verifies that the certificate names it (an IP address against the IP SAN).
std::unique_ptr<ByteStream> NewTlsStream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
                                         std::optional<asio::ip::tcp::endpoint> dial_to, std::string host);

// The largest WebSocket message: a SIP message at the parser's limits for head and body.
// A larger one closes the connection with 1009 (message too big).
std::size_t MaxWebSocketMessage();

// WebSocket (RFC 6455) carrying one SIP message per message (RFC 7118, subprotocol "sip"),
// over TCP or, with `context`, over TLS. The client side (`dial_to` set) offers "sip" to
// `host`; the server side selects "sip" when offered, answers a malformed upgrade with 400,
// and serves a first line that is no HTTP request as plain SIP (ServesPlain).
std::unique_ptr<ByteStream> NewWsStream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
                                        std::optional<asio::ip::tcp::endpoint> dial_to, std::string host);

class StreamConnection final : public Connection, public std::enable_shared_from_this<StreamConnection> {
 public:
  // A failed write (or open) of a queued message: the ConnectionError and the message's note.
  using WriteFailure = std::function<void(common::Error err, const MessageNote& note)>;

  // `open_first`: the connection is not open yet (an outgoing one); its first Read opens it.
  // `network` in lower case; `remote` is the peer's address text.
  static std::shared_ptr<StreamConnection> New(std::unique_ptr<ByteStream> stream, Strand strand, ConnectionKey key,
                                               std::string network, std::string remote, bool open_first,
                                               const StreamSettings& settings, const log::Logger& log,
                                               std::shared_ptr<const ipfilter::IPFilter> filter,
                                               WriteFailure on_write_failure);

  common::Result<void> Close() override;
  const ConnectionKey& Key() const override { return key_; }
  std::string LocalAddr() const override;
  std::string Network() const override;
  std::string RemoteAddr() const override { return remote_; }
  bool Streamed() const override { return true; }
  std::string String() const override;
  const Strand& GetStrand() const override { return strand_; }
  log::Logger Log() const override { return log_; }

  asio::awaitable<common::Result<Datagram>> ReadFrom(std::span<char> buffer) override;
  common::Result<std::size_t> WriteTo(std::string_view bytes, const asio::ip::udp::endpoint& to) override;
  asio::awaitable<common::Result<std::size_t>> Read(std::span<char> buffer) override;
  common::Result<void> Write(std::string bytes, MessageNote note) override;

  StreamConnection(std::unique_ptr<ByteStream> stream, Strand strand, ConnectionKey key, std::string network,
                   std::string remote, bool open_first, const StreamSettings& settings, const log::Logger& log,
                   std::shared_ptr<const ipfilter::IPFilter> filter, WriteFailure on_write_failure);

 private:
  struct Queued {
    std::string bytes;
    MessageNote note;
  };
  asio::awaitable<common::Result<void>> Open();
  asio::awaitable<void> Writer();
  common::Error Failure(const common::Error& cause, std::string_view op, std::string_view source,
                        std::string_view dest) const;
  // Reports every queued message as failed with `err` and empties the queue.
  void FailQueued(const common::Error& err);
  // Starts the writer task; writing_ is already set.
  void StartWriter();

  Strand strand_;
  std::unique_ptr<ByteStream> stream_;  // used on strand_
  const ConnectionKey key_;
  const std::string network_;
  const std::string remote_;
  const StreamSettings settings_;
  const std::string ptr_;
  std::shared_ptr<const ipfilter::IPFilter> filter_;
  WriteFailure on_write_failure_;
  log::Logger log_;
  common::async::Timer open_deadline_;
  common::async::Timer write_deadline_;
  bool open_timed_out_ = false;   // on strand_
  bool write_timed_out_ = false;  // on strand_

  mutable std::mutex mu_;
  bool opened_;                // under mu_
  bool closed_ = false;        // under mu_
  bool writing_ = false;       // under mu_: the writer task runs
  std::optional<common::Error> failure_;  // under mu_: why the open failed
  std::string local_;          // under mu_; known once open
  std::deque<Queued> queue_;   // under mu_
  std::size_t queued_bytes_ = 0;  // under mu_
};

}  // namespace sipstack::transport
