#pragma once
// Random letter strings for identifiers that need no secrecy (request ids, names), and integer
// draws; both from the process-wide pseudo-random source, seeded once with the current time.
// Not for secrets.

#include <cstddef>
#include <cstdint>
#include <string>

namespace randstr {

// `n` letters, each uniformly one of a-z and A-Z. Any thread may call it.
std::string RandStringRunes(std::size_t n);

// An integer drawn uniformly from [0, n); n must be positive. Any thread may call it.
int64_t RandIntBelow(int64_t n);

}  // namespace randstr
