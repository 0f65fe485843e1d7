#include "tools/pkg/version/version.h"

#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

namespace version {
namespace {

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool ReadInt(std::string_view text, std::int64_t& value) {
  if (text.starts_with('+')) {  // from_chars takes only '-'
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool IsNonProdStand(std::string_view stand) {
  return stand.starts_with("dev") || stand.starts_with("qa") || stand == "test" || stand == "stage";
}

}  // namespace

std::string Version::String() const {
  return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
}

Version ParseVersion(std::string_view raw, char separator) {
  if (raw.starts_with('v')) raw.remove_prefix(1);
  auto parts = Split(raw, separator);
  Version v;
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
  std::string_view last = Split(raw, '-').back();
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
