// Parses the same messages with our parser, sofia-sip and oSIP in one run, reads the same
// fields from each result, and prints our speed-up over each peer.
//
//   sip_parser_bench [benchmark flags]          time all three, print the ratios (of the
//                                               fastest repetition of each, with
//                                               --benchmark_repetitions)
//   sip_parser_bench --count=<parser>:<msg>:<n> parse one message n times inside CountedLoop,
//                                               for callgrind --toggle-collect=CountedLoop

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/sip_parser/peers.h"
#include "pkg/sipstack/sip/parser/testdata/sample_messages.h"

namespace {

using Parse = bool (*)(std::string_view, void (*)(const bench::Fields&));

struct Peer {
  const char* name;
  Parse parse;
};
const Peer kPeers[] = {{"ours", bench::ParseOurs}, {"sofia", bench::ParseSofia}, {"osip", bench::ParseOsip}};

struct Sample {
  const char* name;
  std::string text;
};
std::vector<Sample>& Samples() {
  static std::vector<Sample> samples = {
      {"invite", sipstack::sip::parser::testdata::Invite()},
      {"ok200", sipstack::sip::parser::testdata::Ok200()},
      {"options", sipstack::sip::parser::testdata::Options()},
  };
  return samples;
}

void Sink(const bench::Fields& f) {
  benchmark::DoNotOptimize(f.call_id.data());
  benchmark::DoNotOptimize(f.cseq);
  benchmark::DoNotOptimize(f.branch.data());
  benchmark::DoNotOptimize(f.from_tag.data());
  benchmark::DoNotOptimize(f.content_length);
}

// Collects the CPU time per message of each benchmark's fastest repetition while printing
// the usual table (of the aggregates alone, when there are repetitions). On a shared machine
// the load only ever adds time, so with repetitions interleaved
// (--benchmark_enable_random_interleaving) the fastest of each are taken at the same pace.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        const std::string name = r.run_name.function_name;
        const double ns = r.GetAdjustedCPUTime();
        if (auto it = ns_.find(name); it == ns_.end() || ns < it->second) ns_[name] = ns;
      }
      if (r.run_type == Run::RT_Aggregate || r.repetitions <= 1) shown.push_back(r);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
  double Ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

__attribute__((noinline)) int CountedLoop(Parse parse, std::string_view text, long n) {
  int ok = 0;
  for (long i = 0; i < n; ++i) ok += parse(text, Sink) ? 1 : 0;
  return ok;
}

int Count(const std::string& spec) {
  // <parser>:<msg>:<n>
  const size_t a = spec.find(':'), b = spec.rfind(':');
  if (a == std::string::npos || a == b) return 2;
  const std::string parser = spec.substr(0, a), msg = spec.substr(a + 1, b - a - 1);
  const long n = std::atol(spec.c_str() + b + 1);
  for (const auto& p : kPeers) {
    if (parser != p.name) continue;
    for (const auto& s : Samples()) {
      if (msg != s.name) continue;
      p.parse(s.text, Sink);  // warm-up outside the counted function
      return CountedLoop(p.parse, s.text, n) == n ? 0 : 1;
    }
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bench::InitPeers();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--count=", 0) == 0) return Count(arg.substr(8));
  }
  for (const auto& s : Samples()) {
    for (const auto& p : kPeers) {
      if (!p.parse(s.text, Sink)) {
        std::fprintf(stderr, "%s refused the %s message\n", p.name, s.name);
        return 1;
      }
      const Parse parse = p.parse;
      const std::string* text = &s.text;
      benchmark::RegisterBenchmark((std::string(s.name) + "/" + p.name).c_str(),
                                   [parse, text](benchmark::State& state) {
                                     for (auto _ : state) benchmark::DoNotOptimize(parse(*text, Sink));
                                     state.SetBytesProcessed(state.iterations() * text->size());
                                   });
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-8s %10s %10s %10s %12s %12s\n", "message", "ours ns", "sofia ns", "osip ns", "sofia/ours",
              "osip/ours");
  for (const auto& s : Samples()) {
    const double ours = reporter.Ns(std::string(s.name) + "/ours");
    const double sofia = reporter.Ns(std::string(s.name) + "/sofia");
    const double osip = reporter.Ns(std::string(s.name) + "/osip");
    if (ours <= 0) continue;
    std::printf("%-8s %10.0f %10.0f %10.0f %11.2fx %11.2fx\n", s.name, ours, sofia, osip, sofia / ours, osip / ours);
  }
  benchmark::Shutdown();
  return 0;
}
