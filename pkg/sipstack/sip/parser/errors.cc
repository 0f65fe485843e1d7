/*
 * Builds the parser's errors: each pairs an ErrorKind with the caller's text behind a fixed
 * prefix, so even an empty text leaves a message naming the error.
 */
#include "pkg/sipstack/sip/parser/errors.h"

namespace sipstack::sip::parser {

common::Error InvalidStartLineError(const std::string& text) {
  return common::Error(ErrorKind::kInvalidStartLine, "parser.InvalidStartLineError: " + text);
}

common::Error InvalidMessageFormat(const std::string& text) {
  return common::Error(ErrorKind::kInvalidMessageFormat, "parser.InvalidMessageFormat: " + text);
}

common::Error WriteError(const std::string& text) {
  return common::Error(ErrorKind::kWriteError, "parser.WriteError: " + text);
}

}  // namespace sipstack::sip::parser
