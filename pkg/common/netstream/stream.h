#pragma once
// Stream: one TCP connection, plain or under TLS as its maker chooses at run time; and, in
// websocket.h, a WebSocket over one. Every asynchronous operation on them is compiled here,
// once, for all their users: Asio's TLS and Beast instantiate each read and write operation
// anew for each stream type and each kind of completion, and that code costs the users more
// to compile than all the rest of them. So the operations below are plain functions
// returning awaitables, and the stream's own read_some and write_some, of which Beast and Asio
// compose theirs, take their completion type-erased.
//
//   Stream stream(std::move(socket), tls_context);       // a null context: plain TCP
//   if (auto ec = co_await stream.Handshake(asio::ssl::stream_base::server)) ...
//   auto [ec, n] = co_await stream.ReadSome(asio::buffer(buf));
//
// As for any Asio stream: at most one read and one write at a time, on the stream's strand.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

namespace common::netstream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using ErrorCode = boost::system::error_code;

class Stream {
 public:
  using executor_type = asio::any_io_executor;
  using TlsLayer = asio::ssl::stream<beast::tcp_stream>;
  using IoHandler = asio::any_completion_handler<void(ErrorCode, std::size_t)>;
  using DoneHandler = asio::any_completion_handler<void(ErrorCode)>;

  // Plain TCP when `tls` is null; TLS with that context otherwise (the stream keeps it).
  Stream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  executor_type get_executor() noexcept;
  // The TCP layer: its socket, its deadline (expires_at) for the operations above it.
  beast::tcp_stream& Tcp();
  bool IsTls() const { return tls_.has_value(); }
  // The TLS layer, for its settings (server name, verification); only when IsTls().
  TlsLayer& Tls() { return *tls_; }

  // Dials `to` (plain TCP, or the TCP under the TLS, before its handshake).
  asio::awaitable<ErrorCode> Connect(const asio::ip::tcp::endpoint& to);
  // The TLS handshake; nothing to do on a plain stream.
  asio::awaitable<ErrorCode> Handshake(asio::ssl::stream_base::handshake_type side);
  // The TLS closing (close_notify both ways); nothing to do on a plain stream.
  asio::awaitable<ErrorCode> Shutdown();
  asio::awaitable<std::pair<ErrorCode, std::size_t>> ReadSome(asio::mutable_buffer into);
  asio::awaitable<ErrorCode> WriteAll(asio::const_buffer bytes);
  // Appends to `into`, up to `max` bytes in it, until it holds `delimiter`; gives the size up
  // to and with the delimiter.
  asio::awaitable<std::pair<ErrorCode, std::size_t>> ReadUntil(std::string& into, std::size_t max,
                                                             std::string_view delimiter);
  // One HTTP request's head (`parser` holds it), `buffer` holding what was read before.
  asio::awaitable<ErrorCode> ReadRequest(beast::flat_buffer& buffer, http::request_parser<http::empty_body>& parser);
  asio::awaitable<ErrorCode> WriteResponse(http::response<http::empty_body>& response);

  // ---- the Asio stream interface, which Beast's and Asio's composed operations use ----

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    // A read may fill fewer bytes than asked: the first buffer that has room is enough.
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      first = asio::mutable_buffer(*it);
      if (first.size() != 0) break;
    }
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, asio::mutable_buffer into) {
          auto executor = HandlerExecutor(handler);
          StartRead(into, std::move(executor), IoHandler(std::move(handler)));
        },
        token, first);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    // A write may take fewer bytes than given: the first kGathered buffers are enough.
    Gathered gathered;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && gathered.count < gathered.buffers.size(); ++it) {
      const asio::const_buffer b(*it);
      if (b.size() != 0) gathered.buffers[gathered.count++] = b;
    }
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const Gathered& from) {
          auto executor = HandlerExecutor(handler);
          StartWrite(from, std::move(executor), IoHandler(std::move(handler)));
        },
        token, gathered);
  }

  // The WebSocket closing handshake's end of the stream (Beast finds these by their names).
  void StartTeardown(beast::role_type role, asio::any_io_executor executor, DoneHandler handler);
  friend void beast_close_socket(Stream& stream) { stream.Tcp().close(); }

 private:
  static constexpr std::size_t kGathered = 16;
  struct Gathered {
    std::array<asio::const_buffer, kGathered> buffers;
    std::size_t count = 0;
  };
  // The erased handler runs on the executor of the handler it holds, given apart: Asio's
  // erased executor (any_completion_executor) cannot be posted to by Beast's operations.
  template <class Handler>
  asio::any_io_executor HandlerExecutor(const Handler& handler) {
    return asio::any_io_executor(asio::get_associated_executor(handler, get_executor()));
  }
  void StartRead(asio::mutable_buffer into, asio::any_io_executor executor, IoHandler handler);
  void StartWrite(const Gathered& from, asio::any_io_executor executor, IoHandler handler);

  std::shared_ptr<asio::ssl::context> context_;  // before tls_, which refers to it
  std::optional<beast::tcp_stream> plain_;
  std::optional<TlsLayer> tls_;
  Gathered writing_;         // the buffers of the write under way
  std::vector<char> flat_;   // the same, in one piece for one TLS record
};

template <class Handler>
void async_teardown(beast::role_type role, Stream& stream, Handler&& handler) {
  auto executor = asio::any_io_executor(asio::get_associated_executor(handler, stream.get_executor()));
  stream.StartTeardown(role, std::move(executor), Stream::DoneHandler(std::forward<Handler>(handler)));
}

}  // namespace common::netstream
