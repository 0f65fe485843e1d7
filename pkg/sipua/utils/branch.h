#pragma once
// The branch of a message's top Via hop, which names its transaction.

#include "pkg/sipstack/sip/message.h"
#include "pkg/sipstack/sip/values.h"

namespace sipua::utils {

// The "branch" parameter of the top Via hop; std::nullopt without a hop or without a branch.
sipstack::sip::MaybeString GetBranchID(const sipstack::sip::Message& message);

}  // namespace sipua::utils
