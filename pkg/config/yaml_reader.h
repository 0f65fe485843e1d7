#pragma once
// The one YAML reader of the configuration and of the files beside it (side tables, storage
// files): the file read as a configuration file is (a regular file of at most 16 MiB), the
// document parsed, its size capped, and, where the file kind says so, its mapping keys lowered.
// What the values mean stays with each reader (yaml_tree.h for the main file, the weak rules
// of scalars.h for the hand-edited tables and storage).

#include <cstddef>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "pkg/common/error.h"

namespace config {

// A file kind's rules.
struct YamlRules {
  // Every mapping key lowered, at every level (keys are matched without regard to case); a key
  // that is not a scalar is refused ("a mapping key is not a scalar").
  bool lower_keys = false;
  // At most this many nodes (the root, the list entries and the mapping values; 0 for no
  // bound): aliases let a small file stand for a huge tree.
  std::size_t max_nodes = 100000;
  // Before the parser's text of a syntax error.
  std::string_view syntax_error_prefix = "yaml: ";
};

// The document in `text`. Errors: the parser's text of a syntax error after the prefix, "the
// document has more than N nodes", "a mapping key is not a scalar".
common::Result<YAML::Node> LoadYaml(std::string_view text, const YamlRules& rules);

// The file at `path`, read with ReadConfigText, then LoadYaml.
common::Result<YAML::Node> ReadYaml(const std::string& path, const YamlRules& rules);

}  // namespace config
