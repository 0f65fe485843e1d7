#pragma once
// The storage interface: every other subsystem reaches settings, users, trunks, call profiles
// and call records only through it. Results are copies that share nothing with the stored
// data; the one exception is the fixed access-rights table, handed out by reference.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/services/database/datatypes/call_time.h"
#include "internal/services/database/datatypes/records.h"
#include "pkg/common/error.h"

namespace database {

// A call record of the lists, shared with the call table: never changed once stored (an update
// stores a new record), with its start as read once when it was stored.
struct ListedCall {
  std::shared_ptr<const datatypes::Call> call;
  datatypes::Time start;
};

// Lets callers tell failures apart (the administration API answers each differently); the
// texts are the system's messages.
enum class ErrorKind {
  kInvalid = 1,  // a refused value, a duplicate name, a built-in record, a call in the wrong state
  kNotFound,
  kStorage,  // the file could not be written, or was unreadable at start and is kept as it is
};

class DBService {
 public:
  virtual ~DBService() = default;

  // Users (the administration API's accounts) and the access-rights table.
  virtual std::vector<datatypes::User> GetUsersList() = 0;
  virtual common::Result<datatypes::User> GetUserByID(std::string_view id) = 0;
  virtual common::Result<datatypes::User> GetUserByName(std::string_view name) = 0;
  virtual common::Result<datatypes::User> CreateUser(datatypes::User user) = 0;
  virtual common::Result<datatypes::User> UpdateUserByID(std::string_view id, datatypes::User user) = 0;
  virtual common::Result<void> DeleteUserByID(std::string_view id) = 0;
  virtual common::Result<void> ChangeUserPasswordByID(std::string_view id, std::string_view password) = 0;
  // A login's check: the user when the password matches its stored form. A stored value
  // still in the legacy form is moved to the safe form on its first successful check.
  virtual common::Result<datatypes::User> CheckUserPassword(std::string_view name,
                                                            std::string_view password) = 0;
  virtual const std::vector<datatypes::AccessRights>& GetUsersAccessRightsList() = 0;

  // Trunks and their routes.
  virtual std::vector<datatypes::Trunk> GetListOfTrunks() = 0;
  virtual common::Result<datatypes::Trunk> GetTrunkByID(std::string_view id) = 0;
  virtual common::Result<datatypes::Trunk> GetTrunkByName(std::string_view name) = 0;
  virtual common::Result<datatypes::Trunk> CreateTrunk(datatypes::Trunk trunk) = 0;
  virtual common::Result<datatypes::Trunk> UpdateTrunkByID(std::string_view id, datatypes::Trunk trunk) = 0;
  // The health check's result; kept in memory until the next rewrite of the trunks file.
  virtual common::Result<void> UpdateTrunkAddrStatusByID(std::string_view trunk_id,
                                                         std::string_view route_id,
                                                         std::string_view status) = 0;
  virtual common::Result<void> DeleteTrunkByID(std::string_view id) = 0;

  // Call profiles.
  virtual std::vector<datatypes::CallProfile> GetCallProfiles() = 0;
  virtual common::Result<datatypes::CallProfile> GetCallProfileByID(std::string_view id) = 0;
  virtual common::Result<std::vector<datatypes::CallProfileTrunksUsage>> GetCallProfileUsageByID(
      std::string_view id) = 0;
  virtual common::Result<datatypes::CallProfile> CreateCallProfile(datatypes::CallProfile profile) = 0;
  virtual common::Result<datatypes::CallProfile> UpdateCallProfileByID(std::string_view id,
                                                                       datatypes::CallProfile profile) = 0;
  virtual common::Result<void> DeleteCallProfileByID(std::string_view id) = 0;

  // Settings and call policy.
  virtual datatypes::Settings GetSettings() = 0;
  virtual common::Result<datatypes::Settings> UpdateSettings(datatypes::Settings settings) = 0;
  virtual datatypes::CloudSettings GetCloudSettings() = 0;
  virtual common::Result<datatypes::CloudSettings> UpdateCloudSettings(datatypes::CloudSettings settings) = 0;

  // Call records, in memory only.
  virtual datatypes::Call CreateCall(datatypes::Call call) = 0;
  virtual common::Result<datatypes::Call> GetCallByID(std::string_view id) = 0;
  virtual common::Result<datatypes::Call> GetFinishedCallByID(std::string_view id) = 0;
  virtual common::Result<datatypes::Call> UpdateCallByID(std::string_view id, datatypes::Call call) = 0;
  virtual std::vector<datatypes::Call> GetActiveCallsList() = 0;
  virtual std::vector<datatypes::Call> GetFinishedCallsList() = 0;
  // The same lists for the administration API's answers, without copying the records.
  virtual std::vector<ListedCall> GetActiveCallsSnapshot() = 0;
  virtual std::vector<ListedCall> GetFinishedCallsSnapshot() = 0;
  // Thins the call records every 12 hours; returns only when the storage is stopped.
  virtual void RoutineClearCallsListOnCounter() = 0;
};

}  // namespace database
