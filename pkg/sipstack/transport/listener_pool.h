#pragma once
// The listening sockets of one stream protocol, each filed under its key with a listener
// handler whose accept loop checks every new peer against the IP whitelist, opens the
// accepted socket as a Connection (the server handshake runs in a task of its own per
// socket, under its deadline, never in the accept loop) and hands it to the pool's serve
// task, which passes it to the protocol. A temporary accept failure (no descriptors, no
// buffers, an aborted connection) is logged, rate-limited, and retried after a back-off; any
// other failure ends the listener, which goes up as a ListenerHandlerError.

#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pkg/common/async/chan.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/async/wait_group.h"
#include "pkg/common/error.h"
#include "pkg/ipfilter/ip_filter.h"
#include "pkg/sipstack/log/logger.h"
#include "pkg/sipstack/transport/connection.h"
#include "pkg/sipstack/transport/connection_pool.h"

namespace sipstack::transport {

// "tcp:0.0.0.0:5060": the protocol's network, 0.0.0.0 whatever the host, the port.
using ListenerKey = std::string;

// The server handshakes running on one listener. Stopping the listener aborts them at once:
// a peer that never finishes its handshake holds up no stop.
class OpenHandshakes {
 public:
  using Abort = std::function<void()>;
  // Keeps `abort` until Remove; once stopped, runs it at once instead. The id is for Remove.
  std::uint64_t Add(Abort abort);
  // After Remove returns, the abort of `id` is not running and never will.
  void Remove(std::uint64_t id);
  // Runs every abort kept and every later one.
  void AbortAll();

 private:
  std::mutex mu_;
  bool stopped_ = false;                               // under mu_
  std::uint64_t next_ = 1;                             // under mu_
  std::unordered_map<std::uint64_t, Abort> running_;   // under mu_
};

// Opens an accepted socket (on its own strand) as a connection of the protocol: runs the
// server handshake, with its abort kept in `handshakes` meanwhile, or gives an error that
// closes the socket.
using AcceptedOpener = std::function<asio::awaitable<common::Result<ConnectionPtr>>(
    asio::ip::tcp::socket socket, Strand strand, std::shared_ptr<OpenHandshakes> handshakes)>;

// A listening socket and what its accepted sockets become.
struct StreamListener {
  asio::ip::tcp::acceptor acceptor;
  std::string network;  // lower case
  AcceptedOpener open;
  // True when one more connection may be accepted now: there is room, or the oldest that
  // had sent nothing whole yet was closed to make it.
  std::function<bool()> admit;

  std::string Network() const;  // upper case
};

class ListenerHandler : public log::Loggable, public std::enable_shared_from_this<ListenerHandler> {
 public:
  using Event = std::variant<ConnectionPtr, HandlerFailure>;

  ListenerHandler(ListenerKey key, std::unique_ptr<StreamListener> listener, common::async::Chan<Event> events,
                  const log::Logger& log, std::shared_ptr<const ipfilter::IPFilter> filter);

  // Closes the listening socket, which ends the accept loop; acts once.
  void Cancel();
  common::async::Signal Done() const { return done_; }
  const ListenerKey& Key() const { return key_; }
  StreamListener& Listener() const { return *listener_; }
  log::Logger Log() const override { return log_; }
  asio::awaitable<void> Serve();
  std::string String() const;

 private:
  asio::awaitable<void> AcceptConnections();
  asio::awaitable<void> OpenAccepted(asio::ip::tcp::socket socket, Strand strand, std::string remote);

  const ListenerKey key_;
  std::unique_ptr<StreamListener> listener_;
  const std::string local_addr_;
  common::async::Chan<Event> events_;
  common::async::Signal canceled_;
  common::async::Signal done_;
  const std::string ptr_;
  log::Logger log_;
  std::shared_ptr<const ipfilter::IPFilter> filter_;
  std::shared_ptr<OpenHandshakes> handshakes_ = std::make_shared<OpenHandshakes>();
};

class ListenerPool : public log::Loggable, public std::enable_shared_from_this<ListenerPool> {
 public:
  // Accepted connections go to `output`, listener failures to `errors`; the pool serves until
  // `cancel` closes, then drops every listener, waits for their handlers and closes Done.
  static std::shared_ptr<ListenerPool> New(const asio::any_io_executor& executor,
                                           common::async::Chan<ConnectionPtr> output, ProtocolEvents errors,
                                           common::async::Signal cancel, const log::Logger& log,
                                           std::shared_ptr<const ipfilter::IPFilter> filter);

  std::vector<std::string> All() const;  // the listening addresses
  common::async::Signal Done() const { return done_; }
  common::Result<void> Drop(const ListenerKey& key);
  void DropAll();
  common::Result<std::string> Get(const ListenerKey& key) const;  // the listening address
  std::size_t Length() const;
  log::Logger Log() const override { return log_; }
  common::Result<void> Put(const ListenerKey& key, std::unique_ptr<StreamListener> listener);
  std::string String() const;

  ListenerPool(const asio::any_io_executor& executor, common::async::Chan<ConnectionPtr> output,
               ProtocolEvents errors, common::async::Signal cancel, const log::Logger& log,
               std::shared_ptr<const ipfilter::IPFilter> filter);

 private:
  asio::awaitable<void> ServeHandlers();
  asio::awaitable<void> DisposeOnCancel();
  common::Result<void> DropLocked(const ListenerKey& key);

  asio::any_io_executor executor_;
  common::async::Chan<ConnectionPtr> output_;
  ProtocolEvents errors_;
  common::async::Signal cancel_;
  common::async::Signal done_;
  common::async::Chan<ListenerHandler::Event> handler_events_;
  common::async::WaitGroup live_;
  common::async::WaitGroup serving_;
  const std::string ptr_;
  log::Logger log_;
  std::shared_ptr<const ipfilter::IPFilter> filter_;
  mutable std::shared_mutex mu_;
  std::unordered_map<ListenerKey, std::shared_ptr<ListenerHandler>> store_;  // under mu_
};

}  // namespace sipstack::transport
