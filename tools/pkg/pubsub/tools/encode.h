#pragma once
// The compact text form in which the platform signalling client carries a value: JSON,
// optionally gzip-compressed, in standard Base64 with padding.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/common/error.h"

namespace pubsub::tools {

// Fails with "json: unsupported value: NaN" (or +Inf, -Inf) for a number JSON cannot write;
// invalid UTF-8 in a text is written as U+FFFD.
common::Result<std::string> Encode(const nlohmann::json& value, bool compress);
// The gzip form (default compression level) of the bytes.
common::Result<std::string> Zip(std::string_view bytes);

}  // namespace pubsub::tools
