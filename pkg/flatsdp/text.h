#pragma once
// Small text helpers shared by the SDP reader and writer.

#include <string>
#include <string_view>
#include <vector>

namespace flatsdp {

// Fields separated by runs of blanks (RFC 8866 asks for one space; peers send more).
std::vector<std::string_view> SplitFields(std::string_view text);
// Parts between every `sep`, empty parts kept.
std::vector<std::string_view> Split(std::string_view text, char sep);
std::string_view Trim(std::string_view text);
std::string_view TrimRight(std::string_view text);
inline bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// A value for an error text: quoted, cut to a short length, bytes outside printable ASCII
// escaped, so that a hostile body cannot write into our logs.
std::string Quote(std::string_view text);

}  // namespace flatsdp
