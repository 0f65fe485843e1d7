/*
 * Sends lists of pieces from one stream to another over the loopback and checks that the same
 * bytes arrive in the same order, plain and under TLS. Both ends run as coroutines on one
 * io_context; they connect once, and the cases then share that connection. The coroutines report
 * through a shared text, checked after run() returns.
 */
#include "pkg/common/netstream/stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "test/fakes/test_pki.h"

namespace common::netstream {
namespace {

using tcp = asio::ip::tcp;

// Buffer sequences as the composed writes hand them over: a frame's head and payload, many
// small pieces, pieces past one TLS record, empty pieces among them.
struct WriteCase {
  std::string name;
  std::vector<std::size_t> sizes;
};

const std::vector<WriteCase>& WriteCases() {
  // The sizes sit around the limits of StartWrite: at most 16 pieces are gathered for one write,
  // so 40 need at least three, and of the six with empty ones among them only the 7 and the 9 are
  // kept.
  static const std::vector<WriteCase> cases = {
      {"one byte", {1}},
      {"head and payload", {2, 125}},
      {"head and a payload past one record", {4, 20000}},
      {"a piece past one record first", {17000, 3, 3}},
      {"more pieces than are gathered at once", std::vector<std::size_t>(40, 100)},
      {"empty pieces among them", {0, 7, 0, 0, 9, 0}},
      {"pieces that just fill one record", {8192, 8192}},
      {"a large write", {3, 300000, 5}},
  };
  return cases;
}

// Writes each case's pieces as one sequence on one end and reads the bytes on the other.
void WriteEveryCase(const std::shared_ptr<asio::ssl::context>& server_tls,
                    const std::shared_ptr<asio::ssl::context>& client_tls) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // A gtest ASSERT returns from its function with a plain return, which a coroutine cannot do, so
  // failures leave the coroutines as text.
  std::string failure;

  // One end dials, the other accepts; both run their TLS handshake (none when plain).
  Stream client(tcp::socket(io), client_tls);
  // Empty until a connection is accepted, because a Stream is made from its socket.
  std::optional<Stream> server;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [aec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (aec) {
          failure = "accept: " + aec.message();
          co_return;
        }
        server.emplace(std::move(socket), server_tls);
        if (auto ec = co_await server->Handshake(asio::ssl::stream_base::server)) failure = "server: " + ec.message();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (auto ec = co_await client.Connect(acceptor.local_endpoint())) {
          failure = "connect: " + ec.message();
          co_return;
        }
        if (auto ec = co_await client.Handshake(asio::ssl::stream_base::client)) failure = "client: " + ec.message();
      },
      asio::detached);
  io.run();
  ASSERT_EQ(failure, "");
  ASSERT_TRUE(server);

  for (const auto& c : WriteCases()) {
    std::vector<std::string> pieces;
    std::string all;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // Each piece repeats one letter, picked by its offset and index, so that swapped pieces
      // show: sizes 2 and 125 give "aa" and then 125 times "d".
      pieces.emplace_back(c.sizes[i], static_cast<char>('a' + (all.size() + i) % 26));
      all += pieces.back();
    }
    std::vector<asio::const_buffer> sequence;
    // The buffers are taken after the last piece is added: a growing vector moves its strings, and
    // short ones hold their bytes inside themselves.
    for (const auto& p : pieces) sequence.push_back(asio::buffer(p));
    std::string got;
    // The last run() ended for want of work and left the context stopped; without this the next
    // one would return at once.
    io.restart();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [ec, n] = co_await asio::async_write(client, sequence, asio::as_tuple(asio::use_awaitable));
          if (ec || n != all.size()) failure = "write: " + ec.message() + ", " + std::to_string(n) + " bytes";
        },
        asio::detached);
    // The reader runs alongside the writer, since a write of 300008 bytes may fill the socket
    // buffers and wait until someone reads.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::vector<char> buffer(4096);
          // The connection stays open between cases, so the byte count ends the loop, not an end
          // of stream.
          while (got.size() < all.size()) {
            auto [ec, n] = co_await server->ReadSome(asio::buffer(buffer));
            if (ec) {
              failure = "read: " + ec.message();
              co_return;
            }
            got.append(buffer.data(), n);
          }
        },
        asio::detached);
    io.run();
    EXPECT_EQ(failure, "") << c.name;
    EXPECT_TRUE(got == all) << c.name << ": " << got.size() << " of " << all.size() << " bytes, or other bytes";
    failure.clear();
  }
}

TEST(NetStreamTest, PlainWritesGiveTheBytesInOrder) { WriteEveryCase(nullptr, nullptr); }

TEST(NetStreamTest, TlsWritesGiveTheBytesInOrder) {
  auto pki = fakes::MakeTestPki();
  auto server_tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  server_tls->use_certificate_chain_file(pki.server_cert);
  server_tls->use_private_key_file(pki.server_key, asio::ssl::context::pem);
  auto client_tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  client_tls->load_verify_file(pki.ca_cert);
  // The client's handshake now fails unless the server's certificate chain leads to the CA loaded
  // above.
  client_tls->set_verify_mode(asio::ssl::verify_peer);
  WriteEveryCase(server_tls, client_tls);
}

}  // namespace
}  // namespace common::netstream
