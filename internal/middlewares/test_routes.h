/*
 * Holds the expected access table as plain data for tests to compare with. LocalRoutes is the
 * table, Find looks up one row, and Methods and Roles list the values a test can combine with the
 * routes to cover allowed and refused requests alike. The lists are function-local statics, built
 * on first use and then shared read-only, so references and pointers into them stay valid for the
 * rest of the run.
 */
#pragma once
// Tests only: the local listener's routes with the roles allowed on each, written out here
// apart from the storage's own table, so that the two are checked against each other.

#include <string>
#include <vector>

namespace middlewares::testing {

// One row: a method, a route pattern with its ":name" placeholders, and the roles let through.
struct RouteRoles {
  std::string method;
  std::string route;
  std::vector<std::string> roles;
};

inline const std::vector<RouteRoles>& LocalRoutes() {
  static const std::vector<RouteRoles> routes = [] {
    const std::vector<std::string> all = {"admin", "operator", "auditor"};
    const std::vector<std::string> admin = {"admin"};
    // Used by two rows only, starting a call and ending one; the auditor can read calls but not
    // change them.
    const std::vector<std::string> ops = {"admin", "operator"};
    return std::vector<RouteRoles>{
        {"GET", "/api/v1/settings", all},
        {"PUT", "/api/v1/settings", admin},
        {"GET", "/api/v1/settings/cloud", all},
        {"PUT", "/api/v1/settings/cloud", admin},
        {"POST", "/api/v1/tools/encrypt", all},
        {"POST", "/api/v1/tools/decrypt", all},
        {"POST", "/api/v1/users", admin},
        {"GET", "/api/v1/users", all},
        {"GET", "/api/v1/users/:user_id", all},
        {"PUT", "/api/v1/users/:user_id", admin},
        {"DELETE", "/api/v1/users/:user_id", admin},
        {"PUT", "/api/v1/users/:user_id/change_password", all},
        {"POST", "/api/v1/call_profiles", admin},
        {"GET", "/api/v1/call_profiles", all},
        {"PUT", "/api/v1/call_profiles/:call_profile_id", admin},
        {"GET", "/api/v1/call_profiles/:call_profile_id", all},
        {"DELETE", "/api/v1/call_profiles/:call_profile_id", admin},
        {"GET", "/api/v1/call_profiles/:call_profile_id/usage", all},
        {"POST", "/api/v1/trunks", admin},
        {"GET", "/api/v1/trunks", all},
        {"GET", "/api/v1/trunks/:trunk_id", all},
        {"PUT", "/api/v1/trunks/:trunk_id", admin},
        {"DELETE", "/api/v1/trunks/:trunk_id", admin},
        {"POST", "/api/v1/calls", ops},
        {"GET", "/api/v1/calls", all},
        {"GET", "/api/v1/calls/:call_id", all},
        {"DELETE", "/api/v1/calls/:call_id", ops},
        {"GET", "/api/v1/calls_history", all},
        {"GET", "/api/v1/calls_history/:call_id", all},
    };
  }();
  return routes;
}

inline const std::vector<std::string>& Methods() {
  // PATCH has no row in LocalRoutes, so pairing it with any route gives a case where Find returns
  // null.
  static const std::vector<std::string> methods = {"GET", "PUT", "POST", "DELETE", "PATCH"};
  return methods;
}

inline const std::vector<std::string>& Roles() {
  // The same three names as the "all" list above; a new role has to be added in both places.
  static const std::vector<std::string> roles = {"admin", "operator", "auditor"};
  return roles;
}

// The roles allowed on (method, route); none when the pair has no row.
inline const RouteRoles* Find(const std::string& method, const std::string& route) {
  for (const auto& r : LocalRoutes()) {
    // Compares the pattern text exactly: "/api/v1/users/:user_id" is found, while a concrete path
    // such as "/api/v1/users/42" is not.
    if (r.method == method && r.route == route) return &r;
  }
  return nullptr;
}

}  // namespace middlewares::testing
