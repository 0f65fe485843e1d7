/*
 * Runs the YAML file storage on real files in a temporary folder and checks both what its callers
 * get back and which bytes end up on disk. Tests plant or edit files, start the storage, then
 * compare file text, modes and log lines. A second start in the same folder stands for a restart,
 * since it reads what the first one left. The later tests fork: some children are killed while
 * they write, others write to a full or read-only tmpfs, and the parent judges them by the files
 * they leave or by their exit status.
 */
#include "internal/services/database/localstorage/local_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "internal/services/database/localstorage/defaults.h"
#include "internal/services/database/localstorage/test_storage.h"
#include "internal/services/database/localstorage/yaml_codec.h"
#include "internal/services/database/password.h"

namespace database::localstorage {
namespace {

using namespace datatypes;
using namespace std::string_literals;
namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The file type bits are masked off, so the result compares directly with a literal such as 0600.
// The mask keeps setuid, setgid and sticky, so a stray one of those shows up as a difference too.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The users file with its one password hash replaced, so it can be compared with the golden file.
std::string WithoutHash(std::string users) {
  // Just the first hash is replaced. If the default file held a second one, it would stay in the
  // text and the comparison with the golden file would fail.
  const auto at = users.find("password: $argon2id$");
  EXPECT_NE(at, std::string::npos);
  // EXPECT_NE does not leave the function, and replace() at npos would throw, so the text goes
  // back unchanged.
  if (at == std::string::npos) return users;
  const auto end = users.find('\n', at);
  return users.replace(at, end - at, "password: <admin password>");
}

// The files are made from the defaults here, so this test pins their exact text, the modes of two
// of them, the administrator's account and the full sequence of log lines.
TEST_F(StorageTest, FirstStartWritesTheDefaultFiles) {
  auto storage = Start();
  ASSERT_TRUE(storage);
  EXPECT_EQ(Read("settings.yaml"), Golden("default_settings.yaml"));
  EXPECT_EQ(WithoutHash(Read("users.yaml")), Golden("default_users.yaml"));
  EXPECT_EQ(Read("call_profiles.yaml"), Golden("default_call_profiles.yaml"));
  EXPECT_EQ(Read("trunks.yaml"), Golden("default_trunks.yaml"));
  // The users file holds password hashes, so it is readable by its owner alone, while the settings
  // file may be read by everyone.
  EXPECT_EQ(ModeOf(dir_.File("users.yaml")), 0600);
  EXPECT_EQ(ModeOf(dir_.File("settings.yaml")), 0644);

  auto admin = storage->GetUserByName("admin");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->ID, kDefaultID);
  EXPECT_TRUE(admin->PasswordExpires.IsZero());
  EXPECT_TRUE(admin->Enabled);
  EXPECT_TRUE(CheckPassword(admin->Password, kTestAdminPassword, kTestLegacySalt));
  EXPECT_EQ(storage->GetUsersAccessRightsList().size(), 29u);
  // The administrator's password came from the options here, so there is no generated one to hand
  // over in a file of its own.
  EXPECT_FALSE(fs::exists(InitialPasswordPath(dir_.File("users.yaml"))));

  std::vector<std::string> lines;
  for (const auto& [level, text] : log_.Lines()) lines.push_back(text);
  // The whole list is compared in order, so an added, missing or moved line fails. It also fixes
  // the order of the start: settings, users, call profiles, trunks, then the access rights.
  const std::vector<std::string> expected{
      "checking settings yml file",
      "settings file doesn't exist, creating new file storage with default info",
      "new settings file created at path: " + dir_.File("settings.yaml"),
      "settings file checked",
      "checking users yml file",
      "users file doesn't exist, creating new file storage with default info",
      "new user file created at path: " + dir_.File("users.yaml"),
      "users file checked",
      "checking call_profiles yml file",
      "call_profiles file doesn't exist, creating new file storage with default info",
      "new call_profiles file created at path: " + dir_.File("call_profiles.yaml"),
      "call_profiles yml file checked",
      "checking trunks yml file",
      "trunks file doesn't exist, creating new file storage with default info",
      "new trunks file created at path: " + dir_.File("trunks.yaml"),
      "trunks yml file checked",
      "updating user rights from default values",
  };
  EXPECT_EQ(lines, expected);
}

// Three starts in one folder: the first creates the files, the second must leave their bytes
// alone, and the third must undo hand edits of the access table while it keeps the users.
TEST_F(StorageTest, RestartKeepsFilesAndResetsTheAccessTable) {
  Start();
  const std::string names[] = {"settings.yaml", "users.yaml", "call_profiles.yaml", "trunks.yaml"};
  std::map<std::string, std::string> before;
  for (const auto& name : names) before[name] = Read(name);
  Start();
  for (const auto& name : names) EXPECT_EQ(Read(name), before[name]) << name;

  // A hand edit of the table (a row gone, a role added) and a second user.
  UsersStorage edited = *[&] {
    auto root = ParseStorageDocument(Read("users.yaml"));
    return std::make_optional(DecodeUsers(*root).value);
  }();
  // Takes out the fourth row; together with the extra role below, this covers both a missing row
  // and a changed one.
  edited.Routes.erase(edited.Routes.begin() + 3);
  edited.Routes[0].Access.push_back("guest");
  // The password only has the prefix of a hash. That is enough here, because this test never
  // checks it, just that the record survives.
  edited.Users.push_back(User{"u2", "ops", "o@example.org", "operator", "$argon2id$x", Time(), true});
  WriteText(dir_.File("users.yaml"), EncodeUsers(edited));
  auto storage = Start();
  EXPECT_EQ(storage->GetUsersAccessRightsList(), AccessRightsTable());
  EXPECT_EQ(storage->GetUsersList().size(), 2u);
  // The expected file is the edited one with its routes put back. Comparing the full text shows
  // that the start wrote the table to disk, not just to memory, and kept both users.
  edited.Routes = AccessRightsTable();
  EXPECT_EQ(Read("users.yaml"), EncodeUsers(edited));
}

TEST_F(StorageTest, GeneratedAdminPasswordIsWrittenOnceAndNeverLogged) {
  StorageOptions options = Options();
  // An empty initial password is what makes the storage generate one.
  options.admin_initial_password.clear();
  auto storage = Start(options);
  const std::string path = InitialPasswordPath(dir_.File("users.yaml"));
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(ModeOf(path), 0600);
  std::string password = ReadText(path);
  ASSERT_TRUE(password.ends_with('\n'));
  // The newline ends the line in the file and is not part of the password; left in, the check
  // against the stored hash would fail.
  password.pop_back();
  EXPECT_GE(password.size(), 20u);
  auto admin = storage->GetUserByName("admin");
  ASSERT_TRUE(admin);
  EXPECT_TRUE(CheckPassword(admin->Password, password, kTestLegacySalt));
  // The log may say where the password lies but not what it is, and the users file must not hold
  // it in plain text either.
  EXPECT_TRUE(log_.Contains(path));
  EXPECT_FALSE(log_.Contains(password));
  EXPECT_EQ(Read("users.yaml").find(password), std::string::npos);

  // The users file exists from now on: no new password.
  fs::remove(path);
  // The old file was removed first, so one found after this start could only have been written by
  // it.
  Start(options);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(StorageTest, MissingFileThatCannotBeCreatedStopsTheStart) {
  StorageFiles files = Files();
  // The parent folder does not exist, so the file can be neither read nor created. Call profiles
  // come third in the start, which is why the users file is already there when it stops.
  files.CallProfiles = dir_.File("no-such-folder/call_profiles.yaml");
  auto storage = Service::New(files, Options(), log_.Sink());
  ASSERT_FALSE(storage);
  EXPECT_NE(storage.error().Text().find("no-such-folder/call_profiles.yaml"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_.File("users.yaml")));  // files already created stay

  // Settings and users exist from the first try and the trunks path can be created, so the empty
  // path is what stops this start.
  files.CallProfiles = "";
  EXPECT_FALSE(Service::New(files, Options(), log_.Sink()));
}

TEST_F(StorageTest, FilesAreReadAsYamlWhateverTheirEnding) {
  StorageFiles files{dir_.File("settings.conf"), dir_.File("users"), dir_.File("profiles.txt"), dir_.File("t.json")};
  // The first start creates the files and its storage is gone at the end of this statement; the
  // second has to read them back, which is where a format chosen by file ending would show.
  ASSERT_TRUE(Service::New(files, Options(), log_.Sink()));
  auto storage = Service::New(files, Options(), log_.Sink());
  ASSERT_TRUE(storage);
  EXPECT_EQ((*storage)->GetListOfTrunks().size(), 1u);
  EXPECT_EQ((*storage)->GetCallProfiles().size(), 1u);
  EXPECT_EQ((*storage)->GetUsersList().size(), 1u);
  EXPECT_FALSE(log_.Contains("failed"));
}

// The changes of one storage, each of which must be refused while its file is damaged.
std::vector<std::function<common::Result<void>(Service&)>> ChangesOf(const std::string& kind) {
  // The changes return results of different types. This reduces them to success or error, so that
  // they fit one function type and can be run in a loop.
  const auto drop = [](auto result) -> common::Result<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // The ids u1, t1 and p1 are the ones used in the damaged contents below. Some of those contents
  // yield no record at all, and the refusal must be the same then, so it cannot depend on the id
  // being found.
  if (kind == "users") {
    return {
        [=](Service& s) { return drop(s.CreateUser(User{"", "ops", "o@example.org", "operator", "pw", Time(), true})); },
        [=](Service& s) { return drop(s.UpdateUserByID("u1", User{"", "", "new@example.org", "", "", Time(), true})); },
        [](Service& s) { return s.ChangeUserPasswordByID(kDefaultID, "x"); },
        [](Service& s) { return s.DeleteUserByID("u1"); },
    };
  }
  if (kind == "trunks") {
    return {
        [=](Service& s) {
          return drop(s.CreateTrunk(
              Trunk{"", "pbx", {{"", "10.0.0.1", 5060, "udp", ""}}, std::string(kDefaultID), "", false, false}));
        },
        [=](Service& s) { return drop(s.UpdateTrunkByID("t1", Trunk{})); },
        [](Service& s) { return s.DeleteTrunkByID("t1"); },
    };
  }
  if (kind == "call_profiles") {
    return {
        [=](Service& s) { return drop(s.CreateCallProfile(CallProfile{"", "p2", false, 64, {"opus"}, {}, {}})); },
        [=](Service& s) { return drop(s.UpdateCallProfileByID("p1", CallProfile{"", "", false, 128, {}, {}, {}})); },
        [](Service& s) { return s.DeleteCallProfileByID("p1"); },
    };
  }
  // Any other kind means settings. These two changes share one file, so damage to it has to block
  // both.
  return {
      [=](Service& s) { return drop(s.UpdateSettings(Settings{CallPolicy{true, false, false}})); },
      [=](Service& s) { return drop(s.UpdateCloudSettings(CloudSettings{CloudCallPolicy{{{"o", "O", "", ""}}}})); },
  };
}

// A file that cannot be read, parsed or wholly decoded is kept byte for byte, through refused
// changes and restarts, and every change of its storage is refused naming the file; what could
// be decoded is still read. The other storages work as usual.
TEST_F(StorageTest, DamagedFilesAreKeptAndChangesRefused) {
  const std::string users_head = "routes: []\nusers:\n";
  const std::string user = "  - id: u1\n    name: ops\n    mail: o@example.org\n    role: operator\n"
                           "    password: \"$argon2id$x\"\n    passwordExpires: 0001-01-01T00:00:00Z\n"
                           "    enabled: true\n";
  // Its password in the legacy form, which a successful check would otherwise store anew.
  const std::string legacy_user = "  - id: u1\n    name: ops\n    mail: o@example.org\n    role: operator\n"
                                  "    password: " + LegacyPasswordForm("ops-pass", kTestLegacySalt) +
                                  "\n    passwordExpires: 0001-01-01T00:00:00Z\n    enabled: true\n";
  const std::string profile = "  - id: p1\n    name: hd\n    dualVideo: true\n    bandwidth: 2048\n    audio: [opus]\n";
  const std::string trunk = "  - id: t1\n    name: pbx\n    routes: []\n    callProfileID: p1\n";
  const std::string default_users = Golden("default_users.yaml");
  struct Case {
    std::string name;
    std::string kind;     // which storage's file is damaged
    std::string content;  // "<folder>" and "<fifo>" make the path a folder or a FIFO
    std::string log;      // part of the error logged at every start
    std::size_t records;  // read from what could be decoded
  };
  // A record that is only partly decoded still counts: "cut short inside a user" has a whole u1
  // and a u2 without mail, so 2 are read, while text that does not parse gives 0. The cut after
  // the users key is at find() + 8, the length of "\nusers:\n", so the content ends right behind
  // that line. The s suffix keeps the NUL bytes, at which a plain literal would end when made into
  // a string.
  const Case cases[] = {
      {"not yaml", "users", "users: [\n  - id: 1\n", "failed to read users yaml file due to error: ", 0},
      {"empty", "trunks", " ", "failed to read trunks yaml file due to error: ", 0},
      {"a list", "call_profiles", "- a\n- b\n", "failed to read call_profiles yaml file due to error: ", 0},
      {"folder", "trunks", "<folder>", "not a regular file", 0},
      {"fifo", "users", "<fifo>", "failed to read users yaml file due to error: read " + dir_.File("users.yaml") +
                                      ": not a regular file", 0},
      {"cut short after its users key", "users", default_users.substr(0, default_users.find("\nusers:\n") + 8),
       "users: no value where a list of records belongs", 0},
      {"cut short inside a user", "users", users_head + legacy_user + "  - id: u2\n    name: aud\n",
       "users[1]: missing key \"mail\"", 2},
      {"user without mail", "users", users_head + "  - id: u1\n    name: ops\n    role: operator\n",
       "failed to unmarshal users yaml into Users storage struct: " + dir_.File("users.yaml") +
           ": users[0]: missing key \"mail\"",
       1},
      {"bandwidth with a unit", "call_profiles",
       "callprofiles:\n  - id: p1\n    name: hd\n    bandwidth: 2048kbps\n",
       "callprofiles[0].bandwidth: cannot read \"2048kbps\" as an integer", 1},
      {"unknown key of a record", "trunks", "trunks:\n" + trunk + "    comment: the old pbx\n",
       "trunks[0]: unknown key \"comment\"", 1},
      {"unknown list beside the records", "settings", Golden("default_settings.yaml") + "schedules:\n  - at: 9\n",
       "unknown key \"schedules\"", 0},
      {"key given in two cases", "trunks", "trunks:\n" + trunk + "    Name: pbx2\n", "key \"name\" given 2 times", 1},
      {"two users with one id", "users", users_head + user + user, "users[1].id: \"u1\" is the id of users[0] too", 2},
      {"two call profiles with one id", "call_profiles", "callprofiles:\n" + profile + profile,
       "callprofiles[1].id: \"p1\" is the id of callprofiles[0] too", 2},
      // The reader would keep these bytes and the writer replace them: written back, the file
      // would change.
      {"invalid UTF-8", "trunks", "trunks:\n id: \xff\0a"s,
       "failed to read trunks yaml file due to error: line 2: invalid UTF-8", 0},
      {"invalid UTF-8 in a user", "users", users_head + "  - id: u1\n    name: o\xffps\n",
       "failed to read users yaml file due to error: line 4: invalid UTF-8", 0},
      {"a NUL byte", "users", users_head + "  - id: u1\0\n"s,
       "failed to read users yaml file due to error: line 3: a NUL byte", 0},
      {"a noncharacter", "trunks", "trunks:\n" + trunk + "  - id: t2\n    name: \"\\uFDD0\"\n",
       "trunks[1].name: a text holding a Unicode noncharacter", 2},
      {"an escape the reader decodes to a byte that is not UTF-8", "trunks",
       "trunks:\n" + trunk + "  - id: t2\n    name: \"no\\_break\"\n", "trunks[1].name: a text that is not UTF-8", 2},
      {"two trunks with one id", "trunks", "trunks:\n" + trunk + trunk,
       "failed to unmarshal trunks yaml file into Trunks storage struct: " + dir_.File("trunks.yaml") +
           ": trunks[1].id: \"t1\" is the id of trunks[0] too",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a folder or a FIFO at the same path, so the whole folder is
    // made anew.
    fs::remove_all(dir_.path());
    fs::create_directory(dir_.path());
    const StorageFiles files = Files();
    const std::string path = c.kind == "users"    ? files.Users
                             : c.kind == "trunks" ? files.Trunks
                             : c.kind == "settings" ? files.Settings
                                                    : files.CallProfiles;
    if (c.content == "<folder>") {
      fs::create_directory(path);
    } else if (c.content == "<fifo>") {
      // Opening a FIFO for reading normally blocks until a writer comes, so a start that did not
      // look at the file type first could hang here.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      WriteText(path, c.content);
    }
    // The check follows the kind of path. A folder must also still be empty, which would reveal a
    // file written into it, and a FIFO is only looked at, since reading it would block.
    const auto unchanged = [&] {
      if (c.content == "<folder>") {
        EXPECT_TRUE(fs::is_directory(path) && fs::is_empty(path));
      } else if (c.content == "<fifo>") {
        EXPECT_TRUE(fs::is_fifo(path));
      } else {
        EXPECT_EQ(ReadText(path), c.content);
      }
    };
    // The logged reason without its line's own words.
    std::string reason = c.log;
    // Takes the log text down to the part that the refusal repeats. For the FIFO, "failed to read
    // users yaml file due to error: read <path>/users.yaml: not a regular file" loses everything
    // through "due to error: ", then everything through ".yaml: " (7 characters), and "not a
    // regular file" remains. A log text that ends with "due to error: " leaves an empty reason,
    // which every refusal contains.
    for (const std::string cut : {"storage struct: ", "due to error: "}) {
      if (const auto at = reason.find(cut); at != std::string::npos) reason.erase(0, at + cut.size());
    }
    if (const auto at = reason.find(".yaml: "); at != std::string::npos) reason.erase(0, at + 7);
    // The second round starts from what the refused changes of the first left behind, so damage
    // must be found again and not be papered over by an earlier run.
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start == 0 ? "first start" : "restart");
      // Without this, the line logged by the first start would satisfy the check for the second.
      log_.Clear();
      auto storage = Start();
      ASSERT_TRUE(storage);
      EXPECT_TRUE(log_.Contains(c.log));
      unchanged();
      for (const auto& change : ChangesOf(c.kind)) {
        const auto result = change(*storage);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().Is(ErrorKind::kStorage));
        // The refusal names the file and why it could not be read: the key, for a record.
        const std::string& text = result.error().Text();
        EXPECT_THAT(text, StartsWith(c.kind + " file " + path + " could not be read at start ("));
        EXPECT_THAT(text, EndsWith("): it is kept as it is and changes are refused until it is repaired"));
        EXPECT_THAT(text, HasSubstr(reason));
      }
      unchanged();
      // Settings have no list of records, so their count is fixed at 0 to match the cases.
      const std::size_t read = c.kind == "users"           ? storage->GetUsersList().size()
                               : c.kind == "trunks"        ? storage->GetListOfTrunks().size()
                               : c.kind == "call_profiles" ? storage->GetCallProfiles().size()
                                                           : std::size_t{0};
      EXPECT_EQ(read, c.records);
      // Holds for damaged users files as well, some of which say "routes: []": the table in memory
      // is complete although the file could not be updated.
      EXPECT_EQ(storage->GetUsersAccessRightsList().size(), 29u);
      if (c.kind == "users") {
        // Only that case holds a user whose password matches, in its legacy form. The login has to
        // work, but the new form of the hash must not reach the damaged file, hence the second
        // look at it.
        EXPECT_EQ(storage->CheckUserPassword("ops", "ops-pass").has_value(), c.name == "cut short inside a user");
        unchanged();
      } else {
        // The users file is intact in these cases and lives on through the restart, so each start
        // adds a name of its own: ops0, then ops1.
        EXPECT_TRUE(storage->CreateUser(User{"", "ops" + std::to_string(start), "o@example.org", "operator", "pw",
                                             Time(), true}));
      }
      if (c.kind != "settings") {
        EXPECT_TRUE(storage->UpdateSettings(Settings{CallPolicy{true, false, false}}));
      }
    }
  }
}

// A rewrite puts a new file in place of the old one, so the mode has to be carried over. Here
// users.yaml is opened up from its default 0600 and trunks.yaml is closed to its owner, so neither
// a fixed mode nor the default would pass.
TEST_F(StorageTest, RewriteKeepsTheFileMode) {
  auto storage = Start();
  ::chmod(dir_.File("users.yaml").c_str(), 0640);
  ::chmod(dir_.File("trunks.yaml").c_str(), 0600);
  ASSERT_TRUE(storage->CreateUser(User{"", "ops", "o@example.org", "operator", "pw", Time(), true}));
  ASSERT_TRUE(storage->CreateTrunk(
      Trunk{"", "pbx", {{"", "10.0.0.1", 5060, "udp", ""}}, std::string(kDefaultID), "", false, false}));
  EXPECT_EQ(ModeOf(dir_.File("users.yaml")), 0640);
  EXPECT_EQ(ModeOf(dir_.File("trunks.yaml")), 0600);
  // No temporary file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.path())) ++entries;
  // The four storage files and nothing else.
  EXPECT_EQ(entries, 4u);
}

TEST_F(StorageTest, SymbolicLinkIsFollowed) {
  TempDir real;
  WriteText(real.File("trunks.yaml"), EncodeTrunks(DefaultTrunksStorage()));
  // The target lies in another folder. A rename onto the link's own path would replace the link
  // with a regular file and leave the target old, so the test checks both the link and the
  // target's text.
  fs::create_symlink(real.File("trunks.yaml"), dir_.File("trunks.yaml"));
  auto storage = Start();
  ASSERT_TRUE(storage->CreateTrunk(
      Trunk{"", "pbx", {{"", "10.0.0.1", 5060, "udp", ""}}, std::string(kDefaultID), "", false, false}));
  EXPECT_TRUE(fs::is_symlink(dir_.File("trunks.yaml")));
  EXPECT_NE(ReadText(real.File("trunks.yaml")).find("name: pbx"), std::string::npos);
}

// ---- crash safety ----

SettingsStorage SettingsWith(bool deny) {
  // Sets the one flag that the writer below toggles and leaves the rest at its defaults, so the
  // encoded result can be compared with the file as a whole.
  SettingsStorage s;
  s.Settings.CallPolicy.DenyCallsToCloudRooms = deny;
  return s;
}

// A kill stops the writer between any two of its steps; the rename is what keeps the file
// whole, so the folder may sit in memory (a tmpfs), where the flushes cost nothing and the
// rounds are quick.
class KilledWriterTest : public StorageTest {
 protected:
  KilledWriterTest() : StorageTest(fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) {}
};

TEST_F(KilledWriterTest, FileHoldsOldOrNewContent) {
  // Built once: each child writes through its own copy of it.
  auto writer = Start();
  const std::string old_text = EncodeSettings(SettingsWith(false));
  const std::string new_text = EncodeSettings(SettingsWith(true));
  // The default file must equal the encoding with the flag off. Otherwise a kill before the first
  // rename would leave a text that counts as neither old nor new.
  ASSERT_EQ(Read("settings.yaml"), old_text);
  // The fixed seed repeats the same delays in each run; where a kill lands still depends on
  // scheduling.
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  int saw[2] = {0, 0};
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The parent does not change its own storage, so each child starts with the default settings
    // in memory, whatever the file holds by then.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The first rewrite pays for the child's copy-on-write start; the kill comes at a
      // random moment of the steady loop after it.
      (void)writer->UpdateSettings(Settings{CallPolicy{true, false, false}});
      (void)!::write(ready[1], "r", 1);
      // Begins with false because the rewrite before the loop stored true, so each pass really
      // changes the content.
      for (bool deny = false;; deny = !deny) {
        (void)writer->UpdateSettings(Settings{CallPolicy{deny, false, false}});
      }
    }
    ::close(ready[1]);
    char byte = 0;
    // Waits until the child has finished its first rewrite. The parent has closed its write end,
    // so a child that died early gives end of file and a failed check, not an endless wait.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped, no write can be under way, so the text read below is final for
    // this round.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;
    const std::string text = Read("settings.yaml");
    ASSERT_TRUE(ParseStorageDocument(text).has_value()) << "round " << round << ":\n" << text;
    ASSERT_TRUE(text == old_text || text == new_text) << "round " << round << ":\n" << text;
    // The comparison serves as the index: false counts in saw[0] for the old content, true in
    // saw[1] for the new.
    ++saw[text == new_text];
  }
  std::printf("killed %d writers: %d left the old content, %d the new\n", kRounds, saw[0], saw[1]);
  // The next start clears what killed writers left behind and reads the last content.
  auto storage = Start();
  // Either content may have been the last one, so the expected flag is taken from the file itself.
  EXPECT_EQ(storage->GetSettings().CallPolicy.DenyCallsToCloudRooms, Read("settings.yaml") == new_text);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 4u);
}

// ---- failing writes, on a small file system of the test's own ----

// Runs `body` in a child with a private mount namespace and a 256 KiB tmpfs at `dir`; gives
// its exit status, or -1 when this machine lets no test mount (the test is then skipped).
int InPrivateTmpfs(const std::string& dir, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    // The order matters: the child first gets its own mount namespace, then makes all mounts
    // private so that nothing spreads back, and only then mounts the tmpfs, which goes away with
    // the child. Leaving through _exit skips the exit handlers and buffered output inherited from
    // the test program.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
      ::_exit(77);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // 77 is reserved for a failed mount, so the body must not return it, or its failure would pass
  // as a skip.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return -1;
  // A child ended by a signal gives 128 plus its number, for example 134 for SIGABRT (6), so a
  // crash is not taken for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Exits the child with a line on standard error when a check fails.
#define CHILD_CHECK(cond)                                                    \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                              \
    }                                                                        \
  } while (0)

// Expects writes to fail already when it is called. It runs in the forked child, where a failed
// gtest expectation would not reach the parent, so it reports through its return value: 0 when
// every change failed and nothing moved, otherwise 1.
int ChangesFailAndNothingMoves(Service& storage, const StorageFiles& files) {
  const std::string before[] = {ReadText(files.Settings), ReadText(files.Users), ReadText(files.CallProfiles),
                                ReadText(files.Trunks)};
  const auto users = storage.GetUsersList();
  const auto trunks = storage.GetListOfTrunks();
  const auto profiles = storage.GetCallProfiles();
  const auto settings = storage.GetSettings();
  const auto cloud = storage.GetCloudSettings();

  // A failure counts only if it is a storage error with a text; a refusal for another reason, such
  // as a record not found, would not show that the write was tried.
  const auto failed = [](const auto& result) {
    return !result.has_value() && result.error().Is(ErrorKind::kStorage) && !result.error().Text().empty();
  };
  CHILD_CHECK(failed(storage.CreateUser(User{"", "aud", "a@example.org", "auditor", "pw", Time(), true})));
  CHILD_CHECK(failed(storage.ChangeUserPasswordByID(kDefaultID, "new")));
  CHILD_CHECK(failed(storage.DeleteUserByID(users.back().ID)));
  CHILD_CHECK(failed(storage.UpdateTrunkByID(trunks.back().ID, Trunk{"", "renamed", {}, "", "", false, false})));
  // The same trunk as in the update above: that one failed, so the id must still be there.
  CHILD_CHECK(failed(storage.DeleteTrunkByID(trunks.back().ID)));
  CHILD_CHECK(failed(storage.CreateCallProfile(CallProfile{"", "p2", false, 64, {"opus"}, {}, {}})));
  CHILD_CHECK(failed(storage.UpdateCallProfileByID(kDefaultID, CallProfile{"", "", false, 128, {}, {}, {}})));
  CHILD_CHECK(failed(storage.UpdateSettings(Settings{CallPolicy{true, true, true}})));
  CHILD_CHECK(failed(storage.UpdateCloudSettings(CloudSettings{CloudCallPolicy{{{"o", "O", "", ""}}}})));

  // A change applied to memory before its write failed would show in these comparisons, and a
  // partly written file in the ones after them.
  CHILD_CHECK(storage.GetUsersList() == users);
  CHILD_CHECK(storage.GetListOfTrunks() == trunks);
  CHILD_CHECK(storage.GetCallProfiles() == profiles);
  CHILD_CHECK(storage.GetSettings() == settings);
  CHILD_CHECK(storage.GetCloudSettings() == cloud);
  CHILD_CHECK(ReadText(files.Settings) == before[0]);
  CHILD_CHECK(ReadText(files.Users) == before[1]);
  CHILD_CHECK(ReadText(files.CallProfiles) == before[2]);
  CHILD_CHECK(ReadText(files.Trunks) == before[3]);
  return 0;
}

class FailingWriteTest : public StorageTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(FailingWriteTest, ChangeFailsAndMemoryAndFileStay) {
  const std::string mount_point = dir_.File("fs");
  // Made before the fork, since the child needs an existing folder to mount on.
  fs::create_directory(mount_point);
  const int status = InPrivateTmpfs(mount_point, [&]() -> int {
    const StorageFiles files{mount_point + "/settings.yaml", mount_point + "/users.yaml",
                             mount_point + "/call_profiles.yaml", mount_point + "/trunks.yaml"};
    auto made = Service::New(files, Options(), {});
    CHILD_CHECK(made.has_value());
    Service& storage = **made;
    // These two changes have to succeed before the failure is set up. They prove that the mount is
    // writable and leave a user and a trunk for the later deletes and updates.
    CHILD_CHECK(storage.CreateUser(User{"", "ops", "o@example.org", "operator", "pw", Time(), true}).has_value());
    CHILD_CHECK(storage.CreateTrunk(Trunk{"", "pbx", {{"", "10.0.0.1", 5060, "udp", ""}}, std::string(kDefaultID),
                                          "", false, false})
                    .has_value());
    if (GetParam() == "read-only folder") {
      CHILD_CHECK(::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
    } else {
      // Fill the file system to the last block.
      FILE* filler = std::fopen((mount_point + "/filler").c_str(), "w");
      CHILD_CHECK(filler != nullptr);
      std::vector<char> block(4096, 'x');
      // Each block is flushed at once, so the loop ends when the file system takes no more;
      // without the flush, fwrite could report success for data that is only buffered.
      while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
      }
      std::fclose(filler);
    }
    const int result = ChangesFailAndNothingMoves(storage, files);
    if (result != 0) return result;
    // No temporary file stays behind.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(mount_point)) ++entries;
    // Four storage files, plus the filler in the full case.
    CHILD_CHECK(entries == (GetParam() == "read-only folder" ? 4 : 5));
    return 0;
  });
  if (status < 0) GTEST_SKIP() << "this machine lets no test mount a file system";
  EXPECT_EQ(status, 0);
}

// gtest allows no spaces in the names of parameterized tests, so the parameter texts are mapped to
// single words.
INSTANTIATE_TEST_SUITE_P(Kinds, FailingWriteTest, ::testing::Values("read-only folder", "full file system"),
                         [](const auto& info) { return info.param == "read-only folder" ? "ReadOnly" : "Full"; });

}  // namespace
}  // namespace database::localstorage
