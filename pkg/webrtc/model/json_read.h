#pragma once
// Reading records out of decoded JSON the lenient way the signalling service expects: keys a
// record does not know are ignored, keys a message lacks (or holds null) leave the field at
// its zero value, and a value of the wrong JSON type fails the whole read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/common/error.h"

namespace webrtc::model {

using Json = nlohmann::json;

// The text of a type failure: what the message held, where, and what was wanted.
common::Error TypeError(const Json& value, std::string_view key, std::string_view wanted);

common::Result<void> ReadValue(const Json& value, std::string_view key, std::string& out);
common::Result<void> ReadValue(const Json& value, std::string_view key, bool& out);
common::Result<void> ReadValue(const Json& value, std::string_view key, int64_t& out);

// A record type has `common::Result<void> Read(const Json& object, Record& out)` found by
// argument-dependent lookup.
template <class Record>
  requires requires(const Json& j, Record& r) { Read(j, r); }
common::Result<void> ReadValue(const Json& value, std::string_view key, Record& out) {
  if (!value.is_object()) return std::unexpected(TypeError(value, key, "object"));
  return Read(value, out);
}

template <class T>
common::Result<void> ReadValue(const Json& value, std::string_view key, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T item{};
  if (auto ok = ReadValue(value, key, item); !ok) return ok;
  out = std::move(item);
  return {};
}

template <class T>
common::Result<void> ReadValue(const Json& value, std::string_view key, std::vector<T>& out) {
  if (value.is_null()) {
    out.clear();
    return {};
  }
  if (!value.is_array()) return std::unexpected(TypeError(value, key, "array"));
  out.clear();
  out.reserve(value.size());
  for (const Json& item : value) {
    T element{};
    if (item.is_null()) {
      out.push_back(std::move(element));
      continue;
    }
    if (auto ok = ReadValue(item, key, element); !ok) return ok;
    out.push_back(std::move(element));
  }
  return {};
}

// One member of an object: absent or null leaves `out` as it is.
template <class T>
common::Result<void> ReadField(const Json& object, std::string_view key, T& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  return ReadValue(*it, key, out);
}

// Reads the members in turn and stops at the first failure:
//   return ReadFields(j, "id", out.ID, "name", out.Name);
inline common::Result<void> ReadFields(const Json&) { return {}; }
template <class T, class... Rest>
common::Result<void> ReadFields(const Json& object, std::string_view key, T& out, Rest&&... rest) {
  if (auto ok = ReadField(object, key, out); !ok) return ok;
  return ReadFields(object, std::forward<Rest>(rest)...);
}

// Reads a record from a whole value (the params of a message).
template <class Record>
common::Result<Record> ReadRecord(const Json& value) {
  Record out{};
  if (value.is_null()) return out;
  if (auto ok = ReadValue(value, "", out); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace webrtc::model
