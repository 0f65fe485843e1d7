/*
 * Answers a digest challenge by rewriting the challenged request in place. The challenge headers
 * are read in order, the first usable one is picked, a qop is settled, the response is hashed and
 * one credentials header is formatted. Each error return comes before the first change to the
 * request, so a refused challenge leaves it as it was. Once the header is in place, the top Via
 * branch and the CSeq are renewed. The class keeps the user and password and hands them to the
 * free function, so both entry points behave alike.
 */
#include "pkg/sipua/auth/client_authorizer.h"

#include <optional>

#include <fmt/format.h>

#include "pkg/common/text/text.h"
#include "pkg/sipstack/sip/core.h"
#include "pkg/sipstack/sip/header.h"
#include "pkg/sipua/auth/digest.h"

namespace sipua::auth {

namespace sip = sipstack::sip;

namespace {

// RandomHex writes two digits per byte, so the cnonce sent has 24 digits.
constexpr std::size_t kCnonceBytes = 12;
// Each challenge is answered once, so the count of its nonce is always 1.
constexpr std::string_view kFirstNonceCount = "00000001";

// Options arrive split and trimmed from ParseChallenge, so comparing them without regard to case
// is enough.
bool Offers(const Challenge& challenge, std::string_view qop) {
  for (const auto& option : challenge.qop) {
    if (common::text::EqualFold(option, qop)) return true;
  }
  return false;
}

// The top Via hop with a new branch and the next CSeq number: a new transaction.
void RenewTransaction(sip::Request& request) {
  auto vias = request.GetHeaders("Via");
  if (!vias.empty()) {
    // Editing a clone leaves the header object the request held until now unchanged for any other
    // holder of the pointer.
    if (auto top = sip::HeaderAs<sip::ViaHeader>(vias.front()->Clone()); top && !top->hops.empty()) {
      auto& hop = top->hops.front();
      if (!hop.params) hop.params.emplace();
      hop.params->Add("branch", sip::GenerateBranch());
      vias.front() = top;
      request.ReplaceHeaders("Via", std::move(vias));
    }
  }
  if (auto cseq = request.CSeq()) {
    // The method stays and the number moves by one: 314159 INVITE becomes 314160 INVITE.
    request.ReplaceHeaders("CSeq", {std::make_shared<sip::CSeq>(cseq->seq_no + 1, cseq->method_name)});
  }
}

}  // namespace

// No realm is fixed here; it is taken from each challenge when that is answered.
std::shared_ptr<sip::Authorizer> NewClientAuthorizer(const account::AuthInfo& info) {
  return std::make_shared<ClientAuthorizer>(info.AuthUser, config::Secret(info.Password));
}

common::Result<void> ClientAuthorizer::AuthorizeRequest(sip::Request& request, const sip::Response& challenge) {
  // The qualified name is needed: inside the class an unqualified call would find the two-argument
  // method and not the free function.
  return auth::AuthorizeRequest(request, challenge, user_, password_);
}

common::Result<void> AuthorizeRequest(sip::Request& request, const sip::Response& challenge, std::string_view user,
                                      const config::Secret& password) {
  if (user.empty()) return common::Fail("authorize request: user is nil");
  // Any status other than 401 is handled as a proxy challenge, so callers must pass a 401 or a
  // 407.
  const bool www = challenge.StatusCode() == 401;
  const std::string_view challenge_name = www ? "WWW-Authenticate" : "Proxy-Authenticate";
  const std::string_view credentials_name = www ? "Authorization" : "Proxy-Authorization";
  const auto offered = challenge.GetHeaders(challenge_name);
  if (offered.empty()) {
    return common::Fail(fmt::format("authorize request: header '{}' not found in response", challenge_name));
  }
  std::optional<Challenge> chosen;
  for (const auto& header : offered) {
    // A header that does not parse, such as a Basic challenge, is passed over without an error, so
    // a later MD5 challenge can still be answered.
    auto parsed = ParseChallenge(header->Value());
    if (parsed && parsed->IsMD5()) {
      chosen = std::move(*parsed);
      break;
    }
  }
  if (!chosen) {
    return common::Fail(fmt::format("authorize request: no MD5 digest challenge in header '{}'", challenge_name));
  }
  Qop qop = Qop::kNone;
  // The flag is tested and not the list: qop="" is present but offers nothing, so it is refused
  // instead of being answered in the form without qop.
  if (chosen->qop_present) {
    if (Offers(*chosen, "auth")) {
      qop = Qop::kAuth;
    } else if (Offers(*chosen, "auth-int")) {
      qop = Qop::kAuthInt;
    } else {
      return common::Fail(fmt::format("authorize request: no supported qop in '{}'", challenge_name));
    }
  }

  // The same text goes into the hash and into the uri field; a server that hashes the field would
  // get another response if the two differed.
  const std::string uri = request.Recipient().String();
  const std::string method = request.Method();
  const std::string body = qop == Qop::kAuthInt ? request.Body() : std::string();
  const std::string cnonce = RandomHex(kCnonceBytes);
  const std::string response = DigestResponse({.ha1 = DigestHA1(user, chosen->realm, password.Reveal()),
                                               .nonce = chosen->nonce,
                                               .nc = kFirstNonceCount,
                                               .cnonce = cnonce,
                                               .qop = qop,
                                               .method = method,
                                               .uri = uri,
                                               .body = body});
  const std::string_view algorithm = chosen->algorithm.empty() ? "MD5" : std::string_view(chosen->algorithm);
  // The fields hold string views, so uri, response, cnonce and the chosen challenge must stay
  // alive and unchanged until FormatDigest has run.
  std::vector<DigestField> fields = {{"realm", chosen->realm, true},   {"algorithm", algorithm, false},
                                     {"nonce", chosen->nonce, true},   {"username", user, true},
                                     {"uri", uri, true},               {"response", response, true}};
  if (!chosen->opaque.empty()) fields.push_back({"opaque", chosen->opaque, true});
  // qop and nc are tokens in credentials (RFC 3261 25.1), unlike the quoted list of a challenge.
  if (qop != Qop::kNone) {
    fields.push_back({"qop", qop == Qop::kAuth ? "auth" : "auth-int", false});
    fields.push_back({"cnonce", cnonce, true});
    fields.push_back({"nc", kFirstNonceCount, false});
  }

  auto credentials = sip::NewGenericHeader(std::string(credentials_name), FormatDigest(fields));
  if (!credentials) return std::unexpected(credentials.error().Wrap("authorize request"));
  auto present = request.GetHeaders(credentials_name);
  if (present.empty()) {
    request.AppendHeader(*credentials);
  } else {
    // Just the first credentials header is exchanged; further ones keep their value and place.
    present.front() = *credentials;
    request.ReplaceHeaders(credentials_name, std::move(present));
  }
  RenewTransaction(request);
  return {};
}

}  // namespace sipua::auth
