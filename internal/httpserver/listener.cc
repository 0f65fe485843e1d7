#include "internal/httpserver/listener.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "pkg/common/async/spawn.h"
#include "pkg/common/netstream/stream.h"
#include "pkg/common/async/timer.h"

namespace httpserver {

namespace beast = boost::beast;
namespace netstream = common::netstream;
using asio::ip::tcp;
using boost::system::error_code;
using common::Error;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// After an answer that ends the connection early (413, 431), unread input is drained this long
// so that closing does not reset the connection before the client has read the answer.
constexpr auto kLinger = std::chrono::seconds(1);

common::Result<std::shared_ptr<asio::ssl::context>> LoadTls(const ListenerOptions& options) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                   asio::ssl::context::single_dh_use);
  // Never let OpenSSL prompt on the terminal for a key's password.
  tls->set_password_callback([](std::size_t, asio::ssl::context::password_purpose) { return std::string(); });
  if (options.tls_cert_file.empty()) return common::Fail("HTTPS without a certificate file");
  if (options.tls_key_file.empty()) return common::Fail("HTTPS without a key file");
  error_code ec;
  tls->use_certificate_chain_file(options.tls_cert_file, ec);
  if (ec) return common::Fail("open " + options.tls_cert_file + ": " + ec.message());
  tls->use_private_key_file(options.tls_key_file, asio::ssl::context::pem, ec);
  if (ec) return common::Fail("open " + options.tls_key_file + ": " + ec.message());
  return tls;
}

}  // namespace

// One open connection, plain or TLS; it lives on its own strand.
struct Listener::Connection {
  virtual ~Connection() = default;
  // Closes the connection when it waits for a request (or every connection, when `busy_too`).
  virtual void Close(bool busy_too) = 0;
};

namespace {

class ConnectionImpl final : public Listener::Connection, public std::enable_shared_from_this<ConnectionImpl> {
 public:
  ConnectionImpl(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, Peer peer, const Limits& limits, const Handler& handler,
                 const std::atomic<bool>& closing, const logger::Logger& log)
      : stream_(std::move(socket), std::move(tls)), peer_(std::move(peer)), limits_(limits), handler_(handler),
        closing_(closing), log_(log) {}

  void Close(bool busy_too) override {
    asio::dispatch(Lowest().get_executor(), [self = this->shared_from_this(), busy_too] {
      if (busy_too || !self->busy_) self->Lowest().close();
    });
  }

  asio::awaitable<void> Run() {
    auto& tcp_stream = Lowest();
    if (stream_.IsTls()) {
      tcp_stream.expires_after(limits_.header_read);
      if (co_await stream_.Handshake(asio::ssl::stream_base::server)) co_return;
    }
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
      if (!first && buffer.size() == 0 && !co_await WaitForNextRequest(buffer)) break;
      if (closing_.load()) break;
      if (!co_await Serve(buffer)) break;
    }
    co_await Finish();
  }

 private:
  beast::tcp_stream& Lowest() { return stream_.Tcp(); }

  // The idle wait of a kept-alive connection: until the first byte of the next request.
  asio::awaitable<bool> WaitForNextRequest(beast::flat_buffer& buffer) {
    Lowest().expires_after(limits_.idle);
    auto [ec, n] = co_await stream_.ReadSome(buffer.prepare(4096));
    buffer.commit(n);
    co_return !ec;
  }

  // One request and its answer; false when the connection is to end.
  asio::awaitable<bool> Serve(beast::flat_buffer& buffer) {
    auto& tcp_stream = Lowest();
    const auto start = std::chrono::steady_clock::now();
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
    parser.body_limit(limits_.body_bytes);
    // What the idle wait (or the last request) left in the buffer is often the whole request.
    error_code ec = ParseBuffered(parser, buffer);
    std::size_t n = 0;
    if (!ec && !parser.is_header_done()) {
      tcp_stream.expires_after(limits_.header_read);
      std::tie(ec, n) = co_await http::async_read_header(stream_, buffer, parser, kTuple);
    }
    busy_ = true;
    if (!ec && !parser.is_done()) {
      tcp_stream.expires_at(start + limits_.request);
      std::tie(ec, n) = co_await http::async_read(stream_, buffer, parser, kTuple);
    }
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await Refuse(parser, http::status::request_header_fields_too_large, start);
      } else if (ec == http::error::body_limit) {
        co_await Refuse(parser, http::status::payload_too_large, start);
      } else if (ec.category() == make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await Refuse(parser, http::status::bad_request, start);
      }
      co_return false;
    }
    Request request = parser.release();
    Response response = co_await Handle(request);
    response.keep_alive(request.keep_alive() && !closing_.load());
    response.prepare_payload();
    tcp_stream.expires_at(start + limits_.request);
    auto [wec, wn] = co_await http::async_write(stream_, response, kTuple);
    busy_ = false;
    co_return !wec && response.keep_alive();
  }

  // Feeds the parser what the buffer holds, as the reads do but without waiting for input;
  // stops when the request is complete or more input is needed (no error then).
  static error_code ParseBuffered(http::request_parser<http::string_body>& parser, beast::flat_buffer& buffer) {
    error_code ec;
    while (buffer.size() > 0 && !parser.is_done()) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) return {};
      if (ec || used == 0) break;
    }
    return ec;
  }

  asio::awaitable<Response> Handle(const Request& request) {
    std::exception_ptr error;
    try {
      co_return co_await handler_(request, peer_);
    } catch (...) {
      error = std::current_exception();
    }
    log_.Errorf("http handler of %s failed: %s", std::string(request.target()),
                common::async::ExceptionText(error));
    co_return TextResponse(request, http::status::internal_server_error, "Internal Server Error");
  }

  // Answers a request refused before its handler, then closes.
  asio::awaitable<void> Refuse(const http::request_parser<http::string_body>& parser, http::status status,
                               std::chrono::steady_clock::time_point start) {
    Request request;
    request.version(parser.get().version() ? parser.get().version() : 11);
    Response response = TextResponse(request, status, std::string(http::obsolete_reason(status)));
    response.keep_alive(false);
    response.prepare_payload();
    Lowest().expires_at(start + limits_.request);
    co_await http::async_write(stream_, response, kTuple);
    linger_ = true;
  }

  asio::awaitable<void> Finish() {
    auto& tcp_stream = Lowest();
    if (stream_.IsTls()) {
      tcp_stream.expires_after(kLinger);
      co_await stream_.Shutdown();
    } else {
      error_code ignored;
      tcp_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (linger_) {
        tcp_stream.expires_after(kLinger);
        char sink[4096];
        for (;;) {
          auto [ec, n] = co_await stream_.ReadSome(asio::buffer(sink));
          if (ec) break;
        }
      }
    }
    tcp_stream.close();
  }

  netstream::Stream stream_;
  Peer peer_;
  const Limits& limits_;
  const Handler& handler_;
  const std::atomic<bool>& closing_;
  logger::Logger log_;
  bool busy_ = false;    // between a request's header and its written answer (strand only)
  bool linger_ = false;  // input may be left unread (strand only)
};

}  // namespace

Listener::Listener(asio::any_io_executor executor, ListenerOptions options, Handler handler)
    : executor_(executor), strand_(asio::make_strand(executor)), options_(std::move(options)),
      handler_(std::move(handler)), acceptor_(strand_) {}

Listener::~Listener() = default;

std::shared_ptr<Listener> Listener::New(asio::any_io_executor executor, ListenerOptions options, Handler handler) {
  return std::shared_ptr<Listener>(new Listener(executor, std::move(options), std::move(handler)));
}

void Listener::Start() {
  if (options_.tls) {
    auto tls = LoadTls(options_);
    if (!tls) return End(tls.error());
    tls_ = std::move(*tls);
  }
  error_code ec;
  const auto address = asio::ip::make_address(options_.host, ec);
  const std::string where = (address.is_v6() ? "[" + options_.host + "]" : options_.host) + ":" +
                            std::to_string(options_.port);
  if (ec) return End(Error("listen tcp " + where + ": bad address: " + ec.message()));
  const tcp::endpoint endpoint(address, options_.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
    return End(Error("listen tcp " + where + ": bind: " + ec.message()));
  }
  port_ = acceptor_.local_endpoint(ec).port();
  if (closing_.load()) return End(Error(std::string(kServerClosed)));
  common::async::Spawn(strand_, [self = shared_from_this()]() { return self->AcceptLoop(); },
                       {.name = "http accept loop"});
}

void Listener::End(Error error) {
  if (ended_once_.exchange(true)) return;
  ended_.TrySend(std::move(error));
  ended_.Close();
}

asio::awaitable<void> Listener::AcceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(executor_), kTuple);
    if (closing_.load()) break;
    if (ec) {
      if (!acceptor_.is_open()) break;
      // Out of descriptors and the like: wait a little rather than spin.
      options_.log.Errorf("http: accept error: %s; retrying", ec.message());
      co_await common::async::SleepFor(std::chrono::milliseconds(100));
      continue;
    }
    error_code peer_ec;
    const auto remote = socket.remote_endpoint(peer_ec);
    Peer peer{remote.address().to_string(), remote.port(), tls_ != nullptr};
    auto c = std::make_shared<ConnectionImpl>(std::move(socket), tls_, std::move(peer), options_.limits, handler_,
                                              closing_, options_.log);
    std::shared_ptr<Connection> connection = c;
    std::function<asio::awaitable<void>()> run = [c] { return c->Run(); };
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = ++next_id_;
      connections_.emplace(id, connection);
    }
    open_.Add();
    // The connection runs on the strand of its socket; the listener outlives it (held here).
    auto executor = socket.get_executor();
    common::async::Spawn(std::move(executor), std::move(run),
                         {.name = "http connection", .on_exit = [self = shared_from_this(), id] {
                            self->Untrack(id);
                            self->open_.Done();
                          }});
  }
  End(Error(std::string(kServerClosed)));
}

void Listener::Untrack(std::uint64_t id) {
  std::lock_guard lock(mu_);
  connections_.erase(id);
}

void Listener::CloseConnections(bool busy_too) {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, weak] : connections_)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) c->Close(busy_too);
}

std::size_t Listener::OpenConnections() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

asio::awaitable<common::Result<void>> Listener::Shutdown(common::async::Deadline deadline) {
  closing_ = true;
  // The acceptor belongs to its strand; closing it ends the accept loop, which reports the end.
  asio::post(strand_, [self = shared_from_this()] {
    error_code ignored;
    self->acceptor_.close(ignored);
  });
  CloseConnections(false);
  // Busy connections close after their answer; wait for them until the deadline.
  common::async::Signal drained;
  // On our strand, not on whichever thread ends the last connection: the wait's completion
  // reaches the caller's executor, which may be gone once the caller has resumed.
  open_.AsyncWait(asio::bind_executor(strand_, [drained](error_code) { drained.Close(); }));
  const bool expired = co_await common::async::SleepFor(deadline - std::chrono::steady_clock::now(), drained);
  if (expired && !drained.IsClosed()) {
    CloseConnections(true);
    co_return common::Fail(std::string(kShutdownDeadline));
  }
  co_return common::Result<void>{};
}

}  // namespace httpserver
