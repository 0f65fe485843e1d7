// The operations on users, trunks, call profiles and settings: checks with their exact
// messages, what a change keeps and replaces, and that results are copies.

#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include "internal/services/database/datatypes/test_time_zone.h"
#include "internal/services/database/localstorage/test_storage.h"
#include "internal/services/database/localstorage/yaml_codec.h"
#include "internal/services/database/password.h"

namespace database::localstorage {
namespace {

using namespace datatypes;

// Runs the storage's create, update, delete and lookup operations against YAML files in a test
// directory, checking both the returned records and the files. Several tests walk a table of cases
// in which an empty error text stands for success. The rows of a table share one storage, so later
// checks, the record counts above all, depend on what the accepted rows left behind. Another
// Start() loads the same files into a new storage, which is how a test compares memory with disk.
const std::string kDefault(kDefaultID);

// Tells a generated identifier from one the caller supplied, such as "given-id". The length is
// tested first, so that reading index 14, the version digit, stays in bounds.
bool IsUuid4(const std::string& id) {
  if (id.size() != 36 || id[14] != '4') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // At 8, 13, 18 and 23 only a dash passes; elsewhere only a lower-case hex digit does, so an
    // upper-case "A" fails.
    if (dash ? id[i] != '-' : std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos) return false;
  }
  return true;
}

// Flattens a result to text so that one EXPECT_EQ covers both outcomes: success gives the empty
// string, which the tables use as their "no error" value.
template <class T>
std::string ErrorOf(const common::Result<T>& result) {
  return result ? "" : result.error().Text();
}

// The defaults pass every check of CreateUser, so a row that overrides one argument fails for that
// argument alone. "given-id" is there to be ignored: a created user must come back with a
// generated identifier.
User NewUser(std::string name, std::string role = "operator", std::string password = "pw") {
  return User{"given-id", std::move(name), "m@example.org", std::move(role), std::move(password), Time(), true};
}

// The port is 64 bits wide so that values such as 65536 and -5060 reach the storage's range check
// unchanged instead of being narrowed on the way.
Route NewRoute(std::string address, std::int64_t port, std::string transport) {
  return Route{"given", std::move(address), port, std::move(transport), ""};
}

// The default profile is the built-in one, which a fresh storage already holds, so the profile
// check passes unless a row names another. Creation refuses an empty profile, while an update
// accepts it.
Trunk NewTrunk(std::string name, std::vector<Route> routes, std::string profile = kDefault) {
  return Trunk{"given-id", std::move(name), std::move(routes), std::move(profile), "", false, false};
}

// 512 lies inside the accepted 64...4096 and "opus" is a known codec, so a profile built from a
// name alone is valid. Bandwidth 0 and an empty audio list are errors on creation but mean "keep
// the stored value" on update.
CallProfile NewProfile(std::string name, std::int64_t bandwidth = 512, std::vector<std::string> audio = {"opus"},
                       std::vector<std::string> video = {}, std::vector<std::string> content = {}) {
  return CallProfile{"given-id", std::move(name), false, bandwidth, std::move(audio), std::move(video),
                     std::move(content)};
}

// ---- users ----

TEST_F(StorageTest, CreateUserChecks) {
  auto storage = Start();
  // Takes the name "ops" for the first row of the table, and counts towards the total at the end.
  ASSERT_TRUE(storage->CreateUser(NewUser("ops")));
  struct Case {
    User user;
    std::string error;
  };
  const Case cases[] = {
      {NewUser("ops"), "user ops already exists"},
      {NewUser(""), "empty user name"},
      {User{"", "x", "", "operator", "pw", Time(), true}, "empty user mail"},
      {NewUser("x", "Admin"), "wrong user role, must be admin | operator | auditor"},
      {NewUser("x", ""), "wrong user role, must be admin | operator | auditor"},
      {NewUser("x", "operator", ""), "empty user password"},
      {NewUser("Ops"), ""},  // names differ by case: two users
      {NewUser("aud", "auditor"), ""},
      {NewUser("adm2", "admin"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.Name + "/" + c.user.Role);
    // Read again for each row, because accepted rows rewrite the file; a refused one must leave it
    // exactly as it was just before the call.
    const std::string users_before = Read("users.yaml");
    auto created = storage->CreateUser(c.user);
    EXPECT_EQ(ErrorOf(created), c.error);
    if (!c.error.empty()) {
      EXPECT_TRUE(created.error().Is(ErrorKind::kInvalid));
      EXPECT_EQ(Read("users.yaml"), users_before);
      continue;
    }
    EXPECT_TRUE(IsUuid4(created->ID)) << created->ID;
    // The record comes back with the hash in place of the given password, so the only way to
    // compare the two is through CheckPassword.
    EXPECT_TRUE(created->Password.starts_with("$argon2id$"));
    EXPECT_TRUE(CheckPassword(created->Password, c.user.Password, kTestLegacySalt));
    // Compares whole records, hash included: the caller is given the very record that was stored,
    // not a second hashing of the same password.
    EXPECT_EQ(storage->GetUserByID(created->ID), created);
  }
  // The built-in admin, "ops" from the start of the test, and the three accepted rows: "Ops",
  // "aud" and "adm2".
  EXPECT_EQ(storage->GetUsersList().size(), 5u);
  EXPECT_EQ(ErrorOf(storage->GetUserByID("nope")), "user id nope not found");
  // Lookup by name is case-sensitive as well: "ops" and "Ops" both exist here, yet "OPS" finds
  // neither.
  EXPECT_EQ(ErrorOf(storage->GetUserByName("OPS")), "user name OPS not found");
}

TEST_F(StorageTest, UpdateAndDeleteUserChecks) {
  auto storage = Start();
  const User ops = *storage->CreateUser(NewUser("ops"));
  const User aud = *storage->CreateUser(NewUser("aud", "auditor"));
  // Gives the user a real expiry. A created user may have none, and without one the later checks
  // could not tell a kept expiry from a cleared one.
  ASSERT_TRUE(storage->ChangeUserPasswordByID(ops.ID, "pw"));
  const Time expiry = storage->GetUserByID(ops.ID)->PasswordExpires;
  ASSERT_FALSE(expiry.IsZero());

  struct Case {
    std::string name, id;
    User user;
    std::string error;
  };
  // The first four rows must fail, so "ops" is still as created when the last one runs. The
  // bad-role row repeats the user's own name, which does not count as taken, so the role is what
  // gets refused. The last row sends the current password again, which must not be treated as a
  // new one.
  const Case cases[] = {
      {"default admin", kDefault, NewUser("x"), "can not change default admin user"},
      {"unknown", "nope", NewUser("x"), "user id nope not found"},
      {"taken name", ops.ID, NewUser("aud"), "user aud already exists"},
      {"bad role", ops.ID, NewUser("ops", "root"), "wrong user role, must be admin | operator | auditor"},
      {"own name, same password", ops.ID, NewUser("ops", "operator", "pw"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(storage->UpdateUserByID(c.id, c.user)), c.error);
  }
  // The current password again: its expiry stays.
  EXPECT_EQ(storage->GetUserByID(ops.ID)->PasswordExpires, expiry);

  // Only what is given changes; Enabled always does; a new password must be changed.
  auto updated = storage->UpdateUserByID(ops.ID, User{"other-id", "", "", "admin", "new-pw", Time(), false});
  ASSERT_TRUE(updated) << ErrorOf(updated);
  // The "other-id" in the given record is ignored; the identifier passed as the first argument
  // decides which user changes, and it never moves.
  EXPECT_EQ(updated->ID, ops.ID);
  EXPECT_EQ(updated->Name, "ops");
  EXPECT_EQ(updated->Mail, "m@example.org");
  EXPECT_EQ(updated->Role, "admin");
  EXPECT_FALSE(updated->Enabled);
  // The expiry was set before this update, so a zero here shows that the new password cleared it.
  EXPECT_TRUE(updated->PasswordExpires.IsZero());
  EXPECT_TRUE(CheckPassword(updated->Password, "new-pw", kTestLegacySalt));

  EXPECT_EQ(ErrorOf(storage->DeleteUserByID(kDefault)), "can not delete default user");
  EXPECT_EQ(ErrorOf(storage->DeleteUserByID("nope")), "user id nope not found");
  ASSERT_TRUE(storage->DeleteUserByID(ops.ID));
  const auto users = storage->GetUsersList();
  ASSERT_EQ(users.size(), 2u);
  // Deletion closes the gap and keeps the order: admin, ops, aud becomes admin, aud.
  EXPECT_EQ(users[0].Name, "admin");
  EXPECT_EQ(users[1].ID, aud.ID);
  EXPECT_EQ(Start()->GetUsersList(), users);  // the file holds the same
}

// Pins the expiry to calendar arithmetic in local time. Three months after 31 January is "31
// April", which rolls over to 1 May. Summer time begins in between, so the offset goes from +01:00
// to +02:00 while the clock time stays 09:30. Adding 90 days of 24 hours would reach the same
// date, but at 10:30.
TEST_F(StorageTest, OwnPasswordChangeMovesExpiryThreeCalendarMonths) {
  // Must come before mktime, which reads the process time zone. The rule means UTC+1, with summer
  // time from the last Sunday of March to the last Sunday of October.
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so these fields say 31 January 2027.
  tm.tm_year = 2027 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 31;
  tm.tm_hour = 9;
  tm.tm_min = 30;
  // A negative value lets mktime work out from the zone rule whether summer time applies; in
  // January it does not.
  tm.tm_isdst = -1;
  SetNow(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
  auto storage = Start();
  // The built-in administrator may change its own password, and only that.
  ASSERT_TRUE(storage->ChangeUserPasswordByID(kDefault, ""));
  const User admin = *storage->GetUserByID(kDefault);
  EXPECT_EQ(admin.PasswordExpires.Format(), "2027-05-01T09:30:00+02:00");
  EXPECT_TRUE(CheckPassword(admin.Password, "", kTestLegacySalt));
  EXPECT_EQ(ErrorOf(storage->ChangeUserPasswordByID("nope", "x")), "user id nope not found");
  // The file holds the expiry with its local offset, in the same text that Format() gives.
  EXPECT_NE(Read("users.yaml").find("passwordExpires: 2027-05-01T09:30:00+02:00"), std::string::npos);
}

// Covers the conversion done at start, before anyone logs in: a value made with the configured
// salt is read back and hashed anew, and the file is rewritten with the result.
TEST_F(StorageTest, LegacyPasswordsMoveToTheSafeForm) {
  UsersStorage users;
  users.Users = {
      User{"u1", "ops", "o@example.org", "operator", LegacyPasswordForm("ops-pass", kTestLegacySalt), Time(), true},
      // Made with another salt: it cannot be read back, and stays as it is.
      User{"u2", "old", "x@example.org", "auditor", LegacyPasswordForm("old-pass", "ZZZZZZZZZZZZZZZZZ"), Time(), true},
  };
  // The file has to exist before Start(), since loading it is what triggers the conversion.
  WriteText(dir_.File("users.yaml"), EncodeUsers(users));
  auto storage = Start();
  const std::string file = Read("users.yaml");
  EXPECT_EQ(file.find(LegacyPasswordForm("ops-pass", kTestLegacySalt)), std::string::npos);
  // The rewrite caused by the first user must carry the second user's value along unchanged.
  EXPECT_NE(file.find(users.Users[1].Password), std::string::npos);
  auto ops = storage->GetUserByID("u1");
  ASSERT_TRUE(ops);
  EXPECT_TRUE(ops->Password.starts_with("$argon2id$"));
  EXPECT_TRUE(storage->CheckUserPassword("ops", "ops-pass"));
  // A password short of its last letter must fail, so the converted hash covers the whole text.
  EXPECT_FALSE(storage->CheckUserPassword("ops", "ops-pas"));
  EXPECT_EQ(storage->GetUserByID("u2")->Password, users.Users[1].Password);
  // Even the right password fails for this user: the check uses the configured salt, and the value
  // was made with another one.
  EXPECT_FALSE(storage->CheckUserPassword("old", "old-pass"));
}

// Covers the second way out of the legacy form. A value that start leaves alone is converted by
// CheckUserPassword, the moment the clear password is known to be right.
TEST_F(StorageTest, LegacyPasswordMovesOnFirstSuccessfulCheck) {
  // A salt of another length than the legacy form's: the start cannot read the password back
  // out of the value, so the value is still legacy, while the check rule still takes it.
  const std::string salt = "a salt of another length";
  const std::string legacy = LegacyPasswordForm("ops-pass", salt);
  // Written by hand rather than through EncodeUsers, so the legacy value stands in the file as
  // plain text.
  WriteText(dir_.File("users.yaml"), "routes: []\nusers:\n  - id: u1\n    name: ops\n    mail: o@example.org\n"
                                     "    role: operator\n    password: " + legacy +
                                     "\n    passwordExpires: 0001-01-01T00:00:00Z\n    enabled: true\n");
  StorageOptions options = Options();
  // The storage must be given the salt the value was made with; with any other, the successful
  // check further down would fail.
  options.legacy_password_salt = salt;
  auto storage = Start(options);
  EXPECT_EQ(storage->GetUserByID("u1")->Password, legacy);
  // The legacy check rule itself.
  EXPECT_TRUE(CheckPassword(legacy, "ops-pass", salt));
  // Differs from the right password only in the case of its last letter.
  EXPECT_FALSE(CheckPassword(legacy, "ops-pasS", salt));

  // A failed check must not touch the record: hashing the offered text here would replace the
  // user's password with a wrong one.
  auto wrong = storage->CheckUserPassword("ops", "nope");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(storage->GetUserByID("u1")->Password, legacy);
  auto right = storage->CheckUserPassword("ops", "ops-pass");
  ASSERT_TRUE(right) << ErrorOf(right);
  EXPECT_TRUE(right->Password.starts_with("$argon2id$"));
  // The returned record, the stored one and the file must all have moved on to the new form
  // together.
  EXPECT_EQ(storage->GetUserByID("u1")->Password, right->Password);
  EXPECT_EQ(Read("users.yaml").find(legacy), std::string::npos);
  // The same password again, this time checked against the Argon2 value rather than by the legacy
  // rule.
  EXPECT_TRUE(storage->CheckUserPassword("ops", "ops-pass"));
  EXPECT_EQ(ErrorOf(storage->CheckUserPassword("nobody", "x")), "user name nobody not found");
}

// ---- trunks ----

TEST_F(StorageTest, CreateTrunkChecks) {
  auto storage = Start();
  ASSERT_TRUE(storage->CreateTrunk(NewTrunk("pbx", {NewRoute("10.0.0.9", 5060, "udp")})));
  struct Case {
    std::string name;
    Trunk trunk;
    std::string error;
  };
  const Case cases[] = {
      {"taken name", NewTrunk("pbx", {NewRoute("h", 5060, "udp")}), "trunk pbx already exists"},
      {"empty name", NewTrunk("", {NewRoute("h", 5060, "udp")}), "empty trunk name"},
      {"empty profile", NewTrunk("t", {NewRoute("h", 5060, "udp")}, ""), "empty call profile ID"},
      {"no routes", NewTrunk("t", {}), "empty routes list"},
      {"unknown profile", NewTrunk("t", {NewRoute("h", 5060, "udp")}, "nope"), "wrong call profile ID"},
      {"port 0", NewTrunk("t", {NewRoute("h", 0, "udp")}), "wrong route format"},
      {"port 65536", NewTrunk("t", {NewRoute("h", 65536, "udp")}), "wrong route format"},
      {"negative port", NewTrunk("t", {NewRoute("h", -5060, "udp")}), "wrong route format"},
      {"TLS", NewTrunk("t", {NewRoute("h", 5061, "TLS")}), "wrong route format"},
      {"empty transport", NewTrunk("t", {NewRoute("h", 5061, "")}), "wrong route format"},
      {"empty address", NewTrunk("t", {NewRoute("", 5060, "udp")}), "wrong route format"},
      {"second route bad", NewTrunk("t", {NewRoute("h", 5060, "udp"), NewRoute("h", 5060, "sctp")}),
       "wrong route format"},
      {"port 1 and 65535", NewTrunk("edges", {NewRoute("a", 1, "tcp"), NewRoute("b", 65535, "udp")}), ""},
      // An address goes into SIP requests as their host: nothing but an RFC 3261 host passes.
      {"line end in the address", NewTrunk("t", {NewRoute("h\r\nX: y", 5060, "udp")}), "wrong route format"},
      {"NUL in the address", NewTrunk("t", {NewRoute(std::string("h\0x", 3), 5060, "udp")}), "wrong route format"},
      {"blank in the address", NewTrunk("t", {NewRoute("pbx host", 5060, "udp")}), "wrong route format"},
      {"user part", NewTrunk("t", {NewRoute("bob@pbx", 5060, "udp")}), "wrong route format"},
      {"port in the address", NewTrunk("t", {NewRoute("pbx:5060", 5060, "udp")}), "wrong route format"},
      {"label ending in a hyphen", NewTrunk("t", {NewRoute("pbx-.example", 5060, "udp")}), "wrong route format"},
      {"numeric top label", NewTrunk("t", {NewRoute("pbx.42", 5060, "udp")}), "wrong route format"},
      {"not an IPv4 address", NewTrunk("t", {NewRoute("10.0.0.256", 5060, "udp")}), "wrong route format"},
      {"IPv6 without brackets", NewTrunk("t", {NewRoute("2001:db8::1", 5060, "udp")}), "wrong route format"},
      {"hosts of each form",
       NewTrunk("forms", {NewRoute("pbx-1.example.com.", 5060, "udp"), NewRoute("10.0.0.1", 5060, "tcp"),
                          NewRoute("[2001:db8::1]", 5060, "udp")}),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken per row, since the accepted rows add trunks to the file as the table goes on.
    const std::string before = Read("trunks.yaml");
    EXPECT_EQ(ErrorOf(storage->CreateTrunk(c.trunk)), c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(Read("trunks.yaml"), before);
    }
  }
  // The built-in trunk, "pbx", "edges" and "forms".
  EXPECT_EQ(storage->GetListOfTrunks().size(), 4u);

  // Transports are accepted in any of these spellings and stored in upper case: "tcp" becomes
  // "TCP" and "Udp" becomes "UDP".
  Trunk given = NewTrunk("office", {NewRoute("10.0.0.1", 5060, "tcp"), NewRoute("10.0.0.2", 5061, "Udp")});
  given.CliNumber = "+4930123";
  given.IgnoreIncomingPort = true;
  auto created = storage->CreateTrunk(given);
  ASSERT_TRUE(created) << ErrorOf(created);
  EXPECT_TRUE(IsUuid4(created->ID));
  ASSERT_EQ(created->Routes.size(), 2u);
  EXPECT_EQ(created->Routes[0].Transport, "TCP");
  EXPECT_EQ(created->Routes[1].Transport, "UDP");
  EXPECT_TRUE(IsUuid4(created->Routes[0].ID));
  // Both routes were given the same identifier, "given"; each must get its own, as status updates
  // find a route by it.
  EXPECT_NE(created->Routes[0].ID, created->Routes[1].ID);
  EXPECT_EQ(created->CliNumber, "+4930123");
  EXPECT_TRUE(created->IgnoreIncomingPort);
  EXPECT_EQ(storage->GetTrunkByName("office"), created);
  EXPECT_EQ(ErrorOf(storage->GetTrunkByName("Office")), "trunk name Office not found");
  EXPECT_EQ(ErrorOf(storage->GetTrunkByID("nope")), "trunk id nope not found");
}

TEST_F(StorageTest, UpdateTrunkAndRouteStatus) {
  auto storage = Start();
  const Trunk pbx = *storage->CreateTrunk(NewTrunk("pbx", {NewRoute("10.0.0.1", 5060, "udp")}));
  ASSERT_TRUE(storage->CreateTrunk(NewTrunk("other", {NewRoute("10.0.0.2", 5060, "udp")})));
  struct Case {
    std::string name, id;
    Trunk trunk;
    std::string error;
  };
  // Empty names, profiles and route lists mean "keep" in an update, so these rows get past those
  // fields to the check they aim at. The last row succeeds with an empty route list, so the trunk
  // still has the routes it was created with and the route identifier used below stays valid.
  const Case cases[] = {
      {"default trunk", kDefault, NewTrunk("x", {}), "can not change default trunk"},
      {"unknown", "nope", NewTrunk("x", {}), "trunk id nope not found"},
      {"taken name", pbx.ID, NewTrunk("other", {}), "trunk other already exists"},
      {"unknown profile", pbx.ID, NewTrunk("", {}, "nope"), "wrong call profile ID"},
      {"bad route", pbx.ID, NewTrunk("", {NewRoute("h", 65536, "udp")}, ""), "wrong route format"},
      {"own name", pbx.ID, NewTrunk("pbx", {}, ""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(storage->UpdateTrunkByID(c.id, c.trunk)), c.error);
  }
  EXPECT_EQ(ErrorOf(storage->DeleteTrunkByID(kDefault)), "can not delete default trunk");
  EXPECT_EQ(ErrorOf(storage->DeleteTrunkByID("nope")), "trunk id nope not found");

  // Status: memory only, until the next rewrite of the trunks file.
  const std::string route = pbx.Routes[0].ID;
  // The message carries both identifiers and says which of them missed: the trunk here, the
  // address in the next check.
  EXPECT_EQ(ErrorOf(storage->UpdateTrunkAddrStatusByID("nope", route, "OK")),
            "trunk id nope, addr id " + route + ": trunk not found");
  EXPECT_EQ(ErrorOf(storage->UpdateTrunkAddrStatusByID(pbx.ID, "r?", "OK")),
            "trunk id " + pbx.ID + ", addr id r?: address not found");
  const std::string before = Read("trunks.yaml");
  ASSERT_TRUE(storage->UpdateTrunkAddrStatusByID(pbx.ID, route, "FAILED: timeout"));
  // The status is visible to readers at once while the file stays byte for byte the same.
  EXPECT_EQ(Read("trunks.yaml"), before);
  EXPECT_EQ(storage->GetTrunkByID(pbx.ID)->Routes[0].Status, "FAILED: timeout");

  // An empty route list keeps the routes and their statuses; the flags and number always change.
  Trunk change = NewTrunk("", {}, "");
  change.CliNumber = "";
  change.IgnoreIncomingTransport = true;
  auto kept = storage->UpdateTrunkByID(pbx.ID, change);
  ASSERT_TRUE(kept) << ErrorOf(kept);
  // Route equality includes identifiers and statuses, so a list rebuilt from scratch would fail
  // here.
  EXPECT_EQ(kept->Routes, storage->GetTrunkByID(pbx.ID)->Routes);
  EXPECT_EQ(kept->Routes[0].Status, "FAILED: timeout");
  EXPECT_TRUE(kept->IgnoreIncomingTransport);
  EXPECT_EQ(kept->Name, "pbx");
  // The rewrite carried the status to the file; a restart brings it back.
  EXPECT_EQ(Start()->GetTrunkByID(pbx.ID)->Routes[0].Status, "FAILED: timeout");
  ASSERT_TRUE(storage->UpdateTrunkAddrStatusByID(pbx.ID, route, "OK"));
  // Only memory saw the "OK": no rewrite followed it, so a new start still finds the status from
  // the last rewrite.
  EXPECT_EQ(Start()->GetTrunkByID(pbx.ID)->Routes[0].Status, "FAILED: timeout");

  // One route replaces them all, with a new identifier and no status.
  auto replaced = storage->UpdateTrunkByID(pbx.ID, NewTrunk("", {NewRoute("pbx.example.org", 5080, "tcp")}, ""));
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->Routes.size(), 1u);
  // Routes are not matched against the old ones, so an identifier remembered from before the
  // replacement no longer finds a route.
  EXPECT_NE(replaced->Routes[0].ID, route);
  EXPECT_EQ(replaced->Routes[0].Status, "");
  EXPECT_EQ(replaced->Routes[0].Transport, "TCP");

  ASSERT_TRUE(storage->DeleteTrunkByID(pbx.ID));
  const auto trunks = storage->GetListOfTrunks();
  ASSERT_EQ(trunks.size(), 2u);
  EXPECT_EQ(trunks[0].ID, kDefault);
  EXPECT_EQ(trunks[1].Name, "other");
}

// ---- call profiles ----

TEST_F(StorageTest, CreateCallProfileChecks) {
  auto storage = Start();
  struct Case {
    std::string name;
    CallProfile profile;
    std::string error;
  };
  // Video and content accept the same names but report different messages, which is how a row
  // shows which of the two lists was refused.
  const std::string audio_error = "wrong audio codec name, must be: g711a | g711u | g722 | opus";
  const std::string video_error = "wrong video codec name, must be: h263 | h263p | h264";
  const std::string content_error = "wrong content codec name, must be: h263 | h263p | h264";
  const std::string bandwidth_error = "wrong bandwidth, must be 64...4096 (kbps)";
  // Codec names are case-sensitive, unlike route transports: "G722" is refused where "g722"
  // passes. The content row has a valid video list, so only the content check can stop it. The two
  // accepted rows sit on the bandwidth limits, 64 and 4096, and the first also shows that a
  // repeated codec is allowed.
  const Case cases[] = {
      {"taken name", NewProfile("default"), "call profile default already exists"},
      {"empty name", NewProfile(""), "empty call profile name"},
      {"bandwidth 63", NewProfile("p", 63), bandwidth_error},
      {"bandwidth 4097", NewProfile("p", 4097), bandwidth_error},
      {"bandwidth 0", NewProfile("p", 0), bandwidth_error},
      {"no audio", NewProfile("p", 512, {}), "empty audio codecs list"},
      {"G722", NewProfile("p", 512, {"opus", "G722"}), audio_error},
      {"vp8", NewProfile("p", 512, {"opus"}, {"vp8"}), video_error},
      {"content h261", NewProfile("p", 512, {"opus"}, {"h264"}, {"h261"}), content_error},
      {"audio codec as video", NewProfile("p", 512, {"opus"}, {"opus"}), video_error},
      {"bandwidth 64, audio only", NewProfile("low", 64, {"g711a", "g711a"}), ""},
      {"bandwidth 4096", NewProfile("high", 4096, {"g711u", "g722", "opus"}, {"h263", "h263p", "h264"}, {"h264"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Read("call_profiles.yaml");
    auto created = storage->CreateCallProfile(c.profile);
    EXPECT_EQ(ErrorOf(created), c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(Read("call_profiles.yaml"), before);
      continue;
    }
    EXPECT_TRUE(IsUuid4(created->ID));
    EXPECT_EQ(storage->GetCallProfileByID(created->ID), created);
  }
  // The built-in profile plus "low" and "high".
  EXPECT_EQ(storage->GetCallProfiles().size(), 3u);
  EXPECT_EQ(ErrorOf(storage->GetCallProfileByID("nope")), "call profile id nope not found");
}

TEST_F(StorageTest, UpdateDeleteAndUsageOfCallProfiles) {
  auto storage = Start();
  const CallProfile hd = *storage->CreateCallProfile(NewProfile("hd", 2048, {"opus"}, {"h264"}, {"h264"}));
  ASSERT_TRUE(storage->CreateCallProfile(NewProfile("sd")));
  struct Case {
    std::string name, id;
    CallProfile profile;
    std::string error;
  };
  // Renaming the built-in profile to "hd" reports the taken name, so that check comes before the
  // ban on renaming, which "main" runs into. The bad-audio row passes bandwidth 0, which is
  // skipped here, and so gets as far as the codecs. The two accepted rows change the built-in
  // profile, which is read back further down.
  const Case cases[] = {
      {"unknown", "nope", NewProfile("x"), "call profile id nope not found"},
      {"taken name", hd.ID, NewProfile("sd"), "call profile sd already exists"},
      {"rename default", kDefault, NewProfile("main"), "can`t rename default call profile"},
      {"default to a taken name", kDefault, NewProfile("hd"), "call profile hd already exists"},
      {"bandwidth 63", hd.ID, NewProfile("", 63), "wrong bandwidth, must be 64...4096 (kbps)"},
      {"bandwidth 4097", hd.ID, NewProfile("", 4097), "wrong bandwidth, must be 64...4096 (kbps)"},
      {"bad audio", hd.ID, NewProfile("", 0, {"amr"}), "wrong audio codec name, must be: g711a | g711u | g722 | opus"},
      {"default, own name", kDefault, NewProfile("default", 0, {}, {"h264"}, {"h264"}), ""},
      {"default, no name", kDefault, NewProfile("", 0, {}, {"h264"}, {"h264"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(storage->UpdateCallProfileByID(c.id, c.profile)), c.error);
  }
  // Bandwidth 0 and no audio keep the stored ones; video and content are always replaced.
  auto updated = storage->UpdateCallProfileByID(hd.ID, CallProfile{"x", "", true, 0, {}, {}, {"h263"}});
  ASSERT_TRUE(updated) << ErrorOf(updated);
  EXPECT_EQ(updated->ID, hd.ID);
  EXPECT_EQ(updated->Name, "hd");
  EXPECT_EQ(updated->Bandwidth, 2048);
  EXPECT_EQ(updated->Audio, std::vector<std::string>{"opus"});
  // An empty video list clears the stored "h264", whereas the empty audio list left "opus" in
  // place.
  EXPECT_TRUE(updated->Video.empty());
  EXPECT_EQ(updated->Content, std::vector<std::string>{"h263"});
  EXPECT_TRUE(updated->DualVideo);
  // The built-in profile's name stays, its other fields can change.
  const CallProfile def = *storage->GetCallProfileByID(kDefault);
  EXPECT_EQ(def.Name, "default");
  EXPECT_EQ(def.Video, std::vector<std::string>{"h264"});
  // The accepted rows for this profile passed bandwidth 0, so the built-in value is still there.
  EXPECT_EQ(def.Bandwidth, 1920);

  // Usage: the trunks naming the profile, in file order.
  EXPECT_TRUE(storage->GetCallProfileUsageByID(hd.ID)->empty());
  const Trunk a = *storage->CreateTrunk(NewTrunk("a", {NewRoute("h", 5060, "udp")}, hd.ID));
  ASSERT_TRUE(storage->CreateTrunk(NewTrunk("b", {NewRoute("h", 5060, "udp")})));
  // "b" is created between the two users of the profile and names the built-in one, so the
  // expected list shows both the filter and the order.
  const Trunk c = *storage->CreateTrunk(NewTrunk("c", {NewRoute("h", 5060, "udp")}, hd.ID));
  EXPECT_EQ(*storage->GetCallProfileUsageByID(hd.ID),
            (std::vector<CallProfileTrunksUsage>{{a.ID, "a"}, {c.ID, "c"}}));
  EXPECT_EQ(storage->GetCallProfileUsageByID(kDefault)->size(), 2u);  // the built-in trunk and b

  EXPECT_EQ(ErrorOf(storage->DeleteCallProfileByID(kDefault)), "can not delete default call profile");
  EXPECT_EQ(ErrorOf(storage->DeleteCallProfileByID("nope")), "call profile id nope not found");
  // A profile in use may go; its trunks keep the identifier.
  ASSERT_TRUE(storage->DeleteCallProfileByID(hd.ID));
  // A deleted profile gives an error, not an empty list, although two trunks still carry its
  // identifier.
  EXPECT_EQ(ErrorOf(storage->GetCallProfileUsageByID(hd.ID)), "call profile id " + hd.ID + " not found");
  EXPECT_EQ(storage->GetTrunkByID(a.ID)->CallProfileID, hd.ID);
  const auto profiles = storage->GetCallProfiles();
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[1].Name, "sd");
}

// ---- settings ----

TEST_F(StorageTest, SettingsAndCloudSettings) {
  auto storage = Start();
  // Switches two flags on first. Otherwise the all-false update would change nothing, and could
  // not show that false is stored rather than taken as "not given".
  ASSERT_TRUE(storage->UpdateSettings(Settings{CallPolicy{true, true, false}}));
  auto all_false = storage->UpdateSettings(Settings{CallPolicy{false, false, false}});
  ASSERT_TRUE(all_false);
  EXPECT_EQ(*all_false, Settings{});
  // Switching everything off again must lead back to exactly the file text of the defaults.
  EXPECT_EQ(Read("settings.yaml"), Golden("default_settings.yaml"));

  const DeniedOrganization one{"org-1", "One", "/audio/denied.ogg", ""};
  // The same row twice is accepted and kept twice; the size of 2 checked after each refusal relies
  // on it.
  ASSERT_TRUE(storage->UpdateCloudSettings(CloudSettings{CloudCallPolicy{{one, one}}}));
  struct Case {
    std::string name;
    DeniedOrganization row;
  };
  const Case bad[] = {
      {"no name", {"org-2", "", "", ""}},
      {"no organization", {"", "Two", "", ""}},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    // The good row comes first, so a storage that applied rows one by one would be caught: the
    // stored list must keep its two rows.
    auto refused = storage->UpdateCloudSettings(CloudSettings{CloudCallPolicy{{one, c.row}}});
    EXPECT_EQ(ErrorOf(refused),
              "cloud_call_policy/deny_calls_to_onprem/ fields 'organization_id' and 'name' can not be empty strings");
    EXPECT_EQ(storage->GetCloudSettings().CloudCallPolicy.DenyCallsToOnpremRooms.size(), 2u);
  }
  CloudSettings copy = storage->GetCloudSettings();
  copy.CloudCallPolicy.DenyCallsToOnpremRooms[0].Name = "changed";
  EXPECT_EQ(storage->GetCloudSettings().CloudCallPolicy.DenyCallsToOnpremRooms[0].Name, "One");
  EXPECT_EQ(Start()->GetCloudSettings(), storage->GetCloudSettings());

  // An empty list is a valid update that clears the stored one; it is not read as "no change".
  ASSERT_TRUE(storage->UpdateCloudSettings(CloudSettings{}));
  EXPECT_TRUE(storage->GetCloudSettings().CloudCallPolicy.DenyCallsToOnpremRooms.empty());
  EXPECT_NE(Read("settings.yaml").find("denyCallsToOnpremRooms: []"), std::string::npos);
}

// Changes records returned by lookups, lists and creation, then reads them again. Nested lists
// matter most here, as a shared codec or route list would let a caller alter the storage without
// its lock or a write.
TEST_F(StorageTest, ReturnedRecordsAreCopies) {
  auto storage = Start();
  CallProfile profile = *storage->GetCallProfileByID(kDefault);
  profile.Audio.clear();
  profile.Video.push_back("h261");
  EXPECT_EQ(storage->GetCallProfileByID(kDefault)->Audio.size(), 4u);
  EXPECT_EQ(storage->GetCallProfiles()[0].Video.size(), 3u);

  Trunk trunk = *storage->CreateTrunk(NewTrunk("pbx", {NewRoute("h", 5060, "udp")}));
  trunk.Routes[0].Port = 1;
  trunk.Routes.clear();
  EXPECT_EQ(storage->GetTrunkByName("pbx")->Routes.at(0).Port, 5060);
  auto list = storage->GetListOfTrunks();
  // Index 0 is the built-in trunk, so index 1 is "pbx".
  list[1].Routes[0].Address = "changed";
  EXPECT_EQ(storage->GetTrunkByName("pbx")->Routes.at(0).Address, "h");

  User admin = *storage->GetUserByName("admin");
  admin.Password = "x";
  EXPECT_NE(storage->GetUserByName("admin")->Password, "x");

  // The built-in records share one identifier and are told apart by their kind.
  EXPECT_EQ(storage->GetUserByID(kDefault)->Name, "admin");
  EXPECT_EQ(storage->GetTrunkByID(kDefault)->Name, "default");
  EXPECT_EQ(storage->GetCallProfileByID(kDefault)->Name, "default");
}

// Awkward texts survive a write and a new start, in every file.
TEST_F(StorageTest, AwkwardTextsSurviveARestart) {
  auto storage = Start();
  // Written without quotes, YAML could read these as null, a boolean, a number, a mapping or a
  // comment, or drop the outer blanks. Each must come back as the same text.
  const std::vector<std::string> texts{"null", "~", "yes", "0123", "a: b", "Ünïcødé 名前", "#x", " pad "};
  std::vector<std::string> ids;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // One text serves as name, mail and password, so the password also has to survive hashing and
    // a later check.
    auto user = storage->CreateUser(User{"", text, text, "auditor", text, Time(), true});
    ASSERT_TRUE(user) << ErrorOf(user);
    ASSERT_TRUE(storage->CreateCallProfile(NewProfile(text)));
    // A route's address must be a host, so the awkward text goes into the other texts.
    Trunk trunk = NewTrunk(text, {NewRoute("pbx.example", 5060, "udp")});
    trunk.CliNumber = text;
    ASSERT_TRUE(storage->CreateTrunk(trunk));
  }
  // The empty text where empty texts are allowed.
  ASSERT_TRUE(storage->UpdateCloudSettings(CloudSettings{CloudCallPolicy{{{"0123", "null", "", "~"}}}}));
  auto restarted = Start();
  // Whole lists are compared, so any field changed by the trip through the file shows up, not just
  // the awkward ones.
  EXPECT_EQ(restarted->GetUsersList(), storage->GetUsersList());
  EXPECT_EQ(restarted->GetCallProfiles(), storage->GetCallProfiles());
  EXPECT_EQ(restarted->GetListOfTrunks(), storage->GetListOfTrunks());
  EXPECT_EQ(restarted->GetCloudSettings(), storage->GetCloudSettings());
  EXPECT_TRUE(restarted->CheckUserPassword("a: b", "a: b"));
  EXPECT_TRUE(restarted->GetTrunkByName("Ünïcødé 名前"));
  EXPECT_FALSE(log_.Contains("failed"));
}

}  // namespace
}  // namespace database::localstorage
