/*
 * Parses YAML text and applies the rules of its file kind. ReadYaml gets the text and passes it to
 * LoadYaml, which turns parser exceptions into errors and lets a Walker count the nodes and, if
 * asked, rebuild the tree with lowered keys.
 */
#include "pkg/config/yaml_reader.h"

#include <fmt/format.h>

#include "pkg/common/text/text.h"
#include "pkg/config/yaml_tree.h"

namespace config {
namespace {

class Walker {
 public:
  explicit Walker(const YamlRules& rules) : rules_(rules) {}

  // The node as the rules give it back: a copy with keys lowered, or the node itself.
  common::Result<YAML::Node> Walk(const YAML::Node& in) {
    // Counts visits, not distinct nodes, so an aliased subtree counts again at each use. With a
    // limit of 100000, visit 100001 fails before going deeper.
    if (rules_.max_nodes != 0 && ++count_ > rules_.max_nodes) {
      return common::Fail(fmt::format("the document has more than {} nodes", rules_.max_nodes));
    }
    if (in.IsMap()) {
      YAML::Node out = rules_.lower_keys ? YAML::Node(YAML::NodeType::Map) : in;
      for (const auto& entry : in) {
        if (rules_.lower_keys && !entry.first.IsScalar()) return common::Fail("a mapping key is not a scalar");
        auto value = Walk(entry.second);
        if (!value) return value;
        // Keys that differ only in case, such as "Name" and "name", become one entry, and the
        // later value stays.
        if (rules_.lower_keys) out[common::text::Lower(entry.first.Scalar())] = *value;
      }
      return out;
    }
    if (in.IsSequence()) {
      YAML::Node out = rules_.lower_keys ? YAML::Node(YAML::NodeType::Sequence) : in;
      for (const auto& item : in) {
        auto value = Walk(item);
        if (!value) return value;
        if (rules_.lower_keys) out.push_back(*value);
      }
      return out;
    }
    return rules_.lower_keys ? YAML::Clone(in) : in;
  }

 private:
  const YamlRules& rules_;
  // Runs across the whole recursion and is never reset, so a Walker serves one document.
  std::size_t count_ = 0;
};

}  // namespace

common::Result<YAML::Node> LoadYaml(std::string_view text, const YamlRules& rules) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const std::exception& e) {  // YAML::Exception, or no memory for a huge document
    return common::Fail(std::string(rules.syntax_error_prefix) + e.what());
  }
  // With nothing to lower or count, the walk would change nothing.
  if (!rules.lower_keys && rules.max_nodes == 0) return doc;
  return Walker(rules).Walk(doc);
}

common::Result<YAML::Node> ReadYaml(const std::string& path, const YamlRules& rules) {
  auto text = ReadConfigText(path);
  if (!text) return std::unexpected(text.error());
  return LoadYaml(*text, rules);
}

}  // namespace config
