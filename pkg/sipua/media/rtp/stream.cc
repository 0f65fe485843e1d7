/*
 * Carries RTP media over one UDP socket: a coroutine on a strand receives datagrams in batches and
 * passes them to a callback, while sends go straight to the descriptor on the caller's thread. A
 * stream is bound before it is handed out, and its read loop can be started once, either in the
 * background or with the caller blocked. The loop alternates between waiting for the socket to
 * become readable and draining it. Closing sets the stop flag, shuts out further sends, waits for
 * a callback running on another thread, and leaves the socket itself to be closed on the strand.
 */
#include "pkg/sipua/media/rtp/stream.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pkg/common/async/spawn.h"
#include "pkg/sipstack/log/logger.h"
#include "pkg/sipua/utils/structured_logger.h"

namespace sipua::media::rtp {

namespace asio = boost::asio;
using boost::system::error_code;

std::string EndpointText(const Endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

namespace {

// Datagrams handled in one go before the loop lets other work of the executor run.
constexpr int kBatch = 256;
// Datagrams taken by one receive call.
constexpr std::size_t kRecvBatch = 32;

// Must be owned by a shared_ptr: reading and closing call shared_from_this, which throws
// otherwise. The coroutine and the posted close each hold such a reference.
class RtpUDPStream final : public RTPStreamController, public std::enable_shared_from_this<RtpUDPStream> {
 public:
  // One of the two callbacks is expected to be null; when on_batch is set, it is the one used. The
  // socket is built from strand_, so strand_ has to stay declared before it.
  RtpUDPStream(asio::any_io_executor executor, OnPacket on_packet, OnBatch on_batch, sipstack::log::Logger logger)
      : strand_(asio::make_strand(executor)),
        socket_(strand_),
        on_packet_(std::move(on_packet)),
        on_batch_(std::move(on_batch)),
        logger_(std::move(logger)) {}

  // Writes laddr_ and fd_ without a lock, so it must finish before other threads can see the
  // stream.
  common::Result<void> Bind(const Endpoint& endpoint) {
    error_code ec;
    socket_.open(endpoint.protocol(), ec);
    if (!ec) socket_.bind(endpoint, ec);
    if (ec) {
      const std::string text = fmt::format("ListenUDP: err => listen udp {}: bind: {}", EndpointText(endpoint), ec.message());
      logger_.Error(text);
      return common::Fail(text);
    }
    // Asking the socket matters for port 0, where the system picks the port. If the query fails,
    // the requested endpoint stands in.
    laddr_ = socket_.local_endpoint(ec);
    if (ec) laddr_ = endpoint;
    fd_ = socket_.native_handle();
    return {};
  }

  void AsyncRead(common::async::Signal ctx) override {
    // The exchange lets just one of several concurrent callers through. The flag is not reset when
    // the loop ends, so a stream cannot be read a second time.
    if (read_started_.exchange(true)) {
      logger_.Error("AsyncRead: the read loop already runs");
      return;
    }
    auto self = shared_from_this();
    common::async::Spawn(strand_, ReadLoop(self, std::move(ctx), false),
                         {.name = "rtp read loop",
                          .on_exception = [self](std::string_view what) {
                            self->logger_.Errorf("panic in AsyncRead: {}", what);
                          }});
  }

  // Blocks the calling thread until the loop has ended. The loop runs on the executor, so some
  // other thread must be running that, or the wait would not end. If a loop was already started,
  // it returns at once without waiting.
  void Read() override {
    if (read_started_.exchange(true)) return;
    auto self = shared_from_this();
    common::async::Signal done;
    common::async::Spawn(strand_, ReadLoop(self, common::async::Signal(), true),
                         {.name = "rtp read",
                          .on_exception = [self](std::string_view what) {
                            self->logger_.Errorf("panic in AsyncRead: {}", what);
                          },
                          .on_exit = [done] { done.Close(); }});
    done.BlockingWait();
  }

  // The stop flag goes first, so the read loop and the callbacks' side see it before the waits
  // below. A repeated call returns at once, even if the first is still waiting. Called from inside
  // a callback, it skips the wait for callback_mu_, which that same thread holds.
  void Close() override {
    if (stop_.exchange(true)) return;
    {
      // Taking the exclusive lock waits for sends already under way; later ones find fd_closed_
      // set and fail.
      std::unique_lock lock(fd_mu_);
      fd_closed_ = true;
    }
    // A callback running on another thread ends before Close returns.
    if (callback_thread_.load() != std::this_thread::get_id()) std::lock_guard wait(callback_mu_);
    // The socket object is not thread-safe, so it is closed on the strand, where the loop uses it.
    // Closing also ends a pending wait, and the loop's next pass then sees stop_.
    asio::post(strand_, [self = shared_from_this()] {
      error_code ignored;
      self->socket_.close(ignored);
    });
  }

  Endpoint LocalAddr() const override { return laddr_; }

  // The destination of the latest send, not the source of received datagrams; empty until
  // something is sent.
  std::optional<Endpoint> RemoteAddr() const override {
    std::lock_guard lock(raddr_mu_);
    return raddr_;
  }

  // Does not wait for room: a full socket buffer drops the datagram, counts it and returns an
  // error.
  common::Result<std::size_t> Send(std::span<const std::uint8_t> datagram, const Endpoint& to) override {
    if (logger_.Enabled(sipstack::log::Level::kDebug)) {
      logger_.Debugf("Send to {}, length {}", EndpointText(to), datagram.size());
    }
    {
      // Recorded before the closed check and the send itself, so a send that fails still changes
      // the remote address.
      std::lock_guard lock(raddr_mu_);
      if (!raddr_ || *raddr_ != to) raddr_ = to;
    }
    // Held until the system call returns, so Close cannot get past its exclusive lock in between.
    // Being shared, it lets several threads send at once.
    std::shared_lock lock(fd_mu_);
    if (fd_closed_) {
      return common::Fail(fmt::format("write udp {}->{}: use of closed network connection", EndpointText(laddr_),
                                      EndpointText(to)));
    }
    for (;;) {
      const ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
                                 static_cast<socklen_t>(to.size()));
      if (n >= 0) return static_cast<std::size_t>(n);
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        send_dropped_.fetch_add(1, std::memory_order_relaxed);
        return common::Fail(fmt::format("write udp {}->{}: socket buffer full, datagram dropped",
                                        EndpointText(laddr_), EndpointText(to)));
      }
      return common::Fail(fmt::format("write udp {}->{}: {}", EndpointText(laddr_), EndpointText(to),
                                      std::strerror(err)));
    }
  }

  // Sends up to 32 datagrams per system call, so 70 take at least three calls (32, 32, 6). An
  // error result does not mean that nothing went out: datagrams before and after the failed one
  // may have been sent.
  common::Result<std::size_t> SendBatch(std::span<const OutDatagram> datagrams) override {
    if (datagrams.empty()) return std::size_t{0};
    if (logger_.Enabled(sipstack::log::Level::kDebug)) {
      logger_.Debugf("Send batch of {} to {}", datagrams.size(), EndpointText(datagrams.back().to));
    }
    {
      std::lock_guard lock(raddr_mu_);
      if (!raddr_ || *raddr_ != datagrams.back().to) raddr_ = datagrams.back().to;
    }
    std::shared_lock lock(fd_mu_);
    if (fd_closed_) {
      return common::Fail(fmt::format("write udp {}->{}: use of closed network connection", EndpointText(laddr_),
                                      EndpointText(datagrams.front().to)));
    }
    std::array<iovec, kRecvBatch> iov;
    std::array<mmsghdr, kRecvBatch> msgs;
    std::size_t sent = 0;  // gone out or given up
    std::size_t lost_to_errors = 0;
    std::string failed;
    while (sent < datagrams.size()) {
      const std::size_t n = std::min(kRecvBatch, datagrams.size() - sent);
      // The headers are rebuilt from sent on each pass, because a call may take only part of them:
      // if 10 of 32 go out, the next pass starts at datagram 10.
      for (std::size_t i = 0; i < n; ++i) {
        const OutDatagram& d = datagrams[sent + i];
        // iovec has no const form because receiving uses it too; sending only reads the bytes.
        iov[i] = {const_cast<std::uint8_t*>(d.bytes.data()), d.bytes.size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(d.to.data()));
        msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(d.to.size());
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int done = ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
      // An error after the first datagram shows up as a short count. The next call then starts at
      // the failing datagram and reports its error.
      if (done > 0) {
        sent += static_cast<std::size_t>(done);
        continue;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // Counts the rest of the list, including datagrams not yet tried: with 40 given and 10
        // gone, 30 are lost.
        const std::size_t lost = datagrams.size() - sent;
        send_dropped_.fetch_add(lost, std::memory_order_relaxed);
        return common::Fail(fmt::format("write udp {}->{}: socket buffer full, {} datagrams dropped",
                                        EndpointText(laddr_), EndpointText(datagrams[sent].to), lost));
      }
      // The first datagram of the call failed on its own (its destination): the rest go on.
      failed = fmt::format("write udp {}->{}: {}", EndpointText(laddr_), EndpointText(datagrams[sent].to),
                           std::strerror(err));
      // Stepping over the failed datagram keeps the loop moving; retrying it could repeat the same
      // error for ever. Only the last such error's text is returned.
      ++sent;
      ++lost_to_errors;
    }
    if (lost_to_errors > 0) return common::Fail(failed);
    return sent - lost_to_errors;
  }

  // The two counters are read separately, so they need not belong to the same instant.
  StreamCounters Counters() const override {
    return {oversize_dropped_.load(std::memory_order_relaxed), send_dropped_.load(std::memory_order_relaxed)};
  }

 private:
  // Runs on the strand: waits for the socket to be readable, then takes every datagram there
  // is. The coroutine holds the stream, so the socket outlives it.
  static asio::awaitable<void> ReadLoop(std::shared_ptr<RtpUDPStream> self, common::async::Signal ctx, bool trace) {
    // The context's end cancels the wait; the loop's end withdraws that watch.
    auto watch = std::make_shared<asio::cancellation_signal>();
    // The handler is bound to the strand because it touches the socket. It also holds the stream,
    // so a watch left in place would keep the stream alive.
    ctx.AsyncWait(asio::bind_cancellation_slot(
        watch->slot(), asio::bind_executor(self->strand_, [self, watch](error_code ec) {
          if (ec) return;
          error_code ignored;
          self->socket_.cancel(ignored);
        })));
    // As a destructor this runs on each way out of the coroutine, exceptions included.
    struct Withdraw {
      std::shared_ptr<asio::cancellation_signal> watch;
      ~Withdraw() { watch->emit(asio::cancellation_type::terminal); }
    } withdraw{watch};

    // Holds 32 full-size buffers, so it is allocated once on the heap and reused for the life of
    // the loop.
    auto batch = std::make_unique<RecvBatch>();
    for (;;) {
      // The context's end stops only the reading: the socket stays open and sends still work until
      // Close.
      if (ctx.IsClosed()) co_return;
      if (self->stop_.load()) {
        self->logger_.Info("Terminate: stop rtp conn now!");
        co_return;
      }
      auto [ec] = co_await self->socket_.async_wait(asio::ip::udp::socket::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
      if (ec) continue;  // cancelled (Close, the context) or a passing error: the next pass decides
      // False comes back only when stop_ is set; after other receive errors the loop waits again.
      if (!co_await self->Drain(*batch, trace)) {
        self->logger_.Info("Terminate: stop rtp conn now!");
        co_return;
      }
    }
  }

  // The datagrams one recvmmsg takes: each in a buffer of its own with its source address.
  // One extra byte is never needed: MSG_TRUNC gives each datagram's real length.
  struct RecvBatch {
    std::array<std::array<std::uint8_t, kMaxDatagramSize>, kRecvBatch> buffers;
    std::array<Endpoint, kRecvBatch> from;
    std::array<iovec, kRecvBatch> iov;
    std::array<mmsghdr, kRecvBatch> msgs;
    std::array<std::span<std::uint8_t>, kRecvBatch> views;  // what a batch callback gets
    // Entry k belongs to views[k]. Both are packed: if datagram 1 of 0, 1 and 2 is oversize, slots
    // 0 and 1 refer to buffers 0 and 2.
    std::array<const Endpoint*, kRecvBatch> sources;
  };

  // Takes what the socket holds, a batch per call, handing each datagram on in order and on
  // its own; false once the stream is stopped.
  asio::awaitable<bool> Drain(RecvBatch& batch, bool trace) {
    int handled = 0;
    for (;;) {
      // The kernel overwrites the address length and flags, so the headers are reset before each
      // call. Without this, a short address in one round would limit the space for a longer one in
      // the next.
      for (std::size_t i = 0; i < kRecvBatch; ++i) {
        batch.iov[i] = {batch.buffers[i].data(), batch.buffers[i].size()};
        batch.msgs[i] = {};
        batch.msgs[i].msg_hdr.msg_name = batch.from[i].data();
        batch.msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(batch.from[i].capacity());
        batch.msgs[i].msg_hdr.msg_iov = &batch.iov[i];
        batch.msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(fd_, batch.msgs.data(), kRecvBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
      if (n < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) co_return true;
        if (err == EINTR || err == ECONNREFUSED) continue;  // an ICMP error of an earlier send
        co_return !stop_.load();
      }
      {
        // Held for the whole batch, so a Close from another thread waits until the callbacks for
        // it are done.
        std::lock_guard lock(callback_mu_);
        callback_thread_.store(std::this_thread::get_id());
        // Destroyed before the lock, so the thread id is cleared while the mutex is still held, on
        // early returns and exceptions too.
        struct Reset {
          std::atomic<std::thread::id>& id;
          ~Reset() { id.store(std::thread::id()); }
        } reset{callback_thread_};
        std::size_t kept = 0;
        for (int i = 0; i < n; ++i) {
          const std::size_t length = batch.msgs[i].msg_len;
          // A length above the buffer size means that the data was cut, so the datagram is counted
          // and skipped. One of exactly the maximum size is kept.
          if (length > kMaxDatagramSize) {
            oversize_dropped_.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          Endpoint& from = batch.from[i];
          from.resize(batch.msgs[i].msg_hdr.msg_namelen);
          if (trace && logger_.Enabled(sipstack::log::Level::kTrace)) {
            logger_.Tracef("Read rtp from: {}, length: {}", EndpointText(from), length);
          }
          // Checked per datagram because a callback may itself call Close; the rest of the batch
          // is then discarded.
          if (stop_.load()) co_return false;
          if (on_batch_) {
            batch.views[kept] = std::span<std::uint8_t>(batch.buffers[i].data(), length);
            batch.sources[kept++] = &from;
            continue;
          }
          on_packet_(std::span<const std::uint8_t>(batch.buffers[i].data(), length), from);
        }
        // The views point into buffers that the next receive overwrites, so a callback must copy
        // what it wants to keep. If each datagram was oversize, there is no call.
        if (on_batch_ && kept > 0) {
          on_batch_(ReceivedBatch(std::span<const std::span<std::uint8_t>>(batch.views.data(), kept),
                                  std::span<const Endpoint* const>(batch.sources.data(), kept)));
        }
      }
      // A short batch means the queue was empty: without IP_RECVERR an unconnected UDP
      // socket keeps no ICMP error to report, so nothing else cuts a batch short, and a
      // datagram arriving later wakes the wait.
      if (n < static_cast<int>(kRecvBatch)) co_return true;
      // Eight full batches of 32 reach 256 and make the loop yield. The callback mutex is already
      // released here, which matters because the coroutine may resume on another thread.
      if (handled += n; handled >= kBatch) {
        handled = 0;
        co_await asio::post(strand_, asio::use_awaitable);
        // The posted close may have run during the yield, so the descriptor must not be read again
        // before this check.
        if (stop_.load()) co_return false;
      }
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::ip::udp::socket socket_;
  // Kept apart from socket_ so that senders on other threads need not touch the socket object.
  int fd_ = -1;
  // Sends use fd_ under the shared lock; Close marks it closed under the exclusive one before
  // the strand closes the socket, so a send never writes to a descriptor number reused.
  std::shared_mutex fd_mu_;
  bool fd_closed_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> read_started_{false};
  OnPacket on_packet_;
  OnBatch on_batch_;
  std::mutex callback_mu_;
  // The thread now inside a callback, or the default id, which matches no running thread.
  std::atomic<std::thread::id> callback_thread_{};
  Endpoint laddr_;
  mutable std::mutex raddr_mu_;
  std::optional<Endpoint> raddr_;
  sipstack::log::Logger logger_;
  std::atomic<std::uint64_t> oversize_dropped_{0};
  std::atomic<std::uint64_t> send_dropped_{0};
};

common::Result<std::shared_ptr<RTPStreamController>> OpenStream(asio::any_io_executor executor, std::string_view host,
                                                                int port, int max_port, int log_level,
                                                                OnPacket on_packet, OnBatch on_batch) {
  auto logger = utils::NewStructuredLogger(log_level, "Media");
  error_code ec;
  asio::ip::address address = asio::ip::make_address(std::string(host), ec);
  // Text that is not a numeric address, such as a host name, is not resolved; the stream listens
  // on all IPv4 interfaces instead.
  if (ec) address = asio::ip::address_v4::any();
  logger.Infof("rtp listen on address {} minport {} maxport {}", host, port, max_port);
  // Checked before the narrowing below, where 65536 would wrap to 0 and let the system pick a
  // port.
  if (port < 0 || port > 65535) {
    const std::string text = fmt::format("ListenUDP: err => listen udp: invalid port {}", port);
    logger.Error(text);
    return common::Fail(text);
  }
  auto stream = std::make_shared<RtpUDPStream>(std::move(executor), std::move(on_packet), std::move(on_batch), logger);
  // On failure the unbound stream is destroyed here, so callers only get one that is bound.
  if (auto bound = stream->Bind(Endpoint(address, static_cast<unsigned short>(port))); !bound) {
    return std::unexpected(bound.error());
  }
  return stream;
}

}  // namespace

// The null batch callback makes the loop deliver datagrams one by one.
common::Result<std::shared_ptr<RTPStreamController>> NewRtpUDPStream(asio::any_io_executor executor,
                                                                     std::string_view host, int port, int max_port,
                                                                     int log_level, OnPacket on_packet) {
  return OpenStream(std::move(executor), host, port, max_port, log_level, std::move(on_packet), nullptr);
}

// Here the datagrams of one receive call arrive together in a single callback.
common::Result<std::shared_ptr<RTPStreamController>> NewRtpUDPStream(asio::any_io_executor executor,
                                                                     std::string_view host, int port, int max_port,
                                                                     int log_level, OnBatch on_batch) {
  return OpenStream(std::move(executor), host, port, max_port, log_level, nullptr, std::move(on_batch));
}

}  // namespace sipua::media::rtp
