/*
 * Number reading and ASCII case folding for SDP text; the case rules touch A to Z and nothing
 * else, so results do not depend on the locale.
 */
#include "internal/medianegotiator/text.h"

#include <charconv>

namespace medianegotiator {

std::optional<int64_t> ParseInt(std::string_view text, int64_t min, int64_t max) {
  // The sign test also turns away "-0" for a non-negative range, which the range check would let
  // through.
  if (text.empty() || (text[0] == '-' && min >= 0) || text[0] == '+') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits must reach the end of the text, so "30x" fails.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < min || value > max) return std::nullopt;
  return value;
}

namespace {
char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerChar(c);
  return out;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperChar(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  }
  return true;
}

}  // namespace medianegotiator
