#include "tools/pkg/pubsub/tools/encode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace pubsub::tools {
namespace {

// Decoded and gunzipped by the coreutils and gzip commands, independent of our code.
std::string ShellDecode(const std::string& encoded, bool gunzip) {
  char path[] = "/tmp/encode_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, encoded.data(), encoded.size()), static_cast<ssize_t>(encoded.size()));
  close(fd);
  std::string command = std::string("base64 -d ") + path + (gunzip ? " | gzip -dc" : "");
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  unlink(path);
  return out;
}

TEST(Encode, PlainAndCompressed) {
  EXPECT_EQ(Encode("abc", false), "ImFiYyI=");
  struct Case {
    nlohmann::json value;
    std::string json;
  };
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
  ASSERT_GE(zipped->size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>((*zipped)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*zipped)[1]), 0x8b);
}

}  // namespace
}  // namespace pubsub::tools
