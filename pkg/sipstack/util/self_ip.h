#pragma once
// The host's own IPv4 address, for Via and Contact headers of the user agent.

#include <array>
#include <cstdint>

#include "pkg/common/error.h"

namespace sipstack::util {

using IPv4 = std::array<std::uint8_t, 4>;

// The first IPv4 address (an IPv4-mapped IPv6 address counts) of the first interface that is
// up and not loopback, in the order the kernel lists them. Fails with the system's error, or
// with "server not connected to any network".
common::Result<IPv4> ResolveSelfIP();

}  // namespace sipstack::util
