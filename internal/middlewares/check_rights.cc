/*
 * Decides from the access table whether a role may use a route and method, logs the verdict, and
 * separates a missing row (404) from a role that is not listed (401).
 */
#include "internal/middlewares/check_rights.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/common/text/text.h"

namespace middlewares {
namespace {

using common::text::EqualFold;


}  // namespace

common::Result<void> CheckRights(const std::vector<database::datatypes::AccessRights>& table, const logger::Logger& log,
                                 std::string_view login, std::string_view role, const RequestInfo& request) {
  // The first match wins; a later row for the same route and method is never looked at.
  const auto row = std::ranges::find_if(table, [&](const database::datatypes::AccessRights& r) {
    return EqualFold(r.URL, request.route) && EqualFold(r.Method, request.method);
  });
  // The end test must come first, since `row` may not be dereferenced there. An empty list counts
  // as no row, giving 404.
  const bool found = row != table.end() && !row->Access.empty();
  if (found && std::ranges::find(row->Access, role) != row->Access.end()) {
    log.Infof("successful access attempt by user %s: route %s, method %s", login, request.path, request.method);
    return {};
  }
  log.Errorf("forbidden access attempt by user %s: route %s, method %s", login, request.path, request.method);
  const std::string text =
      fmt::format("forbidden access attempt by user {}: route {}, method {}", login, request.path, request.method);
  if (found) return Refuse(Refusal::kUnauthorized, "unauthorized: " + text);
  return Refuse(Refusal::kNotFound, "not found: " + text);
}

}  // namespace middlewares
