#include "tools/pkg/portgetter/free_port_getter.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace portgetter {
namespace {

constexpr int kHighestPort = 65535;

// Binds one socket of `type` on `port` of all interfaces and closes it again. Like the
// listeners the call binds afterwards, it takes IPv4 and IPv6 at once where the host has
// IPv6, so a socket on either family makes the port busy.
bool CanBind(int type, int port) {
  int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1, off = 0;
  // A listener may reuse a port whose old connections linger in TIME_WAIT.
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc == 0 && type == SOCK_STREAM) rc = ::listen(fd, 1);
  ::close(fd);
  return rc == 0;
}

}  // namespace

bool IsPortFree(int port) {
  // Port 0 would bind an ephemeral port, and past 65535 a port number wraps: neither is free.
  if (port < 1 || port > kHighestPort) return false;
  return CanBind(SOCK_STREAM, port) && CanBind(SOCK_DGRAM, port);
}

FreePortGetter::FreePortGetter(int min_port, int max_port, int step_to_get_port)
    : min_port_(min_port), max_port_(max_port), step_to_get_port_(std::max(step_to_get_port, 1)) {}

common::Result<int> FreePortGetter::GetFreePort() {
  std::lock_guard lock(mutex_);
  const long bound = max_port_ == 0 ? kHighestPort + 1L : max_port_;
  for (long candidate = min_port_;;) {
    if (!busy_ports_.contains(static_cast<int>(candidate))) {
      bool free = true;
      for (long port = candidate; free && port < candidate + step_to_get_port_; ++port)
        free = IsPortFree(static_cast<int>(port));
      if (free) {
        busy_ports_.insert(static_cast<int>(candidate));
        return static_cast<int>(candidate);
      }
    }
    candidate += step_to_get_port_;
    if (candidate >= bound) break;
  }
  return common::Fail("no free udp port in range " + std::to_string(min_port_) + " to " + std::to_string(max_port_));
}

void FreePortGetter::DeletePort(int port) {
  std::lock_guard lock(mutex_);
  busy_ports_.erase(port);
}

}  // namespace portgetter
