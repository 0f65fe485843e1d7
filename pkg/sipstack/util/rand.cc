#include "pkg/sipstack/util/rand.h"

#include <sys/mman.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sipstack::util {

namespace {
// 62 * 4: the largest multiple of the alphabet size that fits a byte; above it `% 62` would
// favour the first eight characters.
constexpr unsigned kAcceptBelow = 248;
}  // namespace

namespace {

void FillFromKernel(unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("sipstack: getrandom failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

// A getrandom(2) call costs a microsecond or more, and every message id, tag and branch needs
// random bytes, so each thread draws them in pages. The page is wiped by the kernel in a
// forked child (MADV_WIPEONFORK), so a child never repeats its parent's bytes; where that is
// not supported, there is no pool and every call goes to the kernel.
constexpr std::size_t kPageSize = 4096;
struct Pool {
  std::size_t left;  // unused bytes at the front of `bytes`; 0 after a fork
  unsigned char bytes[kPageSize - sizeof(std::size_t)];
};

class PoolHolder {
 public:
  PoolHolder() {
    void* page = ::mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;
    if (::madvise(page, kPageSize, MADV_WIPEONFORK) != 0) {
      ::munmap(page, kPageSize);
      return;
    }
    pool_ = static_cast<Pool*>(page);
  }
  ~PoolHolder() {
    if (pool_) ::munmap(pool_, kPageSize);
  }
  PoolHolder(const PoolHolder&) = delete;
  PoolHolder& operator=(const PoolHolder&) = delete;
  Pool* Get() const { return pool_; }

 private:
  Pool* pool_ = nullptr;
};

}  // namespace

void RandomBytes(std::span<unsigned char> out) {
  thread_local PoolHolder holder;
  Pool* pool = holder.Get();
  if (!pool || out.size() > sizeof(pool->bytes) / 4) {
    FillFromKernel(out.data(), out.size());
    return;
  }
  if (pool->left < out.size()) {
    FillFromKernel(pool->bytes, sizeof(pool->bytes));
    pool->left = sizeof(pool->bytes);
  }
  pool->left -= out.size();
  unsigned char* taken = pool->bytes + pool->left;
  std::memcpy(out.data(), taken, out.size());
  // Bytes handed out are not kept: a later memory disclosure cannot reveal earlier tokens.
  ::explicit_bzero(taken, out.size());
}

std::string NewUUIDv4() {
  std::array<unsigned char, 16> b{};
  RandomBytes(b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string id(36, '-');
  std::size_t at = 0;
  for (unsigned char byte : b) {
    if (at == 8 || at == 13 || at == 18 || at == 23) ++at;  // the dashes
    id[at++] = kHexDigits[byte >> 4];
    id[at++] = kHexDigits[byte & 15];
  }
  return id;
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
