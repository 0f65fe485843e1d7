// The bounded wait of the child-process helper: a child that outlives the guard is stopped,
// politely first, and the wait says so instead of hanging its test.

#include "test/tools/process/process.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using testproc::Process;
using namespace std::chrono_literals;

TEST(ProcessWait, GivesTheExitStatusOfAChildThatEnds) {
  auto p = Process::Start({"sh", "-c", "exit 3"});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Wait(), 3);
  EXPECT_FALSE(p->GuardExpired());
  EXPECT_EQ(p->Wait(), 3) << "a second wait gives the same status";
}

TEST(ProcessWait, StopsAChildStillRunningAfterTheGuard) {
  struct Case {
    const char* script;
    int status;
  };
  const Case cases[] = {
      {"echo ready; exec sleep 600", 128 + SIGTERM},                // stops when told
      {"trap '' TERM; echo ready; exec sleep 600", 128 + SIGKILL},  // ignores SIGTERM: killed
  };
  for (const auto& c : cases) {
    auto p = Process::Start({"sh", "-c", c.script}, {.pipe_stdout = true, .log = {}});
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->WaitForLine(Process::kStdout, "ready")) << c.script;
    EXPECT_EQ(p->Wait(50ms), c.status) << c.script;
    EXPECT_TRUE(p->GuardExpired()) << c.script;
  }
}

TEST(ProcessStdin, LinesWrittenReachTheChildAndItsEndStopsIt) {
  auto p = Process::Start({"sh", "-c", "while read line; do echo \"got $line\"; done; echo end"},
                          {.pipe_stdout = true, .log = {}, .pipe_stdin = true});
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->WriteLine("one"));
  EXPECT_EQ(p->ReadLine(Process::kStdout), "got one");
  ASSERT_TRUE(p->WriteLine("two"));
  EXPECT_EQ(p->ReadLine(Process::kStdout), "got two");
  p->CloseStdin();
  EXPECT_EQ(p->ReadLine(Process::kStdout), "end");
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_FALSE(p->WriteLine("late")) << "no pipe once closed";
}

}  // namespace
