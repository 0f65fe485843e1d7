#pragma once
// How the service core builds the storage: the four files named by the configuration's
// Database section, the service logger (the core hands in its child named "DB"), and the two
// password settings of that section: AdminPassword, the built-in administrator's initial
// password (empty: a random one, see InitialPasswordPath), and LegacyPasswordSalt, the
// 17-character salt of the legacy password form (empty: the built-in one). Like every key,
// they can come from SIP_SERVER_DATABASE_ADMINPASSWORD and SIP_SERVER_DATABASE_LEGACYPASSWORDSALT.

#include <memory>

#include "internal/services/database/db_service.h"
#include "internal/services/database/localstorage/local_storage.h"
#include "pkg/config/config.h"
#include "tools/pkg/logger/logger.h"

namespace database::localstorage {

StorageOptions StorageOptionsFromConfig(const config::Config& cfg);

// The storage's lines go to `log`, each with the position of the storage code that wrote it.
StorageLog ToStorageLog(logger::Logger log);

// With the options from the configuration.
common::Result<std::unique_ptr<DBService>> NewLocalStorage(const config::Config& cfg, logger::Logger log);
common::Result<std::unique_ptr<DBService>> NewLocalStorage(const config::Config& cfg, logger::Logger log,
                                                           StorageOptions options);

}  // namespace database::localstorage
