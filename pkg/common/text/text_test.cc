#include "pkg/common/text/text.h"

#include <gtest/gtest.h>

#include <limits>

namespace common::text {
namespace {

TEST(TextCase, AsciiOnly) {
  EXPECT_EQ(Lower("Content-TYPE: A1z"), "content-type: a1z");
  EXPECT_EQ(Upper("udp/Tls-1"), "UDP/TLS-1");
  EXPECT_EQ(Lower("\xc3\x89t\xc3\xa9"), "\xc3\x89t\xc3\xa9");  // bytes above ASCII stay as they are
  EXPECT_EQ(Lower(""), "");

  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"H264", "h264", true}, {"profile-LEVEL-id", "PROFILE-level-ID", true}, {"", "", true},
      {"opus", "opus ", false}, {"a", "b", false},          {"\xc3\x89", "\xc3\xa9", false},
      {"[", "{", false},  // 0x5b and 0x7b differ by the case bit but are not letters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
  }
}

TEST(TextBlanks, TrimTakesSpacesAndTabsOnly) {
  EXPECT_EQ(Trim(" \t a b \t "), "a b");
  EXPECT_EQ(Trim(" \t "), "");
  EXPECT_EQ(Trim("\r\nx\r\n"), "\r\nx\r\n");
  EXPECT_EQ(TrimRight(" a \t"), " a");
}

TEST(TextSplit, KeepsEmptyParts) {
  using Parts = std::vector<std::string_view>;
  EXPECT_EQ(Split("a,,b", ','), (Parts{"a", "", "b"}));
  EXPECT_EQ(Split("", ','), (Parts{""}));
  EXPECT_EQ(Split(",", ','), (Parts{"", ""}));
  EXPECT_EQ(Split("1.2.3", '.'), (Parts{"1", "2", "3"}));
  EXPECT_EQ(Split("abc", ';'), (Parts{"abc"}));
}

TEST(TextParseInt, StrictDecimalWithinTheRange) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string_view text;
    int64_t min, max;
    PlusSign plus;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0, 10, PlusSign::kRefused, 0},
      {"65535", 1, 65535, PlusSign::kRefused, 65535},
      {"65536", 1, 65535, PlusSign::kRefused, std::nullopt},
      {"0", 1, 65535, PlusSign::kRefused, std::nullopt},
      {"007", 0, 10, PlusSign::kRefused, 7},
      {"-5", -10, 10, PlusSign::kRefused, -5},
      {"-5", 0, 10, PlusSign::kRefused, std::nullopt},
      {"-0", 0, 10, PlusSign::kRefused, std::nullopt},
      {"+5", 0, 10, PlusSign::kRefused, std::nullopt},
      {"+5", 0, 10, PlusSign::kAllowed, 5},
      {"+-5", kMin, kMax, PlusSign::kAllowed, std::nullopt},
      {"++5", kMin, kMax, PlusSign::kAllowed, std::nullopt},
      {"+", kMin, kMax, PlusSign::kAllowed, std::nullopt},
      {"-", kMin, kMax, PlusSign::kRefused, std::nullopt},
      {"", kMin, kMax, PlusSign::kAllowed, std::nullopt},
      {" 5", 0, 10, PlusSign::kRefused, std::nullopt},
      {"5 ", 0, 10, PlusSign::kRefused, std::nullopt},
      {"0x10", 0, 100, PlusSign::kRefused, std::nullopt},
      {"1e3", 0, 10000, PlusSign::kRefused, std::nullopt},
      {"9223372036854775807", kMin, kMax, PlusSign::kRefused, kMax},
      {"9223372036854775808", kMin, kMax, PlusSign::kRefused, std::nullopt},
      {"-9223372036854775808", kMin, kMax, PlusSign::kRefused, kMin},
      {"99999999999999999999999", kMin, kMax, PlusSign::kRefused, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(ParseInt(c.text, c.min, c.max, c.plus), c.want);
  }
}

}  // namespace
}  // namespace common::text
