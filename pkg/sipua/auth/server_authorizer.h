#pragma once
// The server side of digest authentication: challenges a request with 401 and checks the
// Authorization of the repeated request against the challenge stored for its Call-ID.
//
// A challenge is good for 180 s (nonce life). Its nonce answers a bounded number of requests:
// with a qop, each must carry a nonce count higher than the last one accepted for that nonce;
// without a qop (RFC 2069 form) the nonce is accepted once. A correct answer refused by these
// rules, or for a challenge that has run out, gets a new challenge with stale=true, which tells
// the client to answer again without asking its user (RFC 2617 3.2.1). Responses are compared
// in constant time. The table of challenges holds at most `capacity` Call-IDs, the oldest
// dropped first, so a flood of new Call-IDs cannot grow it; a sweeper removes those that ran out.
//
//   auto authorizer = ServerAuthorizer::NewServerAuthorizer(executor, credentials, "sip.example.com", false);
//   auto [user, ok] = authorizer->Authenticate(*request, *tx);   // !ok: already answered

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "pkg/common/async/clock.h"
#include "pkg/common/async/signal.h"
#include "pkg/common/error.h"
#include "pkg/config/secret.h"
#include "pkg/sipstack/log/logger.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/transaction.h"
#include "pkg/sipua/stack/sip_stack.h"

namespace sipua::auth {

// What the credential callback knows of a user: the password, or HA1 (used when not empty).
struct Credential {
  config::Secret password;
  std::string ha1;
};
using RequestCredentialCallback = std::function<common::Result<Credential>(std::string_view user)>;

struct ServerAuthorizerOptions {
  std::function<common::async::Deadline()> now = [] { return std::chrono::steady_clock::now(); };
  common::async::Duration nonce_life = std::chrono::seconds(180);
  common::async::Duration sweep_every = std::chrono::seconds(180);
  std::size_t capacity = 10000;
};

// Also the stack's authenticator in front of its handlers (ServerAuthManager).
class ServerAuthorizer final : public stack::RequestAuthenticator,
                               public std::enable_shared_from_this<ServerAuthorizer> {
 public:
  // Starts the sweeper on `executor`; it ends with Stop or when the authorizer is gone.
  static std::shared_ptr<ServerAuthorizer> NewServerAuthorizer(const boost::asio::any_io_executor& executor,
                                                               RequestCredentialCallback request_credential,
                                                               std::string realm, bool use_auth_int,
                                                               ServerAuthorizerOptions options = {});
  ~ServerAuthorizer() override;

  // The user name and true when the request's credentials are good; the caller answers it.
  // Otherwise the request has been answered here (401, 403 "Forbidden (Bad auth)", 404 "User
  // not found", 400 "Missing required Call-ID header.") and false comes back.
  std::pair<std::string, bool> Authenticate(const sipstack::sip::Request& request,
                                            sipstack::sip::ServerTransaction& tx);
  Outcome Authenticate(const sipstack::sip::RequestPtr& request, const stack::ServerTxPtr& tx) override;

  // Removes the challenges that ran out (the sweeper's work).
  void Sweep();
  std::size_t Size() const;
  void Stop();

  ServerAuthorizer(RequestCredentialCallback request_credential, std::string realm, bool use_auth_int,
                   ServerAuthorizerOptions options);

 private:
  struct AuthSession {
    std::string call_id;
    std::string nonce;
    common::async::Deadline created;
    std::uint32_t last_nc = 0;       // the highest nonce count accepted
    bool used_without_qop = false;  // the nonce answered one RFC 2069 request
  };
  enum class Use { kAccepted, kReplayed, kGone };

  void Challenge(const sipstack::sip::Request& request, sipstack::sip::ServerTransaction& tx, std::string_view call_id,
                 bool stale);
  void Answer(const sipstack::sip::Request& request, sipstack::sip::ServerTransaction& tx, sipstack::sip::StatusCode code,
              std::string reason, sipstack::sip::HeaderPtr header = nullptr) const;
  // Under mu_: spends one use of the nonce of `call_id`.
  Use Spend(std::string_view call_id, std::string_view nonce, std::optional<std::uint32_t> nc);
  void DropOldestLocked();

  const RequestCredentialCallback request_credential_;
  const bool use_auth_int_;
  const std::string realm_;
  const ServerAuthorizerOptions options_;
  sipstack::log::Logger log_;
  common::async::Signal stop_;

  mutable std::mutex mu_;
  std::list<AuthSession> order_;  // oldest first; creation times never decrease
  std::unordered_map<std::string_view, std::list<AuthSession>::iterator> sessions_;  // keys view order_
};

}  // namespace sipua::auth
