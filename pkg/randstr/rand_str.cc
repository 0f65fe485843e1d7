/*
 * Draws letters and integers from one shared generator, which is created and seeded at the first
 * draw. Its state changes with each draw, so both functions hold the mutex while they use it.
 */
#include "pkg/randstr/rand_str.h"

#include <chrono>
#include <mutex>
#include <random>
#include <string_view>

namespace randstr {
namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::mutex mu;
std::mt19937_64& Source() {
  static std::mt19937_64 source(
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1)));
  return source;
}

}  // namespace

std::string RandStringRunes(std::size_t n) {
  std::string out(n, '\0');
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  std::lock_guard lock(mu);
  for (char& c : out) c = kLetters[pick(Source())];
  return out;
}

int64_t RandIntBelow(int64_t n) {
  // Both bounds are inclusive, hence n - 1; n = 0 would give the invalid range [0, -1].
  std::uniform_int_distribution<int64_t> pick(0, n - 1);
  std::lock_guard lock(mu);
  return pick(Source());
}

}  // namespace randstr
