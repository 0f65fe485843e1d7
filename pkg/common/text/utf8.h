#pragma once
// UTF-8 as the text readers and writers need it: the storage files, the log lines, the
// metrics labels.

#include <cstddef>
#include <string_view>

namespace common::text {

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when it holds none
// (empty, a stray or missing continuation byte, an overlong form, a surrogate, a code point
// past U+10FFFF). `code_point`, when given, receives the sequence's code point.
std::size_t Utf8SequenceLength(std::string_view text, char32_t* code_point = nullptr);
// Whether the whole text is valid UTF-8.
bool IsUtf8(std::string_view text);

}  // namespace common::text
