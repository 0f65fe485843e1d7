/*
 * Treats a message without a hop, one without the parameter and one with an empty branch alike:
 * each gives std::nullopt.
 */
#include "pkg/sipua/utils/branch.h"

namespace sipua::utils {

sipstack::sip::MaybeString GetBranchID(const sipstack::sip::Message& message) {
  auto hop = message.ViaHop();
  if (!hop || !hop->params) return std::nullopt;
  auto branch = hop->params->Get("branch");
  if (!branch || !*branch) return std::nullopt;
  return **branch;
}

}  // namespace sipua::utils
