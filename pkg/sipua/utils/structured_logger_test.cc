// The per-prefix factory: the first level of a prefix holds, later handles share it.

#include "pkg/sipua/utils/structured_logger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace sipua::utils {
namespace {

struct Lines : sipstack::log::Backend {
  void Write(sipstack::log::Level level, const sipstack::log::Fields& fields, std::string_view msg) override {
    std::lock_guard lock(mu);
    const auto* prefix = fields.Find("prefix");
    got.push_back(std::string(sipstack::log::LevelName(level)) + " " +
                  (prefix ? sipstack::log::FieldValueString(*prefix) : "") + " " + std::string(msg));
  }
  std::mutex mu;
  std::vector<std::string> got;
};

TEST(StructuredLoggerTest, FirstLevelOfAPrefixHolds) {
  auto lines = std::make_shared<Lines>();
  SetStructuredLoggerBackend(lines);
  auto first = NewStructuredLogger(3, "FactoryTestA");
  auto second = NewStructuredLogger(6, "FactoryTestA", {{"ignored", "x"}});
  auto other = NewStructuredLogger(4, "FactoryTestB");
  second.Info("dropped: warning is the prefix's level");
  second.Warn("kept");
  other.Info("info passes at 4");
  first.SetLevel(sipstack::log::Level::kError);
  second.Warn("dropped: the handles share the level");
  EXPECT_EQ(lines->got, (std::vector<std::string>{"warning FactoryTestA kept", "info FactoryTestB info passes at 4"}));
}

}  // namespace
}  // namespace sipua::utils
