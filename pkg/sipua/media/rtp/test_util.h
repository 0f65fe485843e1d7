#pragma once
// Test helpers of the codec: datagrams written as hex text.

#include <cstdint>
#include <string_view>
#include <vector>

#include "test/util/corpus.h"

namespace sipua::media::rtp::testing {

// "80 60 ff ff" -> bytes; blanks are ignored.
inline std::vector<std::uint8_t> Hex(std::string_view text) { return testutil::HexBytes(text); }

}  // namespace sipua::media::rtp::testing
