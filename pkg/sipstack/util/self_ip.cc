/*
 * Walks the interface list once and returns the first usable IPv4 address. The result starts as a
 * failure and only a match overwrites it, so a list without a match yields the error.
 */
#include "pkg/sipstack/util/self_ip.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace sipstack::util {

common::Result<IPv4> ResolveSelfIP() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return common::Fail(std::string("route ip+net: ") + std::strerror(errno));
  common::Result<IPv4> result = common::Fail("server not connected to any network");
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK) || ifa->ifa_addr == nullptr) continue;
    IPv4 ip{};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      std::memcpy(ip.data(), &sin->sin_addr, 4);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) continue;
      // A mapped address keeps its IPv4 part in the last 4 of its 16 bytes, hence the offset of
      // 12.
      std::memcpy(ip.data(), sin6->sin6_addr.s6_addr + 12, 4);
    } else {
      continue;
    }
    // Also skips 127.x.x.x addresses on an interface that is not flagged as loopback.
    if (ip[0] == 127) continue;
    result = ip;
    break;
  }
  ::freeifaddrs(list);
  return result;
}

}  // namespace sipstack::util
