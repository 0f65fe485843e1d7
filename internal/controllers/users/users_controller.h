#pragma once
// The users resource of the administration API: create, list, read, change, block and
// delete local users, and every user's own password change under the password policy.

#include <span>

#include "internal/httpserver/answers.h"
#include "internal/httpserver/schema.h"
#include "internal/services/database/db_service.h"
#include "tools/pkg/logger/logger.h"

namespace users {

class UsersController {
 public:
  UsersController(database::DBService& db, logger::Logger log) : db_(db), log_(std::move(log)) {}

  httpserver::Response CreateUser(const httpserver::Context& c) const;
  httpserver::Response GetUserList(const httpserver::Context& c) const;
  httpserver::Response GetUserByID(const httpserver::Context& c) const;
  httpserver::Response UpdateUserByID(const httpserver::Context& c) const;
  httpserver::Response DeleteUserByID(const httpserver::Context& c) const;
  httpserver::Response ChangeUserPasswordByID(const httpserver::Context& c) const;

 private:
  database::DBService& db_;
  logger::Logger log_;  // "SipAdminApi"
};

// The REST record: the stored password is never part of it.
httpserver::Json UserJson(const database::datatypes::User& user);
// The record with its field names, for the log ("%+v").
std::string UserText(const database::datatypes::User& user);

// The forms and records of this resource, for the API document.
std::span<const httpserver::Schema* const> Schemas();

}  // namespace users
