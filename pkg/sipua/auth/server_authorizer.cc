/*
 * Answers or passes each request by digest authentication, keeping one challenge per Call-ID in a
 * table guarded by mu_. A request without usable credentials gets a 401 whose nonce is stored; the
 * repeated request is checked against a copy of that entry, and a right answer must still spend
 * one use of the nonce before it passes. The credential callback, the hashing and the sending run
 * outside the lock, so the entry may change meanwhile and is looked up again when the use is
 * spent. A background loop drops expired entries and holds the authorizer only weakly.
 */
#include "pkg/sipua/auth/server_authorizer.h"

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "pkg/common/async/spawn.h"
#include "pkg/common/async/timer.h"
#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/header.h"
#include "pkg/sipua/auth/digest.h"
#include "pkg/sipua/utils/structured_logger.h"

namespace sipua::auth {

namespace sip = sipstack::sip;
namespace asio = boost::asio;

namespace {

// Sizes of the random values, in bytes (twice as many hexadecimal digits).
constexpr std::size_t kNonceBytes = 8;
constexpr std::size_t kOpaqueBytes = 4;

// The arguments are taken by value because they must live in the coroutine frame across every
// sleep; the lambda that starts the loop may be gone by then.
asio::awaitable<void> SweepLoop(std::weak_ptr<ServerAuthorizer> weak, common::async::Duration every,
                                common::async::Signal stop) {
  for (;;) {
    const bool slept = co_await common::async::SleepFor(every, stop);
    if (!slept) co_return;
    // The strong reference lasts for one sweep and is released before the next sleep, so the loop
    // does not keep the authorizer alive.
    auto self = weak.lock();
    if (!self) co_return;
    self->Sweep();
  }
}

// The lengths are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. The
// comparison is by byte, so hexadecimal digits in upper case do not match.
bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The sweeper is started here and not in the constructor, since a weak pointer exists only once a
// shared_ptr owns the object. An authorizer built directly has no sweeper: it still refuses
// expired challenges, but they stay in the table until replaced, pushed out or swept by hand.
std::shared_ptr<ServerAuthorizer> ServerAuthorizer::NewServerAuthorizer(const asio::any_io_executor& executor,
                                                                        RequestCredentialCallback request_credential,
                                                                        std::string realm, bool use_auth_int,
                                                                        ServerAuthorizerOptions options) {
  auto authorizer =
      std::make_shared<ServerAuthorizer>(std::move(request_credential), std::move(realm), use_auth_int, std::move(options));
  std::weak_ptr<ServerAuthorizer> weak = authorizer;
  const common::async::Duration every = authorizer->options_.sweep_every;
  common::async::Signal stop = authorizer->stop_;
  common::async::Spawn(executor, [weak, every, stop]() { return SweepLoop(weak, every, stop); },
                       {.name = "digest challenge sweeper"});
  return authorizer;
}

ServerAuthorizer::ServerAuthorizer(RequestCredentialCallback request_credential, std::string realm, bool use_auth_int,
                                   ServerAuthorizerOptions options)
    : request_credential_(std::move(request_credential)),
      use_auth_int_(use_auth_int),
      realm_(std::move(realm)),
      options_(std::move(options)),
      log_(utils::NewStructuredLogger(5, "ServerAuthorizer")) {}

ServerAuthorizer::~ServerAuthorizer() { Stop(); }

// Ends only the sweeper; Authenticate keeps working afterwards. The destructor calls this again
// after an explicit Stop.
void ServerAuthorizer::Stop() { stop_.Close(); }

std::pair<std::string, bool> ServerAuthorizer::Authenticate(const sip::Request& request, sip::ServerTransaction& tx) {
  const std::pair<std::string, bool> refused{"", false};
  auto call_id_header = request.CallID();
  if (!call_id_header) {
    Answer(request, tx, 400, "Missing required Call-ID header.");
    return refused;
  }
  const std::string call_id = call_id_header->Text();
  auto from = request.From();
  if (!from) {
    Answer(request, tx, 400, "Missing required From header.");
    return refused;
  }
  // The user comes from From, and the credentials must name the same one. A From without a user
  // part gives an empty name.
  const std::string user = from->address.User().value_or("");

  auto authorization = request.GetHeaders("Authorization");
  if (authorization.empty()) {
    Challenge(request, tx, call_id, false);
    return refused;
  }
  auto credentials = ParseCredentials(authorization.front()->Value());
  if (!credentials) {
    log_.Debugf("authorization of {} refused: {}", user, credentials.error().Text());
    Challenge(request, tx, call_id, false);
    return refused;
  }

  // Copied under the lock so that the callback and the digest below can run without it.
  std::optional<AuthSession> stored;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(call_id); it != sessions_.end()) stored = *it->second;
  }
  // Refused with stale=false, because the digest has not been checked yet. The new challenge
  // replaces the one stored for this Call-ID.
  if (!stored || credentials->username != user || credentials->nonce != stored->nonce) {
    log_.Debugf("authorization of {} refused: no matching challenge", user);
    Challenge(request, tx, call_id, false);
    return refused;
  }
  // Only noted here: the stale flag depends on whether the answer is right, so the digest is
  // worked out first. The limit itself is still good: 180 s passes, 181 s does not.
  const bool expired = options_.now() - stored->created > options_.nonce_life;

  auto credential = request_credential_(user);
  if (!credential) {
    Answer(request, tx, 404, "User not found");
    return refused;
  }
  const std::string ha1 = !credential->ha1.empty()
                              ? credential->ha1
                              : DigestHA1(user, credentials->realm, credential->password.Reveal());
  // Only auth-int covers the body. The kind is read from the credentials, not from use_auth_int_,
  // which decides just what a challenge offers.
  const std::string body = credentials->QopKind() == Qop::kAuthInt ? request.Body() : std::string();
  const std::string method = request.Method();
  const std::string expected = DigestResponse({.ha1 = ha1,
                                               .nonce = stored->nonce,
                                               .nc = credentials->nc,
                                               .cnonce = credentials->cnonce,
                                               .qop = credentials->QopKind(),
                                               .method = method,
                                               .uri = credentials->uri,
                                               .body = body});
  const bool good = SameSecret(expected, credentials->response);
  if (expired) {
    // A right answer to a challenge that ran out is only late: stale=true.
    log_.Debugf("authorization of {} refused: challenge expired", user);
    Challenge(request, tx, call_id, good);
    return refused;
  }
  // The stored challenge and its count stay as they were, so the client may still answer the same
  // nonce correctly.
  if (!good) {
    log_.Debugf("authorization of {} refused: wrong response", user);
    Answer(request, tx, 403, "Forbidden (Bad auth)");
    return refused;
  }
  // Without a qop there is no count, which sends Spend down its single-use path.
  const std::optional<std::uint32_t> nc =
      credentials->QopKind() == Qop::kNone ? std::nullopt : ParseNonceCount(credentials->nc);
  // Spent last, so a wrong answer cannot use up a count. Of several threads that get here with the
  // same answer, one is accepted. The others had a right answer too, hence stale=true.
  if (Spend(call_id, stored->nonce, nc) != Use::kAccepted) {
    log_.Debugf("authorization of {} refused: nonce reused", user);
    Challenge(request, tx, call_id, true);
    return refused;
  }
  return {user, true};
}

// The form the stack calls; both pointers are dereferenced and must not be null.
stack::RequestAuthenticator::Outcome ServerAuthorizer::Authenticate(const sip::RequestPtr& request,
                                                                    const stack::ServerTxPtr& tx) {
  auto [user, ok] = Authenticate(*request, *tx);
  return {std::move(user), ok};
}

// Checks and records a use in one locked step. From last_nc 0, counts 1 and 3 are accepted and a
// later 2 is refused; a count of 0 never passes. Takes mu_ itself, so the caller must not hold it.
ServerAuthorizer::Use ServerAuthorizer::Spend(std::string_view call_id, std::string_view nonce,
                                              std::optional<std::uint32_t> nc) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(call_id);
  // The entry may have been dropped or given a new nonce since Authenticate copied it.
  if (it == sessions_.end() || it->second->nonce != nonce) return Use::kGone;
  AuthSession& session = *it->second;
  if (nc) {
    if (*nc <= session.last_nc) return Use::kReplayed;
    session.last_nc = *nc;
    return Use::kAccepted;
  }
  if (session.used_without_qop) return Use::kReplayed;
  session.used_without_qop = true;
  return Use::kAccepted;
}

void ServerAuthorizer::Challenge(const sip::Request& request, sip::ServerTransaction& tx, std::string_view call_id,
                                 bool stale) {
  const std::string nonce = RandomHex(kNonceBytes);
  const std::string opaque = RandomHex(kOpaqueBytes);
  auto header = std::make_shared<sip::GenericHeader>(
      "WWW-Authenticate", FormatDigest({{"realm", realm_, true},
                                        {"qop", use_auth_int_ ? "auth,auth-int" : "auth", true},
                                        {"nonce", nonce, true},
                                        {"opaque", opaque, true},
                                        {"stale", stale ? "true" : "false", true},
                                        {"algorithm", "md5", true}}));
  {
    // The old entry of this Call-ID goes before the capacity check, so challenging a known caller
    // again in a full table pushes nobody else out. The lock ends with this block, before the
    // answer is sent.
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(call_id); it != sessions_.end()) {
      order_.erase(it->second);
      sessions_.erase(it);
    }
    while (!order_.empty() && order_.size() >= options_.capacity) DropOldestLocked();
    // The time is read under the lock, which keeps the list in order of creation; Sweep relies on
    // that.
    order_.push_back(AuthSession{.call_id = std::string(call_id), .nonce = nonce, .created = options_.now()});
    auto last = std::prev(order_.end());
    // The key views the string inside the list node, not the caller's argument. List nodes do not
    // move, so the view holds as long as the node.
    sessions_.emplace(last->call_id, last);
  }
  // Sent after the entry is stored, so that even a very quick reply finds its challenge.
  Answer(request, tx, 401, "Unauthorized", std::move(header));
}

void ServerAuthorizer::Answer(const sip::Request& request, sip::ServerTransaction& tx, sip::StatusCode code,
                              std::string reason, sip::HeaderPtr header) const {
  auto response = sip::NewResponseFromRequest("", request, code, reason, "");
  if (header) response->AppendHeader(std::move(header));
  response->SetBody("", true);
  // A failed send is only logged; the request counts as refused all the same.
  if (auto sent = tx.Respond(response); !sent) {
    log_.Errorf("respond '{} {}' failed: {}", code, reason, sent.error().Text());
  }
}

// Needs mu_ held and a list that is not empty. The map entry goes first because its key views the
// string that pop_front destroys.
void ServerAuthorizer::DropOldestLocked() {
  sessions_.erase(order_.front().call_id);
  order_.pop_front();
}

// Looks only at the front and stops at the first challenge still good, as the later ones are no
// older. One added after the time was read is younger than it and stays.
void ServerAuthorizer::Sweep() {
  const auto now = options_.now();
  std::lock_guard lock(mu_);
  while (!order_.empty() && now - order_.front().created > options_.nonce_life) DropOldestLocked();
}

// Expired challenges count until they are swept.
std::size_t ServerAuthorizer::Size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace sipua::auth
