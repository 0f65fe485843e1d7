// The per-prefix factory: the first level of a prefix holds, later handles share it.

#include "pkg/sipua/utils/structured_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/common/text/json_text.h"
#include "pkg/sipstack/sip/parser/message_parser.h"

namespace sipua::utils {
namespace {

struct Lines : sipstack::log::Backend {
  void Write(sipstack::log::Level level, const sipstack::log::Fields& fields, std::string_view msg) override {
    std::lock_guard lock(mu);
    const auto* prefix = fields.Find("prefix");
    got.push_back(std::string(sipstack::log::LevelName(level)) + " " +
                  (prefix ? sipstack::log::FieldValueString(*prefix) : "") + " " + std::string(msg));
  }
  std::mutex mu;
  std::vector<std::string> got;
};

TEST(StructuredLoggerTest, FirstLevelOfAPrefixHolds) {
  auto lines = std::make_shared<Lines>();
  SetStructuredLoggerBackend(lines);
  auto first = NewStructuredLogger(3, "FactoryTestA");
  auto second = NewStructuredLogger(6, "FactoryTestA", {{"ignored", "x"}});
  auto other = NewStructuredLogger(4, "FactoryTestB");
  second.Info("dropped: warning is the prefix's level");
  second.Warn("kept");
  other.Info("info passes at 4");
  first.SetLevel(sipstack::log::Level::kError);
  second.Warn("dropped: the handles share the level");
  EXPECT_EQ(lines->got, (std::vector<std::string>{"warning FactoryTestA kept", "info FactoryTestB info passes at 4"}));
}

// The service's level governs the stack's loggers: those already made and those made later,
// whatever level their prefix asked for.
TEST(StructuredLoggerTest, MostLevelHidesWhatTheServiceLevelHides) {
  auto lines = std::make_shared<Lines>();
  SetStructuredLoggerBackend(lines);
  auto before = NewStructuredLogger(5, "FactoryTestMostA");
  SetStructuredLoggerMostLevel(sipstack::log::Level::kError);
  auto after = NewStructuredLogger(5, "FactoryTestMostB");
  before.Debug("hidden");
  after.Debug("hidden");
  after.Warn("hidden");
  before.Error("kept");
  after.Error("kept");
  SetStructuredLoggerMostLevel(sipstack::log::Level::kTrace);
  EXPECT_EQ(lines->got, (std::vector<std::string>{"error FactoryTestMostA kept", "error FactoryTestMostB kept"}));
}

// The lines of the stack's JSON output, written to a file.
std::vector<std::string> JsonLines(const std::function<void(int fd)>& write) {
  std::FILE* file = std::tmpfile();
  write(fileno(file));
  std::rewind(file);
  std::vector<std::string> out;
  char* line = nullptr;
  size_t size = 0;
  for (ssize_t n; (n = getline(&line, &size, file)) > 0;) out.emplace_back(line, static_cast<size_t>(n));
  std::free(line);
  std::fclose(file);
  return out;
}

// The two ways the stack logs a received text: inside the message, and as the field `key`.
std::vector<std::string> LinesAbout(const std::string& text, const std::string& key) {
  return JsonLines([&](int fd) {
    sipstack::log::Logger log(std::make_shared<sipstack::log::JsonBackend>(fd), "transport.Layer");
    log.Warnf("received {}", text);
    log.WithFields({{key, text}}).Warn("received");
  });
}

// A received message with bytes that are no UTF-8 in a header, logged whole and as a field:
// a line a JSON reader takes, the bad byte shown as U+FFFD.
TEST(StructuredLoggerTest, ReceivedBytesGiveValidJsonLines) {
  const std::string datagram =
      "OPTIONS sip:a@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
      "From: <sip:b@127.0.0.1>;tag=1\r\nTo: <sip:a@127.0.0.1>\r\nCall-ID: c1\r\nCSeq: 1 OPTIONS\r\n"
      "Subject: caf\xff\xc3\r\nContent-Length: 0\r\n\r\n";
  sipstack::sip::parser::PacketParser parser;
  auto message = parser.ParseMessage(datagram);
  ASSERT_TRUE(message) << message.error().Text();
  const std::string text = (*message)->String();
  ASSERT_NE(text.find("caf\xff"), std::string::npos);
  const auto lines = LinesAbout(text, "message");
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(parsed.is_object());
    const std::string shown = parsed.contains("message") ? parsed["message"] : parsed["msg"];
    EXPECT_NE(shown.find("Subject: caf\uFFFD\uFFFD\r\n"), std::string::npos);
  }
}

// A value far past the bound is cut in the line, with its length given.
TEST(StructuredLoggerTest, LongValuesAreCutWithTheirLength) {
  const std::string huge(4 << 20, 'x');
  const auto lines = LinesAbout(huge, "body");
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_LT(line.size(), 2 * common::text::kLogTextLimit);
    EXPECT_NE(line.find("... (cut: " + std::to_string(huge.size() + (line.find("\"body\"") == std::string::npos ? 9 : 0)) +
                        " bytes in all)"),
              std::string::npos)
        << line.substr(0, 200);
    EXPECT_TRUE(nlohmann::json::parse(line, nullptr, false).is_object());
  }
}

}  // namespace
}  // namespace sipua::utils
