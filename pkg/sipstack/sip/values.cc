#include "pkg/sipstack/sip/values.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace sipstack::sip {

std::string PortString(const MaybePort& port) { return port ? std::to_string(*port) : std::string(); }

void AppendDecimal(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

bool MethodEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

namespace {

// `s` into `out` with the 26 ASCII letters from kFirst on turned into the other case, eight
// bytes a step; the room of `out` is reused.
template <char kFirst>
void AssignFlippedCase(std::string_view s, std::string& out) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  // With bit 7 of each byte cleared, adding these sets it exactly for the bytes from kFirst
  // on, and for the bytes past the letters.
  constexpr uint64_t kFromFirst = kOnes * (0x80 - static_cast<unsigned char>(kFirst));
  constexpr uint64_t kPastLast = kOnes * (0x80 - static_cast<unsigned char>(kFirst) - 26);
  const auto flip = [](uint64_t x) {
    const uint64_t low7 = x & (kOnes * 0x7F);
    const uint64_t in_range = (low7 + kFromFirst) & ~(low7 + kPastLast) & ~x & (kOnes * 0x80);
    return x ^ (in_range >> 2);  // 0x20 in each letter
  };
  const auto flip_bytes = [&flip](const char* from, char* to, std::size_t n) {
    uint64_t v = 0;
    std::memcpy(&v, from, n);
    v = flip(v);
    std::memcpy(to, &v, n);
  };
  // The count given to the callback is not used: this library may pass the grown capacity.
  out.resize_and_overwrite(s.size(), [s, &flip_bytes](char* p, std::size_t) {
    const std::size_t n = s.size();
    if (n < 8) {
      if (n >= 4) {
        // Two words of four that meet or overlap; a byte in both is written twice, from `s`.
        flip_bytes(s.data(), p, 4);
        flip_bytes(s.data() + n - 4, p + n - 4, 4);
      } else {
        for (std::size_t i = 0; i < n; ++i) flip_bytes(s.data() + i, p + i, 1);
      }
      return n;
    }
    for (std::size_t i = 0; i + 8 <= n; i += 8) flip_bytes(s.data() + i, p + i, 8);
    flip_bytes(s.data() + n - 8, p + n - 8, 8);
    return n;
  });
}

}  // namespace

void AssignLowerAscii(std::string_view s, std::string& out) { AssignFlippedCase<'A'>(s, out); }
void AssignUpperAscii(std::string_view s, std::string& out) { AssignFlippedCase<'a'>(s, out); }

std::string ToLowerAscii(std::string_view s) {
  std::string out;
  AssignLowerAscii(s, out);
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out;
  AssignUpperAscii(s, out);
  return out;
}

}  // namespace sipstack::sip
