#pragma once
// The storage behind DBService: settings, users, call profiles and trunks each live in one
// YAML file and in memory, the call records in memory only. Memory is the truth while the
// service runs; each file is a copy of its storage as of the last successful write, and a
// change reaches memory only once its file has been rewritten.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "internal/services/database/datatypes/records.h"
#include "internal/services/database/db_service.h"
#include "internal/services/database/localstorage/call_table.h"
#include "internal/services/database/localstorage/storage_log.h"
#include "pkg/common/error.h"

namespace database::localstorage {

struct StorageFiles {
  std::string Settings;
  std::string Users;
  std::string CallProfiles;
  std::string Trunks;
};

struct StorageOptions {
  // The built-in administrator's password when the users file is created. Empty: a random
  // one is made and written to a file only root and the service can read (see
  // InitialPasswordPath); the password itself is never logged.
  std::string admin_initial_password;
  // Needed only to check and migrate passwords of the legacy form.
  std::string legacy_password_salt;
  std::function<std::chrono::system_clock::time_point()> clock;  // empty: the system clock
};

// Where a generated initial administrator password is written, beside the users file.
std::string InitialPasswordPath(const std::string& users_file);

class Service final : public DBService {
 public:
  static common::Result<std::unique_ptr<Service>> New(StorageFiles files, StorageOptions options, StorageLog log);
  ~Service() override;

  std::vector<datatypes::User> GetUsersList() override;
  common::Result<datatypes::User> GetUserByID(std::string_view id) override;
  common::Result<datatypes::User> GetUserByName(std::string_view name) override;
  common::Result<datatypes::User> CreateUser(datatypes::User user) override;
  common::Result<datatypes::User> UpdateUserByID(std::string_view id, datatypes::User user) override;
  common::Result<void> DeleteUserByID(std::string_view id) override;
  common::Result<void> ChangeUserPasswordByID(std::string_view id, std::string_view password) override;
  common::Result<datatypes::User> CheckUserPassword(std::string_view name, std::string_view password) override;
  const std::vector<datatypes::AccessRights>& GetUsersAccessRightsList() override;

  std::vector<datatypes::Trunk> GetListOfTrunks() override;
  common::Result<datatypes::Trunk> GetTrunkByID(std::string_view id) override;
  common::Result<datatypes::Trunk> GetTrunkByName(std::string_view name) override;
  common::Result<datatypes::Trunk> CreateTrunk(datatypes::Trunk trunk) override;
  common::Result<datatypes::Trunk> UpdateTrunkByID(std::string_view id, datatypes::Trunk trunk) override;
  common::Result<void> UpdateTrunkAddrStatusByID(std::string_view trunk_id, std::string_view route_id,
                                                 std::string_view status) override;
  common::Result<void> DeleteTrunkByID(std::string_view id) override;

  std::vector<datatypes::CallProfile> GetCallProfiles() override;
  common::Result<datatypes::CallProfile> GetCallProfileByID(std::string_view id) override;
  common::Result<std::vector<datatypes::CallProfileTrunksUsage>> GetCallProfileUsageByID(
      std::string_view id) override;
  common::Result<datatypes::CallProfile> CreateCallProfile(datatypes::CallProfile profile) override;
  common::Result<datatypes::CallProfile> UpdateCallProfileByID(std::string_view id,
                                                               datatypes::CallProfile profile) override;
  common::Result<void> DeleteCallProfileByID(std::string_view id) override;

  datatypes::Settings GetSettings() override;
  common::Result<datatypes::Settings> UpdateSettings(datatypes::Settings settings) override;
  datatypes::CloudSettings GetCloudSettings() override;
  common::Result<datatypes::CloudSettings> UpdateCloudSettings(datatypes::CloudSettings settings) override;

  datatypes::Call CreateCall(datatypes::Call call) override;
  common::Result<datatypes::Call> GetCallByID(std::string_view id) override;
  common::Result<datatypes::Call> GetFinishedCallByID(std::string_view id) override;
  common::Result<datatypes::Call> UpdateCallByID(std::string_view id, datatypes::Call call) override;
  std::vector<datatypes::Call> GetActiveCallsList() override;
  std::vector<datatypes::Call> GetFinishedCallsList() override;
  std::vector<ListedCall> GetActiveCallsSnapshot() override;
  std::vector<ListedCall> GetFinishedCallsSnapshot() override;
  void RoutineClearCallsListOnCounter() override;

  // One pass of the clean-up; returns how many call records it deleted.
  std::size_t ClearCallsList();
  // Ends RoutineClearCallsListOnCounter; the thread running it must be joined before the
  // storage is destroyed.
  void Stop();

 private:
  // One file's storage, its lock and what is needed to rewrite it.
  template <class S>
  struct FileStore {
    std::mutex mu;
    S data;
    std::string path;
    std::string label;  // "settings", "users", "call_profiles", "trunks"
    mode_t new_file_mode = 0644;
    // Why the file could not be read, parsed or wholly decoded at start; such a file is never
    // overwritten.
    std::optional<std::string> damaged;
  };

  Service(StorageFiles files, StorageOptions options, StorageLog log);

  common::Result<void> InitFiles();
  template <class S, class MakeDefault>
  common::Result<void> InitFile(FileStore<S>& store, std::string_view created_label, MakeDefault make_default);
  common::Result<datatypes::UsersStorage> DefaultUsers();
  template <class S, class Decode>
  void ReadFile(FileStore<S>& store, std::string_view struct_name, std::string_view file_word, Decode decode);
  void UpdateRights();

  template <class S>
  std::optional<common::Error> Refusal(const FileStore<S>& store) const;
  template <class S>
  common::Result<void> Commit(FileStore<S>& store, S next);

  std::chrono::system_clock::time_point Now() const { return options_.clock(); }
  void Log(LogLevel level, const std::string& text,
           const std::source_location& where = std::source_location::current()) const {
    log_(level, text, where);
  }

  FileStore<datatypes::SettingsStorage> settings_;
  FileStore<datatypes::UsersStorage> users_;
  FileStore<datatypes::CallProfilesStorage> call_profiles_;
  FileStore<datatypes::TrunksStorage> trunks_;
  CallTable calls_;
  // Set once at start, before any operation can run, and never changed afterwards.
  std::vector<datatypes::AccessRights> rights_;
  StorageOptions options_;
  StorageLog log_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
};

}  // namespace database::localstorage
