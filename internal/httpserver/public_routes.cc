/*
 * Answers the public listener's requests in one coroutine, without a route table. The path is
 * compared first, then the method, and only then does the request reach the webhook, the health
 * check, the service information or the metrics text. So POST /unknown gets 404, while POST /ping
 * gets 405. The registry is held by reference and must outlive the returned handler.
 */
#include <cctype>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/controllers/sipcontroller/controller.h"
#include "internal/httpserver/query.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"
#include "tools/pkg/version/version.h"

namespace httpserver {

namespace {

constexpr std::string_view kJson = "application/json";

Response JsonBody(const Request& request, http::status status, std::string body) {
  body += '\n';
  return TextResponse(request, status, std::move(body), kJson);
}

}  // namespace

Handler PublicRoutes(std::shared_ptr<const config::Config> cfg, const metrics::Registry& registry,
                     std::shared_ptr<const sipcontroller::Controller> webhook) {
  // Rendered once and captured by copy; the metrics text, by contrast, is written anew for each
  // request.
  const std::string service_info = version::NewServiceInfo(cfg->ServiceVersion).ToJSON();
  return [cfg, &registry, service_info, webhook](const Request& request, const Peer& peer) -> asio::awaitable<Response> {
    const std::string_view target = request.target();
    const auto q = target.find('?');
    const std::string_view path = target.substr(0, q);
    // Without a controller the webhook's path counts as unknown and gets 404.
    const bool is_webhook = path == kWebhookRoute && webhook;
    if (path != "/ping" && path != "/service-info" && path != "/metrics" && !is_webhook) {
      co_return JsonBody(request, http::status::not_found, R"({"code":404,"message":"Method not found"})");
    }
    if (request.method() != http::verb::get) {
      co_return JsonBody(request, http::status::method_not_allowed, R"({"message":"Method Not Allowed"})");
    }
    if (is_webhook) {
      // No Router ran, so the match is filled in by hand; login and role stay empty because nobody
      // was authenticated. These locals live in the coroutine frame, which keeps the context's
      // references valid across the co_await.
      const RouteMatch match{.pattern = std::string(kWebhookRoute), .params = {}, .method_allowed = true};
      const Context context{.request = request,
                            .peer = peer,
                            .match = match,
                            .path = std::string(path),
                            .query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1)),
                            .login = {},
                            .role = {}};
      co_return co_await webhook->Veduzarar(context);
    }
    if (path == "/ping") {
      // Only the running instance passes its own health check: a check left behind in
      // service discovery by an earlier run names another identifier.
      if (QueryParam(target, "service_node_id") != cfg->ServiceNodeID) {
        co_return JsonBody(request, http::status::bad_request,
                       R"("service_node_id is not equal to executed one in this instance")");
      }
      // A 204 carries no body, so JsonBody, which appends a newline, is not used.
      co_return Response(http::status::no_content, request.version());
    }
    if (path == "/service-info") co_return JsonBody(request, http::status::ok, service_info);
    co_return TextResponse(request, http::status::ok, registry.WriteText(), metrics::kTextContentType);
  };
}

}  // namespace httpserver
