#pragma once
// Small text helpers shared by the SDP reader and writer.

#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/text/text.h"

namespace flatsdp {

using common::text::Split;
using common::text::Trim;
using common::text::TrimRight;

// Fields separated by runs of blanks (RFC 8866 asks for one space; peers send more).
std::vector<std::string_view> SplitFields(std::string_view text);
inline bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// A value for an error text: quoted, cut to a short length, bytes outside printable ASCII
// escaped, so that a hostile body cannot write into our logs.
std::string Quote(std::string_view text);

}  // namespace flatsdp
