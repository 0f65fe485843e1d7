#pragma once
// The checks RFC 3261 (8.2, 16.3) asks of every received message before it is processed,
// which a parser that keeps going on a bad header does not make by itself: no header line
// that failed to parse, the five headers every request and response needs, one value of each
// single-value header, the SIP version, a CSeq method that matches the request's exactly, a
// status code in range, no headers in a Request-URI and a GMT Date. A message that fails
// should be answered 400 (505 for the version) or dropped, never processed.

#include <optional>
#include <string>

#include "pkg/common/error.h"
#include "pkg/sipstack/sip/message.h"
#include "pkg/sipstack/sip/response.h"

namespace sipstack::sip::parser {

// The first check a message failed, and what a request that failed it is answered.
struct FailedCheck {
  // 505 for the SIP version, 400 for the others; 0 when it cannot be answered (no Via).
  StatusCode answer = 400;
  std::string cause;
};
// The checks read what they need without decoding the header lines that still wait (their
// presence and count are known without), so a request that passes costs little more.
std::optional<FailedCheck> FirstFailedCheck(const Message& msg);

// A MalformedMessage error naming the first failed check.
common::Result<void> CheckMessage(const Message& msg);

}  // namespace sipstack::sip::parser
