// The users and the access-rights table (administration API accounts).

#include "internal/services/database/localstorage/service_helpers.h"
#include "internal/services/database/password.h"

namespace database::localstorage {

using namespace datatypes;

namespace {

// The match is exact, case included: "Admin" is not a role.
bool IsRole(std::string_view role) { return role == kRoleAdmin || role == kRoleOperator || role == kRoleAuditor; }

constexpr std::string_view kWrongRole = "wrong user role, must be admin | operator | auditor";

}  // namespace

std::vector<User> Service::GetUsersList() {
  std::lock_guard lock(users_.mu);
  return users_.data.Users;
}

common::Result<User> Service::GetUserByID(std::string_view id) {
  std::lock_guard lock(users_.mu);
  if (const User* user = FindIf(users_.data.Users, ByID(id))) return *user;
  return NotFound(fmt::format("user id {} not found", id));
}

// The copy carries Password in its stored form, which CheckUserPassword needs for its comparison.
common::Result<User> Service::GetUserByName(std::string_view name) {
  std::lock_guard lock(users_.mu);
  if (const User* user = FindIf(users_.data.Users, ByName(name))) return *user;
  return NotFound(fmt::format("user name {} not found", name));
}

// Enabled and PasswordExpires are stored as the caller gave them. The returned user holds the
// hashed password, not the one passed in.
common::Result<User> Service::CreateUser(User user) {
  std::lock_guard lock(users_.mu);
  if (auto refused = Refusal(users_)) return std::unexpected(*refused);
  if (FindIf(users_.data.Users, ByName(user.Name))) return Invalid(fmt::format("user {} already exists", user.Name));
  if (user.Name.empty()) return Invalid("empty user name");
  if (user.Mail.empty()) return Invalid("empty user mail");
  if (!IsRole(user.Role)) return Invalid(std::string(kWrongRole));
  if (user.Password.empty()) return Invalid("empty user password");
  // Hashed before the user is copied into the table, so the clear password never gets into next or
  // the file.
  auto safe = HashPassword(user.Password);
  if (!safe) return std::unexpected(safe.error());
  user.Password = std::move(*safe);
  user.ID = NewID();
  UsersStorage next = users_.data;
  next.Users.push_back(user);
  if (auto written = Commit(users_, std::move(next)); !written) return std::unexpected(written.error());
  return user;
}

// Empty text fields keep the stored value, so a name, mail, role or password cannot be cleared
// here. The default user is refused altogether; its password can still be changed through
// ChangeUserPasswordByID.
common::Result<User> Service::UpdateUserByID(std::string_view id, User user) {
  std::lock_guard lock(users_.mu);
  if (auto refused = Refusal(users_)) return std::unexpected(*refused);
  if (id == kDefaultID) return Invalid("can not change default admin user");
  UsersStorage next = users_.data;
  // Points into next and is valid only until next is moved into Commit; hence the copy taken
  // before that.
  User* stored = FindIf(next.Users, ByID(id));
  if (stored == nullptr) return NotFound(fmt::format("user id {} not found", id));
  if (!user.Name.empty() && user.Name != stored->Name && FindIf(next.Users, ByName(user.Name))) {
    return Invalid(fmt::format("user {} already exists", user.Name));
  }
  if (!user.Role.empty() && !IsRole(user.Role)) return Invalid(std::string(kWrongRole));
  if (!user.Name.empty()) stored->Name = user.Name;
  if (!user.Mail.empty()) stored->Mail = user.Mail;
  if (!user.Role.empty()) stored->Role = user.Role;
  // A flag cannot say "not given", so it is overwritten each time: an update meant only for the
  // mail must still send the current value.
  stored->Enabled = user.Enabled;
  // Giving the current password again changes nothing, its expiry included.
  if (!user.Password.empty() && !CheckPassword(stored->Password, user.Password, options_.legacy_password_salt)) {
    auto safe = HashPassword(user.Password);
    if (!safe) return std::unexpected(safe.error());
    stored->Password = std::move(*safe);
    // Puts the expiry back to the default Time; only ChangeUserPasswordByID sets a date three
    // months ahead.
    stored->PasswordExpires = Time();
  }
  User updated = *stored;
  if (auto written = Commit(users_, std::move(next)); !written) return std::unexpected(written.error());
  return updated;
}

common::Result<void> Service::DeleteUserByID(std::string_view id) {
  std::lock_guard lock(users_.mu);
  if (auto refused = Refusal(users_)) return std::unexpected(*refused);
  if (id == kDefaultID) return Invalid("can not delete default user");
  UsersStorage next = users_.data;
  const auto erased = std::erase_if(next.Users, ByID(id));
  if (erased == 0) return NotFound(fmt::format("user id {} not found", id));
  return Commit(users_, std::move(next));
}

// Unlike UpdateUserByID, this accepts the default user and does not compare with the current
// password, so giving the same one again still renews the expiry.
common::Result<void> Service::ChangeUserPasswordByID(std::string_view id, std::string_view password) {
  std::lock_guard lock(users_.mu);
  if (auto refused = Refusal(users_)) return std::unexpected(*refused);
  UsersStorage next = users_.data;
  User* stored = FindIf(next.Users, ByID(id));
  if (stored == nullptr) return NotFound(fmt::format("user id {} not found", id));
  auto safe = HashPassword(password);
  if (!safe) return std::unexpected(safe.error());
  stored->Password = std::move(*safe);
  stored->PasswordExpires = Time::AddLocalMonths(Now(), 3);
  return Commit(users_, std::move(next));
}

// Success says only that the password matches: Enabled and PasswordExpires are not looked at. A
// user still in the legacy form is also rewritten on the way, and trouble with that never turns a
// correct password into an error.
common::Result<User> Service::CheckUserPassword(std::string_view name, std::string_view password) {
  // The hash is checked outside the lock: it costs tens of milliseconds, and every
  // administration request is checked.
  auto user = GetUserByName(name);
  if (!user) return user;
  if (!CheckPassword(user->Password, password, options_.legacy_password_salt)) {
    return Invalid(fmt::format("wrong password for user {}", name));
  }
  // The leading '$' marks the hashed form; anything else is taken as legacy and goes on to the
  // rewrite.
  if (user->Password.starts_with('$')) return user;

  // Still in the legacy form, which holds the password in clear: store the safe form now.
  auto safe = HashPassword(password);
  if (!safe) return user;
  std::lock_guard lock(users_.mu);
  // A damaged users file is not written to; the check still succeeds, and the legacy form stays
  // for a later one.
  if (users_.damaged) return user;
  UsersStorage next = users_.data;
  User* stored = FindIf(next.Users, ByID(user->ID));
  // The lock was free while the password was checked, so the user may have been deleted or given
  // another password. Storing the hash regardless would bring the old password back.
  if (stored == nullptr || stored->Password != user->Password) return user;  // changed meanwhile
  stored->Password = std::move(*safe);
  User migrated = *stored;
  // A failed write is only logged, and the user is returned as first read.
  if (auto written = Commit(users_, std::move(next)); !written) {
    Log(LogLevel::kWarn, fmt::format("failed to store the safe password form of user {}: {}", name,
                                     written.error().Text()));
    return user;
  }
  return migrated;
}

// Hands out a reference without a lock, unlike the other getters, so rights_ must not change while
// a caller may be reading it.
const std::vector<AccessRights>& Service::GetUsersAccessRightsList() { return rights_; }

}  // namespace database::localstorage
