#pragma once
// WsConn: one call's WebSocket to the platform signalling service. It dials the service with
// the call's ticket, runs a reader and a writer task, hands every server message to the
// message callback (one at a time, in arrival order), keeps the recent messages so that a
// request can wait for its answer, and passes the ICE servers of "server:you_joined" to the
// you-joined hook before the callback sees the message. It never reconnects by itself.
//
//   auto ws = WsConn::New(executor, config, log, on_message, on_you_joined);
//   auto session_id = co_await ws->Connect(ticket);
//   uint64_t mark = ws->ArrivalMark();          // before the request goes out
//   ws->Send(model::EncodeRequest(...));
//   auto answer = co_await ws->ReadAnswerWithMethodName("server:response:...", mark);
//   ws->Disconnect("reason");
//
// An answer wait takes only a message that arrived after its mark, has one deadline for the
// whole wait (however many other messages arrive meanwhile), and ends at once with
// "connection closed" when the connection ends. Plain "ws" and TLS "wss" URLs are dialled,
// the latter verified against the system's trusted authorities (OpenSSL's default paths,
// SSL_CERT_FILE included) and the host name; an HTTP proxy named by the environment
// (http_proxy for ws, https_proxy for wss, unless no_proxy names the host) is passed with a
// CONNECT request.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "pkg/common/async/chan.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/error.h"
#include "pkg/webrtc/model/messages.h"
#include "tools/pkg/logger/logger.h"

namespace webrtc::websocket {

namespace asio = boost::asio;

// The signalling settings, filled from the service configuration's WsClient section.
struct Config {
  std::string Url;
  int64_t ReadAnswerTimeoutSec = 5;
  std::string Version;
};

// Runs on the reader task for every message but the heartbeat; an error it returns is
// logged and reading goes on. A callback that waits holds back the later messages.
using MessageCallback = std::function<asio::awaitable<common::Result<void>>(model::BaseRequest)>;
using YouJoinedCallback = std::function<void(const std::vector<model::TurnServer>&)>;

// Timings of one connection; tests scale them down.
struct Timings {
  std::chrono::steady_clock::duration answer_timeout = std::chrono::seconds(5);
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(45);
  std::chrono::steady_clock::duration close_write_timeout = std::chrono::seconds(1);
  std::chrono::steady_clock::duration close_linger = std::chrono::milliseconds(200);
};

inline constexpr std::size_t kAnswerQueueCapacity = 100;
inline constexpr std::size_t kSendQueueCapacity = 100;

class Transport;

class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  static std::shared_ptr<WsConn> New(const asio::any_io_executor& executor, const Config& config,
                                     logger::Logger log, MessageCallback callback,
                                     YouJoinedCallback you_joined);
  static std::shared_ptr<WsConn> New(const asio::any_io_executor& executor, const Config& config,
                                     const Timings& timings, logger::Logger log, MessageCallback callback,
                                     YouJoinedCallback you_joined);
  ~WsConn();

  // Dials and starts the two tasks; returns the session id placed in the URL. Call once.
  asio::awaitable<common::Result<std::string>> Connect(std::string ticket);

  void RegisterOnMessageCallback(MessageCallback callback);
  void RegisterYouJoinedCallback(YouJoinedCallback hook);

  // The number of the newest message received so far; an answer wait given this mark takes
  // only messages that arrive later. Take it before the request is queued.
  uint64_t ArrivalMark() const;
  // The raw bytes of the first message named `method` that arrived after `after`, taken out
  // of the answer queue. Fails with "errTimeout" when none came within the answer timeout,
  // with "connection closed" when the connection ended first, and with the decoder's error
  // when a message that arrived after the mark was not a readable envelope.
  asio::awaitable<common::Result<std::string>> ReadAnswerWithMethodName(std::string method, uint64_t after);

  // Queues one message for the writer without waiting: "sendQueueOverload" when the queue
  // is full, "connection closed" once the connection has ended.
  common::Result<void> Send(std::string message);

  // Ends the connection: the end signal at once, then a close frame (1000 "normal closure")
  // and the socket closed shortly after. Any number of calls; always succeeds.
  common::Result<void> Disconnect(std::string_view reason);

  // Raised once when the connection ends (a failed read or Disconnect).
  const common::async::Signal& FinishCan() const { return finish_; }

  // A new time-based (version 1) UUID in its 36-character text form.
  static common::Result<std::string> RandUUID();

 private:
  struct Received {
    uint64_t seq;
    std::string method;
    std::optional<common::Error> error;
    std::string raw;
  };

  WsConn(const asio::any_io_executor& executor, const Config& config, const Timings& timings, logger::Logger log,
         MessageCallback callback, YouJoinedCallback you_joined);

  asio::awaitable<void> ReadLoop(std::shared_ptr<Transport> transport);
  asio::awaitable<void> WriteLoop(std::shared_ptr<Transport> transport);
  asio::awaitable<void> OnMessage(std::string raw);
  void CheckYouJoined(const model::BaseRequest& message);
  void Finish();
  void WakeWaiters();

  const std::string url_;
  const std::string version_;
  const Timings timings_;
  logger::Logger log_;
  asio::strand<asio::any_io_executor> strand_;

  std::shared_ptr<Transport> transport_;  // set once by Connect, before the tasks start

  mutable std::mutex mu_;  // guards the answer queue, the waiters and the callbacks
  std::deque<Received> received_;
  uint64_t last_seq_ = 0;
  std::vector<common::async::Signal> waiters_;
  MessageCallback callback_;
  YouJoinedCallback you_joined_;

  common::async::Chan<std::string> to_send_{kSendQueueCapacity};
  common::async::Signal finish_;
  std::atomic<bool> close_requested_{false};
};

// The dialled URL of a configured one: scheme, host and port kept, the path "/wss" and the
// query "ticket=..&session_id=..&socket_version=..&subscription_version=2.0", each value
// percent-encoded (RFC 3986: only unreserved characters stay as they are).
common::Result<std::string> SignallingURL(std::string_view configured, std::string_view ticket,
                                          std::string_view session_id, std::string_view version);
std::string PercentEncode(std::string_view value);
// The URL with the ticket's value replaced by "***", for the log.
std::string MaskTicket(std::string_view url);

// The HTTP proxy that the environment names for a URL of this scheme and host, or none.
std::optional<std::string> ProxyFor(std::string_view scheme, std::string_view host);

}  // namespace webrtc::websocket
