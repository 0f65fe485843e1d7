/*
 * Runs the YAML codec through its public functions: texts go through ParseStorageDocument and one
 * Decode function, and storages go through an Encode function and back. Results are compared with
 * golden files, with literal tables and, for awkward texts, with what a YAML reader in Python
 * makes of the same output. DecodeText joins parsing and decoding for the tests that start from
 * text. AwkwardTexts supplies both the stored values and the expected lines, so its order ties a
 * trunk to its text.
 */
#include "internal/services/database/localstorage/yaml_codec.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/services/database/localstorage/defaults.h"
#include "internal/services/database/localstorage/test_files.h"

namespace database::localstorage {
namespace {

using namespace datatypes;

// Storage is deduced from the decode function passed in. A text that does not parse fails the test
// but does not stop it: the caller gets an empty value without problems, which is why callers
// assert a size before they index.
template <class Storage>
Decoded<Storage> DecodeText(std::string_view text, Decoded<Storage> (*decode)(const YAML::Node&)) {
  auto root = ParseStorageDocument(text);
  EXPECT_TRUE(root.has_value()) << (root ? "" : root.error().Text());
  if (!root) return {};
  return decode(*root);
}

// The whole text is compared, so a change in a default, in the order of the keys or in the quoting
// shows up here. The admin password is a fixed text because a fresh hash has a new salt each time
// and could not equal a file.
TEST(StorageYamlTest, DefaultsMatchGoldenFiles) {
  EXPECT_EQ(EncodeSettings(DefaultSettingsStorage()), Golden("default_settings.yaml"));
  EXPECT_EQ(EncodeUsers(DefaultUsersStorage("<admin password>")), Golden("default_users.yaml"));
  EXPECT_EQ(EncodeCallProfiles(DefaultCallProfilesStorage()), Golden("default_call_profiles.yaml"));
  EXPECT_EQ(EncodeTrunks(DefaultTrunksStorage()), Golden("default_trunks.yaml"));
}

// A text of comments alone parses to a null node and so fails like an empty one. The last case is
// a list holding an alias to itself: it has to be refused like the plain list above it.
TEST(StorageYamlTest, DocumentMustBeAMapping) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"users: []\n", true},
      {"", false},
      {"# only a comment\n", false},
      {"- a\n- b\n", false},
      {"just text\n", false},
      {"users: [\n", false},
      {"a: b\n c: d\n", false},
      {"key: x: y\n", false},
      {"\t- tab\n", false},
      {"&a [*a]\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseStorageDocument(c.text).has_value(), c.ok);
  }
}

// Hand-edited files: keys in any case, values in whatever type the text allows.
TEST(StorageYamlTest, LenientReading) {
  {
    SCOPED_TRACE("trunks");
    // Each value has another type than its field: Name is a bare number read as text, Port a
    // quoted text read as an integer, and the flags arrive as a quoted "true" and a bare yes. The
    // keys mix their cases on purpose.
    auto decoded = DecodeText<TrunksStorage>(R"(Trunks:
  - ID: t1
    Name: 12
    Routes:
      Address: 10.0.0.1
      Port: "5060"
      Transport: udp
    CallProfileID: p1
    ignoreincomingport: "true"
    IGNOREINCOMINGTRANSPORT: yes
)", DecodeTrunks);
    EXPECT_TRUE(decoded.problems.empty()) << decoded.ProblemsText();
    // An assertion, not an expectation: the next line takes element 0 and must not run on an empty
    // list.
    ASSERT_EQ(decoded.value.Trunks.size(), 1u);
    const Trunk& t = decoded.value.Trunks[0];
    EXPECT_EQ(t.ID, "t1");
    EXPECT_EQ(t.Name, "12");
    EXPECT_EQ(t.CallProfileID, "p1");
    EXPECT_TRUE(t.IgnoreIncomingPort);
    EXPECT_TRUE(t.IgnoreIncomingTransport);
    ASSERT_EQ(t.Routes.size(), 1u);  // a single route where a list is expected
    EXPECT_EQ(t.Routes[0].Address, "10.0.0.1");
    EXPECT_EQ(t.Routes[0].Port, 5060);
    EXPECT_EQ(t.Routes[0].Transport, "udp");
    EXPECT_EQ(t.CliNumber, "");  // the trunks file may leave keys out
  }
  {
    SCOPED_TRACE("call profiles");
    // The quoted "1" counts as a flag, the blanks around 2048 are ignored, and a single codec
    // becomes a list of one. A null where a list belongs gives an empty list and no problem.
    auto decoded = DecodeText<CallProfilesStorage>(R"(callProfiles:
  - id: p1
    name: hd
    dualvideo: "1"
    bandwidth: " 2048 "
    audio: opus
    video: [h264, h263]
    content: ~
)", DecodeCallProfiles);
    EXPECT_TRUE(decoded.problems.empty()) << decoded.ProblemsText();
    ASSERT_EQ(decoded.value.CallProfiles.size(), 1u);
    const CallProfile& p = decoded.value.CallProfiles[0];
    EXPECT_TRUE(p.DualVideo);
    EXPECT_EQ(p.Bandwidth, 2048);
    EXPECT_EQ(p.Audio, std::vector<std::string>{"opus"});
    EXPECT_EQ(p.Video, (std::vector<std::string>{"h264", "h263"}));
    EXPECT_TRUE(p.Content.empty());
  }
  {
    SCOPED_TRACE("users");
    // The first route names two roles in one text, which becomes two entries split at the comma;
    // the second has a single role and becomes a list of one. User u1 lacks only mail, so exactly
    // one problem is expected, while u2 is complete and gives the flag as the number 1.
    auto decoded = DecodeText<UsersStorage>(R"(ROUTES:
  - url: /api/v1/settings
    Method: GET
    access: admin,operator
  - url: /api/v1/users
    method: POST
    access: admin
users:
  - id: u1
    name: ops
    role: operator
    password: "$argon2id$x"
    passwordexpires: 2027-05-01T10:00:00+02:00
    enabled: "false"
  - id: u2
    name: aud
    mail: a@example.org
    role: auditor
    password: "$argon2id$y"
    passwordExpires: 0001-01-01T00:00:00Z
    enabled: 1
)", DecodeUsers);
    // The user without mail is loaded; the gap is reported.
    EXPECT_EQ(decoded.ProblemsText(), "users[0]: missing key \"mail\"");
    ASSERT_EQ(decoded.value.Routes.size(), 2u);
    EXPECT_EQ(decoded.value.Routes[0].Method, "GET");
    EXPECT_EQ(decoded.value.Routes[0].Access, (std::vector<std::string>{"admin", "operator"}));
    EXPECT_EQ(decoded.value.Routes[1].Access, std::vector<std::string>{"admin"});
    ASSERT_EQ(decoded.value.Users.size(), 2u);
    EXPECT_EQ(decoded.value.Users[0].Name, "ops");
    EXPECT_EQ(decoded.value.Users[0].Mail, "");
    EXPECT_FALSE(decoded.value.Users[0].Enabled);
    // The offset is kept as written: the time comes back with +02:00 and is not turned into 08:00
    // UTC.
    EXPECT_EQ(decoded.value.Users[0].PasswordExpires.Format(), "2027-05-01T10:00:00+02:00");
    EXPECT_TRUE(decoded.value.Users[1].Enabled);
    // The first instant of year 1 in UTC is how the file writes a time that is not set.
    EXPECT_TRUE(decoded.value.Users[1].PasswordExpires.IsZero());
  }
  {
    SCOPED_TRACE("settings");
    // This file must hold every key, so the text gives all of them, even the empty audio path;
    // leaving one out would add a problem. The rooms list is given as a single mapping and read as
    // a list of one.
    auto decoded = DecodeText<SettingsStorage>(R"(Settings:
  CallPolicy:
    DenyCallsToCloudRooms: "TRUE"
    denycallsto3rdpartycloudrooms: 0
    denyCallsTo3rdPartyOnpremRooms: off
CloudSettings:
  cloudCallPolicy:
    denyCallsToOnpremRooms:
      organizationID: org-1
      name: Org
      callDeniedAudioIvrPath: ""
      callDeniedVideoIvrPath: /v.png
)", DecodeSettings);
    EXPECT_TRUE(decoded.problems.empty()) << decoded.ProblemsText();
    EXPECT_TRUE(decoded.value.Settings.CallPolicy.DenyCallsToCloudRooms);
    EXPECT_FALSE(decoded.value.Settings.CallPolicy.DenyCallsTo3rdPartyCloudRooms);
    ASSERT_EQ(decoded.value.CloudSettings.CloudCallPolicy.DenyCallsToOnpremRooms.size(), 1u);
    EXPECT_EQ(decoded.value.CloudSettings.CloudCallPolicy.DenyCallsToOnpremRooms[0].CallDeniedVideoIvrPath,
              "/v.png");
  }
}

// One bad value must cost only itself. Each problem starts with the path to the value, with
// indexes counted from 0 as in trunks[0].routes[0].port, and the whole text is compared, so a
// second, unexpected problem fails the case too. The port of twenty nines is beyond even an
// unsigned 64-bit integer (about 1.8e19), so it must be reported and not wrapped.
TEST(StorageYamlTest, IllTypedValuesAreReportedAndTheRestIsLoaded) {
  struct Case {
    std::string name, text, problems;
  };
  const Case cases[] = {
      {"port as words", "trunks:\n  - name: a\n    routes:\n      - port: five\n        address: h\n",
       "trunks[0].routes[0].port: cannot read \"five\" as an integer"},
      {"port too large", "trunks:\n  - name: a\n    routes: [{port: 99999999999999999999}]\n",
       "trunks[0].routes[0].port: cannot read \"99999999999999999999\" as an integer"},
      {"flag as words", "trunks:\n  - name: a\n    ignoreIncomingPort: maybe\n",
       "trunks[0].ignoreIncomingPort: cannot read \"maybe\" as a flag"},
      {"name as a list", "trunks:\n  - name: [a, b]\n", "trunks[0].name: expected a text"},
      {"trunk as a text", "trunks:\n  - just-a-name\n  - name: b\n", "trunks[0]: expected a mapping"},
      {"routes as a number", "trunks:\n  - name: a\n    routes: 5\n", "trunks[0].routes: expected a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeText<TrunksStorage>(c.text, DecodeTrunks);
    EXPECT_EQ(decoded.ProblemsText(), c.problems);
    ASSERT_FALSE(decoded.value.Trunks.empty());
    // The last trunk shows that decoding went on after the problem. With a trunk given as a text,
    // the good one behind it is named b; with a name given as a list, the trunk stays but its name
    // is empty.
    EXPECT_EQ(decoded.value.Trunks.back().Name, c.name == "trunk as a text" ? "b" : c.name == "name as a list" ? "" : "a");
  }
  auto users = DecodeText<UsersStorage>("users:\n  - name: x\n    passwordExpires: soon\n", DecodeUsers);
  // The users file needs every key, so this short text gives several problems at once; the two of
  // interest are searched for instead of comparing the whole.
  EXPECT_NE(users.ProblemsText().find("users[0].passwordExpires: cannot parse \"soon\" as a RFC 3339 time"),
            std::string::npos)
      << users.ProblemsText();
  EXPECT_NE(users.ProblemsText().find("missing key \"routes\""), std::string::npos);
}

// Texts that YAML could take for something else: nulls, flags, numbers, times, indicator
// characters, blanks at the edges, line breaks and control characters. Under YAML 1.1 rules a bare
// 0123 is octal 83 and 1:20 is 80 in base 60. The list is built once and returned by reference,
// and its order is relied on below.
const std::vector<std::string>& AwkwardTexts() {
  static const std::vector<std::string> texts{
      "null", "~", "yes", "No", "ON", "y", "true", "0123", "089", "1_000", "0x1F", "1e3", ".5", "1:20",
      "-.inf", ".NaN", "10.0.0.1", "2025-03-10", "2025-03-10 14:05:09", "a: b", "a #b", "#c", "- x",
      "[x]", "{x}", "&a", "*a", "!t", "|", ">", "@x", "`x", "%x", "'q'", "\"q\"", " lead", "trail ",
      "", "line\nbreak", "tab\there", "return\r", "cr\rin\r\r", "bell\x07", "<<", "=", "Ünïcødé 名前", "emoji 📞", "a,b",
      "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"};
  return texts;
}

// Every text comes back as written, through our reader and through an independent one.
TEST(StorageYamlTest, AwkwardTextsRoundTrip) {
  // Each text fills every text field of a trunk and of its route, so it is tried at two depths of
  // nesting.
  TrunksStorage storage;
  for (const auto& text : AwkwardTexts()) {
    Trunk trunk;
    trunk.ID = trunk.Name = trunk.CallProfileID = trunk.CliNumber = text;
    trunk.Routes.push_back(Route{.ID = text, .Address = text, .Port = 1, .Transport = text, .Status = text});
    storage.Trunks.push_back(trunk);
  }
  const std::string yaml = EncodeTrunks(storage);
  auto decoded = DecodeText<TrunksStorage>(yaml, DecodeTrunks);
  EXPECT_TRUE(decoded.problems.empty()) << decoded.ProblemsText();
  ASSERT_EQ(decoded.value.Trunks.size(), storage.Trunks.size());
  for (std::size_t i = 0; i < storage.Trunks.size(); ++i) {
    SCOPED_TRACE(AwkwardTexts()[i]);
    EXPECT_EQ(decoded.value.Trunks[i], storage.Trunks[i]);
  }

  // The checks of our own reader stand before this point, so they run even where Python or its
  // yaml module is absent.
  const std::string peer = PythonYamlNames(yaml);
  if (peer.empty()) GTEST_SKIP() << "no python3 with the yaml module";
  // One line of hexadecimal per name: a text with line breaks or control characters still takes
  // exactly one line, so the two sides stay aligned.
  std::string expected;
  for (const auto& text : AwkwardTexts()) expected += HexOf(text) + "\n";
  EXPECT_EQ(peer, expected);
}

TEST(StorageYamlTest, QuotingTable) {
  struct Case {
    std::string text;
    bool quoted;
  };
  const Case cases[] = {
      {"", true}, {"null", true}, {"NULL", true}, {"~", true}, {"yes", true}, {"Off", true},
      {"0123", true}, {"12", true}, {"-3", true}, {"1.5", true}, {"1e3", true}, {"0x1F", true},
      {"2025-03-10", true}, {"10.0.0.1", true},
      {"admin", false}, {"00000000-0000-0000-0000-000000000000", false},
      {"4a1b2c3d-0000-4000-8000-000000000000", false}, {"12 apples", false}, {"h263p", false},
      {"/api/v1/users/:user_id", false}, {"yesterday", false}, {"nullable", false},
      {"g\r", true}, {"a\rb", true}, {"a\nb", true}, {"tab\t", true}, {"\x01", true}, {"del\x7f", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NeedsQuotes(c.text), c.quoted);
  }
}

TEST(StorageYamlTest, EveryStorageRoundTrips) {
  UsersStorage users = DefaultUsersStorage("$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaA");
  // The quarter of a second and the offset must both survive, and the password 0a0b must stay a
  // text.
  users.Users.push_back(User{.ID = "u2", .Name = "ops", .Mail = "o@example.org", .Role = "operator",
                             .Password = "0a0b", .PasswordExpires = *Time::Parse("2027-05-01T10:00:00.25+02:00"),
                             .Enabled = false});
  auto u = DecodeText<UsersStorage>(EncodeUsers(users), DecodeUsers);
  EXPECT_TRUE(u.problems.empty()) << u.ProblemsText();
  EXPECT_EQ(u.value, users);

  SettingsStorage settings;
  settings.Settings.CallPolicy.DenyCallsTo3rdPartyCloudRooms = true;
  // Both entries carry the id o1 and each has an empty path: decoding must keep both, in order,
  // without merging them.
  settings.CloudSettings.CloudCallPolicy.DenyCallsToOnpremRooms = {{"o1", "One", "", "/v"}, {"o1", "One", "/a", ""}};
  auto s = DecodeText<SettingsStorage>(EncodeSettings(settings), DecodeSettings);
  EXPECT_TRUE(s.problems.empty()) << s.ProblemsText();
  EXPECT_EQ(s.value, settings);

  CallProfilesStorage profiles = DefaultCallProfilesStorage();
  // Empty Video and Content lists must come back empty, not as lists holding one empty text.
  profiles.CallProfiles.push_back(CallProfile{
      .ID = "p", .Name = "audio only", .DualVideo = false, .Bandwidth = 64, .Audio = {"g711a"}, .Video = {}, .Content = {}});
  auto p = DecodeText<CallProfilesStorage>(EncodeCallProfiles(profiles), DecodeCallProfiles);
  EXPECT_EQ(p.value, profiles);

  TrunksStorage trunks = DefaultTrunksStorage();
  // 65535 is the highest port there is, and the colon followed by a blank in "FAILED: timeout"
  // would read as a mapping if it were written without quotes.
  trunks.Trunks.push_back(Trunk{.ID = "t", .Name = "pbx",
                                .Routes = {{"r1", "pbx.example.org", 5060, "UDP", "OK"},
                                           {"r2", "10.0.0.2", 65535, "TCP", "FAILED: timeout"}},
                                .CallProfileID = "p", .CliNumber = "", .IgnoreIncomingPort = true,
                                .IgnoreIncomingTransport = false});
  auto t = DecodeText<TrunksStorage>(EncodeTrunks(trunks), DecodeTrunks);
  EXPECT_EQ(t.value, trunks);
}

}  // namespace
}  // namespace database::localstorage
