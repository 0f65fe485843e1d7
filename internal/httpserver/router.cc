/*
 * Picks the route for a request by splitting patterns and paths into segments and scoring the
 * routes that fit. Match tries every route, keeps the best one and then extracts its parameters;
 * Handler turns that result back into the function to call. Segments are compared as sent and
 * parameters decoded afterwards, so "%2F" in a path does not split a segment.
 */
#include "internal/httpserver/router.h"

#include <algorithm>
#include <optional>

namespace httpserver {
namespace {

// Per segment 2 (literal), 1 (parameter) or 0 ("*"); compared in order, larger is better.
using Score = std::vector<int>;

// Gives nullopt when the path does not fit. By then `params` may already hold some entries, so
// pass it only for a pattern known to match.
std::optional<Score> MatchSegments(const std::vector<std::string>& pattern, const std::vector<std::string_view>& path,
                                   std::vector<std::pair<std::string, std::string>>* params) {
  Score score;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const std::string& seg = pattern[i];
    if (seg == "*" && i + 1 == pattern.size()) {
      std::string rest;
      for (std::size_t j = i; j < path.size(); ++j) {
        if (j > i) rest += '/';
        rest += path[j];
      }
      if (params) params->emplace_back("*", PercentDecode(rest, false));
      score.push_back(0);
      return score;
    }
    if (i >= path.size()) return std::nullopt;
    if (seg.starts_with(':')) {
      if (params) params->emplace_back(seg.substr(1), PercentDecode(path[i], false));
      score.push_back(1);
    } else if (seg == path[i]) {
      score.push_back(2);
    } else {
      return std::nullopt;
    }
  }
  // Path segments left over mean that the pattern is too short.
  if (i != path.size()) return std::nullopt;
  return score;
}

}  // namespace

std::vector<std::string_view> PathSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

std::string RouteMatch::Param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

std::optional<std::string> Context::QueryParam(std::string_view name) const { return FindQueryParam(query, name); }

void Router::Add(std::string method, std::string pattern, RouteHandler handler) {
  Route route{std::move(method), std::move(pattern), {}, std::move(handler)};
  // Segments are copied as strings: views into route.pattern could dangle once the route is moved
  // into the vector.
  for (auto seg : PathSegments(route.pattern)) route.segments.emplace_back(seg);
  routes_.push_back(std::move(route));
}

RouteMatch Router::Match(std::string_view method, std::string_view path) const {
  const auto segments = PathSegments(path);
  const Route* best = nullptr;
  Score best_score;
  bool best_method = false;
  for (const Route& route : routes_) {
    // For /users/me the literal pattern scores {2, 2} and /users/:user_id scores {2, 1}, so the
    // literal wins whichever was added first. On equal scores the earlier route stays.
    auto score = MatchSegments(route.segments, segments, nullptr);
    if (!score) continue;
    const bool same_method = route.method == method;
    // A route of the request's method beats any other; among equals, the better score.
    if (best == nullptr || (same_method && !best_method) || (same_method == best_method && *score > best_score)) {
      best = &route;
      best_score = std::move(*score);
      best_method = same_method;
    }
  }
  RouteMatch match;
  if (best == nullptr) return match;
  match.pattern = best->pattern;
  match.method_allowed = best_method;
  MatchSegments(best->segments, segments, &match.params);
  return match;
}

const RouteHandler* Router::Handler(std::string_view method, const RouteMatch& match) const {
  if (!match.method_allowed) return nullptr;
  for (const Route& route : routes_) {
    // The pointer leads into routes_, so a later Add may invalidate it.
    if (route.method == method && route.pattern == match.pattern) return &route.handler;
  }
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> Router::Routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Route& route : routes_) out.emplace_back(route.method, route.pattern);
  return out;
}

}  // namespace httpserver
