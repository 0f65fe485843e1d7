/*
 * Checks both stored forms of a password: hashing and verifying, the exact layout of the legacy
 * text, recognising and recovering it, and random passwords. The tables share the salt below, and
 * the expected legacy values are mostly built with LegacyPasswordForm, whose own output is pinned
 * to a literal in one test.
 */
#include "internal/services/database/password.h"

#include <gtest/gtest.h>

#include <string>

namespace database {
namespace {

// The length matters: recovery refuses a salt that is not 17 bytes long.
constexpr std::string_view kSalt = "0123456789abcdefg";  // 17 characters

TEST(PasswordTest, SafeFormIsSaltedArgon2id) {
  auto first = HashPassword("S3cret!");
  auto second = HashPassword("S3cret!");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *first;
  EXPECT_NE(*first, *second);  // a new salt for every password
  EXPECT_EQ(first->find("S3cret!"), std::string::npos);
}

// A stored value must not work as its own password: the legacy text of "S3cret!" has 2 * 7 + 66 =
// 80 digits, and given as a password it would need a stored text of 226.
TEST(PasswordTest, CheckTable) {
  const std::string safe = *HashPassword("S3cret!");
  const std::string empty_safe = *HashPassword("");
  const std::string legacy = LegacyPasswordForm("S3cret!", kSalt);
  struct Case {
    std::string name, stored, given;
    bool ok;
  };
  const Case cases[] = {
      {"safe, right", safe, "S3cret!", true},
      {"safe, wrong", safe, "s3cret!", false},
      {"safe, prefix", safe, "S3cret", false},
      {"safe, empty password", empty_safe, "", true},
      {"safe, empty given", safe, "", false},
      {"legacy, right", legacy, "S3cret!", true},
      {"legacy, wrong", legacy, "S3cret?", false},
      {"legacy, upper-case digits", [&] {
         // The digits keep their value, but the comparison is by text and the legacy form is lower
         // case.
         std::string s = legacy;
         for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }(), "S3cret!", false},
      {"legacy value given as password", legacy, legacy, false},
      {"damaged safe form", safe.substr(0, safe.size() - 4), "S3cret!", false},
      {"unknown function", "$1$abc$def", "S3cret!", false},
      {"lone dollar", "$", "", false},
      {"empty stored", "", "", false},
      {"plain text stored", "S3cret!", "S3cret!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckPassword(c.stored, c.given, kSalt), c.ok);
  }
}

TEST(PasswordTest, LegacyFormLayout) {
  // hex("ab") + hex(salt) + hex(MD5 of nothing)
  EXPECT_EQ(LegacyPasswordForm("ab", kSalt),
            "6162" "30313233343536373839616263646566" "67" "d41d8cd98f00b204e9800998ecf8427e");
  // Bytes count, not letters: in UTF-8 "pässword" has 9 bytes, so the form has 2 * 9 + 66 = 84
  // digits.
  EXPECT_EQ(LegacyPasswordForm("pässword", kSalt).size(), 2 * std::string("pässword").size() + 66);
}

// The shape says nothing about the salt, so a value made with another one passes the shape test
// but yields no password. An empty password has exactly 66 digits and recovers as an empty text,
// which differs from nullopt. The last 64 digits alone are even but too few.
TEST(PasswordTest, LegacyShapeAndRecovery) {
  const std::string legacy = LegacyPasswordForm("pä ss:w\"rd", kSalt);
  struct Case {
    std::string name, stored;
    bool shape;
    std::optional<std::string> recovered;
  };
  const Case cases[] = {
      {"legacy", legacy, true, "pä ss:w\"rd"},
      {"legacy of empty password", LegacyPasswordForm("", kSalt), true, ""},
      {"other salt", LegacyPasswordForm("x", "ZZZZZZZZZZZZZZZZZ"), true, std::nullopt},
      {"odd length", legacy.substr(1), false, std::nullopt},
      {"too short", legacy.substr(legacy.size() - 64), false, std::nullopt},
      {"not hexadecimal", "g" + legacy.substr(1), false, std::nullopt},
      {"safe form", *HashPassword("x"), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsLegacyPasswordShape(c.stored), c.shape);
    EXPECT_EQ(RecoverLegacyPassword(c.stored, kSalt), c.recovered);
  }
}

TEST(PasswordTest, RandomPasswordsAreLettersAndDigits) {
  auto a = RandomPassword(24);
  auto b = RandomPassword(24);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 24u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);
}

}  // namespace
}  // namespace database
