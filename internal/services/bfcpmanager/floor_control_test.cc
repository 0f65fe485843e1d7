// Floor control in both roles against the real media relay, the platform side being the
// connector's stand-in (so the thread sanitizer sees every thread of it).

#include "internal/services/bfcpmanager/floor_control_test_util.h"

namespace bfcpmanager::testing {
namespace {

TEST_F(FloorControlTest, ServerRole) { ServerRole(); }

TEST_F(FloorControlTest, ClientRole) { ClientRole(); }

}  // namespace
}  // namespace bfcpmanager::testing
