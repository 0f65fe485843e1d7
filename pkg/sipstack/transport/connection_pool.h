#pragma once
// The connections of one protocol, each filed under its key with a connection handler that
// reads it, parses what arrives, stamps every message (destination, transport, source, and a
// request's Via "received" and "rport") and hands it up to the transport layer. The pool's
// serve task decides what a handler's failure means: an expired stream is dropped quietly,
// an ended or broken stream is dropped and its error passed up, any other error is passed up
// and the connection kept. The datagram socket of a UDP listen is never dropped for a failed
// read: only the owner's stop closes it.
//
// A datagram socket's handler empties the socket into a backlog before it hands up each
// message, and hands up the oldest of the highest class first (DatagramBacklog): responses
// and a live call's requests, then new calls (with their CANCEL) and OPTIONS, then the rest.
// Past the backlog's bound the lowest class waiting is shed, a request answered 503 at once;
// so is a new call that the owner's admission refuses (DatagramLimits::refuse_call), before
// it is handed up.
//
// A handler hands its messages straight to the pool's owner, and its failures to the pool's
// serve task, which decides on them and passes the errors on: the pool has nothing to decide
// about a message, and a stage between would only hand it on. Every hand-over is a rendezvous
// that gives up when the sender's stop signal closes, so that stopping always completes.
//
// No peer holds a stream connection for nothing: a connection idles at most its time to
// live, an accepted one only a short while until its first whole message, and a message
// begun must be whole within the head timeout. When a protocol is at its connection limit,
// the oldest accepted connection that has not sent a whole message yet makes room for the
// new one (DropOldestSilent).

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "pkg/common/async/chan.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/async/wait_group.h"
#include "pkg/common/error.h"
#include "pkg/sipstack/log/logger.h"
#include "pkg/sipstack/sip/message.h"
#include "pkg/sipstack/timing/timer.h"
#include "pkg/sipstack/transport/connection.h"
#include "pkg/sipstack/transport/datagram_backlog.h"

namespace sipstack::transport {

using Duration = std::chrono::steady_clock::duration;

// What the pools of every protocol hand to the transport layer: a received message or an error.
using ProtocolEvent = std::variant<sip::MessagePtr, common::Error>;
using ProtocolEvents = common::async::Chan<ProtocolEvent>;

// Where a handler hands a message it read, in place of the pool's output: true once the
// message was taken, false when it was not (the receiver stopped). `stop` is the handler's
// own, for a sink that gives up with the handler.
using MessageSink = std::function<asio::awaitable<bool>(sip::MessagePtr message, common::async::Signal stop)>;

// A handler's failure on its way to the pool: the ConnectionHandlerError, the error it wraps
// (what goes up) and the key of the handler.
struct HandlerFailure {
  common::Error err;
  common::Error inner;
  ConnectionKey key;
};

// The deadlines of a connection's handler; a duration of zero or less never passes.
struct HandlerTimes {
  // Idle time, renewed by every message passed up.
  Duration ttl{};
  // An accepted connection: it may idle only `first_message_ttl` until its first whole
  // message, and it is the first to make room when its protocol is at its limit.
  bool accepted = false;
  Duration first_message_ttl{};
  // Streams: a message begun must be whole within this long.
  Duration head_timeout{};
};

class ConnectionHandler : public log::Loggable, public std::enable_shared_from_this<ConnectionHandler> {
 public:
  // Messages go to `pass_up`, or without one to `output`; failures to `events`; `log` is the
  // pool's. A datagram socket keeps what it read by `datagrams`.
  ConnectionHandler(ConnectionPtr connection, HandlerTimes times, common::async::Chan<HandlerFailure> events,
                    ProtocolEvents output, MessageSink pass_up, sip::MessageMapper mapper, const log::Logger& log,
                    std::shared_ptr<const DatagramLimits> datagrams = nullptr);

  // Closes the connection, which ends its reading; acts once.
  void Cancel();
  const ConnectionPtr& Connection() const { return connection_; }
  common::async::Signal Done() const { return done_; }
  // Whether the expiry (the idle deadline, or the head deadline of a message begun) has
  // passed; never for a handler without deadlines.
  bool Expired() const;
  std::chrono::steady_clock::time_point Expiry() const;
  const ConnectionKey& Key() const { return connection_->Key(); }
  // Whether a whole message came on the connection.
  bool Spoke() const { return spoke_.load(std::memory_order_relaxed); }
  // Reads until the connection's reading ends, then closes Done.
  asio::awaitable<void> Serve();
  std::string String() const;
  log::Logger Log() const override { return log_; }

 private:
  asio::awaitable<void> ReadDatagrams();
  // Moves what waits in the socket into the backlog, one datagram a buffer of `batch` at a
  // time, shedding past the backlog's bound.
  common::Result<void> DrainSocket(DatagramBacklog& backlog, std::span<const std::span<char>> batch);
  // Answers a request refused as it is read 503 where it can, and counts it under `reason`.
  void Refuse(std::string_view bytes, const asio::ip::udp::endpoint& from, std::string_view reason);
  asio::awaitable<void> ReadStream();
  asio::awaitable<void> WatchExpiry();
  asio::awaitable<void> HandleMessage(sip::MessagePtr message, std::string_view host, sip::Port port);
  asio::awaitable<void> HandleError(common::Error err, std::string_view source);
  // The stamp of a request whose top Via needs nothing added and still waits as received text
  // of the common shape: its source is set from the text, without the Via being decoded; false
  // (and nothing done) for any other request.
  bool SourceFromWaitingVia(sip::Message& request, std::string_view host, sip::Port port) const;
  // After a stream's read: starts the head deadline when the parser holds part of a message,
  // ends it when it holds none.
  void WatchHead(bool midway);
  // Sets the expiry to the nearer deadline and the timer to it (on the strand).
  void Rearm();

  using Clock = std::chrono::steady_clock;
  ConnectionPtr connection_;
  const HandlerTimes times_;
  common::async::Chan<HandlerFailure> events_;
  ProtocolEvents output_;
  MessageSink pass_up_;
  sip::MessageMapper mapper_;
  const std::shared_ptr<const DatagramLimits> datagrams_;
  std::unique_ptr<timing::Timer> timer_;
  std::atomic<Clock::rep> expiry_{0};  // steady ticks; 0 never
  std::atomic<bool> spoke_{false};
  // On the strand: the deadlines that make the expiry; nullopt for none.
  std::optional<Clock::time_point> idle_at_;
  std::optional<Clock::time_point> head_at_;
  common::async::Signal canceled_;
  common::async::Signal done_;
  const std::string ptr_;
  log::Logger log_;
  const log::Logger pool_log_;  // for the lines of a message passed up
  // Stamped on every message it reads (Message::StampReceived), one map for them all.
  const log::Fields message_fields_;
};

class ConnectionPool : public log::Loggable, public std::enable_shared_from_this<ConnectionPool> {
 public:
  // The pool serves until `cancel` closes, then drops every connection, waits for their
  // handlers and closes Done. Its handlers hand what they read to `pass_up` (without one, into
  // `output`), the pool the errors into `output`; its datagram sockets keep what they read by
  // `datagrams`.
  static std::shared_ptr<ConnectionPool> New(const asio::any_io_executor& executor, ProtocolEvents output,
                                             common::async::Signal cancel, sip::MessageMapper mapper,
                                             const log::Logger& log, MessageSink pass_up = {},
                                             DatagramLimits datagrams = {});

  std::vector<ConnectionPtr> All() const;
  common::async::Signal Done() const { return done_; }
  common::Result<void> Drop(const ConnectionKey& key);
  void DropAll();
  common::Result<ConnectionPtr> Get(const ConnectionKey& key) const;
  std::size_t Length() const;
  common::Result<void> Put(ConnectionPtr connection, Duration ttl);
  common::Result<void> Put(ConnectionPtr connection, HandlerTimes times);
  // Closes and drops the oldest accepted connection that has not sent a whole message yet;
  // false when there is none.
  bool DropOldestSilent();
  std::string String() const;
  log::Logger Log() const override { return log_; }

  ConnectionPool(const asio::any_io_executor& executor, ProtocolEvents output, common::async::Signal cancel,
                 sip::MessageMapper mapper, const log::Logger& log, MessageSink pass_up = {},
                 DatagramLimits datagrams = {});

 private:
  asio::awaitable<void> ServeHandlers();
  asio::awaitable<void> DisposeOnCancel();
  // False when the pool stops.
  asio::awaitable<bool> HandleFailure(HandlerFailure failure);
  std::shared_ptr<ConnectionHandler> Find(const ConnectionKey& key) const;
  common::Result<void> DropLocked(const ConnectionKey& key);

  asio::any_io_executor executor_;
  ProtocolEvents output_;
  MessageSink pass_up_;
  const std::shared_ptr<const DatagramLimits> datagrams_;
  common::async::Signal cancel_;
  common::async::Signal done_;
  sip::MessageMapper mapper_;
  common::async::Chan<HandlerFailure> handler_events_;
  common::async::WaitGroup live_;
  common::async::WaitGroup serving_;
  const std::string ptr_;
  log::Logger log_;
  mutable std::shared_mutex mu_;
  std::unordered_map<ConnectionKey, std::shared_ptr<ConnectionHandler>> store_;  // under mu_
  // Under mu_: the accepted connections in the order they came; the ones since gone or
  // heard from leave lazily.
  std::deque<std::weak_ptr<ConnectionHandler>> silent_;
};

}  // namespace sipstack::transport
