// Fuzz entries of the local listener's router and JSON body binder: any path must match one
// route or none (never crash, parameters only for matched patterns), and any body must bind
// or fail cleanly, its form checked by the validator either way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/httpserver/answers.h"
#include "internal/httpserver/router.h"

namespace {

const httpserver::Router& Routes() {
  static const httpserver::Router router = [] {
    httpserver::Router r;
    const httpserver::RouteHandler none = [](const httpserver::Context&) -> boost::asio::awaitable<httpserver::Response> {
      co_return httpserver::Response();
    };
    for (const char* pattern : {"/api/v1/settings", "/api/v1/settings/cloud", "/api/v1/users", "/api/v1/users/:user_id",
                                "/api/v1/users/:user_id/change_password", "/api/v1/docs/*",
                                "/api/v1/call_profiles/:call_profile_id/usage"}) {
      r.Add("GET", pattern, none);
      r.Add("PUT", pattern, none);
    }
    return r;
  }();
  return router;
}

}  // namespace

// Input: "<method> <path>".
extern "C" int AdminRouterFuzzOne(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto space = input.find(' ');
  const std::string_view method = input.substr(0, space);
  const std::string_view path = space == std::string_view::npos ? std::string_view() : input.substr(space + 1);
  const auto match = Routes().Match(method, path);
  if (match.pattern.empty() && (!match.params.empty() || match.method_allowed)) std::abort();
  if (match.method_allowed && Routes().Handler(method, match) == nullptr) std::abort();
  return 0;
}

// Input: a request body, bound as the users' and the settings' forms are.
extern "C" int AdminBinderFuzzOne(const uint8_t* data, size_t size) {
  httpserver::Request request;
  request.set(httpserver::http::field::content_type, "application/json");
  request.body().assign(reinterpret_cast<const char*>(data), size);
  auto body = httpserver::BindJson(request);
  if (!body) return 0;
  if (!body->is_object()) std::abort();
  httpserver::FormReader r(*body);
  const auto name = r.Text("name");
  const auto enabled = r.Bool("enabled");
  const auto policy = r.Object("call_policy");
  const auto rows = r.Array("deny_calls_to_onprem_rooms");
  httpserver::Validation v("createUserForm");
  v.TextField("Name", name, "required,alphanum,min=1,max=64");
  v.TextField("Mail", r.Text("mail"), "required,email");
  v.TextField("Password", r.Text("password"), "required,min=16,max=64");
  v.Present("Enabled", enabled.has_value());
  if (v.Ok() == v.Text().empty()) return 0;
  std::abort();
}

#ifdef ADMIN_LIBFUZZER_ROUTER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return AdminRouterFuzzOne(data, size); }
#endif
#ifdef ADMIN_LIBFUZZER_BINDER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return AdminBinderFuzzOne(data, size); }
#endif
