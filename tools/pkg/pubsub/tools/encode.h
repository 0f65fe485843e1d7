#pragma once
// The compact text form in which the platform signalling client carries a value: JSON,
// optionally gzip-compressed, in standard Base64 with padding.

#include <concepts>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/common/error.h"

namespace pubsub::tools {

// Fails with "json: unsupported value: NaN" (or +Inf, -Inf) for a number JSON cannot write;
// invalid UTF-8 in a text is written as U+FFFD.
common::Result<std::string> Encode(const nlohmann::json& value, bool compress);
// The same for a value whose object keys keep the order they were written in (a template only
// so that a plain value still converts to nlohmann::json without ambiguity).
common::Result<std::string> EncodeOrdered(const nlohmann::ordered_json& value, bool compress);
template <class Json>
  requires std::same_as<Json, nlohmann::ordered_json>
common::Result<std::string> Encode(const Json& value, bool compress) {
  return EncodeOrdered(value, compress);
}
// The gzip form (default compression level) of the bytes.
common::Result<std::string> Zip(std::string_view bytes);
// The bytes of a whole gzip stream (one member or several in a row); fails on a stream that
// is damaged, truncated or followed by other bytes.
common::Result<std::string> Unzip(std::string_view gzip);
// Standard Base64 with padding (RFC 4648 section 4).
std::string EncodeBase64(std::string_view bytes);
// The reverse; fails on a character outside the alphabet, a misplaced pad or a length that is
// not a multiple of four.
common::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace pubsub::tools
