// The fake platform as a process, for the process tests and benchmarks of the server:
//
//   fake_platform script.json      (or "-" for no script)
//
// prints one ready line with its ports, then one JSON line per request received; reads
// JSON-line commands on standard input (see fake_platform.h) and ends at its end or on
// SIGTERM.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "test/fakes/platform/fake_platform.h"

namespace {

std::mutex out_mu;

void WriteLine(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  nlohmann::json script = nlohmann::json::object();
  if (argc > 1 && std::string(argv[1]) != "-") {
    std::ifstream in(argv[1]);
    script = nlohmann::json::parse(in, nullptr, false);
    if (script.is_discarded() || !script.is_object()) {
      std::fprintf(stderr, "fake_platform: %s is no JSON object\n", argv[1]);
      return 2;
    }
  }
  fakes::platform::FakePlatform platform(script, WriteLine);
  WriteLine(platform.ReadyLine().dump());
  // SIGTERM ends the process through its default action; standard input's end ends it here.
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto command = nlohmann::json::parse(line, nullptr, false);
    if (command.is_discarded()) {
      WriteLine(nlohmann::json{{"error", "no JSON: " + line}}.dump());
      continue;
    }
    WriteLine(platform.RunCommand(command).dump());
  }
  std::fflush(stdout);
  _exit(0);
}
