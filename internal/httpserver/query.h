#pragma once
// Reading a request target: its path and its query parameters, percent-decoded.

#include <optional>
#include <string>
#include <string_view>

namespace httpserver {

// "%41" is "A"; in a query "+" is a blank. A "%" not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view text, bool query = false);
// The target up to its "?", not decoded.
std::string_view TargetPath(std::string_view target);
// The decoded value of the first parameter `name` of a query string (the part after "?");
// nothing when absent, empty when it has no "=".
std::optional<std::string> FindQueryParam(std::string_view query, std::string_view name);
// The decoded value of the first parameter `name` of the target's query; empty when absent.
std::string QueryParam(std::string_view target, std::string_view name);

}  // namespace httpserver
