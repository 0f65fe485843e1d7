#pragma once
// The routes of one listener: a method and a pattern per route, whose segments are literal,
// ":name" (any one segment, also an empty one, whose text becomes the parameter `name`) or a
// final "*" (the rest of the path). A literal segment wins over a parameter, which wins over
// "*". The matched pattern is what the role check looks up in the access table.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/httpserver/listener.h"
#include "internal/httpserver/query.h"

namespace httpserver {

struct RouteMatch {
  std::string pattern;  // empty when no route matched the path
  std::vector<std::pair<std::string, std::string>> params;
  bool method_allowed = false;  // a route matched the path with this method

  // The parameter's (percent-decoded) text; empty when the pattern has none of that name.
  std::string Param(std::string_view name) const;
};

// What a handler gets: the request, its peer, the matched route and the parsed target.
struct Context {
  const Request& request;
  const Peer& peer;
  const RouteMatch& match;
  std::string path;   // the target's path, as sent
  std::string query;  // the target after "?", as sent
  std::string login;  // who passed the authentication, and the role they act with
  std::string role;
  // The first value of query parameter `name`, percent-decoded; nullopt when absent.
  std::optional<std::string> QueryParam(std::string_view name) const;
};

using RouteHandler = std::function<asio::awaitable<Response>(const Context& context)>;

class Router {
 public:
  // `method` in upper case ("GET"); `pattern` begins with "/".
  void Add(std::string method, std::string pattern, RouteHandler handler);

  // The best route for the path: with this method when there is one, else the best pattern of
  // any method (method_allowed false); an empty pattern when none fits the path.
  RouteMatch Match(std::string_view method, std::string_view path) const;
  // The handler of a match with method_allowed, else null.
  const RouteHandler* Handler(std::string_view method, const RouteMatch& match) const;
  // The method and pattern of every route, in the order of registration.
  std::vector<std::pair<std::string, std::string>> Routes() const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    RouteHandler handler;
  };
  std::vector<Route> routes_;
};

// Splits a path at "/" (after the leading one): "/a//b" gives "a", "", "b".
std::vector<std::string_view> PathSegments(std::string_view path);

}  // namespace httpserver
