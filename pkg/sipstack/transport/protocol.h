#pragma once
// A protocol is the transport layer's handle on one network: it opens listening sockets and
// sends messages over it, and owns the pools whose connections read what arrives. UDP is
// built here; the stream protocols (TCP, TLS, WS, WSS) share the same base and inputs.

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "pkg/common/async/signal.h"
#include "pkg/common/error.h"
#include "pkg/ipfilter/ip_filter.h"
#include "pkg/sipstack/log/logger.h"
#include "pkg/sipstack/sip/message.h"
#include "pkg/sipstack/transport/connection_pool.h"
#include "pkg/common/dns/resolver.h"
#include "pkg/sipstack/transport/stream.h"
#include "pkg/sipstack/transport/target.h"
#include "pkg/sipstack/util/shared_spin_lock.h"

namespace sipstack::transport {

// What the layer hands every protocol it makes.
struct ProtocolInputs {
  asio::any_io_executor executor;
  ProtocolEvents events;          // where the pools put the errors (and, without pass_up, what they read)
  common::async::Signal cancel;   // the layer's stop: the pools stop with it
  sip::MessageMapper mapper;      // may be empty
  log::Logger log;
  std::shared_ptr<const ipfilter::IPFilter> filter;  // null lets every peer in
  std::shared_ptr<const common::dns::Resolver> resolver;          // for targets that are names
  StreamSettings stream;                             // deadlines and bounds of stream connections
  // WS and WSS: files a connection as one of the plain protocol's (TCP under WS, TLS under
  // WSS): WebSocket ports serve plain SIP too.
  std::function<common::Result<void>(ConnectionPtr)> adopt_plain;
  // Takes every message a pool's handler read, on the handler's task (see MessageSink).
  MessageSink pass_up;
  // Told of every message that failed after its Send returned (a dial, a handshake, a queued
  // write), with the error that also goes up on the layer's errors. May be empty.
  std::function<void(const MessageNote&, const common::Error&)> send_failed;
  // UDP: how a socket keeps what it has read and not yet handed up.
  DatagramLimits datagrams;
};

// The note of a message for a failure told later.
MessageNote NoteOf(const sip::Message& message);

// Puts `err` on the layer's protocol events from a task of its own, so the caller never
// waits; nothing once `cancel` has closed.
void ReportLater(const asio::any_io_executor& executor, const ProtocolEvents& events, const common::async::Signal& cancel,
                 common::Error err);

class Protocol : public log::Loggable {
 public:
  ~Protocol() override = default;
  // Closed when the protocol has stopped.
  virtual common::async::Signal Done() const = 0;
  // Opens a listening socket; gives the port it is bound to (the target's, or the one the
  // system chose for port 0).
  virtual common::Result<sip::Port> Listen(Target target, std::span<const ListenOption* const> options) = 0;
  virtual std::string Network() const = 0;  // upper case
  virtual bool Reliable() const = 0;
  virtual common::Result<void> Send(Target target, const sip::Message& message) = 0;
  virtual bool Streamed() const = 0;
  virtual std::string String() const = 0;
};

using ProtocolPtr = std::shared_ptr<Protocol>;

// The base every protocol embeds: network name, flags and logger.
class ProtocolBase : public Protocol {
 public:
  std::string Network() const override;
  bool Reliable() const override { return reliable_; }
  bool Streamed() const override { return streamed_; }
  std::string String() const override;
  log::Logger Log() const override { return log_; }

 protected:
  // `network` in lower case.
  ProtocolBase(std::string network, bool reliable, bool streamed, const log::Logger& log);
  // Needs the object's final address, so called by each constructor.
  const std::string& Ptr() const { return ptr_; }
  // Resolves the target's host (an address literal at once, a name through the resolver).
  common::Result<asio::ip::address> ResolveHost(const Target& target, const common::dns::Resolver* resolver) const;

  const std::string network_;

 private:
  const bool reliable_;
  const bool streamed_;
  const std::string ptr_;

 protected:
  log::Logger log_;
};

class UdpProtocol final : public ProtocolBase {
 public:
  static std::shared_ptr<UdpProtocol> New(ProtocolInputs inputs);

  common::async::Signal Done() const override { return pool_->Done(); }
  common::Result<sip::Port> Listen(Target target, std::span<const ListenOption* const> options) override;
  common::Result<void> Send(Target target, const sip::Message& message) override;
  // As Send; `printed` gets the bytes of the datagram.
  common::Result<void> Send(Target target, const sip::Message& message, std::string& printed);
  // One datagram of `bytes` to `target`, through the listening socket of the port that
  // `source` ("host:port") names; `message`, when given, is what the bytes print, for the
  // trace line.
  common::Result<void> SendBytes(Target target, std::string_view source, std::string_view bytes,
                                 const sip::Message* message = nullptr);

  explicit UdpProtocol(ProtocolInputs inputs);

 private:
  common::Result<asio::ip::udp::endpoint> Resolve(Target& target) const;
  // The listening socket of `port`, or null.
  ConnectionPtr Socket(sip::Port port) const;

  ProtocolInputs inputs_;
  std::shared_ptr<ConnectionPool> pool_;
  // The sockets that Listen filed in the pool, by port, for the sends: a handful of entries,
  // read on every send without formatting a pool key. The pool owns them.
  mutable util::SharedSpinLock sockets_mu_;
  std::vector<std::pair<sip::Port, std::weak_ptr<Connection>>> sockets_;
};

}  // namespace sipstack::transport
