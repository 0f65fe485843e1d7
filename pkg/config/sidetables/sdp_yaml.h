#pragma once
// Sessions and formats of the SDP model from YAML, as the side tables write SDP templates. Keys are the
// model's field names matched without regard to case; values are weakly typed, the way the
// configuration reads them (a number given as text is a number, "true" or 1 is a switch, a
// single value or a comma-separated text stands for a list); absent fields stay empty.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "pkg/common/error.h"
#include "pkg/flatsdp/session.h"

namespace config {

// `path` names the node in error texts ("tenants[0].sipendpoints[1].sdp").
common::Result<flatsdp::Session> DecodeSession(const YAML::Node& node, const std::string& path);
common::Result<flatsdp::Format> DecodeFormat(const YAML::Node& node, const std::string& path);

// The weak decoding rules, shared with the side tables' own records.
namespace yamlweak {

// The value of `key` in a mapping, matched without regard to case (the last match wins, as
// when keys are lowered on reading); an undefined node when absent.
YAML::Node Field(const YAML::Node& map, std::string_view key);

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

// Reads the fields of one record, so that each record's key-to-field table stands in one
// place. The first failure is kept and later reads do nothing; `Finish` hands it out.
class Record {
 public:
  Record(const YAML::Node& node, std::string path);

  void Text(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  void Texts(std::string_view key, std::vector<std::string>& out, bool split_commas = true);
  template <class N>
  void Number(std::string_view key, N& out, int64_t min = std::numeric_limits<N>::min(),
              int64_t max = std::numeric_limits<N>::max()) {
    if (auto v = Int(Field(node_, key), Path(key), min, max); Check(v)) out = static_cast<N>(*v);
  }
  // A list field whose entries `decode(node, path)` turns into records.
  template <class T, class Fn>
  void List(std::string_view key, std::vector<T>& out, Fn decode) {
    auto items = Items(Field(node_, key), Path(key));
    if (!Check(items)) return;
    for (size_t i = 0; i < items->size() && Ok(); ++i) {
      auto item = decode((*items)[i], Path(key) + "[" + std::to_string(i) + "]");
      if (Check(item)) out.push_back(std::move(*item));
    }
  }
  YAML::Node Node(std::string_view key) const { return Field(node_, key); }
  std::string Path(std::string_view key) const;
  bool Ok() const { return !error_; }
  common::Error TakeError() { return std::move(*error_); }
  template <class T>
  common::Result<T> Finish(T value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }
  // Keeps the first failure of a read done outside the record's own methods.
  template <class R>
  bool Check(R& result) {
    if (error_) return false;
    if (!result) {
      error_ = result.error();
      return false;
    }
    return true;
  }

 private:
  YAML::Node node_;
  std::string path_;
  std::optional<common::Error> error_;
};

}  // namespace yamlweak
}  // namespace config
