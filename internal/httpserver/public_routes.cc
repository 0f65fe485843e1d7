#include <cctype>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/httpserver/server.h"
#include "tools/pkg/version/version.h"

namespace httpserver {

namespace {

constexpr std::string_view kJson = "application/json";

Response Json(const Request& request, http::status status, std::string body) {
  body += '\n';
  return TextResponse(request, status, std::move(body), kJson);
}

// The value of query parameter `name` of a target, percent-decoded; empty when absent.
std::string QueryParam(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    if (eq == std::string_view::npos) return {};
    std::string value;
    std::string_view raw = pair.substr(eq + 1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        value += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
        value += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        value += raw[i];
      }
    }
    return value;
  }
  return {};
}

}  // namespace

Handler PublicRoutes(std::shared_ptr<const config::Config> cfg, const metrics::Registry& registry) {
  const std::string service_info = version::NewServiceInfo(cfg->ServiceVersion).ToJSON();
  return [cfg, &registry, service_info](const Request& request, const Peer&) -> asio::awaitable<Response> {
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    if (path != "/ping" && path != "/service-info" && path != "/metrics") {
      co_return Json(request, http::status::not_found, R"({"code":404,"message":"Method not found"})");
    }
    if (request.method() != http::verb::get) {
      co_return Json(request, http::status::method_not_allowed, R"({"message":"Method Not Allowed"})");
    }
    if (path == "/ping") {
      // Only the running instance passes its own health check: a check left behind in
      // service discovery by an earlier run names another identifier.
      if (QueryParam(target, "service_node_id") != cfg->ServiceNodeID) {
        co_return Json(request, http::status::bad_request,
                       R"("service_node_id is not equal to executed one in this instance")");
      }
      co_return Response(http::status::no_content, request.version());
    }
    if (path == "/service-info") co_return Json(request, http::status::ok, service_info);
    co_return TextResponse(request, http::status::ok, registry.WriteText(), metrics::kTextContentType);
  };
}

}  // namespace httpserver
