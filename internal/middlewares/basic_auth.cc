/*
 * Turns an Authorization header into an identity with a role, or into a refusal. Authenticate
 * decodes the header, and BasicAuthMiddleware then picks local storage or the directory by the
 * form of the login. Both paths ask the shared limiter first, hand slow work to the blocking pool,
 * and report wrong passwords back to the limiter. The document route then passes without a role,
 * while other requests go through the password-change rule and the access table. The success cache
 * serves local logins alone.
 */
#include "internal/middlewares/basic_auth.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/common/text/text.h"

#include "internal/middlewares/check_rights.h"
#include "tools/pkg/pubsub/tools/encode.h"

namespace middlewares {
namespace {

using common::text::EqualFold;

namespace asio = boost::asio;


// Compares the matched route pattern, not the concrete path, so one test covers the
// change-password route of all user ids.
bool IsPasswordChange(const RequestInfo& request) {
  return EqualFold(request.route, kChangePasswordRoute) && EqualFold(request.method, "PUT");
}

tools::AESSettings AESOf(const config::Config& cfg) {
  return tools::AESSettings{.DefaultKey = cfg.AES.Key.Reveal(), .IV = cfg.AES.IV};
}

}  // namespace

// The star is part of the pattern being compared, so the caller must pass the matched route, not a
// path below it.
bool IsDocsRoute(std::string_view route) { return EqualFold(route, kDocsRoute); }

// A directory problem does not stop construction: the caller still gets an Auth with a null ldap_,
// and local logins keep working.
std::shared_ptr<Auth> Auth::NewBasicAuthMiddleware(database::DBService& db, const config::Config& cfg,
                                                   const logger::Logger& log, AuthOptions options) {
  // Copied before the next line moves `options` away; the connector needs it afterwards.
  auto ldap_options = options.ldap;
  std::shared_ptr<Auth> auth(new Auth(db, log, std::move(options)));
  const config::Ldap& section = cfg.Ldap;
  if (!section.Enabled) return auth;
  if (section.TechUserDN.empty() || section.TechUserPassword.empty()) {
    auth->log_.Error("LDAP auth unavailable: some of LDAP tech account credentials are empty");
    return auth;
  }
  auth->ldap_ = ldap_connector::LdapConnector::NewLdapConnector(auth->log_, section, AESOf(cfg), ldap_options);
  if (!auth->ldap_) {
    auth->log_.Info("LDAP integration disabled: initializing LDAP connector failed");
    return auth;
  }
  // Set before the object is handed out, because LdapAuth later reads it from pool threads without
  // a lock.
  auth->group_attribute_ = section.GroupAttribute;
  return auth;
}

asio::awaitable<AuthResult> Auth::Authenticate(const std::optional<std::string>& authorization,
                                                         const RequestInfo& request) {
  const auto challenge = [] { return Refuse(Refusal::kChallenge, "Unauthorized"); };
  // "Basic " takes 6 characters, so a header of 6 or fewer carries no credentials: "Basic" has 5
  // and gets the challenge. The size test also keeps both substr calls in range.
  if (!authorization || authorization->size() <= 6 || !EqualFold(authorization->substr(0, 5), "basic")) {
    co_return std::unexpected(challenge().error());
  }
  auto decoded = pubsub::tools::DecodeBase64(std::string_view(*authorization).substr(6));
  if (!decoded) co_return std::unexpected(common::Error(Refusal::kBadRequest, "Bad Request"));
  // The first colon ends the login, so a password may contain colons: "a:b:c" gives login "a" and
  // password "b:c".
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) co_return std::unexpected(challenge().error());
  const std::string login = decoded->substr(0, colon);
  const std::string password = decoded->substr(colon + 1);
  // Must stay after both substr copies, which read this buffer.
  std::fill(decoded->begin(), decoded->end(), '\0');
  // The callees take references; awaiting here keeps these locals alive in the coroutine frame
  // until the check is done.
  co_return co_await BasicAuthMiddleware(login, password, request);
}

asio::awaitable<AuthResult> Auth::BasicAuthMiddleware(const std::string& login, const std::string& password,
                                                                const RequestInfo& request) {
  // Without a connector, a login with a backslash goes to DbAuth and is looked up as an ordinary
  // local name.
  if (ldap_ && login.find('\\') != std::string::npos) co_return co_await LdapAuth(login, password, request);
  co_return co_await DbAuth(login, password, request);
}

common::Result<void> Auth::TooManyFailures(std::string_view login) {
  log_.Errorf("forbidden access attempt by user %s: too many failed login attempts", login);
  return Refuse(Refusal::kUnauthorized, "unauthorized: too many failed login attempts");
}

std::unexpected<common::Error> Auth::WrongPassword(std::string_view login) {
  return Refuse(Refusal::kUnauthorized,
                fmt::format("unauthorized: forbidden access attempt by user {}: wrong password", login));
}

// With no `own_id`, every password change is refused. Requests other than a password change pass
// at once and are left to the role check.
common::Result<void> Auth::ChangePasswordOf(std::string_view login, std::optional<std::string_view> own_id,
                                            const RequestInfo& request) const {
  if (!IsPasswordChange(request) || (own_id && request.user_id == *own_id)) return {};
  log_.Errorf("forbidden access attempt by user %s: password change denied for user id %s", login, request.user_id);
  return Refuse(Refusal::kUnauthorized, fmt::format("unauthorized: forbidden access attempt by user {}: password "
                                                    "change denied for user id {}",
                                                    login, request.user_id));
}

asio::awaitable<AuthResult> Auth::DbAuth(const std::string& login, const std::string& password,
                                                   const RequestInfo& request) {
  // A locked pair is refused before anything is looked at, a remembered password included.
  if (limiter_.Locked(login, request.source)) co_return std::unexpected(TooManyFailures(login).error());
  // An unknown login is answered as a wrong password, so that the answers tell no one which
  // logins exist, and counts towards the same limit; the log line tells them apart.
  const auto failed = [&](bool known) {
    limiter_.Failed(login, request.source);
    if (known) {
      log_.Errorf("forbidden access attempt by user %s: wrong password", login);
    } else {
      log_.Errorf("user %s not found in database", login);
    }
    return WrongPassword(login);
  };
  // Read even when the password is remembered, since the cache is keyed by the stored form found
  // here and the later checks need the current record.
  auto user = db_.GetUserByName(login);
  if (!user) co_return std::unexpected(failed(false).error());

  // A hit skips the hash and the pool, but not the checks on the user further down.
  if (!cache_.Hit(user->Password, password)) {
    if (options_.on_password_check) options_.on_password_check();
    // Captures copies, because the check runs on a pool thread.
    const auto check = [this, login, password] { return db_.CheckUserPassword(login, password); };
    auto checked = co_await options_.pool->Run(check);
    // The outer result tells whether the pool took the job, the inner one whether the password
    // matched. A full queue says nothing about the password, so it is not counted as a failure.
    if (!checked) {
      log_.Errorf("password check of user %s refused: too many checks waiting", login);
      co_return Refuse(Refusal::kInternal, "password check queue full");
    }
    // kNotFound here means the user vanished between the lookup and the check, so it is logged as
    // an unknown login.
    if (!*checked) co_return std::unexpected(failed(!checked->error().Is(database::ErrorKind::kNotFound)).error());
    limiter_.Succeeded(login, request.source);
    // From here on the record returned by the check is used, so the cache key is the stored form
    // that came back with the successful check, not one from the earlier lookup.
    user = std::move(*checked);
    cache_.Remember(user->Password, password);
  }

  // Placed ahead of the document route, so a disabled user is refused there too.
  if (!user->Enabled) {
    log_.Errorf("forbidden access attempt by user %s: user disabled", login);
    co_return Refuse(Refusal::kUnauthorized,
                     fmt::format("unauthorized: forbidden access attempt by user {}: user disabled", login));
  }
  const Identity identity{login, user->Role};
  if (IsDocsRoute(request.route)) co_return identity;
  // An expired password still lets a password change through, otherwise the user could not renew
  // it. Whose password it is gets checked next.
  if (user->PasswordExpires.Before(options_.clock()) && !IsPasswordChange(request)) {
    log_.Errorf("forbidden access attempt by user %s: password expired or needs to be changed", login);
    co_return Refuse(Refusal::kUnauthorized,
                     fmt::format("unauthorized: forbidden access attempt by user {}: password expired or needs to be "
                                 "changed",
                                 login));
  }
  // A password change has to pass both tests: the user's own id here, then a row for the role in
  // the access table.
  if (auto own = ChangePasswordOf(login, user->ID, request); !own) co_return std::unexpected(own.error());
  if (auto allowed = CheckRights(login, user->Role, request); !allowed) co_return std::unexpected(allowed.error());
  co_return identity;
}

asio::awaitable<AuthResult> Auth::LdapAuth(const std::string& login, const std::string& password,
                                                     const RequestInfo& request) {
  if (limiter_.Locked(login, request.source)) co_return std::unexpected(TooManyFailures(login).error());
  // `step` is set before each call, so after an early return it names the stage that failed.
  // `groups` is filled at kOk alone.
  struct Outcome {
    enum { kConnect, kSearch, kPassword, kOk } step = kConnect;
    common::Error error;
    std::vector<std::string> groups;
  };
  // Runs on a pool thread and only collects an Outcome; logging and limiter calls wait until the
  // coroutine resumes. One connection serves both the search and the password check.
  const auto work = [this, login, password]() {
    Outcome out;
    auto conn = ldap_->CreateConnection();
    if (!conn) {
      out.error = conn.error();
      return out;
    }
    out.step = Outcome::kSearch;
    auto entry = ldap_->SearchUser(login, **conn);
    if (!entry) {
      out.error = entry.error();
      return out;
    }
    out.step = Outcome::kPassword;
    // Checks the password against the DN found by the search, not against the login as typed.
    if (auto bound = ldap_->CheckPassword(entry->DN, password, **conn); !bound) {
      out.error = bound.error();
      return out;
    }
    out.step = Outcome::kOk;
    out.groups = entry->Values(group_attribute_);
    return out;
  };
  auto outcome = co_await options_.pool->Run(work);
  if (!outcome) {
    log_.Errorf("directory login of user %s refused: too many checks waiting", login);
    co_return Refuse(Refusal::kInternal, "directory check queue full");
  }
  switch (outcome->step) {
    case Outcome::kConnect:
      log_.Errorf("ldap connection error for user %s: %s", login, outcome->error.Text());
      co_return Refuse(Refusal::kInternal, outcome->error.Text());
    case Outcome::kSearch:
      log_.Errorf("ldap auth error for user %s:%s", login, outcome->error.Text());
      // A login the directory does not have is answered and counted as a wrong password.
      if (outcome->error.Is(ldap_connector::ErrorKind::kUserNotFound)) {
        limiter_.Failed(login, request.source);
        co_return WrongPassword(login);
      }
      co_return Refuse(Refusal::kUnauthorized, fmt::format("unauthorized: ldap binding failed for login {}", login));
    case Outcome::kPassword:
      limiter_.Failed(login, request.source);
      log_.Errorf("forbidden access attempt by user %s: wrong password", login);
      co_return WrongPassword(login);
    case Outcome::kOk:
      break;
  }
  limiter_.Succeeded(login, request.source);
  // The role is worked out from the groups at each login, and no success is remembered on this
  // path, so the directory is asked again for the next request.
  const Identity identity{login, ldap_->GetUserRole(outcome->groups)};
  if (IsDocsRoute(request.route)) co_return identity;
  // A directory login has no local identifier, so no password of its own here.
  if (auto own = ChangePasswordOf(login, std::nullopt, request); !own) co_return std::unexpected(own.error());
  if (auto allowed = CheckRights(login, identity.role, request); !allowed) co_return std::unexpected(allowed.error());
  co_return identity;
}

common::Result<void> Auth::CheckRights(std::string_view login, std::string_view role, const RequestInfo& request) const {
  // The qualified name is needed: plain CheckRights would find this member and hide the free
  // function.
  return middlewares::CheckRights(db_.GetUsersAccessRightsList(), log_, login, role, request);
}

}  // namespace middlewares
