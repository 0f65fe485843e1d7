/*
 * Writes one text of unknown origin as a quoted JSON string, in a single pass over its bytes. Runs
 * of plain ASCII are copied whole, the characters JSON reserves are escaped, and bytes from 0x80
 * up go through Utf8SequenceLength, which decides between copying a sequence and writing a
 * replacement. The limit counts input bytes, so escapes and the closing note can make the output
 * longer than the limit.
 */
#include "pkg/common/text/json_text.h"

#include <charconv>

#include "pkg/common/text/utf8.h"

namespace common::text {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool IsPlain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

void AppendJsonLogText(std::string& out, std::string_view text, std::size_t limit) {
  // Kept beside the shortened view: the full length goes into the closing note, and the bytes past
  // the cut tell a split character from a bad one.
  const std::string_view whole = text;
  const bool cut = whole.size() > limit;
  if (cut) text = whole.substr(0, limit);
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (IsPlain(c)) {
      // Copy a run of plain bytes at once: most of a line is plain.
      std::size_t j = i + 1;
      while (j < text.size() && IsPlain(static_cast<unsigned char>(text[j]))) ++j;
      out.append(text.data() + i, j - i);
      i = j;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 15]);
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(text.substr(i));
    if (n == 0) {
      // A character that the cut split in two is dropped, not shown as a bad byte.
      if (cut && Utf8SequenceLength(whole.substr(i)) != 0) break;
      out += "\\ufffd";
      ++i;
      continue;
    }
    out.append(text.data() + i, n);
    i += n;
  }
  if (cut) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, whole.size());
    out += "... (cut: ";
    out.append(digits, end);
    out += " bytes in all)";
  }
  out.push_back('"');
}

}  // namespace common::text
