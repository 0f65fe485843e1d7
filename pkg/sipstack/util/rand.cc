#include "pkg/sipstack/util/rand.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace sipstack::util {

namespace {
// 62 * 4: the largest multiple of the alphabet size that fits a byte; above it `% 62` would
// favour the first eight characters.
constexpr unsigned kAcceptBelow = 248;
}  // namespace

void RandomBytes(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("sipstack: getrandom failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string RandString(std::size_t n) {
  std::string out;
  out.reserve(n);
  std::array<unsigned char, 64> pool{};
  std::size_t used = pool.size();
  while (out.size() < n) {
    if (used == pool.size()) {
      RandomBytes(pool);
      used = 0;
    }
    unsigned char b = pool[used++];
    if (b >= kAcceptBelow) continue;
    out.push_back(kRandAlphabet[b % kRandAlphabet.size()]);
  }
  return out;
}

}  // namespace sipstack::util
