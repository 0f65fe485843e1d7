/*
 * Returns the version text that the build passes in as a macro.
 */
#include "tools/pkg/version/version.h"

#ifndef SIP_BUILD_VERSION
#error "the build defines SIP_BUILD_VERSION (tools/pkg/version/CMakeLists.txt)"
#endif

namespace version {

std::string_view BuildVersion() { return SIP_BUILD_VERSION; }

}  // namespace version
