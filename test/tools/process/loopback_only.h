#pragma once
// Tests only: runs one test of this test program again in a network namespace of its own that
// has nothing but loopback (unshare --net, which needs root), to see what a host without any
// other interface does.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test/tools/process/process.h"

namespace testproc {

// Set in the environment of the run inside the namespace.
inline constexpr const char* kInsideLoopbackOnly = "TEST_INSIDE_LOOPBACK_ONLY";

struct LoopbackOnlyRun {
  int status = -1;     // the exit status; -1: it did not end in time or did not start
  std::string output;  // what it wrote
};

// Runs the test `test_filter` (Suite.Name) of this program with loopback alone; none without
// root.
inline std::optional<LoopbackOnlyRun> RunWithOnlyLoopback(const std::string& test_filter) {
  if (geteuid() != 0) return std::nullopt;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string log = ::testing::TempDir() + "/loopback_only_" + test_filter + ".log";
  std::filesystem::remove(log);
  LoopbackOnlyRun run;
  auto inside = Process::Start({"unshare", "--net", "sh", "-c",
                                "ip link set lo up && exec env " + std::string(kInsideLoopbackOnly) + "=1 \"$0\" \"$1\"",
                                self, "--gtest_filter=" + test_filter},
                               {.pipe_stdout = false, .pipe_stderr = false, .log = log, .pipe_stdin = false});
  if (inside) run.status = inside->Wait(std::chrono::seconds(60));
  std::ifstream in(log);
  run.output.assign(std::istreambuf_iterator<char>(in), {});
  return run;
}

// The first step of a test that must run on a host with loopback alone:
//   if (testproc::RanAgainWithOnlyLoopback()) return;
// Outside the namespace it runs the current test again inside one and takes its result as
// this test's (skipped without root), and gives true; inside it gives false and the test goes on.
inline bool RanAgainWithOnlyLoopback() {
  if (std::getenv(kInsideLoopbackOnly) != nullptr) return false;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  auto run = RunWithOnlyLoopback(std::string(test->test_suite_name()) + "." + test->name());
  if (!run) {
    [] { GTEST_SKIP() << "a network namespace needs root"; }();
  } else {
    EXPECT_EQ(run->status, 0) << run->output;
  }
  return true;
}

}  // namespace testproc
