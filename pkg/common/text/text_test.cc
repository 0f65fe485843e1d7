/*
 * Pins down the text helpers at their edges: bytes above ASCII, empty input, blanks against line
 * ends, the limits of int64_t and damaged UTF-8. The larger tests walk a table of cases under a
 * SCOPED_TRACE, so a failure names its row, and EXPECT lets the remaining rows still run.
 */
#include "pkg/common/text/text.h"
#include "pkg/common/text/utf8.h"

#include <gtest/gtest.h>

#include <limits>

namespace common::text {
namespace {

TEST(TextCase, AsciiOnly) {
  EXPECT_EQ(Lower("Content-TYPE: A1z"), "content-type: a1z");
  EXPECT_EQ(Upper("udp/Tls-1"), "UDP/TLS-1");
  // C3 89 and C3 A9 are the capital and the small form of one accented letter, so a locale-aware
  // or Unicode folding would change the first and fail here.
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
  // Line ends are not blanks for Trim; TrimSpace is the helper that takes them.
  EXPECT_EQ(Trim("\r\nx\r\n"), "\r\nx\r\n");
  EXPECT_EQ(TrimRight(" a \t"), " a");
}

TEST(TextSplit, KeepsEmptyParts) {
  using Parts = std::vector<std::string_view>;
  EXPECT_EQ(Split("a,,b", ','), (Parts{"a", "", "b"}));
  // An empty text still gives one part, so a caller can rely on the result having a first element.
  EXPECT_EQ(Split("", ','), (Parts{""}));
  // The number of parts is the number of separators plus one, even when nothing stands around
  // them.
  EXPECT_EQ(Split(",", ','), (Parts{"", ""}));
  EXPECT_EQ(Split("1.2.3", '.'), (Parts{"1", "2", "3"}));
  EXPECT_EQ(Split("abc", ';'), (Parts{"abc"}));
}

TEST(TextParseInt, StrictDecimalWithinTheRange) {
  // The full range serves the rows that must fail on their form or on overflow, so that the range
  // check cannot be what refuses them. The rows one past the largest value and at the smallest
  // value probe both ends of the conversion.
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

TEST(TextUtf8, SequencesAndWholeTexts) {
  struct Case {
    std::string_view text;
    std::size_t length;  // of the first sequence
    char32_t code_point;
    bool whole;          // IsUtf8 of the whole text
  } cases[] = {
      {"a\xc3\xa9", 1, U'a', true},
      {"\xc3\xa9", 2, 0xE9, true},
      {"\xe2\x82\xac!", 3, 0x20AC, true},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF, true},
      {"\xef\xb7\x90", 3, 0xFDD0, true},  // a noncharacter is still UTF-8
      {"", 0, 0, true},
      {"\xff", 0, 0, false},
      {"\x80", 0, 0, false},              // a continuation byte alone
      {"\xc3", 0, 0, false},              // cut short
      {"\xc3(", 0, 0, false},             // not followed by a continuation byte
      {"\xc0\xaf", 0, 0, false},          // overlong "/"
      {"\xed\xa0\x80", 0, 0, false},      // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", 0, 0, false},  // past U+10FFFF
      {"ok\xff", 1, U'o', false},
  };
  for (const auto& c : cases) {
    // Several rows are no valid UTF-8, so the trace shows them in hexadecimal to stay readable.
    SCOPED_TRACE(LowerHex(c.text));
    char32_t cp = 0;
    EXPECT_EQ(Utf8SequenceLength(c.text, &cp), c.length);
    // A length of 0 leaves `cp` unwritten, so there is no code point to compare in those rows.
    if (c.length != 0) EXPECT_EQ(cp, c.code_point);
    // The two results can differ: "ok" followed by FF starts with a valid sequence of one byte,
    // yet the text as a whole is refused.
    EXPECT_EQ(IsUtf8(c.text), c.whole);
  }
}

}  // namespace
}  // namespace common::text
