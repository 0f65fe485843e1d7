/*
 * Checks the logger through the JSON lines it really writes to standard error. CapturedLines runs
 * a piece of code with that stream captured and parses each line, so output that is not JSON also
 * fails a test. Probe counts formatting, which shows whether a filtered or held back message cost
 * anything. The fatal path needs a child process, since it ends the one it runs in; the last test
 * covers merging and printing of Fields.
 */
#include "pkg/sipstack/log/logger.h"

#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sipstack::log {
namespace {
// Counts how often it is formatted.
struct Probe {
  // A pointer, because the formatter gets the Probe as const and the count must outlive the
  // temporary passed to the log call.
  int* count;
};
}  // namespace
}  // namespace sipstack::log

// The specialization has to stand outside sipstack::log, so the namespace is closed before it and
// opened again after it. Its base supplies parse, and format adds the counting.
template <>
struct fmt::formatter<sipstack::log::Probe> : fmt::formatter<std::string_view> {
  auto format(const sipstack::log::Probe& p, fmt::format_context& ctx) const {
    ++*p.count;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

namespace sipstack::log {
namespace {

// Runs `body` with standard error captured and gives back the JSON lines it wrote.
std::vector<nlohmann::json> CapturedLines(const std::function<void()>& body) {
  ::testing::internal::CaptureStderr();
  // The body must not let an exception out: the capture would then never be ended by
  // GetCapturedStderr.
  body();
  std::string out = ::testing::internal::GetCapturedStderr();
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

// A table of short scenarios, each run on a fresh root, because SetLevel changes the root even
// through a const reference. Only the listed keys of an expected line are compared; the number of
// lines must match exactly, which is how the "dropped" entries are shown to be absent.
TEST(LoggerTest, ChainsAndOperations) {
  struct Case {
    std::string name;
    std::function<void(const Logger& root)> run;
    // Each expected line: its level, msg, prefix and some fields.
    std::vector<nlohmann::json> want;
  };
  const Case cases[] = {
      {"empty prefix still written", [](const Logger& root) { root.Info("hello"); },
       {{{"level", "info"}, {"msg", "hello"}, {"prefix", ""}}}},
      {"fields travel with entries",
       [](const Logger& root) { root.WithFields({{"call", std::string("c1")}, {"n", std::int64_t{3}}}).Warn("w"); },
       {{{"level", "warning"}, {"msg", "w"}, {"prefix", ""}, {"call", "c1"}, {"n", 3}}}},
      {"child value wins, parent keeps its own",
       [](const Logger& root) {
         Logger parent = root.WithFields({{"k", std::string("old")}});
         Logger child = parent.WithFields({{"k", std::string("new")}});
         // The child writes first, so a WithFields that changed its source would show "new" in the
         // parent's line.
         child.Info("child");
         parent.Info("parent");
       },
       {{{"msg", "child"}, {"k", "new"}}, {{"msg", "parent"}, {"k", "old"}}}},
      {"with prefix shares fields",
       [](const Logger& root) {
         Logger a = root.WithPrefix("transport.Layer").WithFields({{"f", std::string("1")}});
         Logger b = a.WithPrefix("transaction.ClientTx");
         a.Error("a");
         b.Error("b");
       },
       {{{"msg", "a"}, {"prefix", "transport.Layer"}, {"f", "1"}},
        {{"msg", "b"}, {"prefix", "transaction.ClientTx"}, {"f", "1"}}}},
      {"prefix overrides a field of that name",
       [](const Logger& root) { root.WithPrefix("p").WithFields({{"prefix", std::string("x")}}).Info("m"); },
       {{{"prefix", "p"}}}},
      {"level on a child filters only that child",
       [](const Logger& root) {
         Logger child = root.WithPrefix("quiet");
         // Level 3 lets through warning (3) and error (2) and drops info (4), debug (5) and trace
         // (6).
         child.SetLevel(Level::kWarning);
         child.Info("dropped");
         child.Debug("dropped");
         child.Trace("dropped");
         root.Info("parent still writes");
         child.Warn("warn");
         child.Error("error");
         // Takes the level its parent has at this moment, warning, and not the info level of the
         // root.
         Logger grandchild = child.WithFields({{"g", true}});
         grandchild.Info("dropped too");
         grandchild.Warn("inherits");
       },
       {{{"msg", "parent still writes"}, {"prefix", ""}},
        {{"msg", "warn"}, {"prefix", "quiet"}},
        {{"msg", "error"}, {"prefix", "quiet"}},
        {{"msg", "inherits"}, {"g", true}}}},
      {"a child keeps the level it was made with",
       [](const Logger& root) {
         Logger child = root.WithPrefix("c");
         // Comes after the child was derived: the child has its own copy of the level, still info,
         // so its line gets through.
         root.SetLevel(Level::kError);
         root.Info("dropped");
         child.Info("child");
       },
       {{{"msg", "child"}, {"prefix", "c"}}}},
      {"trace and debug when enabled",
       [](const Logger& root) {
         root.SetLevel(Level::kTrace);
         root.Trace("t");
         root.Debugf("d {}", 1);
       },
       {{{"level", "trace"}, {"msg", "t"}}, {{"level", "debug"}, {"msg", "d 1"}}}},
      {"plain values joined like print",
       [](const Logger& root) {
         // A blank goes only between two neighbours that are both not texts, here 1 and 2, which
         // gives "a1 2b".
         root.Print("a", 1, 2, "b");
         root.Printf("{}-{}", "x", 7);
       },
       {{{"level", "info"}, {"msg", "a1 2b"}}, {{"level", "info"}, {"msg", "x-7"}}}},
      {"messages are escaped JSON",
       [](const Logger& root) { root.Info("line1\nline2 \"q\""); }, {{{"msg", "line1\nline2 \"q\""}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The backend holds descriptor number 2 and the capture redirects that descriptor, so a logger
    // built before the capture still writes into it.
    Logger root(std::make_shared<JsonBackend>(), "");
    auto lines = CapturedLines([&] { c.run(root); });
    // Must stop the test on a mismatch, as the loop below indexes c.want by the line number.
    ASSERT_EQ(lines.size(), c.want.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(lines[i].dump());
      EXPECT_TRUE(lines[i].contains("prefix"));
      EXPECT_TRUE(lines[i].contains("ts"));
      for (const auto& [key, value] : c.want[i].items()) {
        // A missing key reads as null here, so it fails the comparison with a value instead of
        // throwing.
        EXPECT_EQ(lines[i].value(key, nlohmann::json()), value) << key;
      }
    }
  }
}

// At level error (2) the two debug calls must return before formatting, one through Formatted and
// one through Plain. The error call proves that the Probe does count when a line is written.
TEST(LoggerTest, DisabledEntriesAreNotFormatted) {
  Logger root(std::make_shared<JsonBackend>(), "");
  root.SetLevel(Level::kError);
  int formatted = 0;
  auto lines = CapturedLines([&] {
    root.Debugf("{}", Probe{&formatted});
    root.Debug(Probe{&formatted});
    root.Errorf("{}", Probe{&formatted});
  });
  EXPECT_EQ(formatted, 1) << "only the written entry is formatted";
  EXPECT_EQ(lines.size(), 1u);
}

TEST(LoggerTest, LimitedLinesShareTheRootsLimiterAndCountWhatWasHeldBack) {
  // The limiter reads the time through this shared value, so the test moves the clock by hand and
  // never sleeps.
  auto now = std::make_shared<common::LogLimiter::Clock::time_point>();
  auto limiter = std::make_shared<common::LogLimiter>([now] { return *now; });
  const Logger root = Logger(std::make_shared<JsonBackend>(), "").WithLimiter(limiter);
  const Logger child = root.WithPrefix("transport.Layer").WithFields({{"f", std::string("1")}});
  int formatted = 0;
  auto lines = CapturedLines([&] {
    // Ten calls share the reason "malformed", five from each logger. The child's first is written
    // and the other nine are held back, which is the 9 expected in "suppressed" below.
    for (int i = 0; i < 5; ++i) {
      child.Limitedf(Level::kWarning, "malformed", "bad {} {}", i, Probe{&formatted});
      root.Limitedf(Level::kWarning, "malformed", "bad root {}", i);
    }
    child.Limitedf(Level::kWarning, "whitelist", "refused {}", 0);  // a reason of its own
    child.Limitedf(Level::kDebug, "debug", "filtered by the level {}", 0);
    *now += std::chrono::seconds(1);
    // Exactly one second later is enough to write again. The root's line carries the count for
    // both loggers, since they share one limiter.
    root.Limitedf(Level::kWarning, "malformed", "bad again");
  });
  EXPECT_EQ(formatted, 1) << "a line held back is never formatted";
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["msg"], "bad 0 probe");
  EXPECT_EQ(lines[0]["f"], "1");
  EXPECT_FALSE(lines[0].contains("suppressed"));
  EXPECT_EQ(lines[1]["msg"], "refused 0");
  EXPECT_EQ(lines[2]["msg"], "bad again");
  EXPECT_EQ(lines[2]["suppressed"], 9);
  EXPECT_EQ(lines[2]["level"], "warning");
}

TEST(LoggerTest, PanicAlwaysWrittenAndThrown) {
  Logger root(std::make_shared<JsonBackend>(), "p");
  // The strictest level, 0. The panic line appears anyway because ThrowPanic goes to the backend
  // without a level test.
  root.SetLevel(Level::kPanic);
  std::string caught;
  auto lines = CapturedLines([&] {
    // Caught inside the captured body, so that the capture is ended in the normal way.
    try {
      root.Panicf("boom {}", 1);
    } catch (const PanicError& e) {
      caught = e.what();
    }
  });
  EXPECT_EQ(caught, "boom 1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "panic");
}

TEST(LoggerDeathTest, FatalEndsWithStatusOneEvenWhenFiltered) {
  // In this style the child process runs the test binary anew up to the death statement, instead
  // of going on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    Level level;
  };
  for (const auto& c : {Case{"level info", Level::kInfo}, Case{"level panic filters fatal", Level::kPanic}}) {
    SCOPED_TRACE(c.name);
    // The logger is built inside the statement, so it exists only in the child. The pattern also
    // fixes the order of keys: level and msg are written before the fields, prefix among them.
    EXPECT_EXIT(
        {
          Logger root(std::make_shared<JsonBackend>(), "core");
          root.SetLevel(c.level);
          root.Fatalf("cannot start: {}", "no address");
        },
        ::testing::ExitedWithCode(1), "\"level\":\"fatal\".*\"msg\":\"cannot start: no address\".*\"prefix\":\"core\"");
  }
}

TEST(FieldsTest, StringAndMerge) {
  EXPECT_EQ(Fields().String(), "");
  EXPECT_EQ(Fields({{"k", std::string("v")}}).String(), "k=v");
  Fields a{{"a", std::int64_t{1}}, {"b", std::string("x")}};
  Fields b{{"b", std::string("y")}, {"c", nullptr}};
  // Key b is in both sets: the argument's "y" wins and a keeps its "x".
  Fields merged = a.WithFields(b);
  EXPECT_EQ(merged.String(), "a=1 b=y c=<nil>");
  EXPECT_EQ(a.String(), "a=1 b=x");
  // Merging nothing gives back the same map, not an equal copy.
  EXPECT_TRUE(a.WithFields(Fields()).SameMap(a));
}

}  // namespace
}  // namespace sipstack::log
