#pragma once
// One HTTP/1.1 listener on Boost.Beast: binds, serves every connection in a task of its own
// (optionally over TLS), keeps the limits that protect it from slow or oversized clients,
// reports its end once on a queue, and shuts down gracefully within a deadline.
//
//   auto listener = Listener::New(executor, {.host = "127.0.0.1", .port = 0, .log = log}, handler);
//   listener->Start();                        // binds at once; a failure arrives on Ended()
//   auto end = co_await listener->Ended().Receive();   // one error, then the queue is closed
//   auto done = co_await listener->Shutdown(std::chrono::steady_clock::now() + 3s);
//
// The handler is called once per request. Requests of one connection come one after another
// (on that connection's strand); those of different connections run concurrently. The core
// sets Content-Length and the keep-alive of the answer; everything else is the handler's. A
// handler that throws is answered 500 and the connection serves on.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "pkg/common/async/chan.h"
#include "pkg/common/async/clock.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/async/wait_group.h"
#include "pkg/common/error.h"
#include "tools/pkg/logger/logger.h"

namespace httpserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Who sent a request.
struct Peer {
  std::string address;  // IP address text, without brackets
  std::uint16_t port = 0;
  bool tls = false;
};

// The request handler. `request` and `peer` live until the returned awaitable completes.
using Handler = std::function<asio::awaitable<Response>(const Request& request, const Peer& peer)>;

// The limits of every connection. Tests scale the times down.
struct Limits {
  // From the first byte of a request (or the accept, or the TLS handshake) to its whole header.
  std::chrono::milliseconds header_read{std::chrono::seconds(10)};
  // From the first byte of a request to the end of writing its answer.
  std::chrono::milliseconds request{std::chrono::seconds(30)};
  // Between two requests of a kept-alive connection.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  std::size_t header_bytes = 8 * 1024;    // larger: 431
  std::size_t body_bytes = 1024 * 1024;   // larger: 413
};

struct ListenerOptions {
  std::string host{};      // an IP address; IPv6 without brackets
  std::uint16_t port = 0;  // 0: any free port (Port() tells which)
  // HTTPS, TLS 1.2 or later, with the PEM certificate chain and private key of these files; a
  // file that cannot be loaded, or that is not given, ends the listener at Start.
  bool tls = false;
  std::string tls_cert_file{};
  std::string tls_key_file{};
  Limits limits{};
  logger::Logger log{};    // accept failures and handler exceptions
};

// The text the end queue carries after Shutdown.
inline constexpr std::string_view kServerClosed = "http: Server closed";
// What Shutdown gives when connections were still busy at the deadline.
inline constexpr std::string_view kShutdownDeadline = "context deadline exceeded";

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  static std::shared_ptr<Listener> New(asio::any_io_executor executor, ListenerOptions options, Handler handler);
  ~Listener();

  // Loads the TLS files and binds at once; serving goes on in a task of its own. A failure to
  // load or bind is put on Ended() (and logged by whoever reads it). Called once.
  void Start();
  // The bound port once Start has bound; 0 before or when binding failed.
  std::uint16_t Port() const { return port_.load(); }
  // Capacity 1: the error with which serving ended (kServerClosed after Shutdown), then closed.
  common::async::Chan<common::Error> Ended() const { return ended_; }

  // Stops accepting, closes idle connections, lets requests in flight finish and closes their
  // connections after the answer. Connections still open at `deadline` are closed and the
  // result is kShutdownDeadline. Safe to call more than once, and before Start.
  asio::awaitable<common::Result<void>> Shutdown(common::async::Deadline deadline);

  // Test support: the number of open connections.
  std::size_t OpenConnections() const;

  struct Connection;  // one open connection (listener.cc)

 private:
  Listener(asio::any_io_executor executor, ListenerOptions options, Handler handler);
  asio::awaitable<void> AcceptLoop();
  void End(common::Error error);
  void Track(std::uint64_t id, const std::shared_ptr<Connection>& connection);
  void Untrack(std::uint64_t id);
  void CloseConnections(bool busy_too);

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;  // the acceptor's
  ListenerOptions options_;
  Handler handler_;
  std::shared_ptr<asio::ssl::context> tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<bool> closing_{false};
  std::atomic<bool> ended_once_{false};
  common::async::Chan<common::Error> ended_{1};
  common::async::WaitGroup open_;

  mutable std::mutex mu_;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections_;

  friend struct ConnectionAccess;
};

// A plain-text answer with the request's version.
Response TextResponse(const Request& request, http::status status, std::string body,
                      std::string_view content_type = "text/plain; charset=utf-8");

}  // namespace httpserver
