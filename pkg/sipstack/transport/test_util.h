#pragma once
// Test helpers of the transport: a log backend that keeps every line, a running layer on a
// few threads, blocking reads of its queues with a guard against hanging, and a plain UDP
// peer socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "pkg/common/async/spawn.h"
#include "pkg/common/async/test_util.h"
#include "pkg/common/async/timer.h"
#include "pkg/sipstack/log/logger.h"
#include "pkg/sipstack/sip/parser/message_parser.h"
#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/transport/layer.h"

namespace sipstack::transport::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Generous: only a broken layer waits this long.
inline constexpr auto kHangGuard = 10s;

// The message of a whole datagram or stream text; a parse error fails the test.
inline sip::MessagePtr Parse(const std::string& text) {
  sip::parser::PacketParser parser;
  auto message = parser.ParseMessage(text);
  EXPECT_TRUE(message.has_value()) << message.error().Text();
  return *message;
}

// An OPTIONS request for a stream, with `body`; the Via names `via` as its transport.
inline std::string StreamOptions(std::string_view call_id, std::string_view uri = "sip:probe@127.0.0.1",
                                 std::string_view body = "", std::string_view via = "TCP") {
  return fmt::format(
      "OPTIONS {} SIP/2.0\r\n"
      "Via: SIP/2.0/{} 10.0.0.5:5060;branch=z9hG4bK-{};rport\r\n"
      "From: <sip:peer@example.com>;tag=1\r\nTo: <sip:probe@127.0.0.1>\r\n"
      "Call-ID: {}\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: {}\r\n\r\n{}",
      uri, via, call_id, call_id, body.size(), body);
}

inline std::string CallId(const sip::MessagePtr& m) { return m->CallID() ? m->CallID()->Value() : ""; }

class CapturedLog : public log::Backend {
 public:
  void Write(log::Level level, const log::Fields&, std::string_view msg) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::string(msg)});
    changed_.notify_all();
  }
  // Lines holding `part`.
  int Count(std::string_view part) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& line : lines_) n += line.msg.find(part) != std::string::npos;
    return n;
  }
  // Waits until `n` lines hold `part` (false after the hang guard).
  bool WaitFor(std::string_view part, int n = 1) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kHangGuard, [&] {
      int found = 0;
      for (const auto& line : lines_) found += line.msg.find(part) != std::string::npos;
      return found >= n;
    });
  }
  std::string Dump() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& line : lines_) out += line.msg.substr(0, 300) + "\n";
    return out;
  }

 private:
  struct Line {
    log::Level level;
    std::string msg;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Line> lines_;
};

// Runs `task` on the io_context and waits for its result on this thread.
template <class T>
T RunSync(asio::io_context& io, asio::awaitable<T> task) {
  // On a strand: the stop forms of the queues wait with a parallel group.
  return asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future).get();
}

// The next value of `queue`, or std::nullopt when it closes or nothing comes within the guard.
template <class T>
std::optional<T> ReceiveOrGiveUp(asio::io_context& io, const common::async::Chan<T>& queue,
                                 common::async::Duration guard = kHangGuard) {
  return RunSync(io, [queue, guard]() -> asio::awaitable<std::optional<T>> {
    common::async::Signal give_up;
    common::async::Timer timer(co_await asio::this_coro::executor);
    timer.Arm(guard, [give_up] { give_up.Close(); });
    co_return co_await queue.Receive(give_up);
  }());
}

// A layer on three threads, logging at trace into `log`.
struct LayerUnderTest {
  explicit LayerUnderTest(std::shared_ptr<const ipfilter::IPFilter> filter = nullptr,
                          std::shared_ptr<const common::dns::Resolver> resolver = nullptr,
                          asio::ip::address ip = asio::ip::make_address("127.0.0.1"),
                          log::Level level = log::Level::kTrace, StreamSettings stream = {},
                          DatagramLimits datagrams = {})
      : threads(3),
        log(std::make_shared<CapturedLog>()),
        layer(Layer::New(threads.io.get_executor(), ip, std::move(resolver), {},
                         log::Logger(log, "test", {}, level), std::move(filter), stream, std::move(datagrams))) {}
  ~LayerUnderTest() { Stop(); }
  void Stop() {
    layer->Cancel();
    layer->Done().BlockingWait();
  }

  common::async::testing::Threads threads;
  std::shared_ptr<CapturedLog> log;
  std::shared_ptr<Layer> layer;
};

// The next `n` messages of the layer; fewer when one does not come within the guard.
inline std::vector<sip::MessagePtr> ReceiveMessages(LayerUnderTest& t, int n) {
  std::vector<sip::MessagePtr> got;
  while (static_cast<int>(got.size()) < n) {
    auto message = ReceiveOrGiveUp(t.threads.io, t.layer->Messages());
    if (!message) break;
    got.push_back(*message);
  }
  return got;
}

// A plain UDP socket of the test, bound to a free port of `host`.
class Peer {
 public:
  explicit Peer(const std::string& host = "127.0.0.1") {
    const auto address = asio::ip::make_address(host);
    endpoint_ = asio::ip::udp::endpoint(address, 0);
    fd_ = ::socket(address.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    ::bind(fd_, endpoint_.data(), static_cast<socklen_t>(endpoint_.size()));
    socklen_t len = static_cast<socklen_t>(endpoint_.capacity());
    ::getsockname(fd_, endpoint_.data(), &len);
    timeval guard{static_cast<time_t>(std::chrono::seconds(kHangGuard).count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  sip::Port Port() const { return endpoint_.port(); }
  void SendTo(std::string_view bytes, const asio::ip::udp::endpoint& to) const {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }
  // The next datagram and its sender; empty text after the guard.
  std::pair<std::string, asio::ip::udp::endpoint> Receive() const {
    std::string buf(65535, '\0');
    asio::ip::udp::endpoint from;
    socklen_t len = static_cast<socklen_t>(from.capacity());
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, from.data(), &len);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n > 0) from.resize(len);
    return {buf, from};
  }

 private:
  int fd_ = -1;
  asio::ip::udp::endpoint endpoint_;
};

// A blocking TCP socket of the test; every read gives up after the hang guard.
class TcpPeer {
 public:
  // Connected to `port` of `host`, from `from` when given.
  explicit TcpPeer(sip::Port port, const std::string& host = "127.0.0.1", const std::string& from = "") {
    const auto address = asio::ip::make_address(host);
    fd_ = ::socket(address.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (!from.empty()) {
      asio::ip::tcp::endpoint local(asio::ip::make_address(from), 0);
      ::bind(fd_, local.data(), static_cast<socklen_t>(local.size()));
    }
    timeval guard{static_cast<time_t>(std::chrono::seconds(kHangGuard).count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    asio::ip::tcp::endpoint to(address, port);
    connected_ = ::connect(fd_, to.data(), static_cast<socklen_t>(to.size())) == 0;
  }
  // Takes a socket accepted by a TcpServer.
  explicit TcpPeer(int fd) : fd_(fd), connected_(true) {
    timeval guard{static_cast<time_t>(std::chrono::seconds(kHangGuard).count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }
  ~TcpPeer() { Close(); }
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(std::string_view bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // "ip:port" of our end.
  std::string LocalAddr() const {
    asio::ip::tcp::endpoint local;
    socklen_t len = static_cast<socklen_t>(local.capacity());
    ::getsockname(fd_, local.data(), &len);
    local.resize(len);
    return sip::JoinHostPort(local.address().to_string(), local.port());
  }
  // Reads until what was read holds `count` copies of `part`; what was read, or less on EOF
  // or after the guard.
  std::string ReadUntil(std::string_view part, int count = 1) {
    for (;;) {
      int found = 0;
      for (auto at = buffer_.find(part); at != std::string::npos; at = buffer_.find(part, at + part.size())) ++found;
      if (found >= count) return std::exchange(buffer_, {});
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::exchange(buffer_, {});
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // True when the peer closed the connection (reads to the end first).
  bool ReadsEof() {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// A listening TCP socket of the test on a free port of 127.0.0.1.
class TcpServer {
 public:
  // `receive_buffer` > 0 caps what the kernel takes in for connections never read.
  explicit TcpServer(int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    timeval guard{static_cast<time_t>(std::chrono::seconds(kHangGuard).count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }
  ~TcpServer() { ::close(fd_); }
  sip::Port Port() const { return port_; }
  // The next connection, or nullptr after the guard.
  std::unique_ptr<TcpPeer> Accept() const {
    const int fd = ::accept(fd_, nullptr, nullptr);
    return fd < 0 ? nullptr : std::make_unique<TcpPeer>(fd);
  }
  // Whether a connection waits to be accepted now.
  bool Pending() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  sip::Port port_ = 0;
};

// Answers `request` 200 through the layer; the answer as `peer` reads it (empty when the
// layer refused to send it).
inline std::string AnswerOk(LayerUnderTest& t, const sip::MessagePtr& request, TcpPeer& peer) {
  auto ok = sip::NewResponseFromRequest("", *sip::AsRequest(request), 200, "OK", "");
  auto sent = t.layer->Send(ok);
  EXPECT_TRUE(sent.has_value()) << sent.error().Text();
  return sent ? peer.ReadUntil("\r\n\r\n") : std::string();
}

}  // namespace sipstack::transport::testing
