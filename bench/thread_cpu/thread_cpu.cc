// The CPU of another process's threads over a window, grouped as thread_cpu.h groups them:
//
//   thread_cpu PID SECONDS CALLS
//
// prints "window S s" and one line per group (% of a core, and per call), then the WebRTC
// peer's busiest thread names.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/thread_cpu/thread_cpu.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: thread_cpu PID SECONDS CALLS\n");
    return 2;
  }
  const pid_t pid = std::atoi(argv[1]);
  const int calls = std::max(1, std::atoi(argv[3]));
  const auto before = bench::ReadThreads(pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[2])));
  const auto after = bench::ReadThreads(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (before.empty() || after.empty()) {
    std::fprintf(stderr, "thread_cpu: no process %d\n", pid);
    return 1;
  }
  std::printf("window %.1f s, %zu threads\n", wall, after.size());
  bench::PrintCpuByGroup(pid, before, after, wall, calls);
  return 0;
}
