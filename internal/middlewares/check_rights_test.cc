/*
 * Checks the free CheckRights function without storage or network. One test runs the built-in
 * access table through all combinations of the test's own routes, methods and roles; the other
 * covers letter case, empty values and an empty role list.
 */
#include "internal/middlewares/check_rights.h"

#include <gtest/gtest.h>

#include "internal/middlewares/test_log.h"
#include "internal/middlewares/test_routes.h"
#include "internal/services/database/localstorage/defaults.h"

namespace middlewares {
namespace {

// Every route of the access table, every role, every method: the storage's built-in table
// against the route list written out in the test.
TEST(CheckRights, EveryRouteRoleAndMethod) {
  testing::CapturedLog captured;
  const auto& table = database::localstorage::AccessRightsTable();
  // Catches rows added to or removed from the built-in table without a matching change in the
  // test's route list.
  ASSERT_EQ(table.size(), 29u);
  for (const auto& row : testing::LocalRoutes()) {
    for (const auto& method : testing::Methods()) {
      for (const auto& role : testing::Roles()) {
        SCOPED_TRACE(method + " " + row.route + " as " + role);
        // The path differs from the route on purpose, so the texts below prove that messages name
        // the path while matching uses the route.
        const RequestInfo request{.method = method, .route = row.route, .path = "/p", .user_id = "", .source = ""};
        const auto verdict = CheckRights(table, captured.log, "bob", role, request);
        // Looks in the test's own list, not in the table under test. Null means the route does not
        // offer this method, so 404 is expected for every role.
        const auto* expected = testing::Find(method, row.route);
        if (expected == nullptr) {
          ASSERT_FALSE(verdict);
          EXPECT_EQ(RefusalOf(verdict.error()), Refusal::kNotFound);
          EXPECT_EQ(verdict.error().Text(), "not found: forbidden access attempt by user bob: route /p, method " + method);
        } else if (std::ranges::find(expected->roles, role) != expected->roles.end()) {
          EXPECT_TRUE(verdict);
        } else {
          ASSERT_FALSE(verdict);
          EXPECT_EQ(RefusalOf(verdict.error()), Refusal::kUnauthorized);
          EXPECT_EQ(verdict.error().Text(), "unauthorized: forbidden access attempt by user bob: route /p, method " + method);
        }
      }
    }
  }
}

TEST(CheckRights, EdgeCases) {
  testing::CapturedLog captured;
  const auto& table = database::localstorage::AccessRightsTable();
  struct Case {
    std::string name, method, route, role;
    std::optional<Refusal> refusal;
  };
  // No value in `refusal` means the request must pass. "Admin" fails with 401 because roles,
  // unlike routes and methods, are compared with regard to case.
  for (const Case& c : std::vector<Case>{
           {"letter case of method and route is ignored", "get", "/API/V1/Settings", "auditor", std::nullopt},
           {"no route matched", "GET", "", "admin", Refusal::kNotFound},
           {"the empty role of a directory user", "GET", "/api/v1/settings", "", Refusal::kUnauthorized},
           {"a role is compared exactly", "GET", "/api/v1/settings", "Admin", Refusal::kUnauthorized},
           {"the document route has no row", "GET", "/api/v1/docs/*", "admin", Refusal::kNotFound},
       }) {
    SCOPED_TRACE(c.name);
    const auto verdict = CheckRights(table, captured.log, "bob", c.role,
                                     {.method = c.method, .route = c.route, .path = "/x", .user_id = "", .source = ""});
    if (!c.refusal) {
      EXPECT_TRUE(verdict);
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(RefusalOf(verdict.error()), *c.refusal);
    }
  }
  // An empty Access list is no row.
  const std::vector<database::datatypes::AccessRights> empty_row = {{"/a", "GET", {}}};
  // Route and method match the row, yet its empty role list must lead to 404, not 401.
  auto verdict = CheckRights(empty_row, captured.log, "bob", "admin",
                             {.method = "GET", .route = "/a", .path = "/a", .user_id = "", .source = ""});
  ASSERT_FALSE(verdict);
  EXPECT_EQ(RefusalOf(verdict.error()), Refusal::kNotFound);
  // The log keeps the method as it was sent, "get", although the table row matched without regard
  // to case.
  EXPECT_TRUE(captured.lines->Contains("successful access attempt by user bob: route /x, method get"));
  EXPECT_TRUE(captured.lines->Contains("forbidden access attempt by user bob: route /a, method GET"));
}

}  // namespace
}  // namespace middlewares
