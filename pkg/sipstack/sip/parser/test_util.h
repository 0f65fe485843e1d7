#pragma once
// Helpers shared by the parser's tests: one printable line per parse result, with the parser's
// address taken out so that results of different parser objects compare equal.

#include <cctype>
#include <string>

#include "pkg/common/error.h"
#include "pkg/sipstack/sip/errors.h"
#include "pkg/sipstack/sip/message.h"
#include "test/util/files.h"

namespace sipstack::sip::parser::testing {

inline std::string KindName(const common::Error& e) {
  switch (e.KindAs<ErrorKind>()) {
    case ErrorKind::kInvalidStartLine: return "InvalidStartLine";
    case ErrorKind::kInvalidMessageFormat: return "InvalidMessageFormat";
    case ErrorKind::kMalformedMessage: return "Malformed";
    case ErrorKind::kBrokenMessage: return "Broken";
    case ErrorKind::kWriteError: return "WriteError";
    default: return "Other";
  }
}

// Replaces the run of `alphabet` bytes after each `marker` with `with`.
inline std::string ReplaceRuns(const std::string& text, std::string_view marker, std::string_view alphabet,
                               std::string_view with) {
  std::string out;
  size_t from = 0;
  while (true) {
    const size_t at = text.find(marker, from);
    if (at == std::string::npos) break;
    out.append(text, from, at + marker.size() - from);
    out.append(with);
    from = at + marker.size();
    while (from < text.size() && alphabet.find(text[from]) != std::string_view::npos) ++from;
  }
  out.append(text, from);
  return out;
}

inline std::string Anonymous(const std::string& text) {
  // "Parser 0x1f2e" becomes "Parser".
  std::string s;
  size_t from = 0;
  while (true) {
    const size_t at = text.find("Parser 0x", from);
    if (at == std::string::npos) break;
    s.append(text, from, at + 6 - from);
    from = at + 9;
    while (from < text.size() && std::isxdigit(static_cast<unsigned char>(text[from]))) ++from;
  }
  s.append(text, from);
  s = ReplaceRuns(s, "request_id=", "0123456789abcdef-", "ID");
  return ReplaceRuns(s, "response_id=", "0123456789abcdef-", "ID");
}

inline std::string Describe(const common::Result<MessagePtr>& r) {
  if (r) return "message:\r\n" + (*r)->String();
  return KindName(r.error()) + ": " + Anonymous(r.error().Text());
}

using testutil::ReadFile;
using testutil::SourcePath;

}  // namespace sipstack::sip::parser::testing
