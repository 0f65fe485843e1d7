#pragma once
// The SIP stack's one door to the network. It makes the protocols on first use by network
// name, listens through them, sends requests (top Via rewritten to our address, names
// resolved by DNS SRV) and responses (to their destination as they are), and merges what
// every protocol receives into one queue of messages and one of errors, after checking each
// message's source against the IP whitelist.
//
//   auto layer = Layer::New(executor, own_ip, resolver, {}, log, filter);
//   auto port = layer->Listen("udp", "127.0.0.1:0", {});
//   co_await layer->Messages().Receive();
//   layer->Send(response);      // never blocks; an error names the protocol and the target
//   layer->Cancel(); co_await layer->Done().Wait();
//
// Send never blocks its caller (the transaction dispatch path): a request to a name whose
// look-ups are not in the DNS cache is sent by a task of its own once they are answered, and
// fails later, to the request-failure sink, when they fail.

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "pkg/common/async/chan.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/error.h"
#include "pkg/ipfilter/ip_filter.h"
#include "pkg/sipstack/log/logger.h"
#include "pkg/sipstack/sip/message.h"
#include "pkg/sipstack/transport/protocol.h"
#include "pkg/common/dns/resolver.h"
#include "pkg/sipstack/transport/target.h"

namespace sipstack::transport {

// Answered by network name in any case: UDP is neither; TCP, TLS, WS and WSS are both.
bool IsReliableNetwork(std::string_view network);
bool IsStreamedNetwork(std::string_view network);

// Told of a request that failed after its Send had returned (a dial, a handshake, a queued
// stream write, a name lookup): its note names the client transaction that waits for it.
using RequestFailureSink = std::function<void(const MessageNote& note, const common::Error& err)>;

class Layer : public log::Loggable, public std::enable_shared_from_this<Layer> {
 public:
  // `ip` is written as the host of every outgoing request's top Via; `resolver` answers SRV
  // and address lookups; `filter` (null: everyone) is checked on every received message.
  static std::shared_ptr<Layer> New(const asio::any_io_executor& executor, asio::ip::address ip,
                                    std::shared_ptr<const common::dns::Resolver> resolver, sip::MessageMapper mapper,
                                    const log::Logger& log, std::shared_ptr<const ipfilter::IPFilter> filter,
                                    StreamSettings stream = {}, DatagramLimits datagrams = {});

  void Cancel();
  common::async::Signal Done() const { return done_; }
  common::async::Chan<common::Error> Errors() const { return errs_; }
  bool IsReliable(std::string_view network) const { return IsReliableNetwork(network); }
  bool IsStreamed(std::string_view network) const { return IsStreamedNetwork(network); }
  // `addr` is "host:port"; gives the bound port (the system's choice for port 0).
  common::Result<sip::Port> Listen(std::string_view network, std::string_view addr,
                                   std::span<const ListenOption* const> options = {});
  common::async::Chan<sip::MessagePtr> Messages() const { return msgs_; }
  // Replaces the sink of late request failures (none at first); such a failure goes up on
  // Errors as well.
  void OnRequestFailed(RequestFailureSink sink);
  common::Result<void> Send(const sip::MessagePtr& message);
  // As Send, and gives back what went out; a response over UDP is printed once for both.
  common::Result<sip::SentMessage> SendKept(const sip::MessagePtr& message);
  // Sends the bytes of a message sent before, unchanged, from the socket of its source to its
  // destination. Datagram networks only: a stream message goes out again through Send.
  common::Result<void> Resend(const sip::SentMessage& sent);
  std::string String() const;
  log::Logger Log() const override { return log_; }

  Layer(const asio::any_io_executor& executor, asio::ip::address ip, std::shared_ptr<const common::dns::Resolver> resolver,
        sip::MessageMapper mapper, const log::Logger& log, std::shared_ptr<const ipfilter::IPFilter> filter,
        StreamSettings stream = {}, DatagramLimits datagrams = {});

 private:
  common::Result<ProtocolPtr> GetProtocol(std::string_view network);
  // Send; `printed`, when given, gets the bytes that went out.
  common::Result<void> Deliver(const sip::MessagePtr& message, std::string* printed);
  common::Result<void> SendRequest(sip::Message& request);
  // Logs and sends the request through `protocol` to `target`, its host an address.
  common::Result<void> SendResolved(Protocol& protocol, const Target& target, const sip::Message& request);

  // The answers that one request's look-ups fetched (an answer with TTL 0 is not cached).
  struct Fetched {
    std::map<std::string, common::dns::SrvAnswer, std::less<>> srv;  // by name
    std::map<std::string, common::dns::IPAnswer, std::less<>> ip;    // by host
  };
  // The look-up that a walk found unanswered.
  struct Missing {
    bool srv = false;
    std::string name;
  };
  // Where a request to the name `target` goes: the address of the first SRV record's host
  // with its port, else the name's own address, from `fetched` or the cache; nullopt, with
  // the look-up it needs in `missing`, while one is not answered.
  std::optional<common::Result<Target>> WalkTarget(std::string_view proto, const Protocol& protocol, Target target,
                                                   const Fetched& fetched, Missing& missing) const;
  // Fetches what the walk misses until it has an answer, then sends; a failure goes to the
  // request-failure sink and up on the errors.
  asio::awaitable<void> SendWhenResolved(ProtocolPtr protocol, sip::MessagePtr request, Target target, Missing missing);
  asio::awaitable<void> ServeProtocols();
  // Checks a received message and puts it into msgs_; false when it was not taken there.
  // Static with the layer as a value: a handler's task runs it, and the frame keeps the layer.
  static asio::awaitable<bool> HandleMessage(std::shared_ptr<Layer> self, sip::MessagePtr message);
  asio::awaitable<void> HandleError(common::Error err);
  // A request's failure after its Send returned: to the sink, when the note names a request.
  void RequestFailed(const MessageNote& note, const common::Error& err) const;
  asio::awaitable<void> Dispose();

  asio::any_io_executor executor_;
  const asio::ip::address ip_;
  const std::string via_host_;
  std::shared_ptr<const common::dns::Resolver> resolver_;
  std::shared_ptr<common::dns::AsyncResolver> dns_;  // from resolver_'s server; null without one
  sip::MessageMapper mapper_;
  std::shared_ptr<const ipfilter::IPFilter> filter_;
  const StreamSettings stream_;
  const DatagramLimits datagrams_;
  common::async::Chan<sip::MessagePtr> msgs_;
  common::async::Chan<common::Error> errs_;
  ProtocolEvents pevents_;
  common::async::Signal canceled_;
  common::async::Signal done_;
  const std::string ptr_;
  log::Logger log_;

  mutable std::shared_mutex sink_mu_;
  std::shared_ptr<const RequestFailureSink> request_failed_;  // under sink_mu_

  mutable std::shared_mutex protocols_mu_;
  std::map<std::string, ProtocolPtr, std::less<>> protocols_;  // by lower-case network
  mutable std::shared_mutex ports_mu_;
  std::map<std::string, std::vector<sip::Port>, std::less<>> listen_ports_;  // by upper-case network
};

}  // namespace sipstack::transport
