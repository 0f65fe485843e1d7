/*
 * Builds the one request handler of the local HTTP API. LocalRoutes creates the controllers, fills
 * a router with their routes and returns a coroutine that runs for every request: it matches
 * method and path, authenticates, and then calls the route's handler. Router, controllers and the
 * API document live in one LocalState held by that coroutine's closure, and the routes keep plain
 * pointers into it. The routes are added before the handler is returned, because requests of
 * different connections then read the router concurrently without a lock here.
 */
#include <iostream>

#include <fmt/format.h>

#include "docs/docs.h"
#include "internal/controllers/call_profiles/call_profiles_controller.h"
#include "internal/controllers/calls/calls_controller.h"
#include "internal/controllers/calls_history/calls_history_controller.h"
#include "internal/controllers/settings/settings_controller.h"
#include "internal/controllers/tools/tools_controller.h"
#include "internal/controllers/trunks/trunks_controller.h"
#include "internal/controllers/users/users_controller.h"
#include "internal/httpserver/answers.h"
#include "internal/httpserver/local_routes.h"
#include "internal/middlewares/basic_auth.h"

namespace httpserver {
namespace {

using middlewares::Refusal;

// The refusal kind decides how much the client learns: a challenge adds WWW-Authenticate so that
// the client can send credentials, an internal failure gets a fixed text without the error, and
// the other kinds send the error's own text.
Response RefusalAnswer(const Request& request, const common::Error& error) {
  const Refusal kind = middlewares::RefusalOf(error);
  const auto status = static_cast<http::status>(middlewares::HttpStatus(kind));
  switch (kind) {
    case Refusal::kChallenge: {
      Response r = RawJsonAnswer(request, status, R"({"message":"Unauthorized"})");
      // RFC 7617: the realm is a quoted string.
      r.set(http::field::www_authenticate, fmt::format("basic realm=\"{}\"", middlewares::kRealm));
      return r;
    }
    case Refusal::kInternal:
      return RawJsonAnswer(request, status, R"({"message":"Internal Server Error"})");
    default:
      // By default dump throws on text that is not valid UTF-8; replace puts U+FFFD in place of
      // the bad bytes, so such a text still gives the intended refusal.
      return RawJsonAnswer(request, status, Json{{"message", error.Text()}}.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

// A handler that needs nothing asynchronous.
template <class Fn>
RouteHandler Sync(Fn fn) {
  // fn is kept inside the returned closure and runs when the result is awaited, so an exception it
  // throws reaches the try block of the dispatcher. The reference c stays valid because the
  // dispatcher keeps its Context until the await is over.
  return [fn](const Context& c) -> asio::awaitable<Response> { co_return fn(c); };
}

// Allocated once on the heap and not moved afterwards, so the addresses of the controllers and of
// document that the routes capture stay good as long as the handler holds the state.
struct LocalState {
  Router router;
  std::shared_ptr<middlewares::Auth> auth;
  std::unique_ptr<users::UsersController> users;
  std::unique_ptr<settings::SettingsController> settings;
  std::unique_ptr<toolscontroller::ToolsController> tools;
  std::unique_ptr<call_profiles::CallProfilesController> call_profiles;
  std::unique_ptr<trunks::TrunksController> trunks;
  std::unique_ptr<calls::CallsController> calls;
  std::unique_ptr<calls_history::CallsHistoryController> history;
  std::string document;  // the API document, filled in once its host is known
};

constexpr std::string_view kNotFound = R"({"code":404,"message":"Method not found"})";

// GET /api/v1/docs/*: the document and the embedded files of its browsing page, nothing else.
Response DocsAnswer(const Context& c, const std::string& document) {
  const std::string name = c.match.Param("*");
  if (name.empty()) {
    Response r = TextResponse(c.request, http::status::moved_permanently, "", kHtmlText);
    r.set(http::field::location, std::string(middlewares::kDocsRoute.substr(0, middlewares::kDocsRoute.size() - 1)) +
                                     "index.html");
    return r;
  }
  Response r;
  if (name == "doc.json") {
    r = TextResponse(c.request, http::status::ok, document, "application/json; charset=utf-8");
  } else if (auto asset = docs::FindAsset(name)) {
    r = TextResponse(c.request, http::status::ok, std::string(asset->bytes), asset->content_type);
  } else {
    return RawJsonAnswer(c.request, http::status::not_found, std::string(kNotFound));
  }
  // Tells the browser to keep to the declared content type. The redirect and the 404 have returned
  // already, so this applies to the two 200 answers.
  r.set("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace

// options.cfg and options.db are dereferenced without a check, so both must be set.
Handler LocalRoutes(LocalRoutesOptions options) {
  auto state = std::make_shared<LocalState>();
  const config::Config& cfg = *options.cfg;
  const logger::Logger api = options.log.Named("SipAdminApi");
  state->auth = middlewares::Auth::NewBasicAuthMiddleware(*options.db, cfg, api, std::move(options.auth));
  if (cfg.AES.Key.Reveal() == config::kDefaultAESKey) {
    api.Warn("AES.Key is the built-in default: set a key of this installation's own");
  }
  state->users = std::make_unique<users::UsersController>(*options.db, api);
  state->settings = std::make_unique<settings::SettingsController>(*options.db, api);
  state->tools = std::make_unique<toolscontroller::ToolsController>(
      tools::AESSettings{.DefaultKey = cfg.AES.Key.Reveal(), .IV = cfg.AES.IV}, api);
  state->call_profiles = std::make_unique<call_profiles::CallProfilesController>(*options.db, api);
  state->trunks = std::make_unique<trunks::TrunksController>(*options.db, api);
  state->calls = std::make_unique<calls::CallsController>(*options.db, api, std::move(options.calls));
  state->history = std::make_unique<calls_history::CallsHistoryController>(*options.db, api);

  Router& r = state->router;
  if (options.extra_routes) options.extra_routes(r);  // first: on equal patterns they win
  // The route lambdas get plain pointers. Capturing state itself would make a cycle, since the
  // router that holds the lambdas is part of it.
  auto* u = state->users.get();
  auto* s = state->settings.get();
  auto* t = state->tools.get();
  docs::SwaggerInfo info;
  info.Host = fmt::format("{}:{}", cfg.HTTP.SwaggerHost, cfg.HTTP.LocalPort);
  // Rendered once, from the access rights as they stand now; each request for doc.json gets this
  // same text.
  state->document = docs::Document(info, options.db->GetUsersAccessRightsList());
  const std::string* document = &state->document;
  r.Add("GET", std::string(middlewares::kDocsRoute), Sync([document](const Context& c) { return DocsAnswer(c, *document); }));
  r.Add("GET", "/api/v1/settings", Sync([s](const Context& c) { return s->GetSettings(c); }));
  r.Add("PUT", "/api/v1/settings", Sync([s](const Context& c) { return s->UpdateSettings(c); }));
  r.Add("GET", "/api/v1/settings/cloud", Sync([s](const Context& c) { return s->GetCloudSettings(c); }));
  r.Add("PUT", "/api/v1/settings/cloud", Sync([s](const Context& c) { return s->UpdateCloudSettings(c); }));
  r.Add("POST", "/api/v1/tools/encrypt", Sync([t](const Context& c) { return t->Encrypt(c, c.login, c.role); }));
  r.Add("POST", "/api/v1/tools/decrypt", Sync([t](const Context& c) { return t->Decrypt(c, c.login, c.role); }));
  r.Add("POST", "/api/v1/users", Sync([u](const Context& c) { return u->CreateUser(c); }));
  r.Add("GET", "/api/v1/users", Sync([u](const Context& c) { return u->GetUserList(c); }));
  // The name user_id matters beyond the controller: the dispatcher reads this parameter and hands
  // it to authentication.
  r.Add("GET", "/api/v1/users/:user_id", Sync([u](const Context& c) { return u->GetUserByID(c); }));
  r.Add("PUT", "/api/v1/users/:user_id", Sync([u](const Context& c) { return u->UpdateUserByID(c); }));
  r.Add("DELETE", "/api/v1/users/:user_id", Sync([u](const Context& c) { return u->DeleteUserByID(c); }));
  // The pattern is a constant of middlewares, which also receives the matched pattern as
  // info.route; a literal here could drift from it.
  r.Add("PUT", std::string(middlewares::kChangePasswordRoute),
        Sync([u](const Context& c) { return u->ChangeUserPasswordByID(c); }));
  auto* p = state->call_profiles.get();
  r.Add("POST", "/api/v1/call_profiles", Sync([p](const Context& c) { return p->CreateCallProfile(c); }));
  r.Add("GET", "/api/v1/call_profiles", Sync([p](const Context& c) { return p->GetCallProfiles(c); }));
  r.Add("PUT", "/api/v1/call_profiles/:call_profile_id",
        Sync([p](const Context& c) { return p->UpdateCallProfileByID(c); }));
  r.Add("GET", "/api/v1/call_profiles/:call_profile_id", Sync([p](const Context& c) { return p->GetCallProfileByID(c); }));
  r.Add("DELETE", "/api/v1/call_profiles/:call_profile_id",
        Sync([p](const Context& c) { return p->DeleteCallProfileByID(c); }));
  r.Add("GET", "/api/v1/call_profiles/:call_profile_id/usage",
        Sync([p](const Context& c) { return p->GetCallProfileUsageByID(c); }));
  auto* k = state->trunks.get();
  r.Add("POST", "/api/v1/trunks", Sync([k](const Context& c) { return k->CreateTrunk(c); }));
  r.Add("GET", "/api/v1/trunks", Sync([k](const Context& c) { return k->GetTrunksList(c); }));
  r.Add("GET", "/api/v1/trunks/:trunk_id", Sync([k](const Context& c) { return k->GetTrunkByID(c); }));
  r.Add("PUT", "/api/v1/trunks/:trunk_id", Sync([k](const Context& c) { return k->UpdateTrunkByID(c); }));
  r.Add("DELETE", "/api/v1/trunks/:trunk_id", Sync([k](const Context& c) { return k->DeleteTrunkByID(c); }));
  auto* l = state->calls.get();
  // Not wrapped in Sync: CreateCall returns an awaitable itself, as DeleteCallByID does below.
  r.Add("POST", "/api/v1/calls", [l](const Context& c) { return l->CreateCall(c); });
  r.Add("GET", "/api/v1/calls", Sync([l](const Context& c) { return l->GetActiveCallsList(c); }));
  r.Add("GET", "/api/v1/calls/:call_id", Sync([l](const Context& c) { return l->GetCallByID(c); }));
  r.Add("DELETE", "/api/v1/calls/:call_id", [l](const Context& c) { return l->DeleteCallByID(c); });
  auto* h = state->history.get();
  r.Add("GET", "/api/v1/calls_history", Sync([h](const Context& c) { return h->GetFinishedCallsList(c); }));
  r.Add("GET", "/api/v1/calls_history/:call_id", Sync([h](const Context& c) { return h->GetFinishedCallByID(c); }));

  // A coroutine lambda reaches its captures through the closure object, so the Handler has to
  // outlive each awaitable it returned.
  return [state](const Request& request, const Peer& peer) -> asio::awaitable<Response> {
    try {
      const std::string_view target = request.target();
      // For /api/v1/users?a=1, q is 13: the path is the first 13 characters and the query is a=1.
      // Without a question mark q is npos, so substr takes the whole target and the query is
      // empty.
      const auto q = target.find('?');
      const std::string method(request.method_string());
      // Matching comes before authentication, which needs the route's pattern and its user_id.
      RouteMatch match = state->router.Match(method, target.substr(0, q));
      Context context{.request = request,
                      .peer = peer,
                      .match = match,
                      .path = std::string(target.substr(0, q)),
                      .query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1)),
                      .login = {},
                      .role = {}};
      const middlewares::RequestInfo info{.method = method,
                                          .route = match.pattern,
                                          .path = context.path,
                                          .user_id = match.Param("user_id"),
                                          .source = peer.address};
      std::optional<std::string> authorization;
      if (auto it = request.find(http::field::authorization); it != request.end()) {
        authorization = std::string(it->value());
      }
      auto who = co_await state->auth->Authenticate(authorization, info);
      // Comes before the 404 and 405 below, so a refused caller does not learn from them whether a
      // path exists.
      if (!who) co_return RefusalAnswer(request, who.error());
      context.login = who->login;
      context.role = who->role;
      const RouteHandler* handler = state->router.Handler(method, match);
      if (handler == nullptr) {
        // An empty pattern means that no route has this path; a pattern without a handler means
        // the path exists under another method. With the routes above, DELETE /api/v1/settings is
        // such a 405.
        if (match.pattern.empty()) {
          co_return RawJsonAnswer(request, http::status::not_found, std::string(kNotFound));
        }
        co_return RawJsonAnswer(request, http::status::method_not_allowed, R"({"message":"Method Not Allowed"})");
      }
      // Awaited here, inside the try, so that an exception from the controller is caught below.
      co_return co_await (*handler)(context);
    } catch (const std::exception& e) {
      std::cerr << fmt::format("[PANIC RECOVER] {} {}\n", e.what(), "(stack not available)") << std::flush;
    } catch (...) {
      std::cerr << "[PANIC RECOVER] unknown fault (stack not available)\n" << std::flush;
    }
    // Both catch blocks fall through to here. The listener would also answer an escaping exception
    // with 500, but this answer has the API's JSON form.
    co_return RawJsonAnswer(request, http::status::internal_server_error, R"({"code":500,"message":"Internal Server Error"})");
  };
}

}  // namespace httpserver
