// Calls per second through Kamailio's dispatcher to three instances, against the same calls
// straight to one instance alone, in the same run; the INVITE-to-200 time p50/p99 both ways.
// Each step offers `rate` calls a second for `seconds` (early offer, ACK, 1 s up, BYE), on the
// rig of test/deploy: every part in a network namespace of its own (root).
//
//   deploy_bench [seconds per step] [rates...]      (default: 5 s; 20 50 100 200)
//
// SIPSERVER_BINARY names the server program (scripts/bench passes its release build's).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test/deploy/rig.h"

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// One configuration over every rate: prints a line per step.
bool Run(const char* name, int instances, bool balancer, int seconds, const std::vector<int>& rates) {
  deploy::Rig rig({.instances = instances, .invite_answer = std::chrono::milliseconds(15000), .connect_timeout_sec = 10});
  if (!rig.Ready()) {
    std::fprintf(stderr, "deploy_bench: %s\n", rig.Why().c_str());
    return false;
  }
  if (!rig.StartPlatform() || !rig.StartInstances() || (balancer && !rig.StartBalancer())) {
    std::fprintf(stderr, "deploy_bench: %s: the rig did not start (see %s)\n", name, rig.Dir().File("").c_str());
    return false;
  }
  const std::string target = balancer ? "" : rig.InstanceAddress(1);
  // A first call per instance, so that what a process makes once is not counted.
  rig.Call({.calls = 3 * instances, .rate = 10, .hold = std::chrono::milliseconds(100), .target = target});
  for (int rate : rates) {
    const int calls = rate * seconds;
    const auto start = Clock::now();
    const auto r = rig.Call({.calls = calls,
                             .rate = static_cast<double>(rate),
                             .limit = rate * 4,
                             .hold = std::chrono::milliseconds(1000),
                             .guard = std::chrono::seconds(seconds * 4 + 30),
                             .target = target,
                             .rtt = true});
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-22s %6d %7ld %7ld %9.1f %9.1f %9.1f\n", name, rate, r.created, r.failed,
                static_cast<double>(r.succeeded) / elapsed, Percentile(r.setup_ms, 0.5), Percentile(r.setup_ms, 0.99));
    std::fflush(stdout);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::vector<int> rates;
  for (int i = 2; i < argc; ++i) rates.push_back(std::atoi(argv[i]));
  if (rates.empty()) rates = {20, 50, 100, 200};
  std::printf("%-22s %6s %7s %7s %9s %9s %9s\n", "configuration", "rate", "calls", "failed", "calls/s", "p50_ms",
              "p99_ms");
  const bool one = Run("one instance alone", 1, false, seconds, rates);
  const bool three = Run("kamailio + 3 instances", 3, true, seconds, rates);
  return one && three ? 0 : 1;
}
