// The administration API over 127.0.0.1 with real HTTP clients (curl, python3-requests): the
// role table, the first login, users, settings and tools, TLS, the brute-force limit, bad
// input, and a scan of the whole log for the secrets the tests used.

#include "internal/httpserver/admin_api_fixture.h"

namespace httpserver {
namespace {

using database::datatypes::kDefaultID;
using nlohmann::json;

// Every route of the local listener (the access table's 29 and the document's), every role
// and method, against the table written in the test; and no credentials, a wrong password, a
// disabled user and an expired password on each.
TEST_F(AdminApiTest, RouteRoleTable) {
  MakeRoleUsers();
  Begin();
  // A well-formed id that belongs to no user, profile, trunk or call, so a permitted request gets
  // past the role check and then finds nothing to change.
  const std::string missing = "6a1f2b3c-0000-4000-8000-000000000000";
  std::vector<middlewares::testing::RouteRoles> routes = middlewares::testing::LocalRoutes();
  // Fails when a route is added to the table or taken from it, before the document's route makes
  // the list 30 long.
  ASSERT_EQ(routes.size(), 29u);
  routes.push_back({"GET", std::string(middlewares::kDocsRoute), {}});
  // Turns a route pattern into a path to request. A change_password route gets the caller's own id
  // and other parameters get the missing one, so "/api/v1/users/:user_id" becomes
  // "/api/v1/users/6a1f2b3c-0000-4000-8000-000000000000".
  const auto path_for = [&](const std::string& route, const std::string& role) {
    std::string path = route;
    for (const std::string param : {":user_id", ":call_profile_id", ":trunk_id", ":call_id"}) {
      if (auto at = path.find(param); at != std::string::npos) {
        path.replace(at, param.size(), route.ends_with("change_password") ? ids_[role] : missing);
      }
    }
    if (path.ends_with("/*")) path.replace(path.size() - 1, 1, "index.html");
    return path;
  };
  for (const auto& row : routes) {
    const bool docs = row.route == middlewares::kDocsRoute;
    for (const auto& method : middlewares::testing::Methods()) {
      for (const auto& role : middlewares::testing::Roles()) {
        const std::string path = path_for(row.route, role);
        SCOPED_TRACE(method + " " + path + " as " + role);
        // Tools with the service's own key are for administrators only; give a key.
        const Answer a = Call(method, path, LoginOf(role), PasswordOf(role),
                              row.route.starts_with("/api/v1/tools") ? std::optional<std::string>(
                                                                            R"({"text":"x","key":"0123456789abcdef"})")
                                                                      : std::nullopt);
        // A null result means that the table lacks this method and route pair, which must give 404
        // even to an administrator. A pair that exists but does not list the role must give 401.
        const auto* expected = middlewares::testing::Find(method, row.route);
        const std::string who = LoginOf(role);
        if (docs) {
          // The document needs no role; it is served for GET only.
          EXPECT_EQ(a.status, method == "GET" ? 200 : 405) << a.body;
        } else if (expected == nullptr) {
          EXPECT_EQ(a.status, 404);
          EXPECT_EQ(json::parse(a.body)["message"],
                    fmt::format("not found: forbidden access attempt by user {}: route {}, method {}", who, path, method));
        } else if (std::ranges::find(expected->roles, role) != expected->roles.end()) {
          // Passing the role check is all that matters here; 400 comes from the missing id or the
          // absent body.
          EXPECT_TRUE(a.status == 200 || a.status == 400) << a.status << " " << a.body;
        } else {
          EXPECT_EQ(a.status, 401);
          EXPECT_EQ(json::parse(a.body)["message"],
                    fmt::format("unauthorized: forbidden access attempt by user {}: route {}, method {}", who, path,
                                method));
        }
      }
    }
  }
  // The refusals that come before the role check, on every route.
  database::datatypes::User blocked;
  blocked.Name = "blocked";
  blocked.Mail = "b@example.test";
  // An administrator, so that the refusals below can only come from the account being disabled and
  // not from its role.
  blocked.Role = "admin";
  blocked.Password = "Blocked-Pw-1";
  blocked.Enabled = false;
  ASSERT_TRUE(storage_->CreateUser(blocked));
  // The copy keeps the administrator role and the password "Blocked-Pw-1", which is why the
  // requests as "fresh" below use it.
  database::datatypes::User fresh = blocked;
  fresh.Name = "fresh";
  fresh.Enabled = true;
  ASSERT_TRUE(storage_->CreateUser(fresh));  // its password was set by an administrator
  secrets_.insert(secrets_.end(), {"Blocked-Pw-1", "Wrong-Pw-9"});
  for (const auto& row : routes) {
    const std::string path = path_for(row.route, "admin");
    SCOPED_TRACE(row.method + " " + path);
    const Answer none = Call(row.method, path);
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.body, "{\"message\":\"Unauthorized\"}\n");
    // The challenge goes out only when credentials are absent; the wrong password below gets 401
    // without it.
    EXPECT_EQ(none.Header("www-authenticate"), "basic realm=\"Restricted\"");
    const Answer wrong = Call(row.method, path, "admin", "Wrong-Pw-9");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(json::parse(wrong.body)["message"], "unauthorized: forbidden access attempt by user admin: wrong password");
    EXPECT_EQ(wrong.Header("www-authenticate"), "");
    const Answer off = Call(row.method, path, "blocked", "Blocked-Pw-1");
    EXPECT_EQ(off.status, 401);
    EXPECT_EQ(json::parse(off.body)["message"], "unauthorized: forbidden access attempt by user blocked: user disabled");
    // The password is right and the user enabled, so only the expiry stands in the way.
    const Answer expired = Call(row.method, path, "fresh", "Blocked-Pw-1");
    if (row.route == middlewares::kDocsRoute) {
      EXPECT_EQ(expired.status, 200) << "the document passes before the expiry is checked";
      continue;
    }
    EXPECT_EQ(expired.status, 401);
    // "/api/v1/users/" is 14 characters long and an id 36, so substr(14, 36) takes the
    // administrator's id out of the path. An expired password may still change itself, but here
    // "fresh" asks to change another user's.
    EXPECT_EQ(json::parse(expired.body)["message"],
              row.route.ends_with("change_password")
                  ? "unauthorized: forbidden access attempt by user fresh: password change denied for user id " + path_for(row.route, "admin").substr(14, 36)
                  : "unauthorized: forbidden access attempt by user fresh: password expired or needs to be changed");
  }
  // Every path under /api/v1 asks for credentials, matched or not.
  for (const std::string path : {"/api/v1/unknown", "/api/v1/trunks", "/api/v1/docs/index.html", "/api/v1"}) {
    SCOPED_TRACE(path);
    const Answer a = Call("GET", path);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.Header("www-authenticate"), "basic realm=\"Restricted\"");
  }
  // With valid credentials the same path gives 404, which shows that the 401 above came from
  // authentication running before the route is looked up.
  const Answer unknown = Call("GET", "/api/v1/unknown", "admin", kAdminPassword);
  EXPECT_EQ(unknown.status, 404);
}

// A fresh installation: the generated administrator password allows only its own change.
TEST_F(AdminApiTest, FirstLoginAndPasswordPolicy) {
  // MakeRoleUsers is left out on purpose: it would replace the generated password that this test
  // logs in with.
  Begin();
  const std::string change = "/api/v1/users/" + std::string(kDefaultID) + "/change_password";
  const Answer first = Call("GET", "/api/v1/settings", "admin", initial_password_);
  EXPECT_EQ(first.status, 401);
  EXPECT_EQ(json::parse(first.body)["message"],
            "unauthorized: forbidden access attempt by user admin: password expired or needs to be changed");
  struct Case {
    std::string name, password;
    int status;
    std::string body;
  };
  const std::string length_error =
      "validation failure: Key: &#39;changePasswordForm.Password&#39; Error:Field validation for &#39;Password&#39; "
      "failed on &#39;min&#39; tag";
  // The password in force: each accepted case replaces it, and the next case must log in with the
  // new one.
  std::string current = initial_password_;
  // The first two cases fail on length. The others have exactly 16 characters, so only the count
  // of each character class decides. "ABCDEFG1234!!!ab" has 7 upper-case letters, 4 digits, 3
  // punctuation marks and 2 lower-case letters and is refused; "ABCDEFG123!!!abc" with 7, 3, 3 and
  // 3 passes. The title-case letters take two bytes each in UTF-8 but count as one character, and
  // not as upper case.
  for (const Case& c : std::vector<Case>{
           {"14 characters", "Ab1!abcdefghij", 400, ""},
           {"15 characters", "Ab1!abcdefghijk", 400, ""},
           {"two lower-case letters", "ABCDEFG1234!!!ab", 400, "password validation failure"},
           {"a space is no punctuation", "ABCDEFG1234 abcd", 400, "password validation failure"},
           {"title-case letters count for nothing", "\u01C5\u01C5\u01C5\u01C5\u01C51234!!!abcd", 400,
            "password validation failure"},
           {"three lower-case letters", "ABCDEFG123!!!abc", 200, "password changed"},
           {"Arabic-Indic digits are numbers", "ABCDEFG\u0661\u0662!!!abcd", 200, "password changed"},
           {"symbols count as punctuation", "ABCDEFG12$+^abcd", 200, "password changed"},
       }) {
    SCOPED_TRACE(c.name);
    // Refused passwords are added too, because a validation error is a likely place for a value to
    // slip into the log.
    secrets_.push_back(c.password);
    const Answer a = Call("PUT", change, "admin", current, json{{"password", c.password}}.dump());
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Header("content-type"), "text/html; charset=UTF-8");
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
    if (c.body.empty()) {
      EXPECT_TRUE(a.body.starts_with("validation failure: ")) << a.body;
    }
    // A refused change leaves the old password in force, so taking over c.password then would turn
    // the next case into a failed login.
    if (a.status == 200) current = c.password;
  }
  // The request that gave 401 at the start now succeeds: changing the password oneself lifts the
  // expiry.
  const Answer settings = Call("GET", "/api/v1/settings", "admin", current);
  EXPECT_EQ(settings.status, 200);
  EXPECT_EQ(settings.Header("content-type"), "application/json");
  // Compared as parsed JSON, so key order and spacing do not matter; a fresh storage denies
  // nothing.
  EXPECT_EQ(json::parse(settings.body),
            json::parse(R"({"call_policy":{"deny_calls_to_cloud_rooms":false,"deny_calls_to_3rd_party_cloud_rooms":false,)"
                        R"("deny_calls_to_3rd_party_onprem_rooms":false}})"));
  // An auditor may read but not change the settings.
  const Answer created = Call("POST", "/api/v1/users", "admin", current,
                              R"({"name":"audrey","mail":"audrey@example.test","role":"auditor","password":"Audrey-Pw-1","enabled":true})");
  ASSERT_EQ(created.status, 200) << created.body;
  secrets_.push_back("Audrey-Pw-1");
  const std::string audrey = json::parse(created.body)["id"];
  secrets_.push_back("Audrey-Passw0rd!xyz");
  // Without this change the 401 below could come from the expired password instead of the
  // auditor's role.
  ASSERT_EQ(Call("PUT", "/api/v1/users/" + audrey + "/change_password", "audrey", "Audrey-Pw-1",
                 R"({"password":"Audrey-Passw0rd!xyz"})").status, 200);
  const Answer put = Call("PUT", "/api/v1/settings", "audrey", "Audrey-Passw0rd!xyz", "{}");
  EXPECT_EQ(put.status, 401);
  EXPECT_EQ(json::parse(put.body)["message"],
            "unauthorized: forbidden access attempt by user audrey: route /api/v1/settings, method PUT");
  // The path exists for other methods but not for PATCH, and the answer is 404, not 405, even for
  // an administrator.
  const Answer patch = Call("PATCH", "/api/v1/users", "admin", current);
  EXPECT_EQ(patch.status, 404);
  EXPECT_EQ(json::parse(patch.body)["message"],
            "not found: forbidden access attempt by user admin: route /api/v1/users, method PATCH");
}

// The users resource's edge cases, with the users file read back after each change.
TEST_F(AdminApiTest, UsersResource) {
  MakeRoleUsers();
  Begin();
  const auto admin = [&](const std::string& method, const std::string& path, std::optional<std::string> body = {}) {
    return Call(method, path, "admin", kAdminPassword, body);
  };
  secrets_.insert(secrets_.end(), {"Bob-Pw-1", "Bob-Pw-2"});
  const Answer created =
      admin("POST", "/api/v1/users", R"({"name":"bob","mail":"bob@example.test","role":"operator","password":"Bob-Pw-1","enabled":true})");
  ASSERT_EQ(created.status, 200) << created.body;
  const json bob = json::parse(created.body);
  const std::string id = bob["id"];
  // The expiry of a user just created lies in year 1, so the password is already expired and the
  // user must change it at the first login.
  EXPECT_EQ(bob["password_expires"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(bob.contains("password"));
  EXPECT_NE(Read("users.yaml").find("bob@example.test"), std::string::npos);
  // An absent body also leaves out the Content-Type header. The two file fields are texts that
  // users.yaml must and must not contain after the request; an empty one skips that check.
  struct Case {
    std::string name, method, path;
    std::optional<std::string> body;
    int status;
    std::string text;  // the answer's body (prefix), or "" to skip
    std::string file_has, file_lacks;
  };
  const std::string base = "/api/v1/users/";
  // The cases share one storage and build on each other: "duplicate name" needs bob to exist,
  // "rename to a taken name" needs operator1 from MakeRoleUsers, and "delete" must stay last
  // because it removes the id used before it. "carl" in file_lacks shows that a refused creation
  // wrote nothing, and "Bob-Pw-2" that the password is not stored in plain text.
  for (const Case& c : std::vector<Case>{
           {"duplicate name", "POST", "/api/v1/users",
            R"({"name":"bob","mail":"b@example.test","role":"operator","password":"x","enabled":true})", 400,
            "database error: user bob already exists", "", ""},
           {"unknown role", "POST", "/api/v1/users",
            R"({"name":"carl","mail":"c@example.test","role":"root","password":"x","enabled":true})", 400,
            "database error: wrong user role, must be admin | operator | auditor", "", "carl"},
           {"no enabled", "POST", "/api/v1/users", R"({"name":"carl","mail":"c@example.test","role":"admin","password":"x"})",
            400, "validation failure: Key: &#39;createUserForm.Enabled&#39;", "", "carl"},
           {"name not alphanumeric", "POST", "/api/v1/users",
            R"({"name":"c-1","mail":"c@example.test","role":"admin","password":"x","enabled":true})", 400,
            "validation failure: Key: &#39;createUserForm.Name&#39; Error:Field validation for &#39;Name&#39; failed on "
            "the &#39;alphanum&#39; tag",
            "", ""},
           {"bad mail", "POST", "/api/v1/users",
            R"({"name":"carl","mail":"nomail","role":"admin","password":"x","enabled":true})", 400,
            "validation failure: Key: &#39;createUserForm.Mail&#39;", "", ""},
           {"bad json", "POST", "/api/v1/users", R"({"name":)", 400, "wrong json format: ", "", ""},
           {"wrong type", "POST", "/api/v1/users", R"({"name":5})", 400, "wrong json format: field name", "", ""},
           {"block only", "PUT", base + id, R"({"enabled":false})", 200, "", "enabled: false", ""},
           {"same password keeps the expiry", "PUT", base + id, R"({"password":"Bob-Pw-1","enabled":false})", 200, "",
            "", ""},
           {"unblock, new password", "PUT", base + id, R"({"password":"Bob-Pw-2","enabled":true})", 200, "", "", "Bob-Pw-2"},
           {"rename to a taken name", "PUT", base + id, R"({"name":"operator1"})", 400,
            "database error: user operator1 already exists", "", ""},
           {"change the built-in admin", "PUT", base + std::string(kDefaultID), R"({"mail":"x@example.test"})", 400,
            "database error: can not change default admin user", "", ""},
           {"delete the built-in admin", "DELETE", base + std::string(kDefaultID), std::nullopt, 400,
            "database error: can not delete default user", "", ""},
           {"unknown id", "GET", base + "nope", std::nullopt, 400, "database error: user id nope not found", "", ""},
           {"empty id", "GET", base, std::nullopt, 400, "invalid user_id param: ", "", ""},
           {"script in a parameter", "GET", base + "%3Cscript%3E", std::nullopt, 400,
            "database error: user id &lt;script&gt; not found", "", ""},
           {"delete", "DELETE", base + id, std::nullopt, 200, "user " + id + " successfully deleted", "", "bob@example.test"},
       }) {
    SCOPED_TRACE(c.name);
    const Answer a = admin(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.text.empty()) {
      EXPECT_TRUE(a.body.starts_with(c.text)) << a.body;
    }
    // Error texts are served as HTML and can repeat input, as the "<script>" case shows, so they
    // come escaped and with content sniffing turned off.
    if (a.status == 400) {
      EXPECT_EQ(a.Header("content-type"), "text/html; charset=UTF-8");
      EXPECT_EQ(a.Header("x-content-type-options"), "nosniff");
    }
    // Read after refused requests as well, so that a change written before its validation failed
    // would show.
    const std::string file = Read("users.yaml");
    if (!c.file_has.empty()) {
      EXPECT_NE(file.find(c.file_has), std::string::npos) << file;
    }
    if (!c.file_lacks.empty()) {
      EXPECT_EQ(file.find(c.file_lacks), std::string::npos) << file;
    }
  }
  const Answer list = admin("GET", "/api/v1/users");
  const json users = json::parse(list.body);
  // The built-in administrator, operator1 and auditor1: bob is deleted again and the refused
  // creations added no one.
  EXPECT_EQ(users["displayed_records"], 3);
  EXPECT_EQ(users["total_records"], 3);
}

TEST_F(AdminApiTest, SettingsAndTools) {
  MakeRoleUsers();
  Begin();
  // Sends a request with the name and password of the given role, as set up by MakeRoleUsers.
  const auto as = [&](const std::string& role, const std::string& method, const std::string& path,
                      std::optional<std::string> body = {}) {
    return Call(method, path, LoginOf(role), PasswordOf(role), body);
  };
  Answer a = as("admin", "PUT", "/api/v1/settings", R"({"call_policy":{"deny_calls_to_cloud_rooms":true}})");
  EXPECT_EQ(json::parse(a.body)["call_policy"]["deny_calls_to_cloud_rooms"], true);
  a = as("admin", "PUT", "/api/v1/settings", "{}");
  EXPECT_EQ(json::parse(a.body)["call_policy"]["deny_calls_to_cloud_rooms"], true) << "an empty form changes nothing";
  EXPECT_NE(Read("settings.yaml").find("true"), std::string::npos);
  // Stores one room entry, which the next requests try to keep, to spoil and to clear.
  a = as("admin", "PUT", "/api/v1/settings/cloud",
         R"({"cloud_call_policy":{"deny_calls_to_onprem_rooms":[{"organization_id":"o1","name":"Org"}]}})");
  EXPECT_EQ(json::parse(a.body)["cloud_call_policy"]["deny_calls_to_onprem_rooms"].size(), 1u);
  // A missing key and an empty list mean different things: this form keeps the stored entry, while
  // the "[]" further down removes it.
  a = as("admin", "PUT", "/api/v1/settings/cloud", R"({"cloud_call_policy":{}})");
  EXPECT_EQ(json::parse(a.body)["cloud_call_policy"]["deny_calls_to_onprem_rooms"].size(), 1u) << "kept without the key";
  // The entry lacks "name", which is handled like an empty string, and the whole form is refused.
  a = as("admin", "PUT", "/api/v1/settings/cloud", R"({"cloud_call_policy":{"deny_calls_to_onprem_rooms":[{"organization_id":"o1"}]}})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body,
            "database error: cloud_call_policy/deny_calls_to_onprem/ fields &#39;organization_id&#39; and &#39;name&#39; "
            "can not be empty strings");
  a = as("admin", "PUT", "/api/v1/settings/cloud", R"({"cloud_call_policy":{"deny_calls_to_onprem_rooms":[]}})");
  // The cleared list must come back as "[]" and not as null; the line feed belongs to the JSON
  // body itself.
  EXPECT_EQ(a.body, "{\"cloud_call_policy\":{\"deny_calls_to_onprem_rooms\":[]}}\n");
  a = as("admin", "GET", "/api/v1/settings?pretty");
  EXPECT_NE(a.body.find("\n  \"call_policy\""), std::string::npos) << "indented";

  // Tools: the service's own key for administrators only; same bytes as the openssl command.
  a = as("admin", "POST", "/api/v1/tools/encrypt", R"({"text":"hello"})");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string hex = json::parse(a.body)["text"];
  // 5 bytes of text give 10 hexadecimal digits: the cipher adds no padding and the answer does not
  // carry the IV.
  EXPECT_EQ(hex.size(), 10u);
  // Decrypts with the service's key again, so both directions must agree on key and IV.
  a = as("admin", "POST", "/api/v1/tools/decrypt", json{{"text", hex}}.dump());
  EXPECT_EQ(json::parse(a.body)["text"], "hello");
  // These roles may use the route, as the request with a key of its own below shows; it is the
  // missing key that brings the 401.
  for (const char* role : {"operator", "auditor"}) {
    a = as(role, "POST", "/api/v1/tools/encrypt", R"({"text":"hello"})");
    EXPECT_EQ(a.status, 401) << role;
    EXPECT_EQ(json::parse(a.body)["message"],
              fmt::format("unauthorized: forbidden access attempt by user {}: route /api/v1/tools/encrypt, method POST",
                          LoginOf(role)));
  }
  // 32 characters make 32 key bytes, which matches the aes-256-cfb used in the openssl command.
  const std::string key = "0123456789abcdef0123456789abcdef";
  a = as("auditor", "POST", "/api/v1/tools/encrypt", json{{"text", "Attack at dawn!"}, {"key", key}}.dump());
  ASSERT_EQ(a.status, 200);
  std::string key_hex, iv_hex;
  // openssl takes key and IV as hexadecimal digits, two for each byte: the character "0" becomes
  // "30".
  for (unsigned char ch : key) key_hex += fmt::format("{:02x}", ch);
  for (unsigned char ch : std::string(config::kDefaultAESIV)) iv_hex += fmt::format("{:02x}", ch);
  // printf adds no line feed, so openssl encrypts the same 15 bytes as the server. od and tr
  // reduce the result to 30 plain hexadecimal digits, and the final echo supplies the line end
  // that ReadLine waits for.
  auto openssl = testproc::Process::Start(
      {"sh", "-c", fmt::format("printf 'Attack at dawn!' | openssl enc -aes-256-cfb -K {} -iv {} | od -An -tx1 | tr -d ' \\n'; echo",
                               key_hex, iv_hex)},
      {.pipe_stdout = true, .pipe_stderr = false, .log = ""});
  ASSERT_NE(openssl, nullptr);
  EXPECT_EQ(openssl->ReadLine(testproc::Process::kStdout).value_or(""), json::parse(a.body)["text"].get<std::string>());
  // "short-key!" has 10 bytes, while AES takes keys of 16, 24 or 32.
  a = as("auditor", "POST", "/api/v1/tools/encrypt", R"({"text":"x","key":"short-key!"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "encrypt failure: crypto/aes: invalid key size 10");
  // Three digits cannot form whole bytes, so the text is refused as hexadecimal before there is
  // anything to decrypt.
  a = as("admin", "POST", "/api/v1/tools/decrypt", R"({"text":"abc"})");
  EXPECT_TRUE(a.body.starts_with("decrypt failure: ")) << a.body;
  // Empty text is valid input and encrypts to empty text, not to an error.
  a = as("admin", "POST", "/api/v1/tools/encrypt", R"({"text":""})");
  EXPECT_EQ(a.body, "{\"text\":\"\"}\n");
}

// python3-requests as a second real client.
TEST_F(AdminApiTest, PythonRequestsClient) {
  MakeRoleUsers();
  Begin();
  // fmt::format fills the three "{}" with the port and the two passwords, so the braces meant for
  // Python are doubled. A failed assert ends the script before it prints "ok". The last two
  // requests tell a missing header, answered with 401 and a challenge, from a malformed one,
  // answered with 400.
  const std::string script = fmt::format(R"(
import requests, sys
base = "http://127.0.0.1:{}/api/v1"
r = requests.get(base + "/settings", auth=("operator1", "{}"))
assert r.status_code == 200 and r.headers["Content-Type"] == "application/json", r.text
r = requests.put(base + "/settings", auth=("admin", "{}"), json={{"call_policy": {{"deny_calls_to_3rd_party_cloud_rooms": True}}}})
assert r.json()["call_policy"]["deny_calls_to_3rd_party_cloud_rooms"] is True, r.text
r = requests.get(base + "/users")
assert r.status_code == 401 and r.headers["WWW-Authenticate"] == 'basic realm="Restricted"', r.headers
r = requests.get(base + "/users", headers={{"Authorization": "Basic ###"}})
assert r.status_code == 400 and r.json() == {{"message": "Bad Request"}}, r.text
print("ok")
)",
                                         server_->LocalPort(), kOperatorPassword, kAdminPassword);
  auto p = testproc::Process::Start({"python3", "-c", script}, {.pipe_stdout = true, .pipe_stderr = false, .log = ""});
  ASSERT_NE(p, nullptr);
  // An empty line here means that the script stopped early, or that python3 or its requests module
  // is not available.
  EXPECT_EQ(p->ReadLine(testproc::Process::kStdout).value_or(""), "ok");
  EXPECT_EQ(p->Wait(), 0);
}

TEST_F(AdminApiTest, BruteForceOverHttp) {
  // Must be set before Begin, which reads it and otherwise raises the limit of 10 out of reach.
  brute_force_limit_ = true;
  MakeRoleUsers();
  Begin();
  secrets_.push_back("guess");
  EXPECT_EQ(Call("GET", "/api/v1/settings", "operator1", kOperatorPassword).status, 200) << "now remembered";
  // With the good login before them, these ten make 1 + 10 = 11 password checks and use up the
  // limit exactly.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Call("GET", "/api/v1/settings", "operator1", "guess").status, 401);
  EXPECT_EQ(hashes_, 11);
  // Once locked, the right password is refused as well, even though it was accepted before, and
  // the message no longer tells whether a password was wrong.
  for (const char* password : {"guess", kOperatorPassword}) {
    const Answer locked = Call("GET", "/api/v1/settings", "operator1", password);
    EXPECT_EQ(locked.status, 401);
    EXPECT_EQ(json::parse(locked.body)["message"], "unauthorized: too many failed login attempts");
  }
  EXPECT_EQ(hashes_, 11) << "no hash while locked";
}

TEST_F(AdminApiTest, BadInput) {
  MakeRoleUsers();
  // A short header limit, so that the unfinished request at the end of the test is cut off after
  // 300 ms.
  Begin({.limits = {.header_read = std::chrono::milliseconds(300)}});
  // A value that is not Base64 is a malformed request and gives 400. Valid Base64 without a colon,
  // as in the next call, counts as no credentials and gives 401 with the challenge.
  Answer a = Call("GET", "/api/v1/settings", std::nullopt, "", std::nullopt, {"-H", "Authorization: Basic %%%%%%"});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "{\"message\":\"Bad Request\"}\n");
  a = Call("GET", "/api/v1/settings", std::nullopt, "", std::nullopt,
           {"-H", "Authorization: Basic " + pubsub::tools::EncodeBase64("nocolon")});
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.Header("www-authenticate"), "basic realm=\"Restricted\"");
  a = Call("PUT", "/api/v1/settings", "admin", kAdminPassword, R"({"call_policy": [)");
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.body.starts_with("wrong json format: ")) << a.body;
  // 1,048,586 letters and 11 characters of JSON around them, so the body is just over 1 MiB.
  const std::string big = "{\"text\":\"" + std::string(1024 * 1024 + 10, 'a') + "\"}";
  const testutil::TempDir scratch("admin-api");
  const std::string file = scratch.File("big.json");
  // The temporary stream is flushed and closed at the end of this statement, before curl opens the
  // file. The body goes through a file because Linux does not accept a single command-line
  // argument of this size.
  std::ofstream(file) << big;
  a = Call("POST", "/api/v1/tools/encrypt", "admin", kAdminPassword, "@" + file);
  EXPECT_EQ(a.status, 413);
  // A header that never ends is cut off by the header read limit.
  testing::RawClient slow(server_->LocalPort());
  ASSERT_TRUE(slow.Connected());
  // The blank line that would end the headers is missing, so the server keeps waiting for more
  // until its limit runs out.
  ASSERT_TRUE(slow.Send("GET /api/v1/settings HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(slow.ReadUntilClosed().has_value()) << "closed by the server";
}

TEST_F(AdminApiTest, Tls) {
  MakeRoleUsers();
  fakes::TestPki pki = fakes::MakeTestPki();
  // Set before Begin so that the listener starts with TLS; Url reads the same flag and switches to
  // https.
  cfg_->HTTP.UseTLS = true;
  cfg_->HTTP.HttpsClientCert = pki.server_cert;
  cfg_->HTTP.HttpsClientKey = pki.server_key;
  Begin();
  Answer a = Call("GET", "/api/v1/settings", "admin", kAdminPassword, std::nullopt, {"--cacert", pki.ca_cert});
  EXPECT_EQ(a.status, 200);
  // The two options confine curl to TLS 1.0 and 1.1, so both sides have no version in common.
  a = Call("GET", "/api/v1/settings", "admin", kAdminPassword, std::nullopt,
           {"--cacert", pki.ca_cert, "--tlsv1.0", "--tls-max", "1.1"});
  EXPECT_EQ(a.status, 0) << "TLS below 1.2 refused";
  // Here it is curl that refuses: the server's certificate was not issued by the authority it is
  // told to trust. No request is sent, hence status 0.
  a = Call("GET", "/api/v1/settings", "admin", kAdminPassword, std::nullopt, {"--cacert", pki.other_ca_cert});
  EXPECT_EQ(a.status, 0) << "an unknown authority";
}

// With UseTLS the listener speaks HTTPS or nothing: a key or certificate it cannot load, or one
// not configured at all, ends it at once instead of serving plain HTTP.
TEST_F(AdminApiTest, TlsFilesThatCannotBeLoadedEndTheListener) {
  fakes::TestPki pki = fakes::MakeTestPki();
  struct Case {
    std::string name, cert, key, error;
  };
  // Each case expects an error that names its own cause. In "no files" both are absent and the
  // certificate is reported, so it is checked before the key.
  for (const Case& c : std::vector<Case>{
           {"missing key file", pki.server_cert, pki.dir + "/missing.key", "missing.key"},
           {"no key file", pki.server_cert, "", "HTTPS without a key file"},
           {"no files", "", "", "HTTPS without a certificate file"},
       }) {
    SCOPED_TRACE(c.name);
    cfg_->HTTP.UseTLS = true;
    cfg_->HTTP.HttpsClientCert = c.cert;
    cfg_->HTTP.HttpsClientKey = c.key;
    // Declared before the server, so it is destroyed after the server that points to it.
    metrics::Registry registry;  // each server registers its metrics anew
    // Begin is not used because it asserts a listening port. New succeeds even with unusable
    // files; the error appears only when the listener starts.
    auto server = Server::New(io_.get_executor(), cfg_, captured_.log,
                              {.registry = &registry, .db = storage_.get(), .auth = {.pool = pool_}});
    ASSERT_TRUE(server);
    (*server)->StartLocalServer();
    // Waits for the listener's end to be reported. The coroutine runs on the io_ threads while
    // this thread blocks in get().
    auto ended = asio::co_spawn(io_, (*server)->NotifyLocalServer().Receive(), asio::use_future).get();
    ASSERT_TRUE(ended.has_value());
    EXPECT_NE(ended->Text().find(c.error), std::string::npos) << ended->Text();
    EXPECT_EQ((*server)->LocalPort(), 0) << "nothing listens";
    (void)asio::co_spawn(io_, (*server)->Shutdown(), asio::use_future).get();
  }
  captured_.log.Info("end");  // the scan needs a log
}

TEST_F(AdminApiTest, FaultRecovery) {
  MakeRoleUsers();
  Begin({.extra_local_routes = [](Router& r) {
    // The document's route needs no role, so the fault is reached after authentication.
    r.Add("GET", "/api/v1/docs/*", [](const Context&) -> asio::awaitable<Response> {
      // The co_return below is not reached, but it makes the lambda a coroutine, so the exception
      // surfaces when the server awaits the handler and not while it is being called.
      throw std::runtime_error("handler fault");
      co_return Response();
    });
  }});
  // The second round shows that the first fault did not stop the listener.
  for (int i = 0; i < 2; ++i) {
    const Answer a = Call("GET", "/api/v1/docs/index.html", "admin", kAdminPassword);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "{\"code\":500,\"message\":\"Internal Server Error\"}\n");
  }
  EXPECT_EQ(Call("GET", "/api/v1/settings", "admin", kAdminPassword).status, 200) << "the listener serves on";
}

TEST_F(AdminApiTest, DirectoryUsers) {
  // With such binds allowed, the directory itself accepts a user's DN with an empty password as an
  // anonymous bind. The refusal of the empty password below must therefore come from the server.
  ldap_connector::testing::Slapd slapd({.tls = true, .allow_anonymous_dn_bind = true});
  // The same key and IV as in cfg_, so that the server can decrypt what is encrypted here for the
  // directory settings.
  const tools::AESSettings aes{.DefaultKey = kAesKey, .IV = std::string(config::kDefaultAESIV)};
  cfg_->Ldap = ldap_connector::testing::DirectoryConfig(aes, "ldaps", {slapd.LdapsEndpoint()});
  cfg_->Ldap.UseTls = true;
  cfg_->Ldap.CaCert = slapd.CaCert();
  // The encrypted form of the reader's password must stay out of the log too, not just the plain
  // one.
  secrets_.push_back(*tools::EncryptAES(ldap_connector::testing::kReaderPassword, "", aes));
  Begin();
  // alice exists only in the directory, and the storage has no such user. Changing settings is
  // refused to an auditor, so 200 shows that she was also given a role that may do it.
  Answer a = Call("PUT", "/api/v1/settings", "dom\\alice", ldap_connector::testing::kAlicePassword, "{}");
  EXPECT_EQ(a.status, 200) << a.body;
  for (const char* password : {"wrong", ""}) {
    a = Call("GET", "/api/v1/settings", "dom\\alice", password);
    EXPECT_EQ(a.status, 401) << password;
    EXPECT_EQ(json::parse(a.body)["message"], "unauthorized: forbidden access attempt by user dom\\alice: wrong password");
  }
  a = Call("GET", "/api/v1/settings", "dom\\nobody", "Nobody-Pass-5hh1");
  EXPECT_EQ(a.status, 401);
  secrets_.push_back("Nobody-Pass-5hh1");
  // With the directory gone, alice's correct password gives 500 and not 401: the failure is not
  // blamed on her password, and her earlier login does not let her in.
  slapd.Stop();
  a = Call("GET", "/api/v1/settings", "dom\\alice", ldap_connector::testing::kAlicePassword);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "{\"message\":\"Internal Server Error\"}\n");
  EXPECT_TRUE(captured_.lines->Contains("ldap connection error for user"));
}

}  // namespace
}  // namespace httpserver
