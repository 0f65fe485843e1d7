#pragma once
// The one JSON text writer of the log lines (the service's and the SIP stack's): whatever
// bytes a peer sent, a line stays one valid JSON object of a bounded size.

#include <cstddef>
#include <string>
#include <string_view>

namespace common::text {

// The most bytes of one text (a message, a field's value) that a log line carries. A longer
// text is cut there and its full length is given, so that a peer's 4 MB header or request
// field costs a line of about a kilobyte, not megabytes of log.
inline constexpr std::size_t kLogTextLimit = 1024;

// Appends `text` as a JSON string, quotes included. Control characters are escaped and bytes
// that are no valid UTF-8 become U+FFFD. A text longer than `limit` bytes is cut at the last
// whole character within the limit and ends in "... (cut: N bytes in all)".
void AppendJsonLogText(std::string& out, std::string_view text, std::size_t limit = kLogTextLimit);

}  // namespace common::text
