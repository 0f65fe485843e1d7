#pragma once
// Error kinds of the SIP message model and its parser. Every failure is a common::Error whose
// kind is one of these; callers (the connection handler, the transport layer, transactions)
// classify by kind through the predicates below, never by text.

#include <string>
#include <string_view>

#include "pkg/common/error.h"

namespace sipstack::sip {

enum class ErrorKind {
  kNone = 0,
  // Percent-escaping (Unescape): "invalid URL escape \"%zz\"".
  kEscape,
  // A byte that may not stand in a host: "invalid character \" \" in host name".
  kInvalidHost,
  // A header value that would break the message text (CR, LF or NUL), or an unusable name.
  kInvalidHeader,
  // RequestBuilder::Build of an incomplete request.
  kBuild,
  // The four message errors; their texts start with the kind's name (see MakeMessageError).
  kBrokenMessage,
  kMalformedMessage,
  kUnsupportedMessage,
  kUnexpectedMessage,
  // The message parser's own kinds (texts "parser.InvalidStartLineError: ...", ...). Both
  // invalid-start-line and invalid-format are Syntax (noise of the wire) and Broken; only
  // invalid-format is Malformed. A write error is none of these.
  kInvalidStartLine,
  kInvalidMessageFormat,
  kWriteError,
};

// A message error: the kind's name and ": ", the cause's text, and, when `msg` (the text of
// the message concerned) is not empty, "\nMessage dump:\n" and `msg`. Only the four message
// kinds are meant here.
common::Error MakeMessageError(ErrorKind kind, std::string_view cause, std::string_view msg = {});
inline common::Error MakeMessageError(ErrorKind kind, const common::Error& cause, std::string_view msg = {}) {
  return MakeMessageError(kind, cause.Text(), msg);
}

// A message error's text without the message dump MakeMessageError appends: what a warning
// line says of a message a peer sent (the whole message is for the debug level only).
std::string_view WithoutDump(std::string_view text);

// The traits of a message error. A broken message (a body that could not be read) counts as a
// syntax error of its stream.
bool IsMessageError(const common::Error& err);
bool IsBroken(const common::Error& err);
bool IsMalformed(const common::Error& err);
// Noise of the wire that the connection handler drops.
bool IsSyntax(const common::Error& err);

}  // namespace sipstack::sip
