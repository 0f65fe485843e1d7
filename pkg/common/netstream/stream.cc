/*
 * Puts one set of asynchronous operations over either a plain TCP stream or a TLS one, picked once
 * in the constructor. ReadUntil, WriteAll and the HTTP calls run composed operations on the stream
 * itself, which come back through its read and write templates to StartRead and StartWrite; these
 * pass the work to the layer in use. The awaitables give errors as values. Dialling comes first,
 * then the handshake, then data.
 */
#include "pkg/common/netstream/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace common::netstream {

namespace {

constexpr auto kAwaitStream = asio::as_tuple(asio::use_awaitable);

// Buffers given together are written as one TLS record (a WebSocket frame's head and payload,
// an HTTP head and body) while they fit in one, as Beast's TLS stream does.
constexpr std::size_t kCoalesceLimit = 16 * 1024;

}  // namespace

// The choice tests context_, as `tls` is already moved from; exactly one layer is filled, and the
// later tests of tls_ rely on that.
Stream::Stream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls) : context_(std::move(tls)) {
  if (context_) {
    tls_.emplace(beast::tcp_stream(std::move(socket)), *context_);
  } else {
    plain_.emplace(std::move(socket));
  }
}

Stream::~Stream() = default;

Stream::executor_type Stream::get_executor() noexcept { return Tcp().get_executor(); }

beast::tcp_stream& Stream::Tcp() { return tls_ ? tls_->next_layer() : *plain_; }

void Stream::StartRead(asio::mutable_buffer into, asio::any_io_executor executor, IoHandler handler) {
  auto bound = asio::bind_executor(std::move(executor), std::move(handler));
  if (tls_) {
    tls_->async_read_some(into, std::move(bound));
  } else {
    plain_->async_read_some(into, std::move(bound));
  }
}

void Stream::StartWrite(const Gathered& from, asio::any_io_executor executor, IoHandler erased) {
  auto handler = asio::bind_executor(std::move(executor), std::move(erased));
  // The span below only points at the array, so the stream keeps it until the write ends; a second
  // write at the same time would overwrite it.
  writing_ = from;
  if (!tls_) {
    plain_->async_write_some(std::span<const asio::const_buffer>(writing_.buffers.data(), writing_.count),
                             std::move(handler));
    return;
  }
  // TLS writes the first buffer only: several small ones go together, as one record.
  if (writing_.count <= 1 || writing_.buffers[0].size() >= kCoalesceLimit) {
    // A lone buffer or a big first one goes out without a copy; a write with no bytes still
    // reaches the layer, so that its handler is called.
    tls_->async_write_some(writing_.count == 0 ? asio::const_buffer() : writing_.buffers[0], std::move(handler));
    return;
  }
  flat_.clear();
  // The first piece is below the limit, so at least one goes in. Pieces of 8192 and 8192 make
  // exactly 16384 and go together; of 4 and 20000 only the 4 go, and the caller's composed write
  // comes back with the rest.
  for (std::size_t i = 0; i < writing_.count && flat_.size() + writing_.buffers[i].size() <= kCoalesceLimit; ++i) {
    const auto* data = static_cast<const char*>(writing_.buffers[i].data());
    flat_.insert(flat_.end(), data, data + writing_.buffers[i].size());
  }
  tls_->async_write_some(asio::buffer(flat_), std::move(handler));
}

void Stream::StartTeardown(beast::role_type role, asio::any_io_executor executor, DoneHandler erased) {
  using beast::websocket::async_teardown;
  auto handler = asio::bind_executor(std::move(executor), std::move(erased));
  if (tls_) {
    async_teardown(role, *tls_, std::move(handler));
  } else {
    async_teardown(role, *plain_, std::move(handler));
  }
}

asio::awaitable<ErrorCode> Stream::Connect(const asio::ip::tcp::endpoint& to) {
  // This dials on the bare socket, so a deadline set on the TCP stream does not time it.
  auto [ec] = co_await Tcp().socket().async_connect(to, kAwaitStream);
  co_return ec;
}

asio::awaitable<ErrorCode> Stream::Handshake(asio::ssl::stream_base::handshake_type side) {
  if (!tls_) co_return ErrorCode{};
  auto [ec] = co_await tls_->async_handshake(side, kAwaitStream);
  co_return ec;
}

asio::awaitable<ErrorCode> Stream::Shutdown() {
  if (!tls_) co_return ErrorCode{};
  auto [ec] = co_await tls_->async_shutdown(kAwaitStream);
  co_return ec;
}

asio::awaitable<std::pair<ErrorCode, std::size_t>> Stream::ReadSome(asio::mutable_buffer into) {
  auto [ec, n] = co_await async_read_some(into, kAwaitStream);
  co_return std::pair{ec, n};
}

asio::awaitable<ErrorCode> Stream::WriteAll(asio::const_buffer bytes) {
  auto [ec, n] = co_await asio::async_write(*this, bytes, kAwaitStream);
  co_return ec;
}

asio::awaitable<std::pair<ErrorCode, std::size_t>> Stream::ReadUntil(std::string& into, std::size_t max,
                                                                    std::string_view delimiter) {
  // The bytes read may run past the delimiter, so `into` can hold more than n; reaching `max`
  // without it gives an error.
  auto [ec, n] = co_await asio::async_read_until(*this, asio::dynamic_buffer(into, max), delimiter, kAwaitStream);
  co_return std::pair{ec, n};
}

asio::awaitable<ErrorCode> Stream::ReadRequest(beast::flat_buffer& buffer,
                                               http::request_parser<http::empty_body>& parser) {
  auto [ec, n] = co_await http::async_read(*this, buffer, parser, kAwaitStream);
  co_return ec;
}

asio::awaitable<ErrorCode> Stream::WriteResponse(http::response<http::empty_body>& response) {
  auto [ec, n] = co_await http::async_write(*this, response, kAwaitStream);
  co_return ec;
}

}  // namespace common::netstream
