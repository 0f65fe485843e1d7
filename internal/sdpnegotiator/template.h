#pragma once
// The local SDP of a call: what this side can receive, in the order of preference of the
// call's call profile, with the formats of the payload table.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/sdpnegotiator/negotiator.h"
#include "pkg/config/sidetables/side_tables.h"
#include "pkg/flatsdp/session.h"

namespace sdpnegotiator {

// `bandwidth` in kbit/s. Every m-line has port 0; codec names outside the profile codec table
// or without a payload table entry add nothing, and no payload type is listed twice.
flatsdp::Session MakeSdpTemplate(const config::Payloads& payloads, int64_t bandwidth,
                                 const std::vector<std::string>& audio, const std::vector<std::string>& video,
                                 const std::vector<std::string>& content, const Clock& now = SystemMillis);

}  // namespace sdpnegotiator
