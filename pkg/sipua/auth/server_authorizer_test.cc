/*
 * Checks the authorizer from outside, one request at a time, by the user it returns and the
 * response it sends. Most tests take a challenge from the fixture, build an Authorization for a
 * second REGISTER with the same Call-ID and look at the status, the stale flag and whether the
 * nonce changed. Time moves only through the fixture's clock, so the expiry limits are tested to
 * the second without waiting.
 */
#include "pkg/sipua/auth/server_authorizer.h"

#include <string>

#include <gtest/gtest.h>

#include "pkg/sipua/auth/client_authorizer.h"
#include "pkg/sipua/auth/test_util.h"

namespace sipua::auth {
namespace {

using namespace testing;

// Pins the exact text of the header, including the order and quoting of its parameters, not just
// their presence.
TEST(DigestServer, ChallengeCarriesOneDigestHeader) {
  ServerFixture f;
  auto first = f.Challenge("c1@atlanta");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Reason(), "Unauthorized");
  auto headers = first->GetHeaders("WWW-Authenticate");
  ASSERT_EQ(headers.size(), 1u);
  auto params = ParseDigest(headers[0]->Value());
  ASSERT_TRUE(params);
  std::vector<std::string> names;
  for (const auto& [name, value] : params->entries) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"realm", "qop", "nonce", "opaque", "stale", "algorithm"}));
  EXPECT_TRUE(headers[0]->Value().starts_with(R"(Digest realm="atlanta.example.com",qop="auth",nonce=")"));
  EXPECT_TRUE(headers[0]->Value().ends_with(R"(",stale="false",algorithm="md5")"));
  const std::string nonce = ChallengeParam(*first, "nonce");
  // 8 random bytes make 16 digits; the 4 bytes of opaque below make 8.
  EXPECT_EQ(nonce.size(), 16u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ChallengeParam(*first, "opaque").size(), 8u);
  EXPECT_EQ(first->ContentLength()->Number(), 0u);

  // A second request without credentials replaces the stored challenge instead of adding one.
  auto second = f.Challenge("c1@atlanta");
  EXPECT_NE(ChallengeParam(*second, "nonce"), nonce);
  EXPECT_EQ(f.authorizer->Size(), 1u) << "one challenge per Call-ID";
}

TEST(DigestServer, ChecksTheAnswerToItsChallenge) {
  struct Case {
    std::string name;
    Answer answer;
    std::string from_user = "alice";
    std::string mangle;  // replaces the Authorization value when not empty ("<upper>": response in upper case)
    sip::StatusCode want;  // 0: accepted
    std::string reason;
  };
  // The fixture's callback knows alice by password and carol by HA1; any other name fails and
  // gives 404. The order of the checks shows in the results: a user name other than From is
  // stopped with 401 before any lookup, while bob matches his From and gets as far as the
  // callback.
  const Case cases[] = {
      {"qop auth", {}, "alice", "", 0, ""},
      {"RFC 2069 form", {.qop = Qop::kNone}, "alice", "", 0, ""},
      {"auth-int", {.qop = Qop::kAuthInt}, "alice", "", 0, ""},
      {"HA1 from the callback", {.password = "carols-pass", .username = "carol"}, "carol", "", 0, ""},
      {"wrong password", {.password = "guess"}, "alice", "", 403, "Forbidden (Bad auth)"},
      {"response in upper case", {}, "alice", "<upper>", 403, "Forbidden (Bad auth)"},
      {"unknown user", {.username = "bob"}, "bob", "", 404, "User not found"},
      {"user name other than From", {.username = "mallory"}, "alice", "", 401, "Unauthorized"},
      {"other nonce", {}, "alice", "<nonce>", 401, "Unauthorized"},
      {"malformed", {}, "alice", R"(Digest username="alice",realm=)", 401, "Unauthorized"},
      {"another scheme", {}, "alice", "Basic YWxpY2U6czNjcjN0", 401, "Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so no stored challenge or spent count carries over.
    ServerFixture f;
    auto challenge = f.Challenge("check@atlanta");
    ASSERT_TRUE(challenge);
    auto request = Register("check@atlanta", c.from_user, 2);
    std::string value = CredentialsFor(*challenge, *request, c.answer);
    if (c.mangle == "<upper>") {
      // The 10 skips the text before the digest: eight letters, the equals sign and the opening
      // quote.
      const std::size_t at = value.find("response=\"") + 10;
      for (std::size_t i = at; value[i] != '"'; ++i) value[i] = static_cast<char>(std::toupper(value[i]));
    } else if (c.mangle == "<nonce>") {
      const std::string nonce = ChallengeParam(*challenge, "nonce");
      // The response was worked out for the real nonce, but the nonce is compared first, so the
      // request ends in a new challenge and not in a 403.
      value.replace(value.find(nonce), nonce.size(), "0000000000000000");
    } else if (!c.mangle.empty()) {
      value = c.mangle;
    }
    auto out = f.Run(WithAuthorization(request, value));
    if (c.want == 0) {
      EXPECT_TRUE(out.ok);
      EXPECT_EQ(out.user, c.from_user);
      continue;
    }
    EXPECT_FALSE(out.ok);
    ASSERT_TRUE(out.answer);
    EXPECT_EQ(out.answer->StatusCode(), c.want);
    EXPECT_EQ(out.answer->Reason(), c.reason);
    // None of these cases got as far as a right digest, so stale stays false. The 403 and 404
    // refusals carry no new challenge.
    if (c.want == 401) {
      EXPECT_EQ(ChallengeParam(*out.answer, "stale"), "false");
      EXPECT_NE(ChallengeParam(*out.answer, "nonce"), ChallengeParam(*challenge, "nonce"));
    } else {
      EXPECT_TRUE(out.answer->GetHeaders("WWW-Authenticate").empty());
    }
  }
}

// The other tests build their credentials with CredentialsFor; this one uses ClientAuthorizer, so
// the client and server halves must agree on the header format and the digest.
TEST(DigestServer, OurClientAnswersOurChallenge) {
  ServerFixture f;
  auto request = Register("client@atlanta");
  auto out = f.Run(request);
  ASSERT_TRUE(out.answer);
  auto retry = sip::CopyRequest(*request);
  ClientAuthorizer client("alice", config::Secret(std::string(kPassword)));
  ASSERT_TRUE(client.AuthorizeRequest(*retry, *out.answer).has_value());
  auto accepted = f.Run(retry);
  EXPECT_TRUE(accepted.ok);
  EXPECT_EQ(accepted.user, "alice");
}

TEST(DigestServer, NonceCountMustGrowAndRfc2069NonceServesOnce) {
  ServerFixture f;
  auto challenge = f.Challenge("replay@atlanta");
  // Every call makes a new REGISTER with the same Call-ID, so all of them meet the same table
  // entry. The challenge is a parameter because a refusal replaces it.
  auto with = [&](const sip::ResponsePtr& ch, Answer a) {
    auto request = Register("replay@atlanta", "alice", 2);
    return f.Run(WithAuthorization(request, CredentialsFor(*ch, *request, a)));
  };
  EXPECT_TRUE(with(challenge, {.nc = "00000001"}).ok);
  EXPECT_TRUE(with(challenge, {.nc = "00000003"}).ok) << "counts may skip";

  // The same count again, or a lower one: a replay, refused with a new stale challenge whose
  // nonce counts from the start.
  auto expect_replay = [&](const char* nc) {
    SCOPED_TRACE(nc);
    auto replay = with(challenge, {.nc = nc});
    EXPECT_FALSE(replay.ok);
    // An ASSERT leaves only this lambda, not the test.
    ASSERT_TRUE(replay.answer);
    EXPECT_EQ(replay.answer->StatusCode(), 401);
    EXPECT_EQ(ChallengeParam(*replay.answer, "stale"), "true");
    EXPECT_NE(ChallengeParam(*replay.answer, "nonce"), ChallengeParam(*challenge, "nonce"));
    // The refusal stored a new nonce, so the steps that follow must answer that one; the old nonce
    // would get stale=false.
    challenge = replay.answer;
  };
  // The last accepted count is 3, and an equal one is already too low.
  expect_replay("00000003");
  // The new nonce starts from 0, so 2 passes; after it 1 is too low, until the next new nonce
  // accepts it.
  EXPECT_TRUE(with(challenge, {.nc = "00000002"}).ok);
  expect_replay("00000001");
  EXPECT_TRUE(with(challenge, {.nc = "00000001"}).ok) << "a new nonce counts from the start";

  auto plain = f.Challenge("replay@atlanta");
  // Without a qop no count is sent, and the first use marks the nonce as spent. The identical
  // answer below is right but refused, hence stale=true.
  EXPECT_TRUE(with(plain, {.qop = Qop::kNone}).ok);
  auto again = with(plain, {.qop = Qop::kNone});
  EXPECT_FALSE(again.ok);
  ASSERT_TRUE(again.answer);
  EXPECT_EQ(again.answer->StatusCode(), 401);
  EXPECT_EQ(ChallengeParam(*again.answer, "stale"), "true");
}

// Covers both sides of the limit. At 181 s the right password gives stale=true and the wrong one
// stale=false: an expired challenge leads to 401 even where a wrong answer would otherwise get
// 403.
TEST(DigestServer, ChallengeLivesFor180Seconds) {
  struct Case {
    std::chrono::seconds after;
    std::string password;
    sip::StatusCode want;  // 0: accepted
    std::string stale;
  };
  const Case cases[] = {
      {180s, std::string(kPassword), 0, ""},
      {181s, std::string(kPassword), 401, "true"},
      {181s, "guess", 401, "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    ServerFixture f;
    auto challenge = f.Challenge("old@atlanta");
    f.clock.Advance(c.after);
    auto request = Register("old@atlanta", "alice", 2);
    auto out = f.Run(WithAuthorization(request, CredentialsFor(*challenge, *request, {.password = c.password})));
    if (c.want == 0) {
      EXPECT_TRUE(out.ok);
      continue;
    }
    ASSERT_TRUE(out.answer);
    EXPECT_EQ(out.answer->StatusCode(), c.want);
    EXPECT_EQ(ChallengeParam(*out.answer, "stale"), c.stale);
    EXPECT_NE(ChallengeParam(*out.answer, "nonce"), ChallengeParam(*challenge, "nonce"));
  }
}

TEST(DigestServer, TableIsBoundedAndSwept) {
  ServerFixture f(3);
  std::vector<sip::ResponsePtr> challenges;
  // Challenges are made at 0, 10, 20 and 30 s, which leaves the clock at 40 s. The fourth finds
  // three in the table and pushes out flood0.
  for (int i = 0; i < 4; ++i) {
    challenges.push_back(f.Challenge("flood" + std::to_string(i)));
    f.clock.Advance(10s);
  }
  EXPECT_EQ(f.authorizer->Size(), 3u);
  auto answer = [&](int i) {
    auto request = Register("flood" + std::to_string(i), "alice", 2);
    return f.Run(WithAuthorization(request, CredentialsFor(*challenges[i], *request, {})));
  };
  // The answer is right for the nonce it was given, but the entry is gone, so it is treated as
  // unknown and challenged again.
  auto dropped = answer(0);
  EXPECT_FALSE(dropped.ok) << "the oldest challenge went first";
  EXPECT_EQ(dropped.answer->StatusCode(), 401);
  // Acceptance neither removes a challenge nor renews its creation time.
  EXPECT_TRUE(answer(3).ok);
  // Challenging flood0 again (at 40 s) pushed flood1 out: flood2 (20 s), flood3 (30 s) and
  // flood0 (40 s) are left.
  EXPECT_EQ(f.authorizer->Size(), 3u);
  f.clock.Advance(160s);  // 200 s
  f.authorizer->Sweep();
  EXPECT_EQ(f.authorizer->Size(), 3u) << "flood2 is exactly 180 s old: still good";
  // At 201 s flood2 is 181 s old and goes; flood3 at 171 s and flood0 at 161 s stay until the last
  // step.
  f.clock.Advance(1s);
  f.authorizer->Sweep();
  EXPECT_EQ(f.authorizer->Size(), 2u);
  f.clock.Advance(180s);
  f.authorizer->Sweep();
  EXPECT_EQ(f.authorizer->Size(), 0u);
}

TEST(DigestServer, RefusesWhatCannotBeChallenged) {
  ServerFixture f;
  // An empty Call-ID makes Register leave the header out. The table is keyed by Call-ID, so the
  // request is refused before anything is stored.
  auto out = f.Run(Register(""));
  EXPECT_FALSE(out.ok);
  ASSERT_TRUE(out.answer);
  EXPECT_EQ(out.answer->StatusCode(), 400);
  EXPECT_EQ(out.answer->Reason(), "Missing required Call-ID header.");
  EXPECT_EQ(f.authorizer->Size(), 0u);
}

TEST(DigestServer, NoPasswordInLogsOrAnswers) {
  ServerFixture f;
  auto challenge = f.Challenge("log@atlanta");
  // Both rounds use the same nonce and count: the wrong password gets 403 without spending the
  // count, so the right one is still accepted. That round has no answer to search.
  for (const std::string& password : {std::string("guess"), std::string(kPassword)}) {
    auto request = Register("log@atlanta", "alice", 2);
    auto out = f.Run(WithAuthorization(request, CredentialsFor(*challenge, *request, {.password = password})));
    if (out.answer) {
      EXPECT_EQ(out.answer->String().find(kPassword), std::string::npos);
    }
  }
  // Shows that the log is really captured; without it the zero counts below would prove nothing.
  EXPECT_GT(AuthorizerLog()->Count(sipstack::log::Level::kDebug, "alice"), 0u);
  EXPECT_EQ(AuthorizerLog()->Count(sipstack::log::Level::kDebug, kPassword), 0u);
  EXPECT_EQ(AuthorizerLog()->Count(sipstack::log::Level::kError, kPassword), 0u);
}

}  // namespace
}  // namespace sipua::auth
