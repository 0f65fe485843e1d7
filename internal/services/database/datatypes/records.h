#pragma once
// The plain records the storage exchanges with call control, the negotiator and the
// administration API, and the four containers that are the storage files' content.
// Field names are the ones the files and the other subsystems know them by.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/services/database/datatypes/time.h"

namespace database::datatypes {

// Shared by the built-in administrator, call profile and trunk; told apart by their kind.
inline constexpr std::string_view kDefaultID = "00000000-0000-0000-0000-000000000000";

inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleOperator = "operator";
inline constexpr std::string_view kRoleAuditor = "auditor";

struct User {
  std::string ID;
  std::string Name;
  std::string Mail;
  std::string Role;
  std::string Password;  // the stored form only, never the plain password
  Time PasswordExpires;  // the zero time: must be changed at the next login
  bool Enabled = false;
  friend bool operator==(const User&, const User&) = default;
};

struct AccessRights {
  std::string URL;
  std::string Method;
  std::vector<std::string> Access;
  friend bool operator==(const AccessRights&, const AccessRights&) = default;
};

struct Route {
  std::string ID;
  std::string Address;
  std::int64_t Port = 0;
  std::string Transport;
  std::string Status;
  friend bool operator==(const Route&, const Route&) = default;
};

struct Trunk {
  std::string ID;
  std::string Name;
  std::vector<Route> Routes;
  std::string CallProfileID;
  std::string CliNumber;
  bool IgnoreIncomingPort = false;
  bool IgnoreIncomingTransport = false;
  friend bool operator==(const Trunk&, const Trunk&) = default;
};

struct CallProfile {
  std::string ID;
  std::string Name;
  bool DualVideo = false;
  std::int64_t Bandwidth = 0;
  std::vector<std::string> Audio;
  std::vector<std::string> Video;
  std::vector<std::string> Content;
  friend bool operator==(const CallProfile&, const CallProfile&) = default;
};

struct CallProfileTrunksUsage {
  std::string ID;
  std::string Name;
  friend bool operator==(const CallProfileTrunksUsage&, const CallProfileTrunksUsage&) = default;
};

struct CallPolicy {
  bool DenyCallsToCloudRooms = false;
  bool DenyCallsTo3rdPartyCloudRooms = false;
  bool DenyCallsTo3rdPartyOnpremRooms = false;
  friend bool operator==(const CallPolicy&, const CallPolicy&) = default;
};

struct Settings {
  datatypes::CallPolicy CallPolicy;
  friend bool operator==(const Settings&, const Settings&) = default;
};

struct DeniedOrganization {
  std::string OrganizationID;
  std::string Name;
  std::string CallDeniedAudioIvrPath;
  std::string CallDeniedVideoIvrPath;
  friend bool operator==(const DeniedOrganization&, const DeniedOrganization&) = default;
};

struct CloudCallPolicy {
  std::vector<DeniedOrganization> DenyCallsToOnpremRooms;
  friend bool operator==(const CloudCallPolicy&, const CloudCallPolicy&) = default;
};

struct CloudSettings {
  datatypes::CloudCallPolicy CloudCallPolicy;
  friend bool operator==(const CloudSettings&, const CloudSettings&) = default;
};

// One call as call control reports it; kept in memory only. Start and End are in the
// call-record time format (call_time.h); a record is active while End is empty.
struct Call {
  std::string ID;
  std::string Remote;
  std::string Direction;
  std::string KamuSlug;
  std::string KamuRoom;
  std::int64_t Bandwidth = 0;
  std::string Audio;
  std::string Video;
  std::string Content;
  std::string Start;
  std::string End;
  std::string TrunkID;
  std::string TrunkName;
  std::string TrunkAddress;
  std::string Status;
  friend bool operator==(const Call&, const Call&) = default;
};

struct SettingsStorage {
  datatypes::Settings Settings;
  datatypes::CloudSettings CloudSettings;
  friend bool operator==(const SettingsStorage&, const SettingsStorage&) = default;
};

struct UsersStorage {
  std::vector<AccessRights> Routes;
  std::vector<User> Users;
  friend bool operator==(const UsersStorage&, const UsersStorage&) = default;
};

struct CallProfilesStorage {
  std::vector<CallProfile> CallProfiles;
  friend bool operator==(const CallProfilesStorage&, const CallProfilesStorage&) = default;
};

struct TrunksStorage {
  std::vector<Trunk> Trunks;
  friend bool operator==(const TrunksStorage&, const TrunksStorage&) = default;
};

}  // namespace database::datatypes
