/*
 * Checks the encoder against the system's base64 and gzip commands: they decode what Encode writes
 * and produce what Unzip reads, so an error shared by both halves of our code cannot cancel itself
 * out. Tables then pin the exact error texts for numbers, gzip streams and Base64 that must be
 * refused.
 */
#include "tools/pkg/pubsub/tools/encode.h"
#include "tools/pkg/pubsub/tools/shell_decode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace pubsub::tools {
namespace {

using testing::ShellDecode;

TEST(Encode, PlainAndCompressed) {
  // With its quotes the JSON text is 5 bytes, hence 8 characters with one pad.
  EXPECT_EQ(Encode("abc", false), "ImFiYyI=");
  struct Case {
    nlohmann::json value;
    std::string json;
  };
  // nlohmann::json sorts object keys, so "id" is expected before "method" although it was given
  // second.
  for (const Case& c : std::vector<Case>{
           {"abc", "\"abc\""},
           {nlohmann::json::object({{"method", "subscribe"}, {"id", 7}}), R"({"id":7,"method":"subscribe"})"},
           {nlohmann::json::array({1, 2.5, nullptr, true}), "[1,2.5,null,true]"},
           {std::string("bad \xff utf8"), "\"bad \xEF\xBF\xBD utf8\""},
           {std::string(5000, 'a'), "\"" + std::string(5000, 'a') + "\""},
       }) {
    SCOPED_TRACE(c.json.substr(0, 40));
    auto plain = Encode(c.value, false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(ShellDecode(*plain, false), c.json);
    auto zipped = Encode(c.value, true);
    ASSERT_TRUE(zipped);
    EXPECT_EQ(ShellDecode(*zipped, true), c.json);
  }
}

TEST(Encode, NumbersJsonCannotWriteFail) {
  struct Case {
    nlohmann::json value;
    std::string error;
  };
  // The infinity inside an array inside an object proves that the check descends into nested
  // values.
  for (const Case& c : std::vector<Case>{
           {std::nan(""), "json: unsupported value: NaN"},
           {nlohmann::json::object({{"x", {1, HUGE_VAL}}}), "json: unsupported value: +Inf"},
           {-HUGE_VAL, "json: unsupported value: -Inf"},
       }) {
    SCOPED_TRACE(c.error);
    for (bool compress : {false, true}) {
      auto encoded = Encode(c.value, compress);
      ASSERT_FALSE(encoded);
      EXPECT_EQ(encoded.error().Text(), c.error);
    }
  }
}

TEST(Zip, EmptyInputIsAValidGzipStream) {
  auto zipped = Zip("");
  ASSERT_TRUE(zipped);
  // A gzip header takes 10 bytes and the trailer 8, before any compressed data.
  ASSERT_GE(zipped->size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>((*zipped)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*zipped)[1]), 0x8b);
}

TEST(Unzip, ReadsWhatTheGzipCommandWrote) {
  // The 70004 bytes exceed Unzip's 16384-byte buffer, so its inner loop must run at least five
  // times.
  const std::string text = std::string(70000, 'x') + "tail";
  auto zipped = DecodeBase64(testing::ShellEncode(text));
  ASSERT_TRUE(zipped);
  EXPECT_EQ(Unzip(*zipped), text);
  EXPECT_EQ(Unzip(*zipped + *zipped), text + text);  // two members in a row
  struct Case {
    std::string input;
    std::string error;
  };
  // Cutting 5 bytes reaches only into the 8-byte trailer, so even complete data is refused without
  // its check values. "junk" is read as the header of a second member.
  for (const Case& c : std::vector<Case>{
           {"", "gzip: unexpected EOF"},
           {zipped->substr(0, zipped->size() - 5), "gzip: unexpected EOF"},
           {"not gzip at all", "gzip: invalid data"},
           {*zipped + "junk", "gzip: invalid data"},
       }) {
    SCOPED_TRACE(c.input.size());
    auto out = Unzip(c.input);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.error);
  }
}

TEST(Base64, DecodesWhatItEncodesAndRefusesMalformedText) {
  // Lengths 0 to 3 cover no pad, two pads and one pad; the explicit length keeps the leading NUL
  // in the last text.
  for (std::string bytes : {std::string(""), std::string("a"), std::string("ab"), std::string("abc"),
                            std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(DecodeBase64(EncodeBase64(bytes)), bytes);
  }
  struct Case {
    std::string input;
    std::string error;
  };
  // In "ab==abcd" the pads are in a group that is not the last, so the first of them is the bad
  // byte.
  for (const Case& c : std::vector<Case>{
           {"abc", "illegal base64 data: length is not a multiple of 4"},
           {"ab!d", "illegal base64 data at input byte 2"},
           {"a===", "illegal base64 data at input byte 1"},
           {"ab=c", "illegal base64 data at input byte 3"},
           {"ab==abcd", "illegal base64 data at input byte 2"},
       }) {
    SCOPED_TRACE(c.input);
    auto out = DecodeBase64(c.input);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace pubsub::tools
