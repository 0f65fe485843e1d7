#pragma once
// Test helpers of the transport: a log backend that keeps every line, a running layer on a
// few threads, blocking reads of its queues with a guard against hanging, and a plain UDP
// peer socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "pkg/common/async/spawn.h"
#include "pkg/common/async/test_util.h"
#include "pkg/common/async/timer.h"
#include "pkg/sipstack/log/logger.h"
#include "pkg/sipstack/transport/layer.h"

namespace sipstack::transport::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Generous: only a broken layer waits this long.
inline constexpr auto kHangGuard = 10s;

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
                          std::shared_ptr<const Resolver> resolver = nullptr,
                          asio::ip::address ip = asio::ip::make_address("127.0.0.1"),
                          log::Level level = log::Level::kTrace)
      : threads(3),
        log(std::make_shared<CapturedLog>()),
        layer(Layer::New(threads.io.get_executor(), ip, std::move(resolver), {},
                         log::Logger(log, "test", {}, level), std::move(filter))) {}
  ~LayerUnderTest() { Stop(); }
  void Stop() {
    layer->Cancel();
    layer->Done().BlockingWait();
  }

  common::async::testing::Threads threads;
  std::shared_ptr<CapturedLog> log;
  std::shared_ptr<Layer> layer;
};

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

}  // namespace sipstack::transport::testing
