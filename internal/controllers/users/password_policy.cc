/*
 * Decodes UTF-8 with ICU one code point at a time and either counts the code points or sorts them
 * by Unicode category for the password rule; both public functions share the decoding loop.
 */
#include "internal/controllers/users/password_policy.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace users {
namespace {

template <class OnCodePoint>
void ForEachCodePoint(std::string_view utf8, OnCodePoint on) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  // U8_NEXT moves i past the bytes it has read, so the loop has no step of its own.
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    on(c);  // negative for a malformed sequence
  }
}

}  // namespace

std::size_t CodePoints(std::string_view utf8) {
  std::size_t n = 0;
  ForEachCodePoint(utf8, [&](UChar32) { ++n; });
  return n;
}

bool ValidatePassword(std::string_view utf8) {
  int numbers = 0, upper = 0, marks = 0, lower = 0;
  ForEachCodePoint(utf8, [&](UChar32 c) {
    if (c < 0) return;
    // A code point has exactly one general category, so a single bit is set and the branches can't
    // overlap.
    const uint32_t mask = U_MASK(u_charType(c));
    if (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) {
      ++numbers;
    } else if (mask & U_GC_LU_MASK) {
      ++upper;
    } else if (mask & (U_GC_P_MASK | U_GC_S_MASK)) {
      ++marks;
    } else if (mask & U_GC_LL_MASK) {
      ++lower;
    }
  });
  return numbers >= 1 && upper >= 1 && marks >= 1 && lower >= 3;
}

}  // namespace users
