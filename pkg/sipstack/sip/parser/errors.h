#pragma once
// The parser's own errors, of the kinds the SIP model reserves for them. A syntax error
// (invalid start line, invalid message format) is noise from the wire that a connection
// drops (sip::IsSyntax); a write error is a misuse of the parser.

#include <string>

#include "pkg/common/error.h"
#include "pkg/sipstack/sip/errors.h"

namespace sipstack::sip::parser {

common::Error InvalidStartLineError(const std::string& text);
common::Error InvalidMessageFormat(const std::string& text);
common::Error WriteError(const std::string& text);

}  // namespace sipstack::sip::parser
