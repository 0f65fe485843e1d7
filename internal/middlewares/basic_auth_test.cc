// Authentication in process: Basic credentials, local users on a real storage, directory
// users on a real slapd, the brute-force limit and the remembered successes.

#include "internal/middlewares/basic_auth.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/middlewares/test_log.h"
#include "internal/middlewares/test_run.h"
#include "internal/services/database/localstorage/test_storage.h"
#include "internal/services/ldap_connector/test_slapd.h"
#include "pkg/tools/aes.h"
#include "tools/pkg/pubsub/tools/encode.h"

namespace middlewares {
namespace {

using database::datatypes::kDefaultID;
using database::localstorage::kTestAdminPassword;
using namespace std::chrono_literals;

// Replaces the built-in administrator's password in tests that need to get past the forced first
// change.
constexpr char kNewAdminPassword[] = "Brand-New-Passw0rd!xyz";

// The login must not contain a colon, since Authenticate splits at the first one.
std::string Basic(std::string_view login, std::string_view password) {
  return "Basic " + pubsub::tools::EncodeBase64(std::string(login) + ":" + std::string(password));
}

// Uses one fixed source, so failures of a login add up in a single limiter entry unless the test
// sets another address.
RequestInfo Get(std::string route) {
  return {.method = "GET", .route = route, .path = route, .user_id = "", .source = "127.0.0.1"};
}
// Route holds the pattern and path the concrete address. The ownership rule compares `user_id`, so
// that field decides whose password is meant.
RequestInfo ChangePassword(std::string id) {
  return {.method = "PUT",
          .route = std::string(kChangePasswordRoute),
          .path = "/api/v1/users/" + id + "/change_password",
          .user_id = id,
          .source = "127.0.0.1"};
}

// Runs Auth against a real storage with two clocks under the test's control: the storage's wall
// clock for password expiry, and a steady counter for the limiter and the cache. Moving one leaves
// the other alone, so expiry can be tested while a success is still remembered. `hashes_` shows
// whether a request reached the password hash.
class AuthTest : public database::localstorage::StorageTest {
 protected:
  void SetUp() override {
    storage_ = Start();
    ASSERT_NE(storage_, nullptr);
  }

  // The callbacks capture the fixture, and Auth keeps a reference to the storage, so the returned
  // object must not outlive the test.
  std::shared_ptr<Auth> MakeAuth(config::Config cfg = DefaultConfig()) {
    cfg_ = std::move(cfg);
    AuthOptions options{.pool = pool_,
                        .clock = [this] { return Options().clock(); },
                        .limiter = {.now = [this] { return Steady(); }},
                        .cache = {.now = [this] { return Steady(); }},
                        .ldap = {},
                        .on_password_check = [this] { ++hashes_; }};
    return Auth::NewBasicAuthMiddleware(*storage_, cfg_, captured_.log, std::move(options));
  }

  // Static because MakeAuth calls it in a default argument, where no object is available.
  static config::Config DefaultConfig() {
    config::Config cfg;
    cfg.AES.Key = config::Secret(std::string(config::kDefaultAESKey));
    cfg.AES.IV = std::string(config::kDefaultAESIV);
    return cfg;
  }

  // Starts at 1000 s and moves only when a test adds to `steady_ns_`, so the limiter window and
  // the cache lifetime never run out by accident.
  std::chrono::steady_clock::time_point Steady() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_ns_.load()));
  }

  // Waits for the coroutine to finish, so the references passed to it stay valid. The identity is
  // dropped, which lets ExpectRefused take every verdict in one form.
  common::Result<void> Check(Auth& auth, const std::optional<std::string>& header, const RequestInfo& request) {
    auto who = testing::RunTask(threads_, auth.Authenticate(header, request));
    if (!who) return std::unexpected(who.error());
    return {};
  }

  static void ExpectRefused(const common::Result<void>& verdict, Refusal kind, std::string_view text) {
    // Has to come first, as reading error() of a success is undefined. A failed ASSERT leaves this
    // helper only; the calling test goes on.
    ASSERT_FALSE(verdict) << text;
    EXPECT_EQ(RefusalOf(verdict.error()), kind) << verdict.error().Text();
    EXPECT_EQ(verdict.error().Text(), text);
  }

  // Declared first and so destroyed last: pool jobs may still use the storage until the pool has
  // joined its threads.
  std::unique_ptr<database::localstorage::Service> storage_;
  config::Config cfg_;
  // Before the pool: the pool joins its threads, the last of which may still be posting a
  // result into the io_context, before the io_context goes.
  common::async::testing::Threads threads_{2};
  // Check waits for each request, so these tests never fill the queue and do not reach the "queue
  // full" refusals.
  std::shared_ptr<common::async::BlockingPool> pool_ =
      std::make_shared<common::async::BlockingPool>(common::async::BlockingPool::Options{.threads = 2, .queue = 16});
  testing::CapturedLog captured_;
  // Atomic because the hook runs on the threads that drive the coroutine, while the test body
  // reads the count.
  std::atomic<int> hashes_{0};
  std::atomic<std::int64_t> steady_ns_{1'000'000'000'000};
};

TEST_F(AuthTest, BasicHeader) {
  auto auth = MakeAuth();
  struct Case {
    std::string name;
    std::optional<std::string> header;
    Refusal refusal;
    std::string text;
  };
  // The cases follow the order of the checks in Authenticate: header present, scheme and length,
  // Base64, colon. The last one gets through to DbAuth, and its odd letter case shows that the
  // scheme is compared without regard to case.
  for (const Case& c : std::vector<Case>{
           {"no header", std::nullopt, Refusal::kChallenge, "Unauthorized"},
           {"another scheme", "Bearer abcdefgh", Refusal::kChallenge, "Unauthorized"},
           {"too short", "Basic", Refusal::kChallenge, "Unauthorized"},
           {"not Base64", "Basic !!!notbase64", Refusal::kBadRequest, "Bad Request"},
           {"no colon", "Basic " + pubsub::tools::EncodeBase64("admin"), Refusal::kChallenge, "Unauthorized"},
           {"unknown login", "bAsIc " + pubsub::tools::EncodeBase64("mallory:x"), Refusal::kUnauthorized,
            "unauthorized: forbidden access attempt by user mallory: wrong password"},
       }) {
    SCOPED_TRACE(c.name);
    ExpectRefused(Check(*auth, c.header, Get("/api/v1/settings")), c.refusal, c.text);
  }
  EXPECT_TRUE(captured_.lines->Contains("user mallory not found in database")) << "the log tells which it was";
}

// The built-in administrator's first login: only the own password change passes.
TEST_F(AuthTest, FirstLoginMustChangeThePassword) {
  auto auth = MakeAuth();
  const std::string admin = Basic("admin", kTestAdminPassword);
  // The password is right here; the refusal comes from the expiry check, which runs after it.
  ExpectRefused(Check(*auth, admin, Get("/api/v1/settings")), Refusal::kUnauthorized,
                "unauthorized: forbidden access attempt by user admin: password expired or needs to be changed");
  EXPECT_TRUE(Check(*auth, admin, ChangePassword(std::string(kDefaultID))));
  // The id belongs to someone else, so ChangePasswordOf refuses before the access table is asked.
  ExpectRefused(Check(*auth, admin, ChangePassword("0b5e3d0e-0000-4000-8000-000000000001")), Refusal::kUnauthorized,
                "unauthorized: forbidden access attempt by user admin: password change denied for user id "
                "0b5e3d0e-0000-4000-8000-000000000001");
  // The document route is let through ahead of the expiry check, so even an expired password opens
  // it.
  EXPECT_TRUE(Check(*auth, admin, Get("/api/v1/docs/*"))) << "the document needs no role";

  ASSERT_TRUE(storage_->ChangeUserPasswordByID(kDefaultID, kNewAdminPassword));
  const std::string changed = Basic("admin", kNewAdminPassword);
  EXPECT_TRUE(Check(*auth, changed, Get("/api/v1/settings")));
  // The old password was remembered a moment ago, but the stored form has changed since, so the
  // cache misses and the hash check fails.
  ExpectRefused(Check(*auth, admin, Get("/api/v1/settings")), Refusal::kUnauthorized,
                "unauthorized: forbidden access attempt by user admin: wrong password");
  // An empty route stands for a request that matched no pattern. No row fits it, hence 404 instead
  // of 401, and the text names the path.
  ExpectRefused(Check(*auth, changed, {.method = "PATCH", .route = "", .path = "/api/v1/users", .user_id = "",
                                       .source = ""}),
                Refusal::kNotFound, "not found: forbidden access attempt by user admin: route /api/v1/users, method PATCH");
}

TEST_F(AuthTest, DisabledAndExpiredUsers) {
  auto auth = MakeAuth();
  database::datatypes::User user;
  user.Name = "olga";
  user.Mail = "olga@example.test";
  user.Role = "operator";
  user.Password = "Olga-Pw-1";
  user.Enabled = true;
  auto stored = storage_->CreateUser(user);
  ASSERT_TRUE(stored) << stored.error().Text();
  ASSERT_TRUE(storage_->ChangeUserPasswordByID(stored->ID, "Olga-Pw-2"));
  const std::string olga = Basic("olga", "Olga-Pw-2");
  EXPECT_TRUE(Check(*auth, olga, Get("/api/v1/settings")));
  // Olga's own id is `stored->ID`; the administrator's id makes this a change of another user's
  // password.
  ExpectRefused(Check(*auth, olga, ChangePassword(std::string(kDefaultID))), Refusal::kUnauthorized,
                "unauthorized: forbidden access attempt by user olga: password change denied for user id " +
                    std::string(kDefaultID));

  // Three months and a day later the password has expired.
  SetNow(Options().clock() + std::chrono::days(93));
  // Three months in a row have at most 92 days (July to September have 31 + 31 + 30), so 93 is
  // past the limit whatever the start date. The steady clock has not moved: the password is still
  // remembered, and expiry is found all the same.
  ExpectRefused(Check(*auth, olga, Get("/api/v1/settings")), Refusal::kUnauthorized,
                "unauthorized: forbidden access attempt by user olga: password expired or needs to be changed");
  // With the own id, the expired password still opens the way to renew it.
  EXPECT_TRUE(Check(*auth, olga, ChangePassword(stored->ID)));

  // Blocked: refused everywhere at the next request, although the success is remembered.
  database::datatypes::User block = *stored;
  block.Enabled = false;
  // The refusal expected below is "user disabled", which DbAuth reaches only after the password
  // has matched. So this update must leave the stored password as it was.
  block.Password = "";
  ASSERT_TRUE(storage_->UpdateUserByID(stored->ID, block));
  // Both routes are tried because the disabled check stands before the exemption of the document
  // route.
  for (const auto& route : {"/api/v1/settings", "/api/v1/docs/*"}) {
    ExpectRefused(Check(*auth, olga, Get(route)), Refusal::kUnauthorized,
                  "unauthorized: forbidden access attempt by user olga: user disabled");
  }
}

// The 11th failed login of one login from one address within ten minutes is refused without
// running the hash, whatever its password; the same login from elsewhere still gets in.
TEST_F(AuthTest, BruteForceIsLimitedPerLoginAndAddress) {
  auto auth = MakeAuth();
  ASSERT_TRUE(storage_->ChangeUserPasswordByID(kDefaultID, kNewAdminPassword));
  // Varies the source alone; login and route stay the same, so differing verdicts come from the
  // address.
  const auto from = [](std::string source) {
    RequestInfo r = Get("/api/v1/settings");
    r.source = std::move(source);
    return r;
  };
  const std::string admin = Basic("admin", kNewAdminPassword);
  const std::string locked = "unauthorized: too many failed login attempts";
  EXPECT_TRUE(Check(*auth, admin, from("10.0.0.1"))) << "the password is now remembered";
  // The first success costs one hash and is the starting point for the counts below.
  EXPECT_EQ(hashes_, 1);
  for (int i = 0; i < 10; ++i) {
    ExpectRefused(Check(*auth, Basic("admin", "guess" + std::to_string(i)), from("192.0.2.7")),
                  Refusal::kUnauthorized, "unauthorized: forbidden access attempt by user admin: wrong password");
  }
  // One hash for the success plus ten for the wrong guesses. Wrong passwords are not remembered,
  // so each guess is hashed.
  EXPECT_EQ(hashes_, 11);
  // The ten guesses have used up the limit for this login and address, so the lock answers before
  // the password is looked at.
  ExpectRefused(Check(*auth, Basic("admin", "guess-11"), from("192.0.2.7")), Refusal::kUnauthorized, locked);
  // A locked pair is refused even the remembered password.
  ExpectRefused(Check(*auth, admin, from("192.0.2.7")), Refusal::kUnauthorized, locked);
  EXPECT_EQ(hashes_, 11) << "no hash while locked";
  EXPECT_TRUE(Check(*auth, admin, from("10.0.0.1"))) << "the guesser does not lock the administrator out";
  EXPECT_TRUE(Check(*auth, Basic("admin", kNewAdminPassword), from("10.0.0.2")));

  // Moves the limiter and the cache together: the lock ends, and the success remembered for 60 s
  // is gone as well.
  steady_ns_ += std::chrono::nanoseconds(10min).count();
  EXPECT_TRUE(Check(*auth, admin, from("192.0.2.7"))) << "unlocked after ten minutes";
  // Read after the request above, which had to hash again because its remembered success had run
  // out.
  const int before = hashes_;
  ExpectRefused(Check(*auth, Basic("admin", "guess-after"), from("192.0.2.7")), Refusal::kUnauthorized,
                "unauthorized: forbidden access attempt by user admin: wrong password");
  // One more hash shows that the guess was really checked and not turned away by a leftover lock.
  EXPECT_EQ(hashes_, before + 1);
}

// Unknown logins are refused as wrong passwords and count towards the same limit; only the
// log line tells them apart.
TEST_F(AuthTest, UnknownLoginsCountAsFailures) {
  auto auth = MakeAuth();
  RequestInfo request = Get("/api/v1/settings");
  // An address of its own keeps the count for this login and source separate.
  request.source = "192.0.2.8";
  for (int i = 0; i < 10; ++i) {
    ExpectRefused(Check(*auth, Basic("ghost", "guess" + std::to_string(i)), request), Refusal::kUnauthorized,
                  "unauthorized: forbidden access attempt by user ghost: wrong password");
  }
  ExpectRefused(Check(*auth, Basic("ghost", "x"), request), Refusal::kUnauthorized,
                "unauthorized: too many failed login attempts");
  // DbAuth returns right after the failed lookup, before the cache and the hook that counts
  // hashes.
  EXPECT_EQ(hashes_, 0) << "an unknown login costs no hash";
  EXPECT_TRUE(captured_.lines->Contains("user ghost not found in database"));
  // The caller is told "wrong password", but the log must not say so for a login that does not
  // exist.
  EXPECT_FALSE(captured_.lines->Contains("forbidden access attempt by user ghost: wrong password"));
}

// A success is remembered for 60 s, keyed by the stored form: a new password misses at once.
TEST_F(AuthTest, SuccessIsRememberedBriefly) {
  auto auth = MakeAuth();
  ASSERT_TRUE(storage_->ChangeUserPasswordByID(kDefaultID, kNewAdminPassword));
  const std::string admin = Basic("admin", kNewAdminPassword);
  // The first round hashes and remembers; the other four are cache hits, so the count stays at 1.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Check(*auth, admin, Get("/api/v1/settings")));
  EXPECT_EQ(hashes_, 1);
  // One second past the 60 s lifetime, so the next request must hash again.
  steady_ns_ += std::chrono::nanoseconds(61s).count();
  EXPECT_TRUE(Check(*auth, admin, Get("/api/v1/settings")));
  EXPECT_EQ(hashes_, 2);
  ASSERT_TRUE(storage_->ChangeUserPasswordByID(kDefaultID, "Another-Passw0rd!xyz"));
  // The success from the second hash is still within its 60 s. The changed stored form alone
  // causes the miss, and the third hash then refuses the old password.
  ExpectRefused(Check(*auth, admin, Get("/api/v1/settings")), Refusal::kUnauthorized,
                "unauthorized: forbidden access attempt by user admin: wrong password");
  EXPECT_EQ(hashes_, 3);
}

TEST_F(AuthTest, DirectoryOffWithoutTechnicalAccount) {
  config::Config cfg = DefaultConfig();
  cfg.Ldap.Enabled = true;
  // The technical account's password is left unset, which is enough to keep the directory off
  // although Enabled is true.
  cfg.Ldap.TechUserDN = "cn=reader,dc=example,dc=test";
  auto auth = MakeAuth(cfg);
  EXPECT_FALSE(auth->LdapEnabled());
  // With no connector, the backslash no longer selects the directory: the whole text "dom\alice"
  // is looked up as a local user and not found.
  ExpectRefused(Check(*auth, Basic("dom\\alice", "x"), Get("/api/v1/settings")), Refusal::kUnauthorized,
                "unauthorized: forbidden access attempt by user dom\\alice: wrong password");
  EXPECT_TRUE(captured_.lines->Contains("LDAP auth unavailable: some of LDAP tech account credentials are empty"));
}

TEST_F(AuthTest, DirectoryUsers) {
  ldap_connector::testing::Slapd slapd({.tls = false});
  config::Config cfg = DefaultConfig();
  // Built from the same fields as AESOf uses, so the directory settings and the connector work
  // with the same key and IV.
  const tools::AESSettings aes{.DefaultKey = cfg.AES.Key.Reveal(), .IV = cfg.AES.IV};
  cfg.Ldap = ldap_connector::testing::DirectoryConfig(aes, "ldap", {slapd.LdapEndpoint()});
  auto auth = MakeAuth(cfg);
  ASSERT_TRUE(auth->LdapEnabled());
  const RequestInfo put_settings{.method = "PUT", .route = "/api/v1/settings", .path = "/api/v1/settings",
                                 .user_id = "", .source = "127.0.0.1"};
  EXPECT_TRUE(Check(*auth, Basic("dom\\alice", ldap_connector::testing::kAlicePassword), put_settings));
  // Olga's password is accepted, as the text shows: it names route and method, so the refusal
  // comes from the role check.
  ExpectRefused(Check(*auth, Basic("dom\\olga", "Olga-Pass-2kd8"), put_settings), Refusal::kUnauthorized,
                "unauthorized: forbidden access attempt by user dom\\olga: route /api/v1/settings, method PUT");
  // The directory accepts this user too, but the role it yields is not listed even for reading the
  // settings.
  ExpectRefused(Check(*auth, Basic("dom\\nobody", "Nobody-Pass-5hh1"), Get("/api/v1/settings")),
                Refusal::kUnauthorized,
                "unauthorized: forbidden access attempt by user dom\\nobody: route /api/v1/settings, method GET");
  // The same user passes here because the document route returns before the role check.
  EXPECT_TRUE(Check(*auth, Basic("dom\\nobody", "Nobody-Pass-5hh1"), Get("/api/v1/docs/*")));
  // The empty password matters: LDAP servers may accept a bind with a DN and no password as an
  // anonymous one, which must not count as a login. These two failures stay well below the limit
  // of ten, so alice can be used again below.
  for (const char* password : {"wrong", ""}) {
    SCOPED_TRACE(password);
    ExpectRefused(Check(*auth, Basic("dom\\alice", password), Get("/api/v1/settings")), Refusal::kUnauthorized,
                  "unauthorized: forbidden access attempt by user dom\\alice: wrong password");
  }
  // A directory user has no local id to compare, so a password change is refused for whatever id
  // is given.
  ExpectRefused(Check(*auth, Basic("dom\\alice", ldap_connector::testing::kAlicePassword), ChangePassword("x")),
                Refusal::kUnauthorized,
                "unauthorized: forbidden access attempt by user dom\\alice: password change denied for user id x");
  // A login the directory does not have is refused as a wrong password, and counted.
  RequestInfo ghost_from = Get("/api/v1/settings");
  // A separate address, so these failures do not mix with those of the requests above.
  ghost_from.source = "192.0.2.9";
  for (int i = 0; i < 10; ++i) {
    ExpectRefused(Check(*auth, Basic("dom\\ghost", "x"), ghost_from), Refusal::kUnauthorized,
                  "unauthorized: forbidden access attempt by user dom\\ghost: wrong password");
  }
  ExpectRefused(Check(*auth, Basic("dom\\ghost", "x"), ghost_from), Refusal::kUnauthorized,
                "unauthorized: too many failed login attempts");
  // The literal holds two backslashes where the refusal texts hold one: the captured log line
  // shows the character escaped.
  EXPECT_TRUE(captured_.lines->Contains("ldap auth error for user dom\\\\ghost:ldap user not found"));
  slapd.Stop();
  // With the server stopped the failure comes at the connect step, so a correct password gets an
  // internal error instead of "wrong password".
  auto down = Check(*auth, Basic("dom\\alice", ldap_connector::testing::kAlicePassword), Get("/api/v1/settings"));
  ASSERT_FALSE(down);
  EXPECT_EQ(RefusalOf(down.error()), Refusal::kInternal);
  EXPECT_TRUE(captured_.lines->Contains("ldap connection error for user dom\\\\alice"));
}

}  // namespace
}  // namespace middlewares
