#include "pkg/sipstack/transport/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "pkg/common/async/spawn.h"
#include "pkg/sipstack/sip/values.h"
#include "pkg/sipstack/transport/errors.h"

namespace sipstack::transport {

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

class TcpStream final : public ByteStream {
 public:
  TcpStream(asio::ip::tcp::socket socket, std::optional<asio::ip::tcp::endpoint> dial_to)
      : socket_(std::move(socket)), dial_to_(dial_to) {}

  asio::awaitable<boost::system::error_code> Open() override {
    if (!dial_to_) co_return boost::system::error_code{};
    auto [ec] = co_await socket_.async_connect(*dial_to_, kAwait);
    co_return ec;
  }
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(std::span<char> buffer) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kAwait);
    co_return std::pair{ec, n};
  }
  asio::awaitable<boost::system::error_code> WriteAll(std::string_view bytes) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kAwait);
    co_return ec;
  }
  asio::ip::tcp::socket& Socket() override { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  std::optional<asio::ip::tcp::endpoint> dial_to_;
};

// A peer that closes without close_notify has ended its stream like any other.
boost::system::error_code EndOfTls(boost::system::error_code ec) {
  return ec == asio::ssl::error::stream_truncated ? asio::error::eof : ec;
}

bool IsAddressLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

class TlsStream final : public ByteStream {
 public:
  TlsStream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
            std::optional<asio::ip::tcp::endpoint> dial_to, std::string host)
      : context_(std::move(context)), stream_(std::move(socket), *context_), dial_to_(dial_to), host_(std::move(host)) {}

  asio::awaitable<boost::system::error_code> Open() override {
    if (!dial_to_) {
      auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kAwait);
      co_return ec;
    }
    auto [connect_ec] = co_await stream_.next_layer().async_connect(*dial_to_, kAwait);
    if (connect_ec) co_return connect_ec;
    // SNI carries names only (RFC 6066 3); an address is checked against the IP SAN.
    if (!IsAddressLiteral(host_) && !SSL_set_tlsext_host_name(stream_.native_handle(), host_.c_str())) {
      co_return boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    }
    stream_.set_verify_mode(asio::ssl::verify_peer);
    stream_.set_verify_callback(asio::ssl::host_name_verification(host_));
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, kAwait);
    co_return ec;
  }
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(std::span<char> buffer) override {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kAwait);
    co_return std::pair{EndOfTls(ec), n};
  }
  asio::awaitable<boost::system::error_code> WriteAll(std::string_view bytes) override {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), kAwait);
    co_return EndOfTls(ec);
  }
  asio::ip::tcp::socket& Socket() override { return stream_.next_layer(); }

 private:
  std::shared_ptr<asio::ssl::context> context_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  std::optional<asio::ip::tcp::endpoint> dial_to_;
  std::string host_;
};

}  // namespace

std::unique_ptr<ByteStream> NewTlsStream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
                                         std::optional<asio::ip::tcp::endpoint> dial_to, std::string host) {
  return std::make_unique<TlsStream>(std::move(socket), std::move(context), dial_to, std::move(host));
}

std::unique_ptr<ByteStream> NewTcpStream(asio::ip::tcp::socket socket, std::optional<asio::ip::tcp::endpoint> dial_to) {
  return std::make_unique<TcpStream>(std::move(socket), dial_to);
}

std::shared_ptr<StreamConnection> StreamConnection::New(std::unique_ptr<ByteStream> stream, Strand strand,
                                                        ConnectionKey key, std::string network, std::string remote,
                                                        bool open_first, const StreamSettings& settings,
                                                        const log::Logger& log,
                                                        std::shared_ptr<const ipfilter::IPFilter> filter,
                                                        WriteFailure on_write_failure) {
  return std::make_shared<StreamConnection>(std::move(stream), std::move(strand), std::move(key), std::move(network),
                                            std::move(remote), open_first, settings, log, std::move(filter),
                                            std::move(on_write_failure));
}

StreamConnection::StreamConnection(std::unique_ptr<ByteStream> stream, Strand strand, ConnectionKey key,
                                   std::string network, std::string remote, bool open_first,
                                   const StreamSettings& settings, const log::Logger& log,
                                   std::shared_ptr<const ipfilter::IPFilter> filter, WriteFailure on_write_failure)
    : strand_(std::move(strand)),
      stream_(std::move(stream)),
      key_(std::move(key)),
      network_(std::move(network)),
      remote_(std::move(remote)),
      settings_(settings),
      ptr_(PtrString(this)),
      filter_(std::move(filter)),
      on_write_failure_(std::move(on_write_failure)),
      log_(log.WithPrefix("transport.Connection").WithFields({{"connection_ptr", ptr_}, {"connection_key", key_}})),
      open_deadline_(strand_),
      write_deadline_(strand_),
      opened_(!open_first) {
  if (opened_) {
    boost::system::error_code ec;
    const auto local = stream_->Socket().local_endpoint(ec);
    local_ = ec ? std::string("<nil>") : sip::JoinHostPort(local.address().to_string(), local.port());
  }
}

std::string StreamConnection::Network() const { return sip::ToUpperAscii(network_); }

std::string StreamConnection::LocalAddr() const {
  std::lock_guard lock(mu_);
  return local_.empty() ? std::string("<nil>") : local_;
}

std::string StreamConnection::String() const {
  return fmt::format("transport.Connection<{}>",
                     log_.Fields()
                         .WithFields({{"key", key_},
                                      {"network", Network()},
                                      {"local_addr", LocalAddr()},
                                      {"remote_addr", remote_}})
                         .String());
}

common::Error StreamConnection::Failure(const common::Error& cause, std::string_view op, std::string_view source,
                                        std::string_view dest) const {
  return NewConnectionError(cause, op, Network(), source, dest, ptr_);
}

common::Result<void> StreamConnection::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(Failure(SocketError(asio::error::bad_descriptor), "close", "", ""));
    closed_ = true;
  }
  FailQueued(Failure(SocketError(asio::error::operation_aborted), "write", LocalAddr(), remote_));
  // The socket belongs to the strand; a read or write waiting there ends with operation_aborted.
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->stream_->Socket().close(ignored);
  });
  log_.Trace("connection closed");
  return {};
}

void StreamConnection::FailQueued(const common::Error& err) {
  std::deque<Queued> failed;
  {
    std::lock_guard lock(mu_);
    failed.swap(queue_);
    queued_bytes_ = 0;
  }
  if (!on_write_failure_) return;
  for (const auto& q : failed) on_write_failure_(err, q.what);
}

asio::awaitable<common::Result<void>> StreamConnection::Open() {
  open_deadline_.Arm(settings_.connect_timeout, [self = shared_from_this()] {
    self->open_timed_out_ = true;
    boost::system::error_code ignored;
    self->stream_->Socket().close(ignored);
  });
  auto ec = co_await stream_->Open();
  open_deadline_.Cancel();
  if (!ec) {
    {
      std::lock_guard lock(mu_);
      if (closed_) ec = asio::error::operation_aborted;
    }
  }
  if (ec) {
    if (open_timed_out_) ec = asio::error::timed_out;
    auto err = Failure(SocketError(ec).Wrap(fmt::format("dial to {} {}", Network(), remote_)), "dial", "", remote_);
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    FailQueued(err);
    co_return std::unexpected(err);
  }
  boost::system::error_code local_ec;
  const auto local = stream_->Socket().local_endpoint(local_ec);
  bool start = false;
  {
    std::lock_guard lock(mu_);
    local_ = local_ec ? std::string("<nil>") : sip::JoinHostPort(local.address().to_string(), local.port());
    opened_ = true;
    start = !queue_.empty() && !writing_;
    writing_ = writing_ || start;
  }
  if (start) StartWriter();
  co_return common::Result<void>{};
}

asio::awaitable<common::Result<std::size_t>> StreamConnection::Read(std::span<char> buffer) {
  bool opened;
  {
    std::lock_guard lock(mu_);
    opened = opened_;
  }
  if (!opened) {
    auto open = co_await Open();
    if (!open) co_return std::unexpected(open.error());
    log_.Debugf("connected to {} {}", Network(), remote_);
  }
  if (filter_ && !filter_->IsIPAllowed(remote_)) {
    log_.Infof("spam skipped in connection.Read bad IP is {}", remote_);
    co_return std::unexpected(Failure(common::Error("antiSpam"), "read", remote_, LocalAddr()));
  }
  auto [ec, n] = co_await stream_->ReadSome(buffer);
  if (ec) co_return std::unexpected(Failure(SocketError(ec), "read", remote_, LocalAddr()));
  if (log_.Enabled(log::Level::kTrace)) {
    log_.Tracef("read {} bytes {} <- {}:\n{}", n, LocalAddr(), remote_, std::string_view(buffer.data(), n));
  }
  co_return n;
}

asio::awaitable<common::Result<Datagram>> StreamConnection::ReadFrom(std::span<char>) {
  co_return common::Fail(fmt::format("{} is not a datagram connection", key_));
}

common::Result<std::size_t> StreamConnection::WriteTo(std::string_view, const asio::ip::udp::endpoint&) {
  return common::Fail(fmt::format("{} is not a datagram connection", key_));
}

common::Result<void> StreamConnection::Write(std::string bytes, std::string what) {
  std::unique_lock lock(mu_);
  if (closed_) {
    return std::unexpected(Failure(SocketError(asio::error::bad_descriptor), "write", local_, remote_));
  }
  if (queued_bytes_ + bytes.size() > settings_.write_queue_bytes) {
    return std::unexpected(Failure(
        common::Error(fmt::format("write queue full: {} bytes wait for a peer that does not read", queued_bytes_)),
        "write", local_, remote_));
  }
  queued_bytes_ += bytes.size();
  queue_.push_back({std::move(bytes), std::move(what)});
  if (!opened_ || writing_) return {};
  writing_ = true;
  lock.unlock();
  StartWriter();
  return {};
}

void StreamConnection::StartWriter() {
  // Never inline: the caller may be on the strand already.
  asio::post(strand_, [self = shared_from_this()] {
    common::async::Spawn(self->strand_, [self] { return self->Writer(); }, {.name = "stream writer"});
  });
}

asio::awaitable<void> StreamConnection::Writer() {
  for (;;) {
    Queued next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || closed_) {
        writing_ = false;
        co_return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= next.bytes.size();
    }
    write_deadline_.Arm(settings_.write_timeout, [self = shared_from_this()] {
      self->write_timed_out_ = true;
      boost::system::error_code ignored;
      self->stream_->Socket().close(ignored);
    });
    auto ec = co_await stream_->WriteAll(next.bytes);
    write_deadline_.Cancel();
    if (ec) {
      if (write_timed_out_) ec = asio::error::timed_out;
      auto err = Failure(SocketError(ec), "write", LocalAddr(), remote_);
      log_.Debugf("{}", err.Text());
      if (on_write_failure_) on_write_failure_(err, next.what);
      // What was queued behind it fails with the same error; the read then ends.
      FailQueued(err);
      (void)Close();
      std::lock_guard lock(mu_);
      writing_ = false;
      co_return;
    }
    if (log_.Enabled(log::Level::kTrace)) {
      log_.Tracef("write {} bytes {} -> {}:\n{}", next.bytes.size(), LocalAddr(), remote_, next.bytes);
    }
  }
}

}  // namespace sipstack::transport
