/*
 * Checks the digest formulas against fixed vectors and the header reader and writer against tables
 * of values. The formula tests cover the three ways a response is computed, with HA1 checked first
 * so that a mismatch shows which stage went wrong. The parsing table runs good and malformed
 * values through both parsers and compares exact error texts. The last tests write a value and
 * read it back, and check the limits of the nonce count.
 */
#include "pkg/sipua/auth/digest.h"

#include <string>

#include <gtest/gtest.h>

namespace sipua::auth {
namespace {

// Pins the qop=auth formula to a published vector, so an error in the order or separators of the
// hashed parts shows up.
TEST(DigestFormula, Rfc2617Example) {
  // RFC 2617 section 3.5: the response to the challenge of the example with qop=auth.
  const std::string ha1 = DigestHA1("Mufasa", "testrealm@host.com", "Circle Of Life");
  // HA1 is compared by itself because the response below depends on it; if both fail, the fault
  // lies in the first hash or in MD5 itself.
  EXPECT_EQ(ha1, "939e7578ed9e3c518a452acee763bce9");
  EXPECT_EQ(DigestResponse({.ha1 = ha1,
                            .nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                            .nc = "00000001",
                            .cnonce = "0a4f113b",
                            .qop = Qop::kAuth,
                            .method = "GET",
                            .uri = "/dir/index.html"}),
            "6629fae49393a05397450978507c4ef1");
}

// Covers the other two formulas from a single HA1, with both the qop and the request changing
// between the two calls.
TEST(DigestFormula, WithoutQopAndWithAuthInt) {
  // Derived with Python's hashlib, one MD5 at a time:
  //   HA1 = md5("alice:atlanta.example.com:secret")         = 817bf6d2bab4a2a73b3eeef60ec517ac
  // RFC 2069 form (no qop):
  //   HA2 = md5("REGISTER:sip:atlanta.example.com")          = 29d4e618a9d0ca0ac6b3752f97985ed2
  //   response = md5(HA1 ":84a4cc6f3082121f32b42a2187831a9e:" HA2)
  //                                                          = f40da71eaf628b048c4d0eba01a9a776
  // auth-int, body "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\n":
  //   md5(body)                                              = 34caea8a346966555843e471dc73b81a
  //   HA2 = md5("INVITE:sip:bob@biloxi.example.com:" md5(body)) = 9a8ceeaf26d8ebfc6fe16c4cf36cd635
  //   response = md5(HA1 ":84a4cc6f3082121f32b42a2187831a9e:00000002:f2fd4d53b1a7e6e0:auth-int:" HA2)
  //                                                          = fde5cdd2866b5a41100a182b60e31620
  const std::string ha1 = DigestHA1("alice", "atlanta.example.com", "secret");
  EXPECT_EQ(ha1, "817bf6d2bab4a2a73b3eeef60ec517ac");
  // Neither nc nor cnonce is set: their defaults are empty and this form does not hash them.
  EXPECT_EQ(DigestResponse({.ha1 = ha1,
                            .nonce = "84a4cc6f3082121f32b42a2187831a9e",
                            .qop = Qop::kNone,
                            .method = "REGISTER",
                            .uri = "sip:atlanta.example.com"}),
            "f40da71eaf628b048c4d0eba01a9a776");
  // The count is 2 here, which shows that nc is hashed as given and not fixed at the first count.
  // The line breaks in the body are part of the hashed bytes.
  EXPECT_EQ(DigestResponse({.ha1 = ha1,
                            .nonce = "84a4cc6f3082121f32b42a2187831a9e",
                            .nc = "00000002",
                            .cnonce = "f2fd4d53b1a7e6e0",
                            .qop = Qop::kAuthInt,
                            .method = "INVITE",
                            .uri = "sip:bob@biloxi.example.com",
                            .body = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\n"}),
            "fde5cdd2866b5a41100a182b60e31620");
  // MD5 of no bytes is well defined; an auth-int request without a body hashes this same value
  // into its HA2.
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

// Length and alphabet can be checked exactly, freshness just by comparing two draws.
TEST(DigestFormula, RandomHexIsLowerCaseAndFresh) {
  const std::string a = RandomHex(8), b = RandomHex(8);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 8 bytes agree by chance once in 2^64, so equal values mean the generator repeats
  // itself.
  EXPECT_NE(a, b);
  EXPECT_EQ(RandomHex(12).size(), 24u);
}

// One table serves both parsers: `kind` selects the parser, `error` the expected refusal, and
// `field` one value to compare after a successful parse.
TEST(DigestParse, ChallengesAndCredentials) {
  enum Kind { kChallenge, kCredentials };
  struct Case {
    Kind kind;
    std::string value;
    std::string error;  // empty: parses
    std::string field;  // "name=value" of the result to check
  };
  // Messages that quote the value show it as passed in, so "Digest   " keeps its trailing blanks
  // although the parser trims them. In the case with the unclosed realm, the quoted text runs up
  // to the quote before n, and the characters left after it make the list malformed.
  const Case cases[] = {
      // Good challenges, quoted and token values, blanks around separators, any case.
      {kChallenge, R"(Digest realm="atlanta.example.com",qop="auth",nonce="ab12",opaque="",stale="false",algorithm="md5")",
       "", "realm=atlanta.example.com"},
      {kChallenge, R"(digest realm="r", nonce="n" , qop="auth,auth-int", algorithm=MD5)", "", "qop=auth|auth-int"},
      {kChallenge, R"(DIGEST REALM="r",NONCE="n",ALGORITHM=MD5-sess)", "", "algorithm=MD5-sess"},
      {kChallenge, R"(Digest realm="a \"quoted\", realm",nonce="n")", "", "realm=a \"quoted\", realm"},
      {kChallenge, R"(Digest realm="r",nonce="n",domain="sip:a.example.com sip:b.example.com")", "",
       "domain=sip:a.example.com sip:b.example.com"},
      {kChallenge, "Digest\trealm=r,nonce=n", "", "nonce=n"},
      // Malformed challenges.
      {kChallenge, "", "not a digest value: ", ""},
      {kChallenge, "Digest", "not a digest value: Digest", ""},
      {kChallenge, "Digest   ", "not a digest value: Digest   ", ""},
      {kChallenge, R"(Basic realm="r")", R"(not a digest value: Basic realm="r")", ""},
      {kChallenge, R"(Digestrealm="r",nonce="n")", R"(not a digest value: Digestrealm="r",nonce="n")", ""},
      {kChallenge, R"(Digest realm="r,nonce="n")", R"(malformed digest value: Digest realm="r,nonce="n")", ""},
      {kChallenge, R"(Digest realm="r",nonce)", R"(malformed digest value: Digest realm="r",nonce)", ""},
      {kChallenge, R"(Digest realm="r",="n")", R"(malformed digest value: Digest realm="r",="n")", ""},
      {kChallenge, R"(Digest realm=r"x",nonce="n")", R"(malformed digest value: Digest realm=r"x",nonce="n")", ""},
      {kChallenge, R"(Digest realm="r" x,nonce="n")", R"(malformed digest value: Digest realm="r" x,nonce="n")", ""},
      {kChallenge, R"(Digest realm="r",,nonce="n")", R"(malformed digest value: Digest realm="r",,nonce="n")", ""},
      {kChallenge, R"(Digest realm="r",Realm="s",nonce="n")", "duplicate digest parameter realm", ""},
      {kChallenge, R"(Digest nonce="n")", "digest challenge without realm", ""},
      {kChallenge, R"(Digest realm="r")", "digest challenge without nonce", ""},
      // Good credentials.
      {kCredentials,
       R"(Digest username="Mufasa",realm="testrealm@host.com",nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093",uri="/dir/index.html",qop=auth,nc=00000001,cnonce="0a4f113b",response="6629fae49393a05397450978507c4ef1",opaque="5ccc069c403ebaf9f0171e9517f40e41")",
       "", "nc=00000001"},
      {kCredentials, R"(Digest username="alice",realm="r",nonce="n",uri="sip:r",response="x",qop="auth-int",nc="0000000A",cnonce="c")",
       "", "qop=auth-int"},
      {kCredentials, R"(Digest username="alice",realm="r",nonce="n",uri="sip:r",response="x",algorithm=MD5)", "",
       "qop="},
      // Malformed credentials.
      {kCredentials, R"(Digest realm="r",nonce="n",uri="sip:r",response="x")", "digest credentials without username", ""},
      {kCredentials, R"(Digest username="a",realm="r",nonce="n",uri="sip:r")", "digest credentials without response", ""},
      {kCredentials, R"(Digest username="a",realm="r",nonce="n",uri="sip:r",response="x",qop=auth,nc=00000001)",
       "digest credentials without cnonce", ""},
      {kCredentials, R"(Digest username="a",realm="r",nonce="n",uri="sip:r",response="x",qop=auth,cnonce="c")",
       "digest credentials without nc", ""},
      {kCredentials, R"(Digest username="a",realm="r",nonce="n",uri="sip:r",response="x",qop=auth,nc=1,cnonce="c")",
       "invalid digest nc 1", ""},
      {kCredentials, R"(Digest username="a",realm="r",nonce="n",uri="sip:r",response="x",qop=auth,nc=0000000g,cnonce="c")",
       "invalid digest nc 0000000g", ""},
      {kCredentials, R"(Digest username="a",realm="r",nonce="n",uri="sip:r",response="x",qop=auth-conf,nc=00000001,cnonce="c")",
       "invalid digest qop auth-conf", ""},
      {kCredentials, R"(Basic YWxpY2U6c2VjcmV0)", "not a digest value: Basic YWxpY2U6c2VjcmV0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Stays empty when the parse succeeds, so the single comparison below catches a wrong message,
    // an unexpected refusal and an unexpected success.
    std::string error;
    std::string got;
    // For error cases `field` is empty: find returns npos, substr gives an empty name, and the
    // name is not used because the parse is expected to fail.
    const std::string name = c.field.substr(0, c.field.find('='));
    if (c.kind == kChallenge) {
      auto parsed = ParseChallenge(c.value);
      if (!parsed) {
        error = parsed.error().Text();
      } else if (name == "qop") {
        // The options are joined with "|" so that their number and order are compared too:
        // "auth,auth-int" becomes "auth|auth-int".
        for (const auto& q : parsed->qop) got += (got.empty() ? "" : "|") + q;
      } else {
        // Any name not listed falls through to the domain, so a case that checks another field
        // needs its own branch here.
        got = name == "realm" ? parsed->realm : name == "nonce" ? parsed->nonce
              : name == "algorithm" ? parsed->algorithm : parsed->domain;
      }
    } else {
      auto parsed = ParseCredentials(c.value);
      if (!parsed) {
        error = parsed.error().Text();
      } else {
        // Every name but nc reads the qop. The case "qop=" thus expects an empty text, which is
        // how credentials without qop are returned.
        got = name == "nc" ? parsed->nc : parsed->qop;
      }
    }
    EXPECT_EQ(error, c.error);
    // The field is compared for good cases alone; if such a case was refused, the check above has
    // already reported the message.
    if (c.error.empty()) {
      EXPECT_EQ(name + "=" + got, c.field);
    }
  }
}

// Joins FormatDigest and ParseChallenge, which the tests above do not exercise together.
TEST(DigestParse, WrittenValuesReadBack) {
  // The writer quotes through the message model, the reader unquotes: texts with quotes,
  // backslashes and commas survive the round trip.
  const std::string realm = R"(a "b", c\d)";
  // The flag at the end of each field decides the quoting: the algorithm is written as a bare
  // token, the other two between quotes.
  const std::string value = FormatDigest({{"realm", realm, true}, {"nonce", "n1", true}, {"algorithm", "MD5", false}});
  // Quotes and the backslash gain a backslash each, while the comma needs none because it stands
  // inside the quotes.
  EXPECT_EQ(value, R"(Digest realm="a \"b\", c\\d",nonce="n1",algorithm=MD5)");
  auto parsed = ParseChallenge(value);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->realm, realm);
  EXPECT_EQ(parsed->nonce, "n1");
  // The unquoted algorithm is recognised in the same way as a quoted one, and since no qop was
  // written, none may be reported as present.
  EXPECT_TRUE(parsed->IsMD5());
  EXPECT_FALSE(parsed->qop_present);
}

// Covers both letter cases, the largest 32-bit value and the ways a count can be refused.
TEST(DigestParse, NonceCount) {
  EXPECT_EQ(ParseNonceCount("00000001"), 1u);
  EXPECT_EQ(ParseNonceCount("0000000A"), 10u);
  EXPECT_EQ(ParseNonceCount("ffffffff"), 0xffffffffu);
  // The length must be exactly eight, so neither a short "1" nor nine digits pass, though both
  // would be small numbers.
  EXPECT_EQ(ParseNonceCount("1"), std::nullopt);
  EXPECT_EQ(ParseNonceCount("000000001"), std::nullopt);
  // Has the right length, so it is the digit check that refuses the sign.
  EXPECT_EQ(ParseNonceCount("-0000001"), std::nullopt);
}

}  // namespace
}  // namespace sipua::auth
