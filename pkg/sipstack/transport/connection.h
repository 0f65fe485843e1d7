#pragma once
// One socket of the SIP transport, with the whitelist applied on reading, every failure made
// a ConnectionError naming the operation and both ends, and a trace line of every transfer.
// The datagram socket of a UDP listen is a DatagramConnection; stream connections (TCP, TLS,
// WebSocket) implement the same interface.
//
// Writes never block the caller: a datagram goes out at once, and a socket that would block
// takes the bytes over to an asynchronous send on the connection's strand. Reads run on that
// strand (the connection handler's read task); Close may come from any task.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "pkg/common/error.h"
#include "pkg/ipfilter/ip_filter.h"
#include "pkg/sipstack/log/logger.h"

namespace sipstack::transport {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

// The name under which a pool files a connection: "udp:0.0.0.0:5060", "tcp:192.0.2.7:40001".
using ConnectionKey = std::string;

// "ip:port", an IPv6 address in brackets.
std::string AddrString(const asio::ip::udp::endpoint& endpoint);

// One datagram read: its size and sender; size 0 and no sender for a datagram that the
// whitelist refused.
struct Datagram {
  std::size_t size = 0;
  std::optional<asio::ip::udp::endpoint> source;
};

// What a message handed to the network is told by when it fails after its send returned (a
// dial, a handshake, a queued write, a name lookup): its short form and Call-ID for the log,
// and for a request the top Via branch and CSeq method that name its client transaction.
struct MessageNote {
  std::string what;
  std::string branch;  // empty for a response
  std::string method;
};

class Connection : public log::Loggable {
 public:
  ~Connection() override = default;

  virtual common::Result<void> Close() = 0;
  virtual const ConnectionKey& Key() const = 0;
  virtual std::string LocalAddr() const = 0;
  // Upper case: "UDP", "TCP", "TLS", "WS", "WSS".
  virtual std::string Network() const = 0;
  // "<nil>" for the datagram socket, which has no remote end.
  virtual std::string RemoteAddr() const = 0;
  virtual bool Streamed() const = 0;
  virtual std::string String() const = 0;
  // The strand on which the connection is read.
  virtual const Strand& GetStrand() const = 0;

  // Datagram sockets: one datagram into `buffer`.
  virtual asio::awaitable<common::Result<Datagram>> ReadFrom(std::span<char> buffer) = 0;
  // Datagram sockets: what waits now, one datagram into each buffer (`read[i]` its size and
  // sender) without waiting; how many were read, 0 when none waits. The datagrams the
  // whitelist refuses are left out. This base reads none.
  virtual common::Result<std::size_t> ReadWaiting(std::span<const std::span<char>> buffers, std::span<Datagram> read);
  // Datagram sockets: one datagram to `to`.
  virtual common::Result<std::size_t> WriteTo(std::string_view bytes, const asio::ip::udp::endpoint& to) = 0;

  // Stream connections: some bytes into `buffer`.
  virtual asio::awaitable<common::Result<std::size_t>> Read(std::span<char> buffer);
  // Stream connections: queues one whole message (`note` names it in a failure) for the
  // connection's writer and returns.
  virtual common::Result<void> Write(std::string bytes, MessageNote note);
};

using ConnectionPtr = std::shared_ptr<Connection>;

class DatagramConnection final : public Connection, public std::enable_shared_from_this<DatagramConnection> {
 public:
  // Takes the bound socket; `network` in lower case ("udp").
  static std::shared_ptr<DatagramConnection> New(asio::ip::udp::socket socket, Strand strand, ConnectionKey key,
                                                 std::string network, const log::Logger& log,
                                                 std::shared_ptr<const ipfilter::IPFilter> filter);

  common::Result<void> Close() override;
  const ConnectionKey& Key() const override { return key_; }
  std::string LocalAddr() const override { return local_addr_; }
  std::string Network() const override;
  std::string RemoteAddr() const override { return "<nil>"; }
  bool Streamed() const override { return false; }
  std::string String() const override;
  const Strand& GetStrand() const override { return strand_; }
  log::Logger Log() const override { return log_; }

  asio::awaitable<common::Result<Datagram>> ReadFrom(std::span<char> buffer) override;
  common::Result<std::size_t> ReadWaiting(std::span<const std::span<char>> buffers, std::span<Datagram> read) override;
  common::Result<std::size_t> WriteTo(std::string_view bytes, const asio::ip::udp::endpoint& to) override;

  DatagramConnection(asio::ip::udp::socket socket, Strand strand, ConnectionKey key, std::string network,
                     const log::Logger& log, std::shared_ptr<const ipfilter::IPFilter> filter);

 private:
  common::Error Failure(const boost::system::error_code& ec, std::string_view op, std::string_view source,
                        std::string_view dest) const;
  // Whether the whitelist lets the datagram of `from` in (a line when it does not).
  bool Admitted(const asio::ip::udp::endpoint& from) const;
  void TraceRead(std::span<const char> bytes, const asio::ip::udp::endpoint& from) const;
  // The asynchronous send of a datagram that the socket could not take at once.
  asio::awaitable<void> SendLater(std::string bytes, asio::ip::udp::endpoint to);

  Strand strand_;
  asio::ip::udp::socket socket_;  // used on strand_; senders only read its descriptor
  const int fd_;
  const ConnectionKey key_;
  const std::string network_;
  const std::string local_addr_;
  const std::string ptr_;
  std::shared_ptr<const ipfilter::IPFilter> filter_;
  log::Logger log_;
  // Senders hold it shared while they use the descriptor; Close takes it exclusively, so the
  // descriptor is never closed (and reused) under a send.
  mutable std::shared_mutex fd_mu_;
  bool closed_ = false;  // under fd_mu_
};

}  // namespace sipstack::transport
