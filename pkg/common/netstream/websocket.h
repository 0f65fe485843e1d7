#pragma once
// WebSocket: a WebSocket (RFC 6455) over a Stream, plain or TLS. Its settings (text frames,
// the largest message, the handshake's decorator and timeouts) and the close reason are
// Beast's, through Ws(); its operations are compiled here once (see stream.h).
//
//   WebSocket ws(std::move(socket), tls_context);
//   if (auto ec = co_await ws.Next().Handshake(asio::ssl::stream_base::client)) ...
//   if (auto ec = co_await ws.Handshake("host:443", "/path")) ...
//   auto [ec, n] = co_await ws.Read(buffer);

#include <memory>
#include <string_view>
#include <utility>

#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "pkg/common/netstream/stream.h"

namespace common::netstream {

class WebSocket {
 public:
  using Beast = beast::websocket::stream<Stream>;

  // Over plain TCP when `tls` is null, over TLS with that context otherwise.
  WebSocket(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  Beast& Ws() { return ws_; }
  // The stream under the WebSocket: its TLS handshake, the HTTP before an upgrade.
  Stream& Next() { return ws_.next_layer(); }

  // The client's opening handshake, to `host` (with its port when not the default) at `target`.
  asio::awaitable<ErrorCode> Handshake(std::string_view host, std::string_view target);
  // The server's answer to an upgrade request already read.
  asio::awaitable<ErrorCode> Accept(const beast::websocket::request_type& request);
  // One whole message, appended to `buffer`.
  asio::awaitable<std::pair<ErrorCode, std::size_t>> Read(beast::flat_buffer& buffer);
  // One message, text or binary as Ws().text() says.
  asio::awaitable<ErrorCode> Write(asio::const_buffer message);
  // The closing handshake with `reason`.
  asio::awaitable<ErrorCode> Close(const beast::websocket::close_reason& reason);

 private:
  Beast ws_;
};

}  // namespace common::netstream
