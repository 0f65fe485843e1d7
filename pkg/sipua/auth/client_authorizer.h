#pragma once
// The client side of digest authentication: answers a 401 (WWW-Authenticate) or 407
// (Proxy-Authenticate) challenge to a request this side sent by adding Authorization or
// Proxy-Authorization to the request, which also gets a new branch and the next CSeq number
// so that it goes out as a new transaction.
//
// Of several challenges the first whose algorithm is MD5 (or absent) is answered. A qop list
// is answered with "auth" when it offers it, else with "auth-int"; without qop the RFC 2069
// form is used. Each challenge is answered afresh: a new client nonce and nonce count 1.
//
// The request given must be one no transaction holds any more (the user agent passes a copy):
// its Via and CSeq are replaced in place.

#include <memory>
#include <string>

#include "pkg/common/error.h"
#include "pkg/config/secret.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/response.h"
#include "pkg/sipstack/sip/transaction.h"
#include "pkg/sipua/account/profile.h"

namespace sipua::auth {

class ClientAuthorizer final : public sipstack::sip::Authorizer {
 public:
  ClientAuthorizer(std::string user, config::Secret password)
      : user_(std::move(user)), password_(std::move(password)) {}

  common::Result<void> AuthorizeRequest(sipstack::sip::Request& request,
                                        const sipstack::sip::Response& challenge) override;

 private:
  std::string user_;
  config::Secret password_;
};

// The authorizer of a profile's credentials (the user agent's NewClientAuthorizer).
std::shared_ptr<sipstack::sip::Authorizer> NewClientAuthorizer(const account::AuthInfo& info);

// The same with explicit credentials. Fails with "authorize request: user is nil" (empty
// user), "authorize request: header '%s' not found in response", "authorize request: no MD5
// digest challenge in header '%s'" and "authorize request: no supported qop in '%s'".
common::Result<void> AuthorizeRequest(sipstack::sip::Request& request, const sipstack::sip::Response& challenge,
                                      std::string_view user, const config::Secret& password);

}  // namespace sipua::auth
