#pragma once
// The stream protocols: TCP, TLS, WS and WSS. Each accepts connections through a listener
// pool, keeps every open connection, accepted or dialled, in a connection pool that reads
// it, and sends a message over the pooled connection to the target's address, or over a new
// one that is filed at once and dials in the background: a send never waits for the
// network, and overlapping sends to a new address share one connection. A dial, handshake
// or write that fails later goes up on the layer's errors as a ProtocolError naming the
// message, and to the layer's request-failure sink for every request that waited on it.
//
// TLS and WSS clients verify the server's certificate against the system's authorities
// (SSL_CERT_FILE names another bundle) and the target's host name (sent as SNI), or the IP
// address of an address target; TLS and WSS listeners need a certificate and a key.

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "pkg/sipstack/transport/listener_pool.h"
#include "pkg/sipstack/transport/protocol.h"
#include "pkg/sipstack/transport/stream.h"

namespace sipstack::transport {

class StreamProtocol final : public ProtocolBase, public std::enable_shared_from_this<StreamProtocol> {
 public:
  // `network` is "tcp", "tls", "ws" or "wss".
  static std::shared_ptr<StreamProtocol> New(std::string network, ProtocolInputs inputs);

  common::async::Signal Done() const override { return connections_->Done(); }
  common::Result<sip::Port> Listen(Target target, std::span<const ListenOption* const> options) override;
  common::Result<void> Send(Target target, const sip::Message& message) override;
  // Files a connection that another protocol accepted but that speaks this one (plain SIP
  // sent to a WebSocket port is served as TCP).
  common::Result<void> Adopt(ConnectionPtr connection);

  StreamProtocol(std::string network, ProtocolInputs inputs);

 private:
  // Completes the target (default port, blank host) and resolves its host.
  common::Result<asio::ip::address> Resolve(Target& target) const;
  bool Secure() const { return network_ == "tls" || network_ == "wss"; }
  bool WebSocket() const { return network_ == "ws" || network_ == "wss"; }
  common::Result<ConnectionPtr> GetOrCreateConnection(const asio::ip::tcp::endpoint& endpoint,
                                                      const std::string& host);
  ConnectionPtr NewOutgoing(const asio::ip::tcp::endpoint& endpoint, const ConnectionKey& key,
                            const std::string& host);
  StreamConnection::WriteFailure ReportWriteFailure();
  // Passes an error up to the layer without blocking the caller.
  void Report(common::Error err);
  asio::awaitable<void> PipePools();
  // The deadlines of a connection's handler.
  HandlerTimes Times(bool accepted) const;

  ProtocolInputs inputs_;
  std::shared_ptr<asio::ssl::context> client_tls_;  // TLS and WSS
  common::async::Chan<ConnectionPtr> conns_;
  std::shared_ptr<ConnectionPool> connections_;
  std::shared_ptr<ListenerPool> listeners_;
};

}  // namespace sipstack::transport
