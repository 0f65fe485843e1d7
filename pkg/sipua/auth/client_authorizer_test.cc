/*
 * Drives the digest client with INVITE requests and hand-written challenges, without a network or
 * a running transaction. The helpers build a request with a known Via branch and a 401 or 407
 * response to it; the tests authorize the request in place and parse the header that was added.
 * Because the client nonce is random, the expected hash is recomputed from the values found in
 * that header. The Via branch and CSeq show whether the request became a new transaction or was
 * left alone.
 */
#include "pkg/sipua/auth/client_authorizer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/header.h"
#include "pkg/sipstack/sip/test_util.h"
#include "pkg/sipua/auth/digest.h"

namespace sipua::auth {
namespace {

namespace sip = sipstack::sip;
using sip::testing::TopBranch;

constexpr std::string_view kPassword = "s3cr3t-pa55";

// The fixed branch lets the tests tell a renewed Via from an untouched one.
sip::RequestPtr Invite(std::string body = "") {
  auto invite = sip::testing::Invite("z9hG4bK.first");
  if (!body.empty()) invite->SetBody(body, true);
  return invite;
}

// The challenge `code` to `request`, with one header per value.
sip::ResponsePtr ChallengeOf(const sip::Request& request, sip::StatusCode code, const std::vector<std::string>& values) {
  auto response = sip::NewResponseFromRequest("", request, code, code == 401 ? "Unauthorized" : "Proxy Authentication Required", "");
  for (const auto& v : values) {
    response->AppendHeader(std::make_shared<sip::GenericHeader>(code == 401 ? "WWW-Authenticate" : "Proxy-Authenticate", v));
  }
  return response;
}

// EXPECT_EQ does not end the test, so a missing header yields an empty text, which
// ParseCredentials then refuses in the caller.
std::string OnlyValue(const sip::Request& request, std::string_view name) {
  auto headers = request.GetHeaders(name);
  EXPECT_EQ(headers.size(), 1u) << name;
  return headers.empty() ? "" : headers.front()->Value();
}

// Runs one INVITE with a body through each form of qop offer. The first two cases show that "auth"
// wins wherever it stands in the list, the fourth that an unquoted qop is read too, and the last
// that a challenge without qop gets the older formula.
TEST(DigestClient, AnswersEachQopOfferWithItsFormula) {
  struct Case {
    std::string qop_param;  // as written in the challenge, empty for none
    Qop want;
  };
  const Case cases[] = {
      {R"(,qop="auth,auth-int")", Qop::kAuth},
      {R"(,qop="auth-int,auth")", Qop::kAuth},
      {R"(,qop="auth-int")", Qop::kAuthInt},
      {R"(,qop=auth)", Qop::kAuth},
      {"", Qop::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qop_param);
    auto invite = Invite("v=0\r\n");
    // Both identifiers are copied before the call because the request is rewritten in place; they
    // are compared afterwards to show that the dialog's identity is kept.
    const std::string call_id = invite->CallID()->Text();
    const std::string from_tag = **invite->From()->params->Get("tag");
    auto challenge = ChallengeOf(*invite, 401, {R"(Digest realm="atlanta.example.com",nonce="4a1e5c",opaque="op1")" + c.qop_param});
    ClientAuthorizer authorizer("alice", config::Secret(std::string(kPassword)));
    ASSERT_TRUE(authorizer.AuthorizeRequest(*invite, *challenge).has_value());

    auto credentials = ParseCredentials(OnlyValue(*invite, "Authorization"));
    ASSERT_TRUE(credentials) << credentials.error().Text();
    EXPECT_EQ(credentials->username, "alice");
    EXPECT_EQ(credentials->realm, "atlanta.example.com");
    EXPECT_EQ(credentials->nonce, "4a1e5c");
    EXPECT_EQ(credentials->opaque, "op1");
    EXPECT_EQ(credentials->uri, "sip:bob@biloxi.example.com");
    EXPECT_EQ(credentials->QopKind(), c.want);
    // With a qop the 12 random bytes appear as 24 digits and the count is 1; without one neither
    // parameter may be sent.
    if (c.want != Qop::kNone) {
      EXPECT_EQ(credentials->nc, "00000001");
      EXPECT_EQ(credentials->cnonce.size(), 24u);
    } else {
      EXPECT_TRUE(credentials->cnonce.empty());
      EXPECT_TRUE(credentials->nc.empty());
    }
    // The cnonce comes from the parsed header since it differs on each run. The body is passed in
    // every case because DigestResponse reads it for auth-int alone.
    const std::string expected = DigestResponse({.ha1 = DigestHA1("alice", "atlanta.example.com", kPassword),
                                                 .nonce = "4a1e5c",
                                                 .nc = credentials->nc,
                                                 .cnonce = credentials->cnonce,
                                                 .qop = c.want,
                                                 .method = "INVITE",
                                                 .uri = "sip:bob@biloxi.example.com",
                                                 .body = "v=0\r\n"});
    EXPECT_EQ(credentials->response, expected);

    // A new transaction of the same dialog.
    EXPECT_NE(TopBranch(*invite), "z9hG4bK.first");
    EXPECT_TRUE(TopBranch(*invite).starts_with("z9hG4bK"));
    // The test INVITE starts at 314159, so one answered challenge gives 314160.
    EXPECT_EQ(invite->CSeq()->seq_no, 314160u);
    EXPECT_EQ(invite->CSeq()->method_name, "INVITE");
    EXPECT_EQ(invite->CallID()->Text(), call_id);
    EXPECT_EQ(**invite->From()->params->Get("tag"), from_tag);
    // The password may enter the request as part of a hash but not as text, in any header.
    EXPECT_EQ(invite->String().find(kPassword), std::string::npos);
  }
}

// A 407 must be answered in the proxy header alone, so the test also checks that no Authorization
// header appears.
TEST(DigestClient, ProxyChallengeGetsProxyAuthorization) {
  auto invite = Invite();
  auto challenge = ChallengeOf(*invite, 407, {R"(Digest realm="proxy.example.com",nonce="n7",qop="auth")"});
  ClientAuthorizer authorizer("alice", config::Secret(std::string(kPassword)));
  ASSERT_TRUE(authorizer.AuthorizeRequest(*invite, *challenge).has_value());
  EXPECT_TRUE(invite->GetHeaders("Authorization").empty());
  auto credentials = ParseCredentials(OnlyValue(*invite, "Proxy-Authorization"));
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->realm, "proxy.example.com");

  // A second challenge replaces the credentials instead of adding a second header.
  auto again = ChallengeOf(*invite, 407, {R"(Digest realm="proxy.example.com",nonce="n8",qop="auth")"});
  // The request already carries credentials for nonce "n7" here, which takes the replacing branch
  // of AuthorizeRequest; OnlyValue then fails if a second header was added.
  ASSERT_TRUE(authorizer.AuthorizeRequest(*invite, *again).has_value());
  credentials = ParseCredentials(OnlyValue(*invite, "Proxy-Authorization"));
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->nonce, "n8");
  // Two answers, two steps: 314159 + 2 = 314161.
  EXPECT_EQ(invite->CSeq()->seq_no, 314161u);
}

// Puts several challenges in one response and checks which realm is answered, or with which error
// the response is refused.
TEST(DigestClient, FirstMd5ChallengeOfSeveral) {
  struct Case {
    std::vector<std::string> challenges;
    std::string want_realm;  // empty: refused with `error`
    std::string error;
  };
  // In the fourth case the Basic value has another scheme and the "bad" one an unclosed quote, so
  // both are passed over and "good" is answered. MD5-sess does not count as MD5. The "auth-conf"
  // case gets further: its challenge is chosen and then refused for its qop.
  const Case cases[] = {
      {{R"(Digest realm="sha",nonce="1",algorithm=SHA-256)", R"(Digest realm="md5",nonce="2",algorithm=MD5)"}, "md5", ""},
      {{R"(Digest realm="plain",nonce="1")", R"(Digest realm="second",nonce="2")"}, "plain", ""},
      {{R"(Digest realm="quoted",nonce="1",algorithm="md5")"}, "quoted", ""},
      {{R"(Basic realm="b")", R"(Digest realm="bad)", R"(Digest realm="good",nonce="3")"}, "good", ""},
      {{R"(Digest realm="s",nonce="1",algorithm=MD5-sess)"}, "",
       "authorize request: no MD5 digest challenge in header 'WWW-Authenticate'"},
      {{R"(Digest realm="q",nonce="1",qop="auth-conf")"}, "", "authorize request: no supported qop in 'WWW-Authenticate'"},
      {{}, "", "authorize request: header 'WWW-Authenticate' not found in response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_realm + c.error);
    auto invite = Invite();
    auto challenge = ChallengeOf(*invite, 401, c.challenges);
    auto result = AuthorizeRequest(*invite, *challenge, "alice", config::Secret(std::string(kPassword)));
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Text(), c.error);
      EXPECT_TRUE(invite->GetHeaders("Authorization").empty());
      EXPECT_EQ(TopBranch(*invite), "z9hG4bK.first") << "a refused challenge leaves the request as it was";
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    auto credentials = ParseCredentials(OnlyValue(*invite, "Authorization"));
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->realm, c.want_realm);
  }
}

// The challenge is a valid one, so the empty user alone causes the refusal.
TEST(DigestClient, RefusesWithoutUser) {
  auto invite = Invite();
  auto challenge = ChallengeOf(*invite, 401, {R"(Digest realm="r",nonce="1")"});
  auto result = AuthorizeRequest(*invite, *challenge, "", config::Secret(std::string(kPassword)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "authorize request: user is nil");
}

}  // namespace
}  // namespace sipua::auth
