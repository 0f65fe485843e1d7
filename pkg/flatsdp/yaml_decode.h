#pragma once
// Sessions and formats from YAML, as the side tables write SDP templates. Keys are the
// model's field names matched without regard to case; values are weakly typed, the way the
// configuration reads them (a number given as text is a number, "true" or 1 is a switch, a
// single value or a comma-separated text stands for a list); absent fields stay empty.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "pkg/common/error.h"
#include "pkg/flatsdp/session.h"

namespace flatsdp {

// `path` names the node in error texts ("tenants[0].sipendpoints[1].sdp").
common::Result<Session> DecodeSession(const YAML::Node& node, const std::string& path);
common::Result<Format> DecodeFormat(const YAML::Node& node, const std::string& path);

// The weak decoding rules, shared with the side tables' own records.
namespace yamlweak {

// The value of `key` in a mapping, matched without regard to case (the last match wins, as
// when keys are lowered on reading); an undefined node when absent.
YAML::Node Field(const YAML::Node& map, std::string_view key);
// A copy of the tree with every mapping key lowered.
YAML::Node LowerKeys(const YAML::Node& node);

common::Result<std::string> Text(const YAML::Node& node, const std::string& path);
common::Result<int64_t> Int(const YAML::Node& node, const std::string& path, int64_t min, int64_t max);
common::Result<bool> Bool(const YAML::Node& node, const std::string& path);
// A list of texts; a single text is a list of one, split at commas when `split_commas`.
common::Result<std::vector<std::string>> Texts(const YAML::Node& node, const std::string& path,
                                               bool split_commas = true);
// The entries of a list field: a sequence, or a single mapping or scalar standing for a list
// of one; empty for an absent or null node.
common::Result<std::vector<YAML::Node>> Items(const YAML::Node& node, const std::string& path);
bool IsEmpty(const YAML::Node& node);

}  // namespace yamlweak
}  // namespace flatsdp
