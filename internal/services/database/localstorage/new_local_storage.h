#pragma once
// How the service core builds the storage: the four files named by the configuration's
// Database section, the service logger (the core hands in its child named "DB"), and the two
// password settings the configuration file has no keys for, read from the environment:
//   SIP_SERVER_DATABASE_ADMINPASSWORD        the built-in administrator's initial password
//                                            (unset: a random one, see InitialPasswordPath)
//   SIP_SERVER_DATABASE_LEGACYPASSWORDSALT   the 17-character salt of the legacy password form

#include <memory>

#include "internal/services/database/db_service.h"
#include "internal/services/database/localstorage/local_storage.h"
#include "pkg/config/config.h"
#include "tools/pkg/logger/logger.h"

namespace database::localstorage {

inline constexpr std::string_view kAdminPasswordVariable = "SIP_SERVER_DATABASE_ADMINPASSWORD";
inline constexpr std::string_view kLegacySaltVariable = "SIP_SERVER_DATABASE_LEGACYPASSWORDSALT";

StorageOptions StorageOptionsFromEnvironment(const config::Environment& env);

// The storage's lines go to `log`, each with the position of the storage code that wrote it.
StorageLog ToStorageLog(logger::Logger log);

// With the options from the process environment.
common::Result<std::unique_ptr<DBService>> NewLocalStorage(const config::Config& cfg, logger::Logger log);
common::Result<std::unique_ptr<DBService>> NewLocalStorage(const config::Config& cfg, logger::Logger log,
                                                           StorageOptions options);

}  // namespace database::localstorage
