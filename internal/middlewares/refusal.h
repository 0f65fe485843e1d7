#pragma once
// How the authentication and the role check refuse a request: an error whose kind is the
// answer the router gives (status, and whether the Basic challenge goes with it) and whose
// text is the answer's "message".

#include <string>

#include "pkg/common/error.h"

namespace middlewares {

enum class Refusal {
  kBadRequest = 1,  // 400
  kChallenge,       // 401 {"message":"Unauthorized"} with WWW-Authenticate
  kUnauthorized,    // 401 with the refusal's own text
  kNotFound,        // 404
  kInternal,        // 500 {"message":"Internal Server Error"}
};

int HttpStatus(Refusal refusal);
// The kind of an error the checks return; an error of no kind of ours is an internal one.
Refusal RefusalOf(const common::Error& error);

inline std::unexpected<common::Error> Refuse(Refusal kind, std::string text) { return common::Fail(kind, std::move(text)); }

// What the authentication needs of a request; filled by the HTTP layer from the matched route.
struct RequestInfo {
  std::string method;   // as sent ("GET", "PATCH", ...)
  std::string route;    // the matched route pattern ("/api/v1/users/:user_id"); empty when none matched
  std::string path;     // the URL path
  std::string user_id;  // the path parameter "user_id" (empty when the route has none)
  std::string source;   // the peer's IP address, for the brute-force limit
};

}  // namespace middlewares
