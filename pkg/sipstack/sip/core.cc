/*
 * Builds random Via branches and maps a transport name to its default port, with 5060 for a name
 * that matches no case.
 */
#include "pkg/sipstack/sip/core.h"

#include "pkg/sipstack/util/rand.h"

namespace sipstack::sip {

std::string GenerateBranch() {
  std::string out(kBranchCookie);
  out.push_back('.');
  out += util::RandString(32);
  return out;
}

Port DefaultPort(std::string_view transport) {
  if (MethodEquals(transport, "ws")) return 80;
  if (MethodEquals(transport, "wss")) return 443;
  if (MethodEquals(transport, "tls")) return 5061;
  return 5060;
}

}  // namespace sipstack::sip
