#pragma once
// The role check: the access table of the users storage names, for each route pattern and
// method, the roles that may use it.

#include <string_view>
#include <vector>

#include "internal/middlewares/refusal.h"
#include "internal/services/database/datatypes/records.h"
#include "tools/pkg/logger/logger.h"

namespace middlewares {

// Passes when the first row for the matched route and method (both compared without regard
// to letter case) lists `role` exactly; refuses 401 when the row lacks it, 404 when there is
// no row (or it lists nobody). Logs each verdict on `log`.
common::Result<void> CheckRights(const std::vector<database::datatypes::AccessRights>& table, const logger::Logger& log,
                                 std::string_view login, std::string_view role, const RequestInfo& request);

}  // namespace middlewares
