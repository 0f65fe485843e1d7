#pragma once
// Authentication of the administration API: HTTP Basic credentials of a local user (checked
// by the storage's password rule) or, when directory logins are on, of a directory user
// ("domain\name"), then the role check of the access table.
//
// Password checks are the expensive part (Argon2id, or a directory bind): they run on the
// blocking pool, behind the brute-force limit, and a success is remembered for a minute (see
// SuccessCache). The user record is still read on every request, so a blocked user or a
// changed role applies at the next request.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "internal/middlewares/login_limiter.h"
#include "internal/middlewares/refusal.h"
#include "internal/middlewares/success_cache.h"
#include "internal/services/database/db_service.h"
#include "internal/services/ldap_connector/ldap_connector.h"
#include "pkg/common/async/blocking_pool.h"
#include "pkg/config/config.h"
#include "tools/pkg/logger/logger.h"

namespace middlewares {

inline constexpr std::string_view kDocsRoute = "/api/v1/docs/*";
inline constexpr std::string_view kChangePasswordRoute = "/api/v1/users/:user_id/change_password";
inline constexpr std::string_view kRealm = "Restricted";

struct AuthOptions {
  std::shared_ptr<common::async::BlockingPool> pool;  // required: password checks and directory work
  std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
  LoginLimiter::Options limiter = {};
  SuccessCache::Options cache = {};
  ldap_connector::Options ldap = {};
  // Runs just before each password hash check (tests count them).
  std::function<void()> on_password_check = {};
};

// Who passed: the login and the role it acts with (empty for the document route of a user
// without one).
struct Identity {
  std::string login;
  std::string role;
};
using AuthResult = common::Result<Identity>;

class Auth {
 public:
  // The directory decision is made here, once: directory logins need the section's Enabled,
  // both technical-account settings and a connector that could be built.
  static std::shared_ptr<Auth> NewBasicAuthMiddleware(database::DBService& db, const config::Config& cfg,
                                                      const logger::Logger& log, AuthOptions options);

  // The Basic middleware: `authorization` is the request's first Authorization header.
  boost::asio::awaitable<AuthResult> Authenticate(const std::optional<std::string>& authorization,
                                                            const RequestInfo& request);
  // The validator: a local or a directory login.
  boost::asio::awaitable<AuthResult> BasicAuthMiddleware(const std::string& login,
                                                                   const std::string& password,
                                                                   const RequestInfo& request);
  boost::asio::awaitable<AuthResult> DbAuth(const std::string& login, const std::string& password,
                                                      const RequestInfo& request);
  boost::asio::awaitable<AuthResult> LdapAuth(const std::string& login, const std::string& password,
                                                        const RequestInfo& request);
  common::Result<void> CheckRights(std::string_view login, std::string_view role, const RequestInfo& request) const;

  bool LdapEnabled() const { return ldap_ != nullptr; }

 private:
  Auth(database::DBService& db, logger::Logger log, AuthOptions options)
      : db_(db), log_(std::move(log)), options_(std::move(options)), limiter_(options_.limiter), cache_(options_.cache) {}

  common::Result<void> TooManyFailures(std::string_view login);
  // The refusal of a wrong password, and of a login that does not exist.
  static std::unexpected<common::Error> WrongPassword(std::string_view login);
  common::Result<void> ChangePasswordOf(std::string_view login, std::optional<std::string_view> own_id,
                                        const RequestInfo& request) const;

  database::DBService& db_;
  logger::Logger log_;  // "SipAdminApi"
  AuthOptions options_;
  LoginLimiter limiter_;
  SuccessCache cache_;
  std::unique_ptr<ldap_connector::LdapConnector> ldap_;
  std::string group_attribute_;
};

// True when the route is the API document's, which needs no role.
bool IsDocsRoute(std::string_view route);

}  // namespace middlewares
