#pragma once
// Test helper: a DNS server on a free UDP port of the loopback that reads queries and answers
// one only when the test says so, so a look-up stays out for as long as the test needs.

#include <sys/socket.h>

#include <vector>

#include "test/tools/process/process.h"

namespace common::dns::testing {

class HeldDnsServer {
 public:
  HeldDnsServer() : socket_(SOCK_DGRAM) {
    timeval guard{10, 0};
    ::setsockopt(socket_.fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }
  int Port() const { return socket_.port; }
  // Reads the next query; its DNS id, or -1 when none comes within the guard.
  int NextQuery() {
    unsigned char buf[512];
    socklen_t len = sizeof from_;
    const ssize_t n = ::recvfrom(socket_.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from_), &len);
    if (n < 12) return -1;
    last_.assign(buf, buf + n);
    return (buf[0] << 8) | buf[1];
  }
  // Answers the query read last: no such name.
  void AnswerNoSuchName() {
    auto reply = last_;
    reply[2] |= 0x80;                                              // a response
    reply[3] = static_cast<unsigned char>((reply[3] & 0xf0) | 3);  // NXDOMAIN
    ::sendto(socket_.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from_), sizeof from_);
  }

 private:
  testproc::BoundSocket socket_;
  sockaddr_in from_{};
  std::vector<unsigned char> last_;
};

}  // namespace common::dns::testing
