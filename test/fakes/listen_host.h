#pragma once
// Tests only: the address the platform fakes listen on and give out in their answers:
// FAKE_PLATFORM_HOST when set (a fake platform in a network namespace of its own, reached
// over a bridge), else 127.0.0.1.

#include <cstdlib>
#include <string>

namespace fakes {

inline std::string ListenHost() {
  const char* host = std::getenv("FAKE_PLATFORM_HOST");
  return host != nullptr && *host != '\0' ? host : "127.0.0.1";
}

}  // namespace fakes
