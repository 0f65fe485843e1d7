#pragma once
// The SDP reader: text from the wire (an offer, an answer) into the session model. Every
// failure is one error "sdp: line N: ..." and no partial session; sizes are bounded so that
// a hostile body costs little.

#include <cstddef>
#include <string_view>

#include "pkg/common/error.h"
#include "pkg/flatsdp/session.h"

namespace flatsdp {

inline constexpr size_t kMaxTextBytes = 64 * 1024;
inline constexpr size_t kMaxMedia = 64;
inline constexpr size_t kMaxFormats = 128;  // per m= line
inline constexpr size_t kMaxAttributes = 512;  // per session or media level

// Reads an SDP body. Lines may end in CRLF or LF; empty lines are ignored and line types
// this model does not know are skipped. A missing or empty s= reads as "-".
common::Result<Session> Parse(std::string_view text);

}  // namespace flatsdp
