#pragma once
// The local listener's routes: the administration REST API under /api/v1, every request
// (also one that matches no route) behind Basic authentication and the role check, and the
// fault recovery around all of it.

#include <functional>
#include <memory>

#include "internal/controllers/calls/calls_controller.h"
#include "internal/httpserver/router.h"
#include "internal/middlewares/basic_auth.h"
#include "internal/services/database/db_service.h"
#include "pkg/config/config.h"
#include "tools/pkg/logger/logger.h"

namespace httpserver {

struct LocalRoutesOptions {
  database::DBService* db = nullptr;
  std::shared_ptr<const config::Config> cfg;
  logger::Logger log;  // the service logger; the API writes to its child "SipAdminApi"
  middlewares::AuthOptions auth;
  calls::CallsControllerOptions calls = {};  // the calls manager, the placing of calls
  std::function<void(Router&)> extra_routes = {};  // tests: routes of their own
};

Handler LocalRoutes(LocalRoutesOptions options);

}  // namespace httpserver
