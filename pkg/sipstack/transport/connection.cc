/*
 * Implements the datagram side of the SIP transport: a UDP socket is read and written with direct
 * system calls on its descriptor, and asio serves only to wait for readiness and to close it. A
 * read loop drains what is queued through ReadWaiting and suspends in ReadFrom when nothing is
 * left; both pass each sender through the whitelist check before handing its bytes on. WriteTo
 * tries the send on the calling thread and falls back to SendLater on the strand when the socket
 * is full. All of them test closed_ under fd_mu_, which Close sets before it posts the real close
 * to the strand.
 */
#include "pkg/sipstack/transport/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pkg/common/async/spawn.h"
#include "pkg/sipstack/sip/message.h"
#include "pkg/sipstack/sip/values.h"
#include "pkg/sipstack/transport/errors.h"

namespace sipstack::transport {

namespace {

// Must be called straight after the failing system call, since a later call may overwrite errno.
boost::system::error_code Errno() { return {errno, boost::system::system_category()}; }

}  // namespace

std::string AddrString(const asio::ip::udp::endpoint& endpoint) {
  return sip::JoinHostPort(endpoint.address().to_string(), endpoint.port());
}

// The stream calls have failing defaults, which DatagramConnection keeps. As a coroutine, this one
// reports its failure when awaited, not when called.
asio::awaitable<common::Result<std::size_t>> Connection::Read(std::span<char>) {
  co_return common::Fail(fmt::format("{} is not a stream connection", Key()));
}

// Zero is a success, so a caller that drains first simply goes on to its waiting read.
common::Result<std::size_t> Connection::ReadWaiting(std::span<const std::span<char>>, std::span<Datagram>) {
  return 0;
}

common::Result<void> Connection::Write(std::string, MessageNote) {
  return common::Fail(fmt::format("{} is not a stream connection", Key()));
}

std::shared_ptr<DatagramConnection> DatagramConnection::New(asio::ip::udp::socket socket, Strand strand,
                                                            ConnectionKey key, std::string network,
                                                            const log::Logger& log,
                                                            std::shared_ptr<const ipfilter::IPFilter> filter) {
  // Shared ownership is required: Close and WriteTo call shared_from_this to keep the object alive
  // for work they leave on the strand.
  return std::make_shared<DatagramConnection>(std::move(socket), std::move(strand), std::move(key),
                                              std::move(network), log, std::move(filter));
}

DatagramConnection::DatagramConnection(asio::ip::udp::socket socket, Strand strand, ConnectionKey key,
                                       std::string network, const log::Logger& log,
                                       std::shared_ptr<const ipfilter::IPFilter> filter)
    : strand_(std::move(strand)),
      socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      key_(std::move(key)),
      network_(std::move(network)),
      local_addr_([this] {
        // Runs while members are still being initialised, which works because socket_ is declared,
        // and so built, before local_addr_. A failed lookup gives "<nil>" instead of an exception.
        boost::system::error_code ec;
        auto local = socket_.local_endpoint(ec);
        return ec ? std::string("<nil>") : AddrString(local);
      }()),
      ptr_(PtrString(this)),
      filter_(std::move(filter)),
      log_(log.WithPrefix("transport.Connection").WithFields({{"connection_ptr", ptr_}, {"connection_key", key_}})) {}

std::string DatagramConnection::Network() const { return sip::ToUpperAscii(network_); }

std::string DatagramConnection::String() const {
  return fmt::format("transport.Connection<{}>",
                     log_.Fields()
                         .WithFields({{"key", key_},
                                      {"network", Network()},
                                      {"local_addr", local_addr_},
                                      {"remote_addr", RemoteAddr()}})
                         .String());
}

// Reads pass the local address as dest, writes pass it as source, so the error always shows the
// direction of the transfer.
common::Error DatagramConnection::Failure(const boost::system::error_code& ec, std::string_view op,
                                          std::string_view source, std::string_view dest) const {
  return NewConnectionError(SocketError(ec), op, Network(), source, dest, ptr_);
}

common::Result<void> DatagramConnection::Close() {
  {
    // The exclusive lock waits for system calls running under the shared lock; whoever locks after
    // it sees closed_ and leaves the descriptor alone. A second Close fails with bad_descriptor
    // and posts nothing.
    std::unique_lock lock(fd_mu_);
    if (closed_) {
      return std::unexpected(Failure(asio::error::bad_descriptor, "close", "", ""));
    }
    closed_ = true;
  }
  // The socket object belongs to the strand; a read waiting there ends with operation_aborted.
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });
  log_.Trace("connection closed");
  return {};
}

asio::awaitable<common::Result<Datagram>> DatagramConnection::ReadFrom(std::span<char> buffer) {
  for (;;) {
    {
      // The lock can be dropped before recvfrom because this runs on the strand, as does the
      // posted close, and nothing suspends between the check and the call.
      std::shared_lock lock(fd_mu_);
      if (closed_) co_return std::unexpected(Failure(asio::error::bad_descriptor, "read", "", local_addr_));
    }
    asio::ip::udp::endpoint from;
    // In and out value: the room for an address going in, the sender's actual address length
    // coming back, which from.resize then applies.
    socklen_t len = static_cast<socklen_t>(from.capacity());
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, from.data(), &len);
    if (n < 0) {
      const auto ec = Errno();
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        // Waits for readiness only; the loop then checks closed_ and tries recvfrom again, as a
        // ready socket may still have nothing to give.
        auto [wait_ec] = co_await socket_.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wait_ec) co_return std::unexpected(Failure(wait_ec, "read", "", local_addr_));
        continue;
      }
      if (ec == asio::error::interrupted) continue;
      co_return std::unexpected(Failure(ec, "read", "", local_addr_));
    }
    from.resize(len);
    const auto size = static_cast<std::size_t>(n);
    // A refusal is a success without a source. An admitted datagram of zero bytes has its source
    // set, so callers must test source, not size.
    if (!Admitted(from)) co_return Datagram{};
    TraceRead(buffer.first(size), from);
    co_return Datagram{size, from};
  }
}

common::Result<std::size_t> DatagramConnection::ReadWaiting(std::span<const std::span<char>> buffers,
                                                            std::span<Datagram> read) {
  constexpr std::size_t kBatch = 64;
  // The smallest of the three bounds wins: 32 buffers with 32 result slots give 32, while 100 of
  // each give 64 and leave the rest unused.
  const std::size_t batch = std::min({buffers.size(), read.size(), kBatch});
  if (batch == 0) return 0;
  std::array<mmsghdr, kBatch> headers{};
  std::array<iovec, kBatch> vectors{};
  std::array<asio::ip::udp::endpoint, kBatch> senders;
  for (std::size_t i = 0; i < batch; ++i) {
    vectors[i] = {buffers[i].data(), buffers[i].size()};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
    // The kernel writes each sender straight into its endpoint, whose length is corrected only
    // after the call, from msg_namelen.
    headers[i].msg_hdr.msg_name = senders[i].data();
    headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(senders[i].capacity());
  }
  int n;
  {
    std::shared_lock lock(fd_mu_);
    if (closed_) return std::unexpected(Failure(asio::error::bad_descriptor, "read", "", local_addr_));
    do {
      n = ::recvmmsg(fd_, headers.data(), static_cast<unsigned>(batch), MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
  }
  if (n < 0) {
    const auto ec = Errno();
    if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
    return std::unexpected(Failure(ec, "read", "", local_addr_));
  }
  // Counts admitted datagrams and is also the next free slot. It never passes i, so moving a
  // datagram down cannot overwrite one not yet looked at. If the first of three is refused, buffer
  // 1 moves to 0 and buffer 2 to 1, and the result is 2. A target buffer must be large enough for
  // the datagram moved into it.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    senders[i].resize(headers[i].msg_hdr.msg_namelen);
    if (!Admitted(senders[i])) continue;
    const std::size_t size = headers[i].msg_len;
    // A refused datagram leaves its buffer to the next one kept.
    if (kept != i) std::copy_n(buffers[i].data(), size, buffers[kept].data());
    TraceRead(buffers[kept].first(size), senders[i]);
    read[kept++] = Datagram{size, senders[i]};
  }
  // Zero also comes back when datagrams were read but all of them were refused.
  return kept;
}

// Without a filter, or with one that is off, every sender is admitted.
bool DatagramConnection::Admitted(const asio::ip::udp::endpoint& from) const {
  // The sender's address is written out only for a filter that is on and for a trace line.
  if (!filter_ || !filter_->Enabled()) return true;
  const std::string source = AddrString(from);
  if (filter_->IsIPAllowed(source)) return true;
  log_.Limitedf(log::Level::kInfo, "whitelist", "spam skipped in connection.ReadFrom bad IP is {}", source);
  return false;
}

void DatagramConnection::TraceRead(std::span<const char> bytes, const asio::ip::udp::endpoint& from) const {
  if (log_.Enabled(log::Level::kTrace)) {
    log_.Tracef("read {} bytes {} <- {}:\n{}", bytes.size(), local_addr_, AddrString(from),
                std::string_view(bytes.data(), bytes.size()));
  }
}

common::Result<std::size_t> DatagramConnection::WriteTo(std::string_view bytes, const asio::ip::udp::endpoint& to) {
  // Held shared, so several threads may send at once while Close waits for them.
  std::shared_lock lock(fd_mu_);
  if (closed_) return std::unexpected(Failure(asio::error::bad_descriptor, "write", local_addr_, AddrString(to)));
  ssize_t n;
  do {
    // MSG_DONTWAIT keeps the call, and so the time the lock is held, short; EINTR is simply
    // retried.
    n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(), to.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const auto ec = Errno();
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      return std::unexpected(Failure(ec, "write", local_addr_, AddrString(to)));
    }
    // A full send buffer: the datagram goes out once the socket can take it.
    common::async::Spawn(
        strand_, [self = shared_from_this(), bytes = std::string(bytes), to] { return self->SendLater(bytes, to); },
        {.name = "datagram send"});
  }
  if (log_.Enabled(log::Level::kTrace)) {
    log_.Tracef("write {} bytes {} -> {}:\n{}", bytes.size(), local_addr_, AddrString(to), bytes);
  }
  // A datagram left to SendLater counts as written in full, so its later failure reaches the log
  // and not this caller.
  return bytes.size();
}

asio::awaitable<void> DatagramConnection::SendLater(std::string bytes, asio::ip::udp::endpoint to) {
  for (;;) {
    {
      // Locked anew for each attempt and released before the wait below, so a full socket does not
      // hold up Close and no lock is carried across a suspension.
      std::shared_lock lock(fd_mu_);
      if (closed_) co_return;
      const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(), to.size());
      if (n >= 0) co_return;
      const auto ec = Errno();
      if (ec != asio::error::would_block && ec != asio::error::try_again && ec != asio::error::interrupted) {
        log_.Warnf("{}", Failure(ec, "write", local_addr_, AddrString(to)).Text());
        co_return;
      }
    }
    // Closing the socket ends this wait with an error, and the unsent datagram is dropped without
    // a log line.
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace sipstack::transport
