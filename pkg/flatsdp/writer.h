#pragma once
// The SDP writer: the session model into wire text, lines in the order of RFC 8866 and ended
// by CRLF. A format's rtpmap, rtcp-fb and fmtp lines are written after the media's k= lines,
// then the direction, then the other attributes in their order.

#include <string>

#include "pkg/common/error.h"
#include "pkg/flatsdp/session.h"

namespace flatsdp {

// Fails, writing nothing, on a session that would not be valid SDP: a port left negative
// (not yet filled in) or out of range, an origin without address, an m= line without
// formats, or a value holding a line break or NUL that would smuggle in lines of its own.
common::Result<std::string> Write(const Session& session);

}  // namespace flatsdp
