/*
 * Builds the storage from a filled-in configuration, then parses the logger's JSON lines to see
 * that the paths, the password and the log positions all arrive.
 */
#include "internal/services/database/localstorage/new_local_storage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/services/database/localstorage/test_files.h"
#include "internal/services/database/password.h"

namespace database::localstorage {
namespace {

TEST(NewLocalStorageTest, BuildsFromTheConfigurationAndLogsThroughTheServiceLogger) {
  TempDir dir;
  config::Config cfg;
  cfg.Database.Settings = dir.File("settings.yaml");
  cfg.Database.Users = dir.File("users.yaml");
  cfg.Database.CallProfiles = dir.File("call_profiles.yaml");
  cfg.Database.Trunks = dir.File("trunks.yaml");
  auto lines = std::make_shared<logger::MemoryWriter>();
  const logger::Logger root = logger::NewLoggerTo({lines}, 0);
  cfg.Database.AdminPassword = config::Secret("From-Config-1");
  auto options = StorageOptionsFromConfig(cfg);
  EXPECT_EQ(options.admin_initial_password, "From-Config-1");
  // The configuration sets no salt, and the option stays empty; the default is not filled in at
  // this stage.
  EXPECT_TRUE(options.legacy_password_salt.empty());

  auto storage = NewLocalStorage(cfg, root.Named("DB"), options);
  ASSERT_TRUE(storage) << storage.error().Text();
  auto admin = (*storage)->GetUserByName("admin");
  ASSERT_TRUE(admin);
  EXPECT_TRUE(CheckPassword(admin->Password, "From-Config-1", kDefaultLegacyPasswordSalt));

  ASSERT_FALSE(lines->Lines().empty());
  const auto first = nlohmann::json::parse(lines->Lines().front());
  EXPECT_EQ(first["msg"], "checking settings yml file");
  EXPECT_EQ(first["level"], "[INFO]");
  EXPECT_EQ(first["logger"], "[DB]");
  // The caller must be the storage source, which shows that the position given to the callback
  // reaches the logger.
  EXPECT_TRUE(first["caller"].get<std::string>().starts_with("[localstorage/local_storage.cc:")) << first["caller"];
  // Stays false when the line is missing, so the check below fails for an absent message as well
  // as for a wrong level.
  bool warned = false;
  for (const auto& line : lines->Lines()) {
    const auto entry = nlohmann::json::parse(line);
    if (entry["msg"] == "settings file doesn't exist, creating new file storage with default info") {
      warned = entry["level"] == "[WARN]";
    }
  }
  EXPECT_TRUE(warned);

  // The other three files exist from the start above, so the empty trunks path is what makes this
  // one fail.
  cfg.Database.Trunks.clear();
  std::filesystem::remove(dir.File("trunks.yaml"));
  EXPECT_FALSE(NewLocalStorage(cfg, root, options));
}

}  // namespace
}  // namespace database::localstorage
