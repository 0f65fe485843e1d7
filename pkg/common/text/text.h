#pragma once
// The small text rules every layer needs: ASCII case, blanks, splitting and strict integers.
// Letter case is ASCII only: protocol keys and tokens are ASCII, and a locale must not change
// what a configuration key or an SDP token means.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::text {

std::string Lower(std::string_view text);
std::string Upper(std::string_view text);
// Equal under ASCII case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Without the blanks (spaces and tabs) at both ends, or at the end.
std::string_view Trim(std::string_view text);
std::string_view TrimRight(std::string_view text);

// Without the C white space (blank, \t \n \v \f \r) at both ends: how the SIP parser trims a
// header's name and value. Inline, as the parser calls it for every header line.
[[gnu::always_inline]] inline std::string_view TrimSpace(std::string_view text) {
  constexpr auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  if (text.empty() || (!is_space(text.front()) && !is_space(text.back()))) return text;  // nearly always
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// The parts between every `sep`, empty parts kept: "a,,b" gives "a", "", "b"; "" gives "".
std::vector<std::string_view> Split(std::string_view text, char sep);

// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// The bytes in lower-case hexadecimal, two digits a byte.
std::string LowerHex(std::string_view bytes);

// Whether ParseInt takes a leading "+".
enum class PlusSign { kRefused, kAllowed };
// A decimal integer in [min, max]: ASCII digits only, after at most one sign, "-" where min is
// negative and "+" where `plus` allows it. nullopt for anything else (blanks, other bases, a
// value out of range), so that a hostile text can never overflow.
std::optional<int64_t> ParseInt(std::string_view text, int64_t min, int64_t max,
                                PlusSign plus = PlusSign::kRefused);

}  // namespace common::text
