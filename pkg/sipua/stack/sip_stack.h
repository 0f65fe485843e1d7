#pragma once
// The SIP stack front end: the one object through which the service speaks SIP. It builds the
// transport layer and the transaction layer over it, opens listeners, routes every new
// server transaction (and every ACK that matched none) to the handler registered for its
// method, answers 405 where none is, refuses a request that fails the checks of RFC 3261
// 8.2 before any handler sees it, stamps the automatic headers on everything it sends,
// acknowledges again the retransmitted 2xx of INVITEs it answered in the last 60 s and hands
// ended stream connections to one callback.
//
//   auto stack = SipStack::New(executor, {.Host = "127.0.0.1", .UserAgent = "sipserver"});
//   (*stack)->Listen("udp", "127.0.0.1:5060");
//   (*stack)->OnRequest("OPTIONS", [](sip::RequestPtr req, ServerTxPtr tx) -> asio::awaitable<void> {...});
//   ...
//   (*stack)->Shutdown();   // from a thread that is not one of the executor's
//
// Handlers are coroutines, each run in a task of its own; the stack waits for those still
// running when it shuts down. The transaction layer hands up on unbuffered queues; new
// requests and ACKs are routed by the task that receives them, the other events go through
// one dispatch task, and neither ever waits on a handler.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "pkg/common/async/signal.h"
#include "pkg/common/async/wait_group.h"
#include "pkg/common/error.h"
#include "pkg/ipfilter/ip_filter.h"
#include "pkg/sipstack/log/logger.h"
#include "pkg/sipstack/sip/message.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/response.h"
#include "pkg/sipstack/sip/transaction.h"
#include "pkg/sipstack/transaction/common_tx.h"
#include "pkg/sipstack/transport/datagram_backlog.h"
#include "pkg/sipstack/transport/stream_settings.h"
#include "pkg/sipstack/transport/target.h"

namespace sipstack::transport {
class Layer;
}
namespace sipstack::transaction {
class Layer;
}

namespace sipua::stack {

namespace asio = boost::asio;
namespace sip = sipstack::sip;

using ServerTxPtr = std::shared_ptr<sip::ServerTransaction>;
using ClientTxPtr = std::shared_ptr<sip::ClientTransaction>;

// A handler of one method: the request and its server transaction (null for an ACK).
using RequestHandler = std::function<asio::awaitable<void>(sip::RequestPtr, ServerTxPtr)>;
// Told of every stream connection that ended (a transport ConnectionError).
using ConnectionErrorHandler = std::function<void(const common::Error&)>;

// The server side of digest authentication, put in front of the handlers (the digest
// package's ServerAuthorizer implements it).
class RequestAuthenticator {
 public:
  virtual ~RequestAuthenticator() = default;
  struct Outcome {
    std::string user;
    bool ok = false;  // false: the authenticator has answered the request itself
  };
  virtual Outcome Authenticate(const sip::RequestPtr& request, const ServerTxPtr& tx) = 0;
};

struct ServerAuthManager {
  std::shared_ptr<RequestAuthenticator> Authenticator;  // null: no challenge at all
  std::function<bool(const sip::Request&)> RequiresChallenge;
};

// The User-Agent of messages when none is configured.
inline constexpr std::string_view kDefaultUserAgent = "sipua";
// The methods every Allow header starts with, in this order.
inline constexpr std::string_view kBaseAllow[] = {"INVITE", "ACK", "BYE", "CANCEL", "INFO", "OPTIONS"};

struct SipStackConfig {
  // The name or address the stack calls itself by; empty: the host's first IPv4 address.
  std::string Host;
  // "host:port" of the one DNS server to ask; empty: the system resolver.
  std::string Dns;
  // The option tags of the automatic Supported header.
  std::vector<std::string> Extensions;
  sip::MessageMapper MsgMapper;
  ServerAuthManager AuthManager;
  std::string UserAgent;
  std::shared_ptr<const ipfilter::IPFilter> IPFilter;
  // 0 panic .. 6 trace.
  int LogLevel = 5;
  // RFC 3261 timer values of the transaction layer (tests scale them down).
  sipstack::transaction::TimerValues Timers;
  // Deadlines and bounds of stream connections, and the bounds on live server transactions.
  sipstack::transport::StreamSettings Streams;
  sipstack::transaction::TxLimits TxLimits;
  // What a UDP socket keeps of what it read and has not handed up, and what it sheds.
  sipstack::transport::DatagramLimits Datagrams;
  // How long an answered INVITE is remembered for acknowledging retransmitted 2xx.
  std::chrono::milliseconds RememberInvites = std::chrono::seconds(60);
};

// The automatic headers of one message (see SipStack::Send): Allow and Supported on INVITE,
// REGISTER, OPTIONS, REFER and NOTIFY requests and on their final responses when absent;
// User-Agent (the configured value replaces one present; without one configured a message
// that has none gets kDefaultUserAgent); Content-Length from the body when absent.
// `allow` is the whole method list of the Allow header.
void AddAutomaticHeaders(sip::Message& message, const std::vector<std::string>& allow,
                         const std::vector<std::string>& extensions, std::string_view user_agent);

class SipStack : public std::enable_shared_from_this<SipStack> {
 public:
  // Resolves the own address (the error "resolve host IP failed: %s"), builds both layers
  // and starts the dispatch task.
  static common::Result<std::shared_ptr<SipStack>> New(const asio::any_io_executor& executor, SipStackConfig config);
  ~SipStack();

  // `network` in any case; `addr` "host:port" (port 0: the system chooses). Gives the bound
  // port; the first listener of each network is the one GetNetworkInfo tells.
  common::Result<sip::Port> Listen(std::string_view network, std::string_view addr);
  common::Result<sip::Port> ListenTLS(std::string_view network, std::string_view addr,
                                      const sipstack::transport::TLSConfig* tls);

  // Registers or replaces the handler of `method` (compared exactly).
  void OnRequest(std::string method, RequestHandler handler);
  void OnConnectionError(ConnectionErrorHandler handler);

  // A branch on the top Via (a new hop after the Route headers without one), the automatic
  // headers, then a client transaction.
  common::Result<ClientTxPtr> Request(const sip::RequestPtr& request);
  // The automatic headers, then the transaction layer finds the server transaction.
  common::Result<ServerTxPtr> Respond(const sip::ResponsePtr& response);
  // A response made from `request` with `headers` appended, then Respond; fails with
  // "respond '%d %s' failed: %w".
  common::Result<ServerTxPtr> RespondOnRequest(const sip::Request& request, sip::StatusCode code, std::string reason,
                                              std::string body, const sip::HeaderList& headers);
  // Prepared as for Request (a response gets the automatic headers), then straight to the
  // transport layer.
  common::Result<void> Send(const sip::MessagePtr& message);
  // As Send, and gives back what went out (for Resend).
  common::Result<sip::SentMessage> SendKept(const sip::MessagePtr& message);
  // The bytes of a message Send sent, again and unchanged (they carry the automatic headers
  // already), straight to the transport layer.
  common::Result<void> Resend(const sip::SentMessage& sent);

  // The ACK of a 2xx answer, sent directly; a failure is logged. The INVITE is remembered for
  // RememberInvites with the ACK of each dialog it made (each To tag of a 2xx): a retransmitted
  // 2xx gets the same ACK again, byte for byte (RFC 3261 13.2.2.4), whether it still matches
  // the INVITE's transaction or comes after it.
  void AckInviteRequest(const sip::RequestPtr& invite, const sip::Response& response);
  // A CANCEL of `invite`, sent directly; a failure is logged.
  void CancelRequest(const sip::Request& invite, const sip::Response* response);

  // The RFC 3261 timer values of the transactions.
  const sipstack::transaction::TimerValues& Timers() const { return config_.Timers; }
  // Whether the transport layer's `network` delivers by itself (no retransmissions over it).
  bool IsReliable(std::string_view network) const;

  // The stack's host text and the first listening port of `network` (else its default port).
  sipstack::transport::Target GetNetworkInfo(std::string_view network) const;

  // Stops sending, then the transaction layer, then the transport layer, then waits for the
  // routing and handler tasks still running. Runs once; later calls wait for the first.
  asio::awaitable<void> ShutdownAsync();
  // Blocking form, for a thread that runs none of the executor's work.
  void Shutdown();
  bool Running() const { return running_.load(); }
  // Closed once the shutdown is complete.
  common::async::Signal Done() const { return done_; }

  const sipstack::log::Logger& Log() const { return log_; }
  const asio::any_io_executor& Executor() const { return executor_; }
  // The layers, for tests of the shutdown order.
  const std::shared_ptr<sipstack::transport::Layer>& TransportLayer() const { return tp_; }
  const std::shared_ptr<sipstack::transaction::Layer>& TransactionLayer() const { return tx_; }

  SipStack(const asio::any_io_executor& executor, SipStackConfig config);

 private:
  class SipTransport;
  struct DispatchEvent;

  common::Result<void> Init();
  void PrepareRequest(sip::Message& request) const;
  void StampHeaders(sip::Message& message) const;
  // What Send does before the transport layer: the running check, then PrepareRequest or
  // StampHeaders.
  common::Result<void> Prepare(sip::Message& message);
  // The whole method list of the Allow header, made again whenever a handler is registered.
  std::shared_ptr<const std::vector<std::string>> AllowedMethods() const;
  common::Result<void> CheckRunning() const;
  asio::awaitable<void> Serve();
  void Route(sip::RequestPtr request, ServerTxPtr tx);
  asio::awaitable<void> Answer405(sip::RequestPtr request, ServerTxPtr tx);
  // The checks of RFC 3261 8.2 on a request that matches no transaction, before anything is
  // made of it: a request that fails is answered here without a transaction (505 for the SIP
  // version, 400 for a missing or malformed header or a CSeq method of another request, 420
  // with Unsupported for an option tag it requires that Extensions lacks) or, without a
  // Via or being an ACK, dropped; one line is logged either way. False: refused.
  bool Screen(const sip::RequestPtr& request);
  // The option tags of the request's Require headers not among Extensions (none for ACK and
  // CANCEL).
  std::vector<std::string> UnsupportedOptions(const sip::Request& request) const;
  void HandleTransportError(const common::Error& err);
  void Forget(const sip::TransactionKey& key);

  const asio::any_io_executor executor_;
  std::atomic<bool> running_{false};
  std::atomic<bool> shutdown_started_{false};
  // Cleared when the dispatch task ends: new requests and ACKs are no longer routed.
  std::atomic<bool> routing_{true};
  const SipStackConfig config_;
  std::string host_;
  asio::ip::address ip_;
  sipstack::log::Logger log_;
  std::unique_ptr<SipTransport> transport_;
  std::shared_ptr<sipstack::transport::Layer> tp_;
  std::shared_ptr<sipstack::transaction::Layer> tx_;
  common::async::WaitGroup hwg_;  // routing and handler tasks in flight
  common::async::Signal done_;

  mutable std::shared_mutex ports_mu_;
  std::map<std::string, sip::Port, std::less<>> listen_ports_;  // by upper-case network

  mutable std::shared_mutex hmu_;
  std::map<std::string, std::shared_ptr<const RequestHandler>, std::less<>> handlers_;
  std::shared_ptr<const std::vector<std::string>> allow_ = std::make_shared<const std::vector<std::string>>(
      std::begin(kBaseAllow), std::end(kBaseAllow));
  ConnectionErrorHandler on_connection_error_;

  struct AnsweredInvite {
    sip::RequestPtr invite;
    std::vector<std::pair<std::string, sip::SentMessage>> acks;  // by the 2xx's To tag
  };
  // The ACK sent before for the dialog of `tag` of the INVITE remembered under `key`, or nullopt.
  std::optional<sip::SentMessage> RememberedAck(const sip::TransactionKey& key, const std::string& tag) const;
  // Remembers `invite` (if it was not) and the ACK sent for the dialog of `tag`.
  void RememberAck(const sip::TransactionKey& key, const sip::RequestPtr& invite, const std::string& tag,
                   sip::SentMessage ack);

  mutable std::shared_mutex invites_mu_;
  std::unordered_map<sip::TransactionKey, AnsweredInvite> invites_;
};

}  // namespace sipua::stack
