/*
 * Builds the file storage from the service's configuration and gives it out behind the DBService
 * interface. The paths and password options come from the Database section, the logger is wrapped
 * in a callback, and Service::New gets all of them; its error is passed on unchanged.
 */
#include "internal/services/database/localstorage/new_local_storage.h"

#include "internal/services/database/password.h"

namespace database::localstorage {

StorageOptions StorageOptionsFromConfig(const config::Config& cfg) {
  StorageOptions options;
  options.admin_initial_password = cfg.Database.AdminPassword.Reveal();
  options.legacy_password_salt = cfg.Database.LegacyPasswordSalt;
  return options;
}

StorageLog ToStorageLog(logger::Logger log) {
  // The callback owns its logger, so it stays usable after this function returns. The position
  // travels with the message, so the log names the storage code, not this wrapper.
  return [log = std::move(log)](LogLevel level, const std::string& text, const std::source_location& where) {
    const logger::Text message(text, where);
    switch (level) {
      case LogLevel::kInfo:
        log.Infow(message);
        break;
      case LogLevel::kWarn:
        log.Warnw(message);
        break;
      case LogLevel::kError:
        log.Errorw(message);
        break;
    }
  };
}

common::Result<std::unique_ptr<DBService>> NewLocalStorage(const config::Config& cfg, logger::Logger log) {
  return NewLocalStorage(cfg, std::move(log), StorageOptionsFromConfig(cfg));
}

common::Result<std::unique_ptr<DBService>> NewLocalStorage(const config::Config& cfg, logger::Logger log,
                                                           StorageOptions options) {
  // Empty selects the built-in salt and is no mistake. Another length only warns and the start
  // goes on; this comes before the logger is moved away below.
  if (!options.legacy_password_salt.empty() && options.legacy_password_salt.size() != kLegacyPasswordSaltLength) {
    log.Warnf("Database.LegacyPasswordSalt holds %d characters, not %d: legacy passwords will not check",
              options.legacy_password_salt.size(), kLegacyPasswordSaltLength);
  }
  StorageFiles files{cfg.Database.Settings, cfg.Database.Users, cfg.Database.CallProfiles, cfg.Database.Trunks};
  auto service = Service::New(std::move(files), std::move(options), ToStorageLog(std::move(log)));
  if (!service) return std::unexpected(service.error());
  return std::unique_ptr<DBService>(std::move(*service));
}

}  // namespace database::localstorage
