#pragma once
// The service's version as the service-information page shows it: the kind of installation
// (stand) and a three-part number read from the raw version text of the configuration.

#include <cstdint>
#include <string>
#include <string_view>

namespace version {

struct Version {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;

  std::string String() const;  // "%d.%d.%d"
  friend auto operator<=>(const Version&, const Version&) = default;
};

struct ServiceInfo {
  std::string Stand;       // "prod", "unknown", or the raw text's last dash part ("dev", "qa2", ...)
  version::Version Version;  // 0.0.0 when the raw text carries no usable number
  std::string RawVersion;  // unchanged

  bool IsVersionChanged(std::string_view raw) const { return raw != RawVersion; }
  bool VersionLessThen(const version::Version& other) const;
  // {"stand":...,"version":{"Major":..,"Minor":..,"Patch":..},"rawVersion":...}
  std::string ToJSON() const;
};

// The version this program was built as: the project's version and the commit of the
// checkout it was built from ("0.1.0.27aad2d"), or the project's version alone when it was
// built outside git. The configuration's default for ServiceVersion.
std::string_view BuildVersion();

// Never fails: a text without a usable number gives 0.0.0 and its stand.
ServiceInfo NewServiceInfo(std::string_view raw);

// One leading "v" dropped, split at `separator`, the first three parts as decimal integers
// (a sign allowed); anything else, a number too big for 64 bits included, gives 0.0.0.
Version ParseVersion(std::string_view raw, char separator);

}  // namespace version
