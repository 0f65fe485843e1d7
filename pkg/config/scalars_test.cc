/*
 * Checks the three scalar parsers with tables of input text and expected outcome. The integer and
 * duration tables go through one shared runner, which compares either the value or the exact error
 * text. The switch table has its own loop, because that parser returns an optional without an
 * error. The rows concentrate on the edges: both ends of the 64-bit range, bare signs and
 * prefixes, and missing units.
 */
#include "pkg/config/scalars.h"

#include <gtest/gtest.h>

namespace config {
namespace {

using namespace std::chrono_literals;

// An empty error marks a row that must parse, and only then is want compared. The ASSERT checks
// guard the access to the value or the error; a failing one leaves this function, so the rows
// after it do not run.
template <class Cases, class Parse>
void RunCases(const Cases& cases, Parse parse) {
  for (const auto& c : cases) {
    // Adds the input text to failure messages, as all rows share the same source lines.
    SCOPED_TRACE(c.text);
    auto got = parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(ScalarsTest, ParseDuration) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds want;
    std::string error;  // empty for success
  };
  // The refused rows separate three causes: no number where one must start ("s"), a number without
  // unit ("30"), and a unit not in the list ("3d"). "3000000h" has few digits but comes to 1.08e19
  // ns, past the limit of about 9.22e18.
  const Case cases[] = {
      {"0", 0ns, ""},
      {"+0", 0ns, ""},
      {"5s", 5s, ""},
      {"30s", 30s, ""},
      {"1m", 1min, ""},
      {"1h30m", 90min, ""},
      {"1.5h", 90min, ""},
      {".5s", 500ms, ""},
      {"1.s", 1s, ""},
      {"300ms", 300ms, ""},
      {"10us", 10us, ""},
      {"10\xC2\xB5s", 10us, ""},
      {"10\xCE\xBCs", 10us, ""},
      {"7ns", 7ns, ""},
      {"-2s", -2s, ""},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns, ""},
      {"0.000000001s", 1ns, ""},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX), ""},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN), ""},
      {"30", 0ns, "time: missing unit in duration"},
      {"1.5", 0ns, "time: missing unit in duration"},
      {"", 0ns, "time: invalid duration"},
      {"-", 0ns, "time: invalid duration"},
      {"s", 0ns, "time: invalid duration"},
      {".s", 0ns, "time: invalid duration"},
      {"3d", 0ns, "time: unknown unit in duration"},
      {"1 s", 0ns, "time: unknown unit in duration"},
      {"9223372036854775808ns", 0ns, "time: invalid duration"},
      {"3000000h", 0ns, "time: invalid duration"},
      {"99999999999999999999s", 0ns, "time: invalid duration"},
  };
  RunCases(cases, ParseDuration);
}

TEST(ScalarsTest, ParseInteger) {
  struct Case {
    std::string text;
    int64_t want;
    std::string error;
  };
  // The two 19-digit limits differ by one between the signs, so 9223372036854775808 is accepted
  // only when negative. Blanks are refused here, although the switch reader strips them.
  const Case cases[] = {
      {"0", 0, ""},
      {"5060", 5060, ""},
      {"+12", 12, ""},
      {"-12", -12, ""},
      {"0x1F", 31, ""},
      {"0o17", 15, ""},
      {"0b101", 5, ""},
      {"010", 10, ""},  // decimal, as people write ports
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"99999999999999999999999", 0, "value out of range"},
      {"", 0, "invalid syntax"},
      {"-", 0, "invalid syntax"},
      {"12a", 0, "invalid syntax"},
      {"0x", 0, "invalid syntax"},
      {"0xg", 0, "invalid syntax"},
      {" 1", 0, "invalid syntax"},
      {"1.0", 0, "invalid syntax"},
  };
  RunCases(cases, ParseInteger);
}

}  // namespace
}  // namespace config

namespace config {
namespace {

// The lenient switch words of the side tables and storage files, with their malformed texts.
TEST(ScalarsTest, ParseLenientSwitch) {
  struct Case {
    std::string text;
    std::optional<bool> want;  // none: refused
  };
  // The last row gives its length explicitly so that the NUL stays in the string; the text is then
  // three characters and must not match "on".
  const Case cases[] = {
      {"true", true},   {"T", true},       {"1", true},      {"Yes", true},  {"y", true},     {"ON", true},
      {" on\t", true},  {"+1", true},      {"-3", true},     {"0x10", true}, {"false", false}, {"F", false},
      {"0", false},     {"No", false},     {"n", false},     {"off", false}, {"", false},     {"  ", false},
      {"0x0", false},   {"maybe", std::nullopt}, {"1.5", std::nullopt}, {"yes please", std::nullopt},
      {"99999999999999999999", std::nullopt}, {std::string("on\0", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares optionals, so a refused text (none) is told apart from one read as off (false).
    // EXPECT lets the remaining rows run after a failure.
    EXPECT_EQ(ParseLenientSwitch(c.text), c.want);
  }
}

}  // namespace
}  // namespace config
