/*
 * Builds the texts of message errors and sorts errors by kind. MakeMessageError and WithoutDump
 * share one marker, so the second can cut off what the first appended. The predicates look at the
 * kind alone, and one kind may satisfy several of them.
 */
#include "pkg/sipstack/sip/errors.h"

namespace sipstack::sip {

namespace {
constexpr std::string_view kDump = "\nMessage dump:\n";

std::string_view Prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kBrokenMessage: return "BrokenMessageError: ";
    case ErrorKind::kMalformedMessage: return "MalformedMessageError: ";
    case ErrorKind::kUnsupportedMessage: return "UnsupportedMessageError: ";
    case ErrorKind::kUnexpectedMessage: return "UnexpectedMessageError: ";
    // With any other kind the text simply starts with the cause.
    default: return "";
  }
}
}  // namespace

common::Error MakeMessageError(ErrorKind kind, std::string_view cause, std::string_view msg) {
  std::string text(Prefix(kind));
  text += cause;
  if (!msg.empty()) {
    text += kDump;
    text += msg;
  }
  return common::Error(kind, std::move(text));
}

// Without a marker find gives npos and substr keeps the whole text. "BrokenMessageError: x"
// followed by a dump comes back as "BrokenMessageError: x".
std::string_view WithoutDump(std::string_view text) { return text.substr(0, text.find(kDump)); }

bool IsMessageError(const common::Error& err) {
  switch (err.KindAs<ErrorKind>()) {
    case ErrorKind::kBrokenMessage:
    case ErrorKind::kMalformedMessage:
    case ErrorKind::kUnsupportedMessage:
    // A message error that is neither broken nor malformed, so testing those two does not cover
    // it.
    case ErrorKind::kUnexpectedMessage:
    case ErrorKind::kInvalidStartLine:
    case ErrorKind::kInvalidMessageFormat:
      return true;
    default:
      return false;
  }
}

bool IsBroken(const common::Error& err) {
  switch (err.KindAs<ErrorKind>()) {
    case ErrorKind::kBrokenMessage:
    case ErrorKind::kInvalidStartLine:
    case ErrorKind::kInvalidMessageFormat:
      return true;
    default:
      return false;
  }
}

bool IsMalformed(const common::Error& err) {
  switch (err.KindAs<ErrorKind>()) {
    case ErrorKind::kMalformedMessage:
    case ErrorKind::kUnsupportedMessage:
    case ErrorKind::kInvalidMessageFormat:
      return true;
    default:
      return false;
  }
}

bool IsSyntax(const common::Error& err) {
  return err.Is(ErrorKind::kInvalidStartLine) || err.Is(ErrorKind::kInvalidMessageFormat);
}

}  // namespace sipstack::sip
