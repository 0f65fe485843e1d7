// The peer of the administration API's benchmark: the smallest useful HTTP/1.1 server on
// Boost.Beast, coroutines on one io_context run by N threads (as ours is), each connection
// reading requests one after another and answering every one "Hello, world!" in plain text,
// keep-alive as the client asks.
//
//   hello_server [threads] [body file] [content type]
//                               prints "port P" once listening on 127.0.0.1 (a free port),
//                               serves until its standard input closes; with a body file,
//                               answers every request with that file's bytes (an answer of
//                               ours captured once) under the content type given

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The answer of every request.
struct Answer {
  std::string body = "Hello, world!";
  std::string type = "text/plain; charset=utf-8";
};

asio::awaitable<void> Serve(beast::tcp_stream stream, const Answer& answer) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [ec, n] = co_await http::async_read(stream, buffer, request, kTuple);
    if (ec) break;
    http::response<http::string_body> response(http::status::ok, request.version());
    response.set(http::field::content_type, answer.type);
    response.body() = answer.body;
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, response, kTuple);
    if (wec || !response.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor, asio::io_context& io, const Answer& answer) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), kTuple);
    if (ec) co_return;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, Serve(beast::tcp_stream(std::move(socket)), answer), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 2;
  Answer answer;
  if (argc > 2) {
    std::ifstream in(argv[2], std::ios::binary);
    answer.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    answer.type = argc > 3 ? argv[3] : "application/json";
  }
  asio::io_context io(threads);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io, Accept(acceptor, io, answer), asio::detached);
  std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  char sink[256];
  while (read(STDIN_FILENO, sink, sizeof sink) > 0) {
  }
  io.stop();
  for (auto& t : pool) t.join();
}
