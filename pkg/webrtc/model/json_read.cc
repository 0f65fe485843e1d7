/*
 * Checks the type of one JSON value and copies it into a string, bool or 64-bit integer, or words
 * the error when the type does not fit. The templates in json_read.h end in these overloads for
 * the leaves of a record, after ReadField has passed over absent and null members. A failed read
 * leaves the target unchanged.
 */
#include "pkg/webrtc/model/json_read.h"

#include <limits>

namespace webrtc::model {
namespace {

std::string_view KindOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

}  // namespace

common::Error TypeError(const Json& value, std::string_view key, std::string_view wanted) {
  std::string text = "json: cannot unmarshal ";
  text += KindOf(value);
  if (!key.empty()) {
    text += " into field \"";
    text += key;
    text += "\"";
  }
  text += " of type ";
  text += wanted;
  return common::Error(std::move(text));
}

common::Result<void> ReadValue(const Json& value, std::string_view key, std::string& out) {
  if (!value.is_string()) return std::unexpected(TypeError(value, key, "string"));
  out = value.get_ref<const std::string&>();
  return {};
}

common::Result<void> ReadValue(const Json& value, std::string_view key, bool& out) {
  if (!value.is_boolean()) return std::unexpected(TypeError(value, key, "bool"));
  out = value.get<bool>();
  return {};
}

common::Result<void> ReadValue(const Json& value, std::string_view key, int64_t& out) {
  // The parser stores a non-negative integer as unsigned, and is_number_integer() holds for that
  // kind too, so the second test leaves this branch the signed kind, such as -5.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<int64_t>();
    return {};
  }
  // 9223372036854775807 passes; one more would turn negative in the cast, so it falls through to
  // the error.
  if (value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(value.get<uint64_t>());
    return {};
  }
  // A fraction or a number beyond 64 bits is a wrong type for an integer, as is any text.
  return std::unexpected(TypeError(value, key, "int"));
}

}  // namespace webrtc::model
