#pragma once
// Hands out blocks of consecutive ports for calls' media (blocks of 2: RTP and the RTCP port
// above it; blocks of 1 for the relay's local legs) and takes them back. A block is handed
// out only when no earlier call holds it and each of its ports can be bound for TCP and UDP
// on all interfaces right now. The probe binds nothing lasting; the caller binds afterwards.

#include <mutex>
#include <set>

#include "pkg/common/error.h"

namespace portgetter {

class FreePortGetter {
 public:
  // The search starts at `min_port` and steps by `step_to_get_port` (at least 1) while the
  // next candidate is below `max_port`; a `max_port` of 0 searches up to 65535.
  FreePortGetter(int min_port, int max_port, int step_to_get_port);

  // The first port of a free block, now marked busy, or
  // "no free udp port in range %d to %d" with the configured bounds.
  common::Result<int> GetFreePort();
  // Forgets the mark of `port`; a port that is not marked is ignored.
  void DeletePort(int port);

 private:
  std::mutex mutex_;  // also held during the probes, so two searches never hand out one port
  std::set<int> busy_ports_;
  const int min_port_;
  const int max_port_;
  const int step_to_get_port_;
};

// Whether a TCP listener and a UDP socket can be bound on `port` of all interfaces.
bool IsPortFree(int port);

}  // namespace portgetter
