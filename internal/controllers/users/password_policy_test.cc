/*
 * Runs a table of passwords through the class rule and checks the length count separately. Each
 * refused password falls short in just one class, so a failure points to that class.
 */
#include "internal/controllers/users/password_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace users {
namespace {

TEST(PasswordPolicy, Classes) {
  struct Case {
    std::string name;
    std::string password;
    bool ok;
  };
  // The last two passwords have exactly two lower-case letters, a and b. Were a Chinese letter or
  // the byte 0xFF counted as lower case, the total would reach three and the password would pass.
  for (const Case& c : std::vector<Case>{
           {"all classes, three lower", "ABC123!!!abcXYZ9", true},
           {"two lower-case letters are not enough", "ABC1234!!!abXYZ9", false},
           {"a space is no punctuation", "ABC1234 abcXYZ9q", false},
           {"no number", "ABCDEF!!!abcXYZQ", false},
           {"no upper-case letter", "abc123!!!abc9999", false},
           {"Arabic-Indic digits are numbers", "ABC\u0661\u0662!!!abcXYZQ", true},
           {"a Roman numeral (Nl) is a number", "ABC\u2160!!!abcXYZQ", true},
           {"title-case letters count for nothing", "\u01C5\u01C5\u01C51!!!abcxyzq", false},
           {"title case beside a real capital", "\u01C5A1!!!abcxyzqq", true},
           {"symbols are punctuation", "ABC123$+^abcXYZQ", true},
           {"a currency sign outside ASCII", "ABC123\u20ACabcXYZQ", true},
           {"upper-case Cyrillic and lower-case Greek", "\u0416\u0416123!!\u03B1\u03B2\u03B3", true},
           {"letters without case count for nothing", "\u4E2D\u6587A1!ab", false},
           {"malformed UTF-8 counts for nothing", "A1!ab\xff", false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidatePassword(c.password), c.ok);
  }
}

TEST(PasswordPolicy, LengthInCodePoints) {
  EXPECT_EQ(CodePoints(""), 0u);
  EXPECT_EQ(CodePoints("abc"), 3u);
  EXPECT_EQ(CodePoints("\u0661\u0662\u20AC\U0001F600"), 4u);
  // The literal is split because the b would otherwise be read as part of the hex escape.
  EXPECT_EQ(CodePoints("a\xff" "b"), 3u);
}

}  // namespace
}  // namespace users
