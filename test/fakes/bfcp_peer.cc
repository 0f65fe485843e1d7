/*
 * Exchanges BFCP messages over one unconnected IPv4 UDP socket, which the constructor binds and
 * the destructor closes. Sending encodes a message and hands its bytes to sendto. Receiving is
 * layered: a raw datagram, then a datagram that decodes, then a message with the wanted primitive.
 * The upper layers fix a deadline on entry and pass only the remaining time down, so skipped
 * traffic does not prolong a wait. A skipped message is consumed, so waiting for primitives out of
 * arrival order loses the earlier ones.
 */
#include "test/fakes/bfcp_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace fakes {

namespace {

sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + ip);
  return a;
}

}  // namespace

BfcpPeer::BfcpPeer(const std::string& ip) : ip_(ip) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in a = Address(ip, 0);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind " + ip);
  // Binding to port 0 lets the kernel choose a free port, so the chosen one has to be read back
  // from the socket.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

BfcpPeer::~BfcpPeer() {
  if (fd_ >= 0) ::close(fd_);
}

void BfcpPeer::SendBytes(std::span<const uint8_t> bytes, const std::string& ip, int port) {
  sockaddr_in a = Address(ip, port);
  ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

void BfcpPeer::Send(const rfcbfcp::NewMsg& msg, const std::string& ip, int port) {
  auto bytes = msg.ToBytes();
  if (!bytes) throw std::runtime_error(bytes.error().Text());
  SendBytes(*bytes, ip, port);
}

std::optional<std::vector<uint8_t>> BfcpPeer::ReceiveBytes(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout (0) and a poll error (-1) both count as no datagram. An empty datagram gives an
  // empty vector instead.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  std::vector<uint8_t> buf(2048);
  const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::optional<rfcbfcp::Message> BfcpPeer::Receive(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Poll takes a negative timeout as "wait forever", so an expired deadline must return here.
    if (left.count() <= 0) return std::nullopt;
    auto bytes = ReceiveBytes(left);
    if (!bytes) return std::nullopt;
    if (auto m = rfcbfcp::Unmarshal(*bytes)) return std::move(*m);
  }
}

std::optional<rfcbfcp::Message> BfcpPeer::Next(uint8_t primitive, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = Receive(left);
    if (!m) return std::nullopt;
    if (m->Primitive == primitive) return m;
  }
}

int BfcpPeer::Copies(uint8_t primitive, uint16_t transaction, int most, std::chrono::milliseconds limit) {
  int n = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  // Reaching `most` ends the wait early; a test that expects no copies waits out the whole limit.
  while (n < most) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return n;
    auto m = Receive(left);
    if (!m) return n;
    if (m->Primitive == primitive && m->TransactionID == transaction) ++n;
  }
  return n;
}

}  // namespace fakes
