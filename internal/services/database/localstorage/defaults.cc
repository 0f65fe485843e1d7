/*
 * Builds the contents that InitFile encodes into a storage file that does not exist yet; the new
 * file is then read back like one that was already there. The builders keep no state and return
 * fresh values, while the access table is a single constant handed out by reference. kDefaultID
 * ties the records together: it is the ID of the built-in user, call profile and trunk alike.
 */
#include "internal/services/database/localstorage/defaults.h"

namespace database::localstorage {

using namespace datatypes;

// Each row names a path pattern, an HTTP method and the roles that go with them. For example, POST
// on /api/v1/calls lists admin and operator, while POST on /api/v1/trunks lists admin alone.
const std::vector<AccessRights>& AccessRightsTable() {
  const std::vector<std::string> all{"admin", "operator", "auditor"};
  const std::vector<std::string> admin{"admin"};
  const std::vector<std::string> staff{"admin", "operator"};
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ runs this initialisation once even when several threads arrive together.
  static const std::vector<AccessRights> table{
      {"/api/v1/settings", "GET", all},
      {"/api/v1/settings", "PUT", admin},
      {"/api/v1/settings/cloud", "GET", all},
      {"/api/v1/settings/cloud", "PUT", admin},
      {"/api/v1/tools/encrypt", "POST", all},
      {"/api/v1/tools/decrypt", "POST", all},
      {"/api/v1/users", "POST", admin},
      {"/api/v1/users", "GET", all},
      {"/api/v1/users/:user_id", "GET", all},
      {"/api/v1/users/:user_id", "PUT", admin},
      {"/api/v1/users/:user_id", "DELETE", admin},
      {"/api/v1/users/:user_id/change_password", "PUT", all},
      {"/api/v1/call_profiles", "POST", admin},
      {"/api/v1/call_profiles", "GET", all},
      {"/api/v1/call_profiles/:call_profile_id", "PUT", admin},
      {"/api/v1/call_profiles/:call_profile_id", "GET", all},
      {"/api/v1/call_profiles/:call_profile_id", "DELETE", admin},
      {"/api/v1/call_profiles/:call_profile_id/usage", "GET", all},
      {"/api/v1/trunks", "POST", admin},
      {"/api/v1/trunks", "GET", all},
      {"/api/v1/trunks/:trunk_id", "GET", all},
      {"/api/v1/trunks/:trunk_id", "PUT", admin},
      {"/api/v1/trunks/:trunk_id", "DELETE", admin},
      {"/api/v1/calls", "POST", staff},
      {"/api/v1/calls", "GET", all},
      {"/api/v1/calls/:call_id", "GET", all},
      {"/api/v1/calls/:call_id", "DELETE", staff},
      {"/api/v1/calls_history", "GET", all},
      {"/api/v1/calls_history/:call_id", "GET", all},
  };
  return table;
}

SettingsStorage DefaultSettingsStorage() { return SettingsStorage{}; }

UsersStorage DefaultUsersStorage(std::string password) {
  UsersStorage storage;
  storage.Routes = AccessRightsTable();
  storage.Users.push_back(User{
      .ID = std::string(kDefaultID),
      .Name = "admin",
      .Mail = "",
      .Role = std::string(kRoleAdmin),
      .Password = std::move(password),
      .PasswordExpires = Time(),  // the first login must change it
      .Enabled = true,
  });
  return storage;
}

CallProfilesStorage DefaultCallProfilesStorage() {
  CallProfilesStorage storage;
  storage.CallProfiles.push_back(CallProfile{
      .ID = std::string(kDefaultID),
      .Name = "default",
      .DualVideo = true,
      .Bandwidth = 1920,
      .Audio = {"opus", "g722", "g711u", "g711a"},
      .Video = {"h264", "h263p", "h263"},
      .Content = {"h264", "h263p", "h263"},
  });
  return storage;
}

TrunksStorage DefaultTrunksStorage() {
  TrunksStorage storage;
  // The trunk names its call profile by ID, so this value must stay equal to the ID set in
  // DefaultCallProfilesStorage.
  storage.Trunks.push_back(Trunk{
      .ID = std::string(kDefaultID),
      .Name = "default",
      .Routes = {},
      .CallProfileID = std::string(kDefaultID),
      .CliNumber = "",
      .IgnoreIncomingPort = false,
      .IgnoreIncomingTransport = false,
  });
  return storage;
}

}  // namespace database::localstorage
