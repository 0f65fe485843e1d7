/*
 * Checks route selection and parameter decoding directly on Router and Context, with no listener
 * or network. The first test runs a table of requests against a small set of routes, the second
 * reads parameters from a hand-made context.
 */
#include "internal/httpserver/router.h"

#include <gtest/gtest.h>

namespace httpserver {
namespace {

// A placeholder: the tests only ask whether a handler is found and do not call it.
RouteHandler Nothing() {
  return [](const Context&) -> asio::awaitable<Response> { co_return Response(); };
}

TEST(Router, MatchesLiteralsParametersAndTheRest) {
  Router r;
  r.Add("GET", "/api/v1/users", Nothing());
  r.Add("GET", "/api/v1/users/:user_id", Nothing());
  r.Add("PUT", "/api/v1/users/:user_id/change_password", Nothing());
  // Added after the ":user_id" route on purpose of order: the case for /users/me passes only if
  // the score, not the registration order, decides.
  r.Add("GET", "/api/v1/users/me", Nothing());
  r.Add("GET", "/api/v1/call_profiles/:call_profile_id/usage", Nothing());
  r.Add("GET", "/api/v1/docs/*", Nothing());
  struct Case {
    std::string method, path, pattern;
    bool allowed;
    std::string param_name, param;
  };
  // Reading the change_password route with GET shows the fallback: only PUT is registered, so the
  // pattern and user_id are still given, but method_allowed is false. The empty path splits into
  // one empty segment, which equals no "api" and so matches nothing.
  for (const Case& c : std::vector<Case>{
           {"GET", "/api/v1/users", "/api/v1/users", true, "", ""},
           {"GET", "/api/v1/users/42", "/api/v1/users/:user_id", true, "user_id", "42"},
           {"GET", "/api/v1/users/me", "/api/v1/users/me", true, "", ""},
           {"GET", "/api/v1/users/%3Cscript%3E", "/api/v1/users/:user_id", true, "user_id", "<script>"},
           {"PUT", "/api/v1/users/7/change_password", "/api/v1/users/:user_id/change_password", true, "user_id", "7"},
           {"GET", "/api/v1/users/7/change_password", "/api/v1/users/:user_id/change_password", false, "user_id", "7"},
           {"GET", "/api/v1/call_profiles//usage", "/api/v1/call_profiles/:call_profile_id/usage", true,
            "call_profile_id", ""},
           {"GET", "/api/v1/docs/", "/api/v1/docs/*", true, "*", ""},
           {"GET", "/api/v1/docs/a/b.html", "/api/v1/docs/*", true, "*", "a/b.html"},
           {"PATCH", "/api/v1/users", "/api/v1/users", false, "", ""},
           {"GET", "/api/v1/unknown", "", false, "", ""},
           {"GET", "/api/v1/users/1/2/3", "", false, "", ""},
           {"GET", "", "", false, "", ""},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    const RouteMatch m = r.Match(c.method, c.path);
    EXPECT_EQ(m.pattern, c.pattern);
    EXPECT_EQ(m.method_allowed, c.allowed);
    EXPECT_EQ(r.Handler(c.method, m) != nullptr, c.allowed);
    if (!c.param_name.empty()) {
      EXPECT_EQ(m.Param(c.param_name), c.param);
    }
  }
}

TEST(Router, QueryParameters) {
  Request request;
  Peer peer;
  RouteMatch match;
  Context c{.request = request, .peer = peer, .match = match, .path = "/", .query = "a=1&pretty&b=x%20y+z",
            .login = {}, .role = {}};
  EXPECT_EQ(c.QueryParam("a"), "1");
  // A name without "=" is present with an empty text, unlike "c" below, which is absent.
  EXPECT_EQ(c.QueryParam("pretty"), "");
  EXPECT_EQ(c.QueryParam("b"), "x y z");
  EXPECT_EQ(c.QueryParam("c"), std::nullopt);
  // Neither "%" is decoded: "zz" is not hexadecimal, and "%4" ends one digit short.
  EXPECT_EQ(PercentDecode("%zz%4", false), "%zz%4");
}

}  // namespace
}  // namespace httpserver
