/*
 * Cuts a line into blank-separated fields and renders text for error messages. The fields are
 * views into the caller's text, which must outlive them.
 */
#include "pkg/flatsdp/text.h"

#include <fmt/format.h>

namespace flatsdp {
namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
constexpr size_t kQuoteLimit = 40;
}  // namespace

std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    // Trailing blanks leave `start` at the end of the text; without this test they would add an
    // empty field.
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // The limit counts input bytes: 40 control bytes become 160 characters.
  size_t n = std::min(text.size(), kQuoteLimit);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > kQuoteLimit) out += "...";
  out += '"';
  return out;
}

}  // namespace flatsdp
