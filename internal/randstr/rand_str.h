#pragma once
// Random letter strings for identifiers that need no secrecy (request ids, names); drawn from
// the process-wide pseudo-random source, seeded once with the current time. Not for secrets.

#include <cstddef>
#include <string>

namespace randstr {

// `n` letters, each uniformly one of a-z and A-Z. Any thread may call it.
std::string RandStringRunes(std::size_t n);

}  // namespace randstr
