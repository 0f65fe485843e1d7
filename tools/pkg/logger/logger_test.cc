/*
 * Checks the logger by logging through its public calls and parsing the resulting lines back as
 * JSON. Entries are caught in memory, on a captured descriptor, in a UDP receiver or in a scratch
 * file, depending on the output under test. Calls that end the process run as death tests, so
 * their outcome is read from the child's exit status, its standard error or a file it leaves
 * behind. Some tests change the process's time zone or file mask and put it back before they end,
 * so they must not share the process with other running threads. The text helpers beneath the
 * logger are also called directly.
 */
#include "tools/pkg/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "pkg/common/text/json_text.h"
#include "test/util/files.h"
#include "tools/pkg/logger/plain.h"
#include "tools/pkg/logger/test_util.h"

namespace logger {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FdCapture;
using testing::SplitLines;
using testing::UdpReceiver;
using Json = nlohmann::ordered_json;

// Member order can be checked because Json is ordered_json, which keeps the order of the parsed
// text; plain nlohmann::json sorts its keys.
std::vector<std::string> Keys(const Json& entry) {
  std::vector<std::string> keys;
  for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
  return keys;
}

// An in-memory output with loggers built over it. The writer is shared, so entries can still be
// read after a temporary logger from Make() is gone. Entries() throws on a line that is not valid
// JSON, which fails the calling test.
struct Memory {
  std::shared_ptr<MemoryWriter> out = std::make_shared<MemoryWriter>();
  Logger Make(int8_t level = -1) const { return NewLoggerTo({out}, level); }
  std::vector<Json> Entries() const {
    std::vector<Json> entries;
    for (const auto& line : out->Lines()) entries.push_back(Json::parse(line));
    return entries;
  }
};

TEST(LoggerTest, StdoutLinesAreJsonWithMembersInOrder) {
  auto log = NewLogger({.Level = 0});
  ASSERT_TRUE(log) << log.error().Text();
  FdCapture out(STDOUT_FILENO);
  // The expected caller position is the very next line, so the logging call must stay directly
  // below this one; even a comment between them breaks the check.
  const int line = __LINE__ + 1;
  log->Named("DB").With("call_id", "abc@host", "elapsed", 12).Infof("took %d ms", 12);
  log->Info("root entry");
  const auto lines = SplitLines(out.Take());
  ASSERT_EQ(lines.size(), 2u);

  const Json named = Json::parse(lines[0]);
  EXPECT_THAT(Keys(named), ElementsAre("level", "ts", "logger", "caller", "msg", "call_id", "elapsed"));
  EXPECT_EQ(named["level"], "[INFO]");
  // The zone part may be Z or an offset, because this test runs in whatever zone the machine has.
  EXPECT_TRUE(RE2::FullMatch(named["ts"].get<std::string>(),
                             R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{2}:\d{2})\])"))
      << named["ts"];
  EXPECT_EQ(named["logger"], "[DB]");
  // Just the last folder and the file name of the source path are expected, however long the path
  // the compiler recorded.
  EXPECT_EQ(named["caller"], "[logger/logger_test.cc:" + std::to_string(line) + "]");
  EXPECT_EQ(named["msg"], "took 12 ms");
  EXPECT_EQ(named["call_id"], "abc@host");
  EXPECT_EQ(named["elapsed"], 12);

  // The unnamed root logger has no "logger" member.
  EXPECT_THAT(Keys(Json::parse(lines[1])), ElementsAre("level", "ts", "caller", "msg"));
  EXPECT_EQ(lines[0].back(), '}');
}

TEST(LoggerTest, NamedNesting) {
  Memory mem;
  const Logger root = mem.Make();
  struct Case {
    Logger log;
    std::string want;  // empty: no "logger" member
  };
  // The last case carries a field before it is named: fields must not leak into the name.
  const Case cases[] = {
      {root, ""},
      {root.Named("DB"), "[DB]"},
      {root.Named("DB").Named("x"), "[DB.x]"},
      {root.Named("DB").Named("x").Named("OnInviteReceived"), "[DB.x.OnInviteReceived]"},
      {root.With("a", 1).Named("SipAdminApi"), "[SipAdminApi]"},
  };
  // One entry per case, in order, so entries[i] below belongs to cases[i].
  for (const auto& c : cases) c.log.Info("entry");
  const auto entries = mem.Entries();
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(cases[i].want);
    if (cases[i].want.empty()) {
      EXPECT_FALSE(entries[i].contains("logger"));
    } else {
      EXPECT_EQ(entries[i]["logger"], cases[i].want);
    }
  }
  // Name() gives the bare dotted path; the brackets belong to the encoded line.
  EXPECT_EQ(root.Named("DB").Named("x").Name(), "DB.x");
}

TEST(LoggerTest, FieldsCarriedThenOwnInOrder) {
  Memory mem;
  // Fields from two With calls and then from the call itself must come out in that order. The
  // booleans and numbers keep their JSON type instead of becoming texts.
  mem.Make().With("call_id", "c1").With("from", "a", "to", "b").Infow("done", "elapsed", 3, "ok", true);
  const auto entries = mem.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(Keys(entries[0]), ElementsAre("level", "ts", "caller", "msg", "call_id", "from", "to", "elapsed", "ok"));
  EXPECT_EQ(entries[0]["ok"], true);
}

// The configured number is the lowest level written; only its low eight bits count.
TEST(LoggerTest, LevelTable) {
  struct Case {
    int64_t configured;
    std::vector<std::string> written;
  };
  // The low byte decides: 257 is 0x101, low byte 1, so it behaves as warn. From 4 up nothing is
  // expected, since DPanic (3) is the highest level logged here; Panic and Fatal would leave the
  // loop.
  const Case cases[] = {
      {-1, {"[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[DPANIC]"}},
      {0, {"[INFO]", "[WARN]", "[ERROR]", "[DPANIC]"}},
      {1, {"[WARN]", "[ERROR]", "[DPANIC]"}},
      {2, {"[ERROR]", "[DPANIC]"}},
      {3, {"[DPANIC]"}},
      {4, {}},
      {5, {}},
      {6, {}},
      {127, {}},
      {255, {"[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[DPANIC]"}},  // 255 is -1
      {256, {"[INFO]", "[WARN]", "[ERROR]", "[DPANIC]"}},             // 256 is 0
      {257, {"[WARN]", "[ERROR]", "[DPANIC]"}},
      {128, {"[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[DPANIC]"}},  // -128
      {-200, {}},  // low byte 0x38: 56, above fatal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    const int8_t level = LevelFromConfig(c.configured);
    Memory mem;
    const Logger log = mem.Make(level);
    log.Debug("d");
    log.Info("i");
    log.Warn("w");
    log.Error("e");
    log.DPanic("dp");
    std::vector<std::string> got;
    for (const auto& e : mem.Entries()) got.push_back(e["level"]);
    EXPECT_EQ(got, c.written);
  }
}

TEST(LoggerTest, NothingIsFormattedBelowTheThreshold) {
  // Counts how often the logger asks for its text. The count sits behind a pointer because
  // String() is const and the logger may work on copies.
  struct Costly {
    int* calls;
    std::string String() const {
      ++*calls;
      return "costly";
    }
  };
  int calls = 0;
  Memory mem;
  // Threshold 1 is warn, so the three Info forms that follow (printf, fields, plain) must return
  // before any argument is turned into text.
  const Logger log = mem.Make(1);
  log.Infof("%v", Costly{&calls});
  log.Infow("x", "k", Costly{&calls});
  log.Info(Costly{&calls}, Costly{&calls});
  EXPECT_EQ(mem.out->Lines().size(), 0u);
  // The control: an entry that passes the threshold does call String(), exactly once, so the zero
  // before it means the work was skipped and not that the type is never asked.
  log.Warnf("%v", Costly{&calls});
  EXPECT_EQ(calls, 1);
}

// Fatal ends the process with status 1 after its line, whatever the threshold.
TEST(LoggerDeathTest, FatalExitsWithOneWhateverTheThreshold) {
  const testutil::TempDir dir("logger-fatal");
  struct Case {
    int8_t level;
    bool written;
  };
  // Fatal is level 5, so a threshold of 5 still writes the line, while 6 suppresses it; the exit
  // status must be 1 in both.
  const Case cases[] = {{-1, true}, {0, true}, {5, true}, {6, false}, {127, false}};
  int n = 0;
  for (const auto& c : cases) {
    for (int form = 0; form < 3; ++form) {
      SCOPED_TRACE(std::to_string(c.level) + " form " + std::to_string(form));
      // A fresh file for each of the 15 runs (5 thresholds, 3 forms), so that one run's line is
      // not counted in another.
      const auto path = dir.File("fatal" + std::to_string(n++) + ".log");
      // A file, not a MemoryWriter: the death test's statement runs in a child process, and what
      // it writes to its own memory never reaches this one.
      auto file = NewFileWriter(path);
      ASSERT_TRUE(file);
      const Logger log = NewLoggerTo({std::shared_ptr<Writer>(std::move(*file))}, c.level);
      // Forms 0 and 1 end the process before the Fatalw below them is reached, so each run logs
      // once. All three give the same message: the plain form joins "the end " and 1 without
      // adding a space.
      EXPECT_EXIT(
          {
            if (form == 0) log.Fatal("the end ", 1);
            if (form == 1) log.Fatalf("the end %d", 1);
            log.Fatalw("the end 1", "k", "v");
          },
          ::testing::ExitedWithCode(1), "");
      const std::string text = testutil::ReadFile(path);
      if (c.written) {
        ASSERT_EQ(SplitLines(text).size(), 1u) << text;
        const Json entry = Json::parse(text);
        EXPECT_EQ(entry["level"], "[FATAL]");
        EXPECT_EQ(entry["msg"], "the end 1");
      } else {
        EXPECT_EQ(text, "");
      }
    }
  }
}

TEST(LoggerDeathTest, FatalOfALoggerWithoutOutputsStillExits) {
  EXPECT_EXIT(Logger().Fatalf("x"), ::testing::ExitedWithCode(1), "");
}

// Standard output piped to a reader that has gone: the line is lost with one "write error:"
// report, and the process lives on instead of dying of SIGPIPE. A program it starts still
// gets the default SIGPIPE.
TEST(LoggerDeathTest, ClosedPipeIsAWriteErrorNotTheEnd) {
  // The statuses tell failures apart: 3 if no pipe could be made, 4 if the started shell survived
  // its own SIGPIPE, 0 if everything held. SIGPIPE is reset before the logger is built, since a
  // disposition inherited as ignored would hide whether the logger protects the process.
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_DFL);  // as a fresh process starts
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(3);
        ::close(fds[0]);
        const Logger log = NewLoggerTo({std::make_shared<FdWriter>(fds[1])}, -1);
        log.Info("nobody reads this");
        log.Info("nor this");
        const int status = std::system("kill -PIPE $$");
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGPIPE) std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "write error: write /dev/stdout: Broken pipe");
}

TEST(LoggerTest, PanicWritesThenThrows) {
  Memory mem;
  EXPECT_THROW(mem.Make().Panicf("bad %s", "state"), PanicError);
  // The entry is there although the call threw, which shows that writing comes before throwing.
  ASSERT_EQ(mem.Entries().size(), 1u);
  EXPECT_EQ(mem.Entries()[0]["level"], "[PANIC]");
  EXPECT_EQ(mem.Entries()[0]["msg"], "bad state");
}

TEST(LoggerTest, UdpDatagramIsByteEqualToTheStdoutLine) {
  UdpReceiver receiver;
  auto log = NewLogger({.Level = -1, .UDP = receiver.Address()});
  ASSERT_TRUE(log) << log.error().Text();
  FdCapture out(STDOUT_FILENO);
  // The quote and the invalid byte make both outputs carry escaped text, so a difference in
  // encoding between them would show.
  log->Named("AudioRelay").With("call_id", "x\"y").Debugf("packet %d of \xff", 7);
  // This long text is cut by the logger before it is sent, so the entry still fits in one
  // datagram.
  log->Infow("second", "big", std::string(20000, 'z'));
  const auto lines = SplitLines(out.Take());
  ASSERT_EQ(lines.size(), 2u);
  // SplitLines drops the line end that the datagram carries, hence the added "\n".
  EXPECT_EQ(receiver.Receive(), lines[0] + "\n");
  EXPECT_EQ(receiver.Receive(), lines[1] + "\n");
}

TEST(LoggerTest, NoReceiverLoggingGoesOnWithOneWriteErrorLine) {
  std::string address;
  {
    UdpReceiver gone;  // a port that was free a moment ago; nothing listens on it now
    address = gone.Address();
  }
  auto log = NewLogger({.Level = 0, .UDP = address});
  ASSERT_TRUE(log) << log.error().Text();
  FdCapture err(STDERR_FILENO);
  FdCapture out(STDOUT_FILENO);
  // The refusal comes back (ICMP) after a datagram; the next send reports it. Log until the
  // first report, within a bound.
  int sent = 0;
  std::string errors;
  // At most 500 rounds of 5 ms, about 2.5 seconds of waiting. If no report comes by then, the
  // check on the number of error lines fails.
  for (; sent < 500; ++sent) {
    log->Infof("entry %d", sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) == 0 && st.st_size > 0) {
      // The break skips the loop's own increment. If the report shows up after "entry 0", one
      // entry has gone out and sent must be 1.
      ++sent;
      break;
    }
  }
  // Logged after the first report, to show that entries keep reaching standard output; it is the
  // "+ 1" in the line count below.
  log->Info("after the error");
  const auto out_lines = SplitLines(out.Take());
  const auto err_lines = SplitLines(err.Take());
  ASSERT_EQ(err_lines.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(err_lines[0],
                             R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{2}:\d{2}) write error: )"
                             R"(write udp 127\.0\.0\.1:\d+: Connection refused)"))
      << err_lines[0];
  // Every entry still reached standard output, each a whole line.
  ASSERT_EQ(out_lines.size(), static_cast<size_t>(sent) + 1);
  for (int i = 0; i < sent; ++i) EXPECT_EQ(Json::parse(out_lines[i])["msg"], "entry " + std::to_string(i));
  EXPECT_EQ(Json::parse(out_lines.back())["msg"], "after the error");
}

TEST(LoggerTest, NewLoggerFailures) {
  struct Case {
    Settings settings;
    std::string want;
  };
  // Each text is a part of the expected error. The last path lies under /proc, where folders
  // cannot be created even by root, so the case does not depend on who runs the tests.
  const Case cases[] = {
      {{.UDP = "no-port"}, "dial udp: address no-port: missing port in address"},
      {{.UDP = "127.0.0.1:99999"}, "dial udp: address 127.0.0.1:99999: invalid port"},
      {{.UDP = "127.0.0.1:0"}, "invalid port"},
      {{.UDP = "127.0.0.1:abc"}, "invalid port"},
      {{.UDP = "::1:5000"}, "too many colons in address"},
      {{.FileOutput = true}, "empty logs file path"},
      {{.FileOutput = true, .FilePath = "/proc/self/no/such/dir/x.log"}, "mkdir /proc/self/no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto log = NewLogger(c.settings);
    ASSERT_FALSE(log);
    EXPECT_THAT(log.error().Text(), HasSubstr(c.want));
  }
  // The same kind of address as the refused "::1:5000", but with brackets that separate host from
  // port. Nothing has to listen there, since setting up a UDP socket sends no datagram.
  EXPECT_TRUE(NewLogger({.UDP = "[::1]:5000"}));
  EXPECT_TRUE(NewLogger({}));  // standard output only
}

// Whatever bytes a message, a name or a field holds, the entry is one line of valid JSON.
TEST(LoggerTest, InvalidUtf8AndControlCharactersGiveOneValidJsonLine) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string text;
    std::string decoded;  // what a JSON parser reads back
  };
  // Each invalid byte becomes one U+FFFD (EF BF BD): the surrogate's three bytes give three of
  // them, while in C3 28 just the first is replaced and "(" survives. The s suffix on the NUL case
  // keeps the bytes after the NUL, which a plain literal would lose.
  const Case cases[] = {
      {"plain", "hello", "hello"},
      {"valid multibyte", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"line ends and tabs", "a\nb\r\nc\td", "a\nb\r\nc\td"},
      {"escape sequence", "\x1b[31mred", "\x1b[31mred"},
      {"NUL inside", "a\0b"s, "a\0b"s},
      {"quote and backslash", "say \"hi\" \\o/", "say \"hi\" \\o/"},
      {"lone continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
      {"byte FF", "\xFF", "\xEF\xBF\xBD"},
      {"bad second byte", "\xC3\x28", "\xEF\xBF\xBD("},
      {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut short at the end", "ok\xE2\x82", "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"DEL", "a\x7F", "a\x7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Memory mem;
    const Logger log = mem.Make();
    // The same bytes go in as name, field key, field value and message, so every text position of
    // the line is tried.
    log.Named(c.text).With(c.text, c.text).Infow(c.text, "field", c.text);
    log.Infof("%s|%q", c.text, c.text);
    const auto lines = mem.out->Lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
      // The single line end must be the last byte; a line end inside a text has to appear escaped,
      // or a reader would split the entry.
      EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
      EXPECT_EQ(line.back(), '\n');
    }
    const auto entry = nlohmann::json::parse(lines[0]);  // throws on invalid UTF-8
    EXPECT_EQ(entry["msg"], c.decoded);
    EXPECT_EQ(entry["logger"], "[" + c.decoded + "]");
    EXPECT_EQ(entry[c.decoded], c.decoded);
    EXPECT_EQ(entry["field"], c.decoded);
    // Only validity is checked here, because %q adds its own quoting and the message no longer
    // equals the decoded text.
    EXPECT_NO_THROW(nlohmann::json::parse(lines[1]));
  }
}

// Every text of a line (the message, each field's value) is cut at the bound with its full
// length given: a 4 MB request field costs a line of about a kilobyte.
TEST(LoggerTest, LongTextsAreCutAtTheBoundWithTheirLength) {
  const std::size_t limit = common::text::kLogTextLimit;
  const std::string cut_mark = "... (cut: ";
  struct Case {
    std::string name;
    std::string text;
    std::string decoded;  // what a JSON parser reads back of the field
  };
  // In the third case limit - 1 letters and a two-byte character make limit + 1 bytes. The
  // character would straddle the bound, so the text is cut at limit - 1, yet the length given is
  // that of the whole text.
  const Case cases[] = {
      {"at the bound", std::string(limit, 'a'), std::string(limit, 'a')},
      {"one past", std::string(limit + 1, 'a'),
       std::string(limit, 'a') + cut_mark + std::to_string(limit + 1) + " bytes in all)"},
      {"a character across the bound is left out whole", std::string(limit - 1, 'a') + "\xC3\xA9",
       std::string(limit - 1, 'a') + cut_mark + std::to_string(limit + 1) + " bytes in all)"},
      {"4 MB", std::string(4 << 20, 'x'), std::string(limit, 'x') + cut_mark + "4194304 bytes in all)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Memory mem;
    const Logger log = mem.Make();
    log.Infow("GRPC StartCall request", "field", c.text);
    log.Infof("GRPC StartCall request: %s", c.text);
    const auto lines = mem.out->Lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) EXPECT_LT(line.size(), 2 * limit) << line.substr(0, 100);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["field"], c.decoded);
    const std::string msg = nlohmann::json::parse(lines[1])["msg"];
    // Every case's message passes the bound.
    EXPECT_EQ(msg.substr(0, 25), "GRPC StartCall request: " + c.text.substr(0, 1));
    // The prefix "GRPC StartCall request: " is 24 bytes, and the message is measured as one text:
    // a field of exactly limit bytes, uncut on its own, gives a message of limit + 24 that is cut.
    EXPECT_THAT(msg, ::testing::EndsWith(cut_mark + std::to_string(c.text.size() + 24) + " bytes in all)"));
  }
}

// Random bytes, random lengths: always one line of valid JSON, and valid UTF-8 reads back
// unchanged.
TEST(LoggerTest, RandomBytesAlwaysGiveValidJson) {
  // A fixed seed, so a failing round comes back on the next run.
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 64);
  // Whole characters of one to four bytes, plus some that JSON must escape. At most 64 pieces make
  // 256 bytes, which has to stay within kLogTextLimit for the read-back comparison to hold.
  const std::string valid_pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\"", "\\", "\n", "\x01"};
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const bool valid = round % 2 == 0;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) {
      if (valid) {
        text += valid_pieces[static_cast<size_t>(byte(rng)) % std::size(valid_pieces)];
      } else {
        text.push_back(static_cast<char>(byte(rng)));
      }
    }
    std::string json;
    common::text::AppendJsonLogText(json, text);
    ASSERT_EQ(json.find('\n'), std::string::npos);
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(json)) << json;
    // Rounds of random bytes are not compared, since replaced bytes do not read back as they were.
    if (valid) {
      EXPECT_EQ(parsed.get<std::string>(), text);
    }
  }
}

TEST(LoggerTest, PlainStartUpLines) {
  const char* saved = std::getenv("TZ");
  // Copied at once: the pointer from getenv may be invalid after setenv. The null check on saved
  // later tells an unset TZ from an empty one.
  const std::string saved_tz = saved ? saved : "";
  ::setenv("TZ", "UTC0", 1);  // one thread here: nothing reads the environment meanwhile
  ::tzset();
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1741604709042));
  // The milliseconds (.042) are dropped and a line end is added; the next check shows that a text
  // already ending in one does not get a second.
  EXPECT_EQ(PlainLine(when, "failed to parse config file: x"), "2025/03/10 11:05:09 failed to parse config file: x\n");
  EXPECT_EQ(PlainLine(when, "ends\n"), "2025/03/10 11:05:09 ends\n");
  if (saved) ::setenv("TZ", saved_tz.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();

  FdCapture err(STDERR_FILENO);
  PlainPrintf("failed to read ip addresses: HostInternalAddr='%s', HostRemoteAddr='%s'", "", "203.0.113.1");
  const auto lines = SplitLines(err.Take());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(lines[0], R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} failed to read ip addresses: )"
                                       R"(HostInternalAddr='', HostRemoteAddr='203\.0\.113\.1')"))
      << lines[0];
}

TEST(LoggerDeathTest, PlainFatalExitsWithOne) {
  EXPECT_EXIT(PlainFatalf("failed to start logger: %s", "boom"), ::testing::ExitedWithCode(1),
              "failed to start logger: boom");
}

TEST(LoggerTest, PlainFormJoinsItsArguments) {
  struct Case {
    std::string got;
    std::string want;
  };
  // A space goes between two neighbours when neither is a text: in "a", 1, 2, "b" only the pair 1,
  // 2 qualifies, giving "a1 2b". A list of texts does not count as a text, so "[x y]" and 3 are
  // separated.
  const Case cases[] = {
      {Sprint("a", "b"), "ab"},
      {Sprint(1, 2), "1 2"},
      {Sprint("a", 1, 2, "b"), "a1 2b"},
      {Sprint("n=", 5), "n=5"},
      {Sprint(true, false), "true false"},
      {Sprint(std::vector<std::string>{"x", "y"}, 3), "[x y] 3"},
      {Sprint(common::Error("boom")), "boom"},
      {Sprint(nullptr), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  Memory mem;
  mem.Make().Warn("failed: ", 3, 4);
  EXPECT_EQ(mem.Entries().at(0)["msg"], "failed: 3 4");
}

TEST(LoggerTest, PrintfVerbs) {
  using namespace std::chrono_literals;
  int x = 0;
  struct Case {
    std::string got;
    std::string want;
  };
  // Mismatches between format and arguments are reported inside the result, never thrown, so a
  // wrong log call still yields its line. In "%05d" the sign counts towards the width: -42 gives
  // -0042. The huge width near the end must merely return some text.
  const Case cases[] = {
      {Sprintf("%s and %d", "text", 42), "text and 42"},
      {Sprintf("%v %v %v %v", 1, "two", 3.5, true), "1 two 3.5 true"},
      {Sprintf("%v", std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}), "[10.0.0.0/8 192.168.0.0/16]"},
      {Sprintf("%+v", std::vector<int>{}), "[]"},
      {Sprintf("error: %w", common::Error("cause")), "error: cause"},
      {Sprintf("%q", "a\"b"), "\"a\\\"b\""},
      {Sprintf("%x %X %o %b", 255, 255, 8, 5), "ff FF 10 101"},
      {Sprintf("%#x", 255), "0xff"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("[%5d|%-5d|%05d]", 42, 42, -42), "[   42|42   |-0042]"},
      {Sprintf("[%6s|%-6s]", "ab", "ab"), "[    ab|ab    ]"},
      {Sprintf("%.2f %e %g", 3.14159, 1500.0, 0.5), "3.14 1.500000e+03 0.5"},
      {Sprintf("%c%c", 'o', 'k'), "ok"},
      {Sprintf("%t", false), "false"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%v %v", 1500ms, 90min), "1.5s 1h30m0s"},
      {Sprintf("%v", std::optional<int>()), "<nil>"},
      {Sprintf("%d %s"), "%!d(MISSING) %!s(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA 2)"},
      {Sprintf("%d", "text"), "%!d(text)"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
      {Sprintf("%d", static_cast<uint64_t>(18446744073709551615ULL)), "18446744073709551615"},
      {Sprintf("%d", INT64_MIN), "-9223372036854775808"},
      {Sprintf("%99999999999d", 1).size() > 0 ? "bounded" : "", "bounded"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_TRUE(RE2::FullMatch(Sprintf("%p", static_cast<const void*>(&x)), "0x[0-9a-f]+"));
}

TEST(LoggerTest, Encoders) {
  struct Case {
    const char* tz;
    std::string want;
  };
  // 2025-03-10 11:05:09.042 UTC
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1741604709042));
  // POSIX zone strings count hours west of UTC, so the sign is reversed: "<+03>-3" is three hours
  // ahead and turns 11:05 into 14:05, while "<-0530>5:30" is behind and gives 05:35. A zero offset
  // prints as Z.
  const Case cases[] = {
      {"<+03>-3", "[2025-03-10 14:05:09.042+03:00]"},
      {"UTC0", "[2025-03-10 11:05:09.042Z]"},
      {"<-0530>5:30", "[2025-03-10 05:35:09.042-05:30]"},
  };
  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved ? saved : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // This test runs on the test's one thread; nothing else reads the environment meanwhile.
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(SyslogTimeEncoder(when), c.want);
  }
  if (saved) ::setenv("TZ", saved_tz.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();

  EXPECT_EQ(CustomLevelEncoder(Level::kWarn), "[WARN]");
  EXPECT_EQ(CustomLevelEncoder(Level::kDPanic), "[DPANIC]");
  EXPECT_EQ(CustomNameEncoder("DB.x"), "[DB.x]");
  // The path is cut before its last folder; with fewer than two slashes there is nothing to cut,
  // so "app.cc" and "/app.cc" stay whole.
  EXPECT_EQ(CustomEncodeCaller("/src/internal/app/app.cc", 123), "[app/app.cc:123]");
  EXPECT_EQ(CustomEncodeCaller("app.cc", 7), "[app.cc:7]");
  EXPECT_EQ(CustomEncodeCaller("/app.cc", 7), "[/app.cc:7]");
}

TEST(LoggerTest, FileOutput) {
  const testutil::TempDir scratch("logger-file");
  const auto dir = scratch.path() / "logs";  // made by the logger, with its folders below
  const auto path = dir / "a" / "b" / "service.log";
  // The folders' mode is checked without the process's mask in the way.
  const mode_t mask = ::umask(0);
  auto log = NewLogger({.Level = 0, .FileOutput = true, .FilePath = path.string()});
  ::umask(mask);
  ASSERT_TRUE(log) << log.error().Text();
  struct stat st {};
  // Each created level is checked, not just the innermost, because intermediate folders could end
  // up with another mode.
  for (const auto& folder : {dir, dir / "a", dir / "a" / "b"}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  FdCapture out(STDOUT_FILENO);
  log->Info("one");
  std::filesystem::remove_all(dir);  // removed under the writer's feet: made again
  log->Info("two");
  // An open descriptor follows a renamed file, so a writer that did not notice the missing path
  // would put "three" into moved.log. Of the three entries, "one" goes with the deleted tree,
  // "two" moves away, and "three" must stand alone in the new file.
  std::filesystem::rename(path, dir / "moved.log");  // moved away: made again
  log->Info("three");
  out.Take();
  const std::string text = testutil::ReadFile(path);
  ASSERT_EQ(SplitLines(text).size(), 1u) << text;
  EXPECT_EQ(Json::parse(text)["msg"], "three");
  EXPECT_EQ(Json::parse(testutil::ReadFile(dir / "moved.log"))["msg"], "two");
}

TEST(LoggerTest, DefaultLoggerWritesNothing) {
  const Logger log;
  EXPECT_FALSE(log.Enabled(Level::kError));
  FdCapture out(STDOUT_FILENO);
  log.Error("nothing");
  // Naming a child or giving it fields must not bring an output back.
  log.Named("x").With("k", 1).Errorw("nothing");
  EXPECT_EQ(out.Take(), "");
}

}  // namespace
}  // namespace logger
