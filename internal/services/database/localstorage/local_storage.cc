/*
 * Starts the storage and runs what is not tied to one kind of record. New creates missing files,
 * loads all four into their FileStore, and finally brings the users' rights and passwords up to
 * date. A file that cannot be created ends the start, while one that cannot be read or fully
 * decoded only marks its store as damaged. Call operations go straight to the call table and touch
 * no file. The periodic clean-up loop and Stop share a flag guarded by stop_mu_.
 */
#include "internal/services/database/localstorage/local_storage.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>

#include "internal/services/database/localstorage/defaults.h"
#include "internal/services/database/localstorage/service_helpers.h"
#include "internal/services/database/password.h"
#include "pkg/config/yaml_tree.h"
#include "pkg/sipstack/util/rand.h"

namespace database::localstorage {

using namespace datatypes;

namespace {

constexpr std::size_t kGeneratedPasswordLength = 24;
constexpr auto kClearCallsEvery = std::chrono::hours(12);

}  // namespace

std::string NewID() { return sipstack::util::NewUUIDv4(); }

std::string InitialPasswordPath(const std::string& users_file) { return users_file + ".initial-password"; }

// calls_ is declared before options_ and log_, so it is initialised first, while the clock and the
// log have not been moved from yet. Reordering those members would break this.
Service::Service(StorageFiles files, StorageOptions options, StorageLog log)
    : calls_(options.clock, log), options_(std::move(options)), log_(std::move(log)) {
  settings_.path = std::move(files.Settings);
  settings_.label = "settings";
  users_.path = std::move(files.Users);
  users_.label = "users";
  users_.new_file_mode = 0600;  // it holds the password hashes
  call_profiles_.path = std::move(files.CallProfiles);
  call_profiles_.label = "call_profiles";
  trunks_.path = std::move(files.Trunks);
  trunks_.label = "trunks";
}

Service::~Service() { Stop(); }

common::Result<std::unique_ptr<Service>> Service::New(StorageFiles files, StorageOptions options, StorageLog log) {
  // The empty clock and log are replaced before construction because the constructor hands both to
  // the call table, and Now() and Log() call them without a check.
  if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };
  if (options.legacy_password_salt.empty()) options.legacy_password_salt = kDefaultLegacyPasswordSalt;
  if (!log) log = [](LogLevel, const std::string&, const std::source_location&) {};
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<Service> service(new Service(std::move(files), std::move(options), std::move(log)));
  if (auto created = service->InitFiles(); !created) return std::unexpected(created.error());
  service->ReadFile(service->settings_, "Settings", "yaml", DecodeSettings);
  service->ReadFile(service->users_, "Users", "yaml", DecodeUsers);
  service->ReadFile(service->call_profiles_, "CallProfiles", "yaml", DecodeCallProfiles);
  service->ReadFile(service->trunks_, "Trunks", "yaml file", DecodeTrunks);
  service->UpdateRights();
  return service;
}

// Stops at the first failure; files created before it stay. The defaults are passed as functions
// so that they are made only for a missing file: otherwise every start would generate and write a
// new administrator password.
common::Result<void> Service::InitFiles() {
  if (auto r = InitFile(settings_, "settings", [] { return common::Result<SettingsStorage>(DefaultSettingsStorage()); }); !r)
    return r;
  if (auto r = InitFile(users_, "user", [this] { return DefaultUsers(); }); !r) return r;
  if (auto r = InitFile(call_profiles_, "call_profiles",
                        [] { return common::Result<CallProfilesStorage>(DefaultCallProfilesStorage()); });
      !r)
    return r;
  return InitFile(trunks_, "trunks", [] { return common::Result<TrunksStorage>(DefaultTrunksStorage()); });
}

template <class S, class MakeDefault>
common::Result<void> Service::InitFile(FileStore<S>& store, std::string_view created_label, MakeDefault make_default) {
  // The settings and users lines name the file alone, the other two call it a yml file.
  const bool plain = store.label == "settings" || store.label == "users";
  Log(LogLevel::kInfo, fmt::format("checking {} yml file", store.label));
  RemoveStaleTempFiles(store.path);
  struct stat st{};
  // Only ENOENT leads to a new file. After another error, such as a denied permission, the file
  // may well exist, so it is left alone and ReadFile deals with it. An empty path also gives
  // ENOENT, and the write then fails and ends the start.
  if (::stat(store.path.c_str(), &st) != 0 && errno == ENOENT) {
    Log(LogLevel::kWarn,
        fmt::format("{} file doesn't exist, creating new file storage with default info", store.label));
    auto content = make_default();
    if (!content) return std::unexpected(content.error());
    auto written = WriteFileAtomically(store.path, Encode(*content), store.new_file_mode);
    if (!written) return std::unexpected(written.error());
    Log(LogLevel::kInfo, fmt::format("new {} file created at path: {}", created_label, store.path));
  }
  Log(LogLevel::kInfo, fmt::format("{} {}checked", store.label, plain ? "file " : "yml file "));
  return {};
}

common::Result<UsersStorage> Service::DefaultUsers() {
  std::string password = options_.admin_initial_password;
  if (password.empty()) {
    auto generated = RandomPassword(kGeneratedPasswordLength);
    if (!generated) return std::unexpected(generated.error());
    password = std::move(*generated);
    // Written before the users file, so that a users file never holds a password nobody knows.
    const std::string path = InitialPasswordPath(users_.path);
    if (auto written = WriteFileAtomically(path, password + "\n", 0600); !written) {
      return std::unexpected(written.error());
    }
    Log(LogLevel::kWarn, fmt::format("initial password of the built-in user admin written to {}", path));
  }
  // Only the hash goes into the users file, for a configured password as well as a generated one.
  auto stored = HashPassword(password);
  if (!stored) return std::unexpected(stored.error());
  return DefaultUsersStorage(std::move(*stored));
}

template <class S, class Decode>
void Service::ReadFile(FileStore<S>& store, std::string_view struct_name, std::string_view file_word, Decode decode) {
  auto text = config::ReadConfigText(store.path);  // a regular file of at most 16 MiB
  common::Result<YAML::Node> root =
      text ? ParseStorageDocument(*text) : common::Result<YAML::Node>(std::unexpected(text.error()));
  if (!root) {
    Log(LogLevel::kError, fmt::format("failed to read {} yaml file due to error: {}", store.label, root.error().Text()));
    // Reading and parsing need no lock, only the change to the store does. The data stays
    // default-constructed here, so this storage starts empty.
    std::lock_guard lock(store.mu);
    store.damaged = root.error().Text();
    return;
  }
  auto decoded = decode(*root);
  // Two records with one ID count as a decoding problem too, so such a file is marked damaged even
  // if each record is well formed.
  for (auto& problem : RepeatedIDs(decoded.value)) decoded.problems.push_back(std::move(problem));
  std::lock_guard lock(store.mu);
  store.data = std::move(decoded.value);
  if (!decoded.problems.empty()) {
    // What was decoded serves the reads; a rewrite of it would lose the rest of the file.
    store.damaged = decoded.ProblemsText();
    Log(LogLevel::kError, fmt::format("failed to unmarshal {} {} into {} storage struct: {}: {}", store.label,
                                      file_word, struct_name, store.path, *store.damaged));
  }
}

// Holds users_.mu from the first look at the data to the end of the write, so no other user change
// can slip in between and be lost.
void Service::UpdateRights() {
  std::lock_guard lock(users_.mu);
  Log(LogLevel::kInfo, "updating user rights from default values");
  rights_ = AccessRightsTable();
  if (users_.damaged) {
    // The file is left as it is; the table is part of the system, so memory gets it anyway.
    users_.data.Routes = rights_;
    return;
  }
  // The work is done on a copy: if the write fails, memory keeps the old passwords, matching the
  // file, and takes only the new table.
  UsersStorage next = users_.data;
  next.Routes = rights_;
  // Legacy values hold the password in clear: move every one that can be read back.
  int migrated = 0;
  for (auto& user : next.Users) {
    // A leading '$' marks a value already in the hashed form. With one such user and two readable
    // legacy ones, `migrated` ends at 2; a value that cannot be recovered or hashed stays as it is
    // and is tried again at the next start.
    if (user.Password.starts_with('$')) continue;
    auto plain = RecoverLegacyPassword(user.Password, options_.legacy_password_salt);
    if (!plain) continue;
    auto safe = HashPassword(*plain);
    if (!safe) continue;
    user.Password = std::move(*safe);
    ++migrated;
  }
  // Runs even when no password changed, because the table in the file may differ from the built-in
  // one.
  if (auto written = Commit(users_, std::move(next)); !written) {
    const bool opening = written.error().Text().starts_with("open ");
    Log(LogLevel::kWarn, fmt::format("error {} user storage to file on updateRights: {}",
                                     opening ? "opening" : "writing", written.error().Text()));
    users_.data.Routes = rights_;
    return;
  }
  if (migrated > 0) {
    Log(LogLevel::kInfo, fmt::format("passwords of {} users moved from the legacy form to the safe form", migrated));
  }
}

// ---- call records ----

Call Service::CreateCall(Call call) { return calls_.Create(std::move(call)); }
common::Result<Call> Service::GetCallByID(std::string_view id) { return calls_.GetActive(id); }
common::Result<Call> Service::GetFinishedCallByID(std::string_view id) { return calls_.GetFinished(id); }
common::Result<Call> Service::UpdateCallByID(std::string_view id, Call call) { return calls_.Update(id, call); }
std::vector<Call> Service::GetActiveCallsList() { return calls_.Active(); }
std::vector<Call> Service::GetFinishedCallsList() { return calls_.Finished(); }
// The flag picks the list: false for active calls, true for finished ones.
std::vector<ListedCall> Service::GetActiveCallsSnapshot() { return calls_.Listed(false); }
std::vector<ListedCall> Service::GetFinishedCallsSnapshot() { return calls_.Listed(true); }

std::size_t Service::ClearCallsList() { return calls_.Thin(); }

void Service::RoutineClearCallsListOnCounter() {
  std::unique_lock lock(stop_mu_);
  while (!stopped_) {
    // Returns true once stopped_ is set, even if that happened before the wait, and false when the
    // 12 hours ran out. The first pass therefore comes 12 hours after the start of the loop, not
    // at once.
    if (stop_cv_.wait_for(lock, kClearCallsEvery, [this] { return stopped_; })) return;
    // Released during the pass so that Stop need not wait for it; a stop made meanwhile is seen by
    // the loop condition.
    lock.unlock();
    ClearCallsList();
    lock.lock();
  }
}

void Service::Stop() {
  {
    // Setting the flag under the mutex keeps the change from falling between the waiter's check
    // and its sleep, where the notification would be missed. The flag is not reset, so a second
    // call, as from the destructor, changes nothing.
    std::lock_guard lock(stop_mu_);
    stopped_ = true;
  }
  stop_cv_.notify_all();
}

}  // namespace database::localstorage
