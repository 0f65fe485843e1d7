#pragma once
// From a cut head to a message: the start line, then every header line through its parser,
// a bad line dropped with a warning so that one broken header never costs the message.

#include <cstdint>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/sipstack/log/logger.h"
#include "pkg/sipstack/sip/message.h"
#include "pkg/sipstack/sip/parser/header_parser.h"
#include "pkg/sipstack/sip/parser/scanner.h"

namespace sipstack::sip::parser {

using sip::MessagePtr;

struct StartLine {
  bool is_request = true;
  RequestLine request;
  StatusLine status;
};

// Classifies and parses a start line into `out`; the error is the cause without the
// parser's words. With `defer_plain_uri`, a plain Request-URI is only checked (see
// ParseRequestLineInto) and BuildMessage builds it, or leaves it to the request.
common::Result<void> ParseStartLine(std::string_view line, StartLine& out, bool defer_plain_uri = false);

// What becomes of a header line that fails to parse: dropped with a warning (what the
// transport wants: one bad header never costs a call), or the whole message refused.
enum class BadHeaders { kDrop, kRefuse };

// Decodes the header lines a received message kept as text, warning of a line that fails
// as BuildMessage does.
std::shared_ptr<const HeaderDecoder> NewLineDecoder(const log::Logger& log);

// The message of a start line and its header lines; with kRefuse, the first bad line fails
// the message with the line and the reason. With a `decoder` (and kDrop) only Content-Length
// is parsed now, for the framing; the other lines wait in the message until first used. The
// lines of the match keys (Via, From, To, Call-ID, CSeq) are checked now, so that a bad one
// is dropped on arrival and the keys are read without building those headers.
// `headers` are cut from `head`, which begins with the start line. With `lengths`, the values
// of the Content-Length headers (compact form included) go there in order.
common::Result<MessagePtr> BuildMessage(StartLine& start, std::string_view head, const std::vector<RawHeader>& headers,
                                        const log::Logger& log, BadHeaders bad = BadHeaders::kDrop,
                                        const std::shared_ptr<const HeaderDecoder>& decoder = nullptr,
                                        std::vector<uint32_t>* lengths = nullptr);

bool HasHeaderNamed(const std::vector<RawHeader>& headers, HeaderId id);

common::Error MalformedMessage(std::string_view cause, const MessagePtr& msg);
common::Error BrokenMessage(std::string_view cause, const MessagePtr& msg);

}  // namespace sipstack::sip::parser
