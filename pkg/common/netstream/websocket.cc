/*
 * Runs the WebSocket operations on Beast's stream as awaitables that hand back the error as a
 * value. None of them does the TLS handshake: under TLS the caller runs it through Next() first,
 * then Handshake or Accept, and only then reads, writes or closes.
 */
#include "pkg/common/netstream/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common::netstream {

namespace {

constexpr auto kAwaitWebSocket = asio::as_tuple(asio::use_awaitable);

}  // namespace

WebSocket::WebSocket(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls)
    : ws_(std::move(socket), std::move(tls)) {}

WebSocket::~WebSocket() = default;

asio::awaitable<ErrorCode> WebSocket::Handshake(std::string_view host, std::string_view target) {
  auto [ec] = co_await ws_.async_handshake(host, target, kAwaitWebSocket);
  co_return ec;
}

asio::awaitable<ErrorCode> WebSocket::Accept(const beast::websocket::request_type& request) {
  auto [ec] = co_await ws_.async_accept(request, kAwaitWebSocket);
  co_return ec;
}

asio::awaitable<std::pair<ErrorCode, std::size_t>> WebSocket::Read(beast::flat_buffer& buffer) {
  // A close frame from the peer also ends the read with an error (websocket::error::closed), so an
  // error here may be a normal end.
  auto [ec, n] = co_await ws_.async_read(buffer, kAwaitWebSocket);
  co_return std::pair{ec, n};
}

asio::awaitable<ErrorCode> WebSocket::Write(asio::const_buffer message) {
  auto [ec, n] = co_await ws_.async_write(message, kAwaitWebSocket);
  co_return ec;
}

asio::awaitable<ErrorCode> WebSocket::Close(const beast::websocket::close_reason& reason) {
  auto [ec] = co_await ws_.async_close(reason, kAwaitWebSocket);
  co_return ec;
}

}  // namespace common::netstream
