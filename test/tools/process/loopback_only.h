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

// Inside the namespace `marker` is set in the environment: the test checks InsideLoopbackOnly
// first and, outside, calls RunWithOnlyLoopback for itself.
inline bool InsideLoopbackOnly(const char* marker) { return std::getenv(marker) != nullptr; }

struct LoopbackOnlyRun {
  int status = -1;     // the exit status; -1: it did not end in time or did not start
  std::string output;  // what it wrote
};

// Runs the test `test_filter` (Suite.Name) of this program with loopback alone; none without
// root.
inline std::optional<LoopbackOnlyRun> RunWithOnlyLoopback(const char* marker, const std::string& test_filter) {
  if (geteuid() != 0) return std::nullopt;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string log = ::testing::TempDir() + "/loopback_only_" + test_filter + ".log";
  std::filesystem::remove(log);
  LoopbackOnlyRun run;
  auto inside = Process::Start(
      {"unshare", "--net", "sh", "-c", "ip link set lo up && exec env " + std::string(marker) + "=1 \"$0\" \"$1\"", self,
       "--gtest_filter=" + test_filter},
      {.pipe_stdout = false, .pipe_stderr = false, .log = log, .pipe_stdin = false});
  if (inside) run.status = inside->Wait(std::chrono::seconds(60));
  std::ifstream in(log);
  run.output.assign(std::istreambuf_iterator<char>(in), {});
  return run;
}

}  // namespace testproc
