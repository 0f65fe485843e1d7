#pragma once
// Test helper: ports that are free right now, for a peer or a server started later on a port
// the test already knows, and a socket holding a port for its life.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>

namespace testproc {

// A socket of `type` (SOCK_DGRAM, SOCK_STREAM) bound to `port` of `host` (0: the system
// chooses) for its life; `ok` tells whether the bind succeeded.
class BoundSocket {
 public:
  explicit BoundSocket(int type, int port = 0, const char* host = "127.0.0.1") : fd(socket(AF_INET, type, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &addr.sin_addr);
    ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    this->port = ntohs(addr.sin_port);
  }
  ~BoundSocket() { close(fd); }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  const int fd;
  int port = 0;
  bool ok = false;
};

// One of `count` stretches of a fixed range that no other process of this host holds through
// a StretchLock of the same `name` (a lock file per stretch, locked for the object's life),
// the first free one from `first` on. A test whose server takes its ports from a range of
// its own picks the range by it, so that tests run in parallel never share one; when every
// stretch is held, `index` is `first` (mod `count`) all the same.
class StretchLock {
 public:
  StretchLock(const std::string& name, int count, int first) {
    index = first % count;
    for (int i = 0; i < count && fd_ < 0; ++i) {
      const int n = (first + i) % count;
      const std::string path = "/tmp/" + name + "-" + std::to_string(n) + ".lock";
      const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd;
        index = n;
      } else {
        ::close(fd);
      }
    }
  }
  ~StretchLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StretchLock(const StretchLock&) = delete;
  StretchLock& operator=(const StretchLock&) = delete;

  int index = 0;

 private:
  int fd_ = -1;
};

// A port of `host` that is free right now, for sockets of `type` (SOCK_DGRAM, SOCK_STREAM).
inline int FreePort(int type, const char* host) { return BoundSocket(type, 0, host).port; }

inline int FreeUdpPort(const char* host = "127.0.0.1") { return FreePort(SOCK_DGRAM, host); }
inline int FreeTcpPort(const char* host = "127.0.0.1") { return FreePort(SOCK_STREAM, host); }

// The kernel hands a port of its ephemeral range (ip_local_port_range, 32768-60999 by default)
// to every socket bound to port 0 and every outgoing connection, so such a port that a test
// frees can be taken by any process before the test binds it again. The stretches below are
// outside that range: ports there are taken only by those who ask for them by number.
//   [2000, 23000): the call rigs' media ports      [23000, 32700): the server programs' media ports
//   [61000, 65535): QuietUdpPort
inline constexpr int kRigMediaPortsFirst = 2000, kRigMediaPortsEnd = 23000;
inline constexpr int kServerMediaPortsFirst = 23000, kServerMediaPortsEnd = 32700;
inline constexpr int kQuietPortsFirst = 61000, kQuietPortsEnd = 65535;

// A UDP port of `host` free right now that no socket bound to port 0 can take meanwhile: for a
// test that frees a port and binds it again later. Only another caller of this can meet it.
inline int QuietUdpPort(const char* host = "127.0.0.1") {
  static thread_local std::minstd_rand pick{std::random_device{}()};
  constexpr int span = kQuietPortsEnd - kQuietPortsFirst;
  const int start = static_cast<int>(pick() % span);
  for (int i = 0; i < span; ++i) {
    const int port = kQuietPortsFirst + (start + i) % span;
    if (BoundSocket(SOCK_DGRAM, port, host).ok) return port;
  }
  return 0;
}

// A port of `host` free right now for UDP and for TCP both: a SIP peer listens on both.
inline int FreeSipPort(const char* host = "127.0.0.1") {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = FreeUdpPort(host);
    if (BoundSocket(SOCK_STREAM, port, host).ok) return port;
  }
  return 0;
}

// A SIP port for baresip: it listens on the port for UDP and TCP, and on the port above for TLS
// whatever its `sip_transports` say, so both must be free.
inline int FreeBaresipPort(const char* host = "127.0.0.1") {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = FreeSipPort(host);
    if (port > 0 && port < 65535 && BoundSocket(SOCK_STREAM, port + 1, host).ok) return port;
  }
  return 0;
}

}  // namespace testproc
