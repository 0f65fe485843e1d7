/*
 * Reads a raw version text into three numbers and a stand, and compares and prints the result.
 * NewServiceInfo tries the dotted form first, then the dashed form if the last dash part starts
 * with "prod", and otherwise keeps only a known non-production stand. A version of 0.0.0 doubles
 * as the mark of a failed parse.
 */
#include "tools/pkg/version/version.h"

#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/common/text/text.h"

namespace version {
namespace {

// A version number may carry a sign of either kind ("+5", "-22").
bool ReadInt(std::string_view text, std::int64_t& value) {
  const auto number = common::text::ParseInt(text, std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max(), common::text::PlusSign::kAllowed);
  if (!number) return false;
  value = *number;
  return true;
}

// "dev" and "qa" match as prefixes, so "qa2" and "developer" count, while "tests" does not.
bool IsNonProdStand(std::string_view stand) {
  return stand.starts_with("dev") || stand.starts_with("qa") || stand == "test" || stand == "stage";
}

}  // namespace

std::string Version::String() const {
  return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
}

Version ParseVersion(std::string_view raw, char separator) {
  if (raw.starts_with('v')) raw.remove_prefix(1);
  auto parts = common::text::Split(raw, separator);
  Version v;
  // The size test must come before the indexing. Parts after the third are ignored, and numbers
  // read before a failure are discarded with v.
  if (parts.size() < 3 || !ReadInt(parts[0], v.Major) || !ReadInt(parts[1], v.Minor) || !ReadInt(parts[2], v.Patch))
    return Version{};
  return v;
}

ServiceInfo NewServiceInfo(std::string_view raw) {
  ServiceInfo info{.Stand = "unknown", .Version = {}, .RawVersion = std::string(raw)};
  if (Version v = ParseVersion(raw, '.'); v != Version{}) {
    info.Stand = "prod";
    info.Version = v;
    return info;
  }
  // Without a dash the whole text is the last part, so a bare "stage" is a stand.
  std::string_view last = common::text::Split(raw, '-').back();
  if (last.starts_with("prod")) {
    if (Version v = ParseVersion(raw, '-'); v != Version{}) {
      info.Stand = std::string(last);
      info.Version = v;
      return info;
    }
  }
  if (IsNonProdStand(last)) info.Stand = std::string(last);
  return info;
}

// The number decides only for a prod stand: a non-production stand is never older, an unknown one
// is older than any version.
bool ServiceInfo::VersionLessThen(const version::Version& other) const {
  if (IsNonProdStand(Stand)) return false;
  if (Stand.starts_with("prod")) return Version < other;
  return true;
}

std::string ServiceInfo::ToJSON() const {
  nlohmann::ordered_json version_json = {{"Major", Version.Major}, {"Minor", Version.Minor}, {"Patch", Version.Patch}};
  nlohmann::ordered_json json = {{"stand", Stand}, {"version", version_json}, {"rawVersion", RawVersion}};
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace version
