#pragma once
// What the floor control tests share: the call's flags, the scripted peer's messages and the
// readings of what the service sent.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/services/bfcpmanager/bfcp_manager.h"
#include "pkg/rfcbfcp/bfcp.h"

namespace bfcpmanager::testing {

namespace bfcp = rfcbfcp;

struct Flags {
  std::atomic<bool> pin{false}, webinar{false}, speaker{false}, waiting{false};
  // The read-only views the service takes, each keeping the flags alive.
  static CallFlags Of(const std::shared_ptr<Flags>& f) {
    return {{f, &f->pin}, {f, &f->webinar}, {f, &f->speaker}, {f, &f->waiting}};
  }
};

// The peer's credentials for the service: user 2 in conference 1, floor 1.
inline medianegotiator::BfcpCredentials Credentials(int peerPort) {
  return {.IP = "127.0.0.1", .Port = peerPort, .UserID = 2, .ConfID = 1, .FloorID = 1, .Mstrm = 3};
}

// A message of the peer, with the call's ids: user 2 in conference 1.
inline bfcp::NewMsg FromPeer(uint8_t primitive, int64_t tx, std::vector<bfcp::AttrEntry> attrs = {},
                             bool response = false) {
  return {.Version = 1, .IsResponse = response, .Primitive = primitive, .ConferenceID = 1, .TransactionID = tx,
          .UserID = 2, .Attributes = std::move(attrs)};
}
inline bfcp::AttrEntry FloorInfo(int requestID, int status) {
  bfcp::GroupedFloorRequestInfoData info;
  info.ORS = {requestID, {status, 0}, ""};
  info.FloorReqStatus = {1, {status, 0}, ""};
  return {bfcp::kFloorRequestInformation, info, true};
}

inline int Status(const bfcp::Message& m) {
  for (const auto& a : m.Attributes)
    if (a.Type == bfcp::kRequestStatus && !a.Value.empty()) return a.Value[0];
  return 0;
}
inline int Id(const bfcp::Message& m, int type) {
  for (const auto& a : m.Attributes)
    if (a.Type == type && a.Value.size() >= 2) return (a.Value[0] << 8) | a.Value[1];
  return -1;
}
inline std::vector<int> Types(const bfcp::Message& m) {
  std::vector<int> out;
  for (const auto& a : m.Attributes) out.push_back(a.Type);
  return out;
}

// Periods scaled down: one Hello soon after the start and no more unless a test asks; a
// warning's reason stays held back for the whole test, however slowly its datagrams come.
inline Timings Scaled() {
  Timings t;
  t.firstHello = std::chrono::milliseconds(1);
  t.helloPeriod = std::chrono::hours(1);
  t.verifyRetry = std::chrono::milliseconds(5);
  t.warnEvery = std::chrono::hours(1);
  return t;
}

}  // namespace bfcpmanager::testing
