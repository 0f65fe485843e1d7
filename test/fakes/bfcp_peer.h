#pragma once
// A scripted BFCP endpoint for the tests of floor control (no BFCP endpoint exists among
// Debian's packages): a UDP socket on a loopback address that sends the messages a test
// writes and hands back, decoded, what it receives. Used from the test's own thread.
//
//   fakes::BfcpPeer peer("127.0.0.1");
//   peer.Send(msg, manager_addr);
//   auto got = peer.Next(rfcbfcp::kFloorRequestStatus);   // skipping Hellos and repeats

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "pkg/rfcbfcp/bfcp.h"

namespace fakes {

class BfcpPeer {
 public:
  // Binds a free UDP port on `ip` (any 127.0.0.0/8 address on Linux).
  explicit BfcpPeer(const std::string& ip = "127.0.0.1");
  ~BfcpPeer();
  BfcpPeer(const BfcpPeer&) = delete;
  BfcpPeer& operator=(const BfcpPeer&) = delete;

  int Port() const { return port_; }
  const std::string& IP() const { return ip_; }

  void SendBytes(std::span<const uint8_t> bytes, const std::string& ip, int port);
  void Send(const rfcbfcp::NewMsg& msg, const std::string& ip, int port);

  // The next datagram, raw, or none after `limit`.
  std::optional<std::vector<uint8_t>> ReceiveBytes(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next decodable message, or none after `limit` (undecodable datagrams are skipped).
  std::optional<rfcbfcp::Message> Receive(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next message of `primitive`, skipping the others (Hellos of the keep-alive, repeats
  // of earlier messages); none after `limit`.
  std::optional<rfcbfcp::Message> Next(uint8_t primitive, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Further copies of the message of `primitive` and `transaction` (the one taken already not
  // counted) that arrive, up to `most` (2 for the threefold sends) or until `limit`.
  int Copies(uint8_t primitive, uint16_t transaction, int most = 2, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string ip_;
};

}  // namespace fakes
