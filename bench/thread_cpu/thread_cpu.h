#pragma once
// The CPU of a process's threads from /proc/PID/task/*/stat, grouped by thread name: our io
// threads ("io-N", "sip-io"), our other threads (the main thread and those that kept its name
// or an io thread's, such as the blocking pools' workers), the WebRTC peer's GStreamer and GLib
// threads, gRPC's. Used by the benchmarks that split a process's CPU per call
// (bench/relay_calls in its own process, bench/call_capacity on the server through the
// thread_cpu program).

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct ThreadTicks {
  std::string name;
  long ticks = 0;  // utime + stime, in clock ticks
};

// Every thread of process `pid`, by thread id.
inline std::map<int, ThreadTicks> ReadThreads(pid_t pid) {
  std::map<int, ThreadTicks> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(task.c_str());
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream stat(task + "/" + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {  // fields 3.. after "pid (comm) "
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    out[std::atoi(e->d_name)] = {text.substr(open + 1, close - open - 1), utime + stime};
  }
  closedir(dir);
  return out;
}

inline constexpr const char* kPeerGroup = "WebRTC peer (GStreamer, GLib)";

// The group of a thread named `name` in a process whose first thread is named `main`.
inline std::string Group(const std::string& name, const std::string& main) {
  if (name.starts_with("io-") || name == "sip-io") return "ours (io threads)";
  if (name == main) return "ours (main, unnamed threads)";
  if (name == "endpoint-gen") return "endpoint generator";
  if (name.starts_with("grpc") || name.starts_with("event_engine") || name.starts_with("default-executo") ||
      name.starts_with("resolver-execut") || name.starts_with("timer_manager") || name.starts_with("global-timer")) {
    return "gRPC";
  }
  return kPeerGroup;
}

// Prints the CPU of each group between two readings of process `pid` over `wall` seconds, in %
// of a core and per call, then the peer's busiest thread names.
inline void PrintCpuByGroup(pid_t pid, const std::map<int, ThreadTicks>& before, const std::map<int, ThreadTicks>& after,
                            double wall, int calls) {
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const auto first = after.find(pid);
  const std::string main = first == after.end() ? "" : first->second.name;
  std::map<std::string, double> groups;
  std::map<std::string, double> names;
  for (const auto& [tid, t] : after) {
    auto it = before.find(tid);
    const long ticks = t.ticks - (it == before.end() ? 0 : it->second.ticks);
    const double percent = 100.0 * ticks / hz / wall;
    const std::string group = Group(t.name, main);
    groups[group] += percent;
    if (group == kPeerGroup) names[t.name] += percent;
  }
  for (const auto& [group, percent] : groups) {
    std::printf("  %-32s %7.2f %% of a core, %6.3f %% per call\n", group.c_str(), percent, percent / calls);
  }
  std::vector<std::pair<double, std::string>> top;
  for (const auto& [name, percent] : names) top.emplace_back(percent, name);
  std::sort(top.rbegin(), top.rend());
  std::printf("  the peer's busiest thread names:");
  for (std::size_t i = 0; i < std::min<std::size_t>(8, top.size()); ++i) {
    std::printf(" %s %.2f%%", top[i].second.c_str(), top[i].first);
  }
  std::printf("\n");
}

}  // namespace bench
