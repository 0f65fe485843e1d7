#pragma once
// Small values the whole SIP stack shares: Via branches and default ports.

#include <string>
#include <string_view>

#include "pkg/sipstack/sip/values.h"

namespace sipstack::sip {

// The RFC 3261 magic cookie of a branch.
inline constexpr std::string_view kBranchCookie = "z9hG4bK";

// "z9hG4bK." and 32 random letters and digits: 40 characters, new at each call.
std::string GenerateBranch();

// By transport name, ignoring case: ws 80, wss 443, tls 5061; udp, tcp and any other 5060.
Port DefaultPort(std::string_view transport);

}  // namespace sipstack::sip
