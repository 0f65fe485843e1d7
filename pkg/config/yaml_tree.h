#pragma once
// The main file as a tree of plain values: mapping keys lowered (keys are matched without
// regard to case at every level), plain scalars resolved as YAML 1.2 does (so yes/no/on/off
// stay texts), quoted scalars always texts.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/common/error.h"

namespace config {

struct Node {
  enum class Kind { kNull, kBool, kInt, kFloat, kText, kSeq, kMap };
  Kind kind = Kind::kNull;
  std::string text;  // a scalar as written
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::vector<Node> items;
  std::map<std::string, Node> fields;
};

// The whole text of a configuration file: a regular file of at most 16 MiB. The error is
// "open <path>: <reason>", "read <path>: <reason>" and the like.
common::Result<std::string> ReadConfigText(const std::string& path);
// Reads and parses a YAML file; the error is the reason (open failure, syntax with its line).
common::Result<Node> ReadYamlFile(const std::string& path);
// The same for a document in memory.
common::Result<Node> ParseYaml(const std::string& text);

}  // namespace config
