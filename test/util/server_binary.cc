/*
 * Chooses the server program's path; an empty environment variable counts as unset.
 */
#include "test/util/server_binary.h"

#include <cstdlib>

namespace testutil {

std::string ServerBinary() {
  const char* named = std::getenv("SIPSERVER_BINARY");
  return named != nullptr && *named != '\0' ? named : BUILT_SIPSERVER_BINARY;
}

}  // namespace testutil
