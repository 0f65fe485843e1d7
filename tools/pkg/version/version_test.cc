/*
 * Runs raw version texts through NewServiceInfo and checks the stand, the number and the kept raw
 * text, then the JSON form and the comparison built on them. The tables work through the public
 * functions alone, so the parsing helpers are covered by the results they lead to.
 */
#include "tools/pkg/version/version.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace version {
namespace {

TEST(NewServiceInfo, Table) {
  struct Case {
    std::string raw, stand, version;
  };
  // "5.22.1-dev" keeps its stand but no number, because its third dotted part is "1-dev".
  // "5-22-1-prod" fails as a dotted text, having one part, and is then read with dashes. "0.0.0"
  // parses but equals the failure mark, so it ends as unknown.
  for (const Case& c : std::vector<Case>{
           {"5.22.1", "prod", "5.22.1"},
           {"v5.22.1", "prod", "5.22.1"},
           {"vv5.22.1", "unknown", "0.0.0"},  // only one "v" is dropped
           {"5.22.1.7", "prod", "5.22.1"},
           {"5.22", "unknown", "0.0.0"},
           {"", "unknown", "0.0.0"},
           {"5.22.1-dev", "dev", "0.0.0"},
           {"5-22-1-prod", "prod", "5.22.1"},
           {"v5-22-1-prod2", "prod2", "5.22.1"},
           {"prod", "unknown", "0.0.0"},  // a prod stand needs a number
           {"feature-qa2", "qa2", "0.0.0"},
           {"x-test", "test", "0.0.0"},
           {"x-tests", "unknown", "0.0.0"},
           {"stage", "stage", "0.0.0"},
           {"developer", "developer", "0.0.0"},
           {"+5.-22.1", "prod", "5.-22.1"},                  // signs are read
           {"5.22.1a", "unknown", "0.0.0"},                   // a suffix spoils the number
           {"5. 22.1", "unknown", "0.0.0"},
           {"5.+.1", "unknown", "0.0.0"},
           {"5.++2.1", "unknown", "0.0.0"},
           {"5.+-2.1", "unknown", "0.0.0"},
           {"5.-2.-1", "prod", "5.-2.-1"},
           {"99999999999999999999.1.1", "unknown", "0.0.0"},  // too big for 64 bits
           {"9223372036854775807.0.1", "prod", "9223372036854775807.0.1"},
           {"0.0.0", "unknown", "0.0.0"},
           {"5..1", "unknown", "0.0.0"},
       }) {
    SCOPED_TRACE(c.raw);
    ServiceInfo info = NewServiceInfo(c.raw);
    EXPECT_EQ(info.Stand, c.stand);
    EXPECT_EQ(info.Version.String(), c.version);
    EXPECT_EQ(info.RawVersion, c.raw);
  }
}

TEST(ServiceInfo, JsonKeys) {
  // Comparing parsed documents ignores key order; the text comparison after it pins the order as
  // well.
  auto parsed = nlohmann::json::parse(NewServiceInfo("v5.22.1").ToJSON());
  EXPECT_EQ(parsed, nlohmann::json::parse(
                        R"({"stand":"prod","version":{"Major":5,"Minor":22,"Patch":1},"rawVersion":"v5.22.1"})"));
  EXPECT_EQ(NewServiceInfo("").ToJSON(),
            R"({"stand":"unknown","version":{"Major":0,"Minor":0,"Patch":0},"rawVersion":""})");
  // A raw text that is no UTF-8 still gives a JSON document.
  EXPECT_NO_THROW(nlohmann::json::parse(NewServiceInfo("5.22.1-\xff").ToJSON()));
}

TEST(ServiceInfo, VersionLessThen) {
  struct Case {
    std::string raw;
    Version other;
    bool less;
  };
  // An equal version is not less. "1.0.0-dev" is not less than 9.9.9 because its stand settles the
  // answer, and "garbage" is less even than 0.0.0 because its stand is unknown.
  for (const Case& c : std::vector<Case>{
           {"5.22.1", {5, 22, 2}, true},
           {"5.22.1", {5, 22, 1}, false},
           {"5.22.1", {5, 21, 9}, false},
           {"5.22.1", {6, 0, 0}, true},
           {"5-22-1-prod", {5, 23, 0}, true},
           {"1.0.0-dev", {9, 9, 9}, false},
           {"x-qa1", {9, 9, 9}, false},
           {"x-stage", {9, 9, 9}, false},
           {"garbage", {0, 0, 0}, true},
       }) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(NewServiceInfo(c.raw).VersionLessThen(c.other), c.less);
  }
  ServiceInfo info = NewServiceInfo("5.22.1");
  // The raw texts are compared, not the numbers, so "v5.22.1" would count as a change here.
  EXPECT_FALSE(info.IsVersionChanged("5.22.1"));
  EXPECT_TRUE(info.IsVersionChanged("5.22.2"));
}

}  // namespace
}  // namespace version
