#pragma once
// The records every storage file starts with, and the access-rights table, which is part of
// the system (not a setting) and replaces whatever a users file holds at every start.

#include <string>
#include <vector>

#include "internal/services/database/datatypes/records.h"

namespace database::localstorage {

const std::vector<datatypes::AccessRights>& AccessRightsTable();

datatypes::SettingsStorage DefaultSettingsStorage();
// `password` is the administrator's password in its stored form.
datatypes::UsersStorage DefaultUsersStorage(std::string password);
datatypes::CallProfilesStorage DefaultCallProfilesStorage();
datatypes::TrunksStorage DefaultTrunksStorage();

}  // namespace database::localstorage
