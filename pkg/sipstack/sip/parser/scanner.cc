#include "pkg/sipstack/sip/parser/scanner.h"

#include <cstdint>
#include <cstring>

namespace sipstack::sip::parser {

size_t FindCrlf(std::string_view s, size_t from) {
  const char* base = s.data();
  const size_t n = s.size();
  // Whether the LF at k ends a CR LF that begins at or after `from`.
  const auto ends_crlf = [&](size_t k) { return k > from && base[k - 1] == '\r'; };
  size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    for (uint32_t bits = ByteBits16(base + i, '\n'); bits != 0; bits &= bits - 1) {
      const size_t k = i + static_cast<size_t>(__builtin_ctz(bits));
      if (ends_crlf(k)) return k - 1;
    }
  }
#endif
  for (; i < n; ++i) {
    if (base[i] == '\n' && ends_crlf(i)) return i - 1;
  }
  return std::string_view::npos;
}

size_t FindBlankLine(std::string_view s, size_t from) {
  const char* p = s.data();
  const size_t n = s.size();
  // Whether the LF at k ends a CR LF CR LF that begins at or after `from`.
  const auto ends_blank = [&](size_t k) {
    return k >= from + 3 && p[k - 1] == '\r' && p[k - 2] == '\n' && p[k - 3] == '\r';
  };
  size_t i = from;
#if defined(__SSE2__)
  // Sixteen bytes at a time, looking only at the LF bytes that stand two after another LF (the
  // bits of the block before carried in): every line has one LF, a blank line two so close.
  const auto lf_bits = [p](size_t at) { return ByteBits16(p + at, '\n'); };
  // The first of the candidate LFs `bits` (bit j: the byte at + j) that ends a blank line.
  const auto first_blank = [&](uint32_t bits, size_t at) {
    for (; bits != 0; bits &= bits - 1) {
      const size_t k = at + static_cast<size_t>(__builtin_ctz(bits));
      if (ends_blank(k)) return k - 3;
    }
    return std::string_view::npos;
  };
  uint32_t before = 0;  // the LF bits of the block before
  // Thirty-two bytes a step while they last, then sixteen.
  for (; i + 32 <= n; i += 32) {
    const uint32_t lfs = lf_bits(i) | (lf_bits(i + 16) << 16);
    const size_t blank = first_blank(lfs & ((lfs << 2) | (before >> 30)), i);
    if (blank != std::string_view::npos) return blank;
    before = lfs;
  }
  before >>= 16;
  for (; i + 16 <= n; i += 16) {
    const uint32_t lfs = lf_bits(i);
    const size_t blank = first_blank(lfs & ((lfs << 2) | (before >> 14)), i);
    if (blank != std::string_view::npos) return blank;
    before = lfs;
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '\n' && ends_blank(i)) return i - 3;
  }
  return std::string_view::npos;
}

namespace scan_detail {

bool HasInnerBreak(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return std::memchr(line.data(), '\r', line.size()) != nullptr ||
         std::memchr(line.data(), '\n', line.size()) != nullptr;
}

bool HasBareNul(std::string_view line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\0') return true;
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted && c == '\\') {
      ++i;  // the quoted pair's byte, a NUL among them
    }
  }
  return false;
}

}  // namespace scan_detail

}  // namespace sipstack::sip::parser
