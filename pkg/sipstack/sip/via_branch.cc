/*
 * Gives the top Via hop a generated branch where none exists, building a whole Via header if
 * needed.
 */
#include "pkg/sipstack/sip/via_branch.h"

#include "pkg/sipstack/sip/core.h"
#include "pkg/sipstack/sip/header.h"

namespace sipstack::sip {

void EnsureBranch(Message& request) {
  if (auto hop = request.ViaHop()) {
    // The list may be absent, and Has below needs one.
    if (!hop->params) hop->params.emplace();
    if (!hop->params->Has("branch")) hop->params->Add("branch", GenerateBranch());
    return;
  }
  sip::ViaHop fresh;
  fresh.params.emplace();
  fresh.params->Add("branch", GenerateBranch());
  request.PrependHeaderAfter(std::make_shared<ViaHeader>(std::vector<sip::ViaHop>{fresh}), "Route");
}

}  // namespace sipstack::sip
