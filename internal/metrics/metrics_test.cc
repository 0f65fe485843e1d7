/*
 * Drives the update functions and checks the exposition text that a registry then writes, mostly
 * by running it through an independent Python parser and looking up samples in the resulting JSON.
 * The concurrency test searches the raw text instead, and the last test checks the formatting
 * helpers directly. The collectors are process-wide and keep their values from one test to the
 * next, so tests use label values of their own wherever they expect exact counts.
 */
#include "internal/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test/util/files.h"

namespace metrics {
namespace {

using nlohmann::json;

// The exposition as Debian's python3-prometheus-client parser reads it.
json ParseWithPython(const std::string& text) {
  const std::string script = testutil::SourcePath("internal/metrics/testdata/parse_exposition.py");
  testutil::TempDir dir("metrics-exposition");
  const std::string in_path = dir.File("exposition.txt");
  const std::string out_path = dir.File("exposition.json");
  testutil::WriteFile(in_path, text);
  // Errors go to the same file as the JSON, so the status check below can print the parser's
  // message.
  const std::string command = "/usr/bin/python3 " + script + " " + in_path + " > " + out_path + " 2>&1";
  const int status = std::system(command.c_str());
  const std::string body = testutil::ReadFile(out_path);
  EXPECT_EQ(status, 0) << body;
  // Returning here keeps json::parse away from an error message; lookups in the empty array then
  // find no family.
  if (status != 0) return json::array();
  return json::parse(body);
}

// The result points into `families` and is valid only while that object lives unchanged.
const json* Family(const json& families, const std::string& name) {
  for (const auto& f : families)
    if (f["name"] == name) return &f;
  return nullptr;
}

// The value of the sample `name` whose labels include `labels`; NaN when there is none.
double Sample(const json& families, const std::string& family, const std::string& name, const json& labels) {
  // NaN equals nothing, so a missing series fails even a comparison with 0.
  const json* f = Family(families, family);
  if (!f) return std::nan("");
  for (const auto& s : (*f)["samples"]) {
    if (s["name"] != name) continue;
    bool match = true;
    // Only the labels asked for are compared; others on the sample are ignored, and the first
    // match wins.
    for (const auto& [k, v] : labels.items())
      if (!s["labels"].contains(k) || s["labels"][k] != v) match = false;
    if (match) return s["value"].get<double>();
  }
  return std::nan("");
}

// Each test gets a fresh registry, so registering the same collectors again succeeds; only the
// registry is new, not the values in the collectors.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(RegisterMetrics(registry_)); }
  json Parsed() { return ParseWithPython(registry_.WriteText()); }
  Registry registry_;
};

TEST_F(MetricsTest, EightCollectorsWithTheirNamesHelpTextsKindsAndLabels) {
  // A labelled family without children is left out of the text, so each of the six needs one
  // update before all eight can show. The two unlabelled gauges are written without any.
  IncRequestCounter("INVITE", "ev-shape");
  IncRefusedRequest("calls in set-up");
  SetRequestTime("sip_INVITE", 3);
  AddSipTranslatorMKAllocatesError("call", "ev-shape");
  AddTranscodersMKAllocatesErrorsError("call", "ev-shape");
  IncUserInEvent("ev-shape", "webinar");
  struct Case {
    std::string name, type, help;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {"sip_request_processing_time_ms", "histogram", "Histogram of response time for handler in mseconds", {"request"}},
      {"sip_total_requests", "counter", "Number of sip requests", {"method", "event_id"}},
      {"sip_translators_mk_allocate_errors", "counter", "sip_translators_mk_allocate_errors", {"from", "event_id"}},
      {"sip_transcoders_mk_allocate_errors", "counter", "sip_transcoders_mk_allocate_errors", {"from", "event_id"}},
      {"sip_udp_rtp_ports_used", "gauge", "used rtp udp ports", {}},
      {"sip_calls_online", "gauge", "current connected sip calls", {}},
      {"sip_events_count", "gauge", "show events info", {"event_id", "mode"}},
      {"sip_refused_requests", "counter", "Number of sip requests refused by an admission bound", {"reason"}},
  };
  // One snapshot serves both checks: the raw HELP and TYPE lines, and the parsed families.
  std::string text = registry_.WriteText();
  json families = ParseWithPython(text);
  EXPECT_EQ(families.size(), cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(text.find("# HELP " + c.name + " " + c.help + "\n# TYPE " + c.name + " " + c.type + "\n"),
              std::string::npos);
    const json* f = Family(families, c.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ((*f)["type"], c.type);
    EXPECT_EQ((*f)["help"], c.help);
    for (const auto& s : (*f)["samples"]) {
      std::vector<std::string> names;
      // The "le" label is added to bucket lines by the histogram and isn't among the family's
      // declared labels.
      for (const auto& [k, v] : s["labels"].items())
        if (k != "le") names.push_back(k);
      std::vector<std::string> expected = c.labels;
      // Both sides are sorted because the JSON object need not keep the declared order: {"method",
      // "event_id"} is compared as event_id, method.
      std::sort(expected.begin(), expected.end());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, expected) << s.dump();
    }
  }
  // The histogram's buckets, as the parser read them, plus the one above all values.
  std::vector<std::string> les;
  // Filtering on one request keeps out children that other tests made in the same family.
  for (const auto& s : (*Family(families, "sip_request_processing_time_ms"))["samples"])
    if (s["name"] == "sip_request_processing_time_ms_bucket" && s["labels"]["request"] == "sip_INVITE")
      les.push_back(s["labels"]["le"]);
  EXPECT_EQ(les, (std::vector<std::string>{"1", "5", "10", "50", "100", "200", "500", "1000", "5000", "10000", "+Inf"}));
}

// 7 first fits under the bound 10, so le="5" stays 0 while "10" and everything above read 1. 10
// sits exactly on its bound and still counts there. 20000 exceeds the last bound and appears only
// under "+Inf".
TEST_F(MetricsTest, HistogramBucketsCountObservationsAtAndBelowTheirBound) {
  SetRequestTime("edge_7", 7);
  SetRequestTime("edge_10", 10);
  SetRequestTime("edge_20000", 20000);
  json families = Parsed();
  const std::string h = "sip_request_processing_time_ms";
  struct Case {
    std::string request, le;
    double count;
  };
  for (const Case& c : std::vector<Case>{
           {"edge_7", "5", 0}, {"edge_7", "10", 1}, {"edge_7", "50", 1}, {"edge_7", "+Inf", 1},
           {"edge_10", "5", 0}, {"edge_10", "10", 1}, {"edge_10", "10000", 1},
           {"edge_20000", "10000", 0}, {"edge_20000", "+Inf", 1},
       }) {
    SCOPED_TRACE(c.request + " le=" + c.le);
    EXPECT_EQ(Sample(families, h, h + "_bucket", {{"request", c.request}, {"le", c.le}}), c.count);
  }
  EXPECT_EQ(Sample(families, h, h + "_sum", {{"request", "edge_7"}}), 7);
  EXPECT_EQ(Sample(families, h, h + "_count", {{"request", "edge_20000"}}), 1);
}

TEST_F(MetricsTest, LabelValuesAreEscapedAndMendedButTakenLiterally) {
  struct Case {
    std::string event_id;  // as given
    std::string parsed;    // as an independent parser reads it back
  };
  // A run of bad bytes becomes a single U+FFFD: \xff\xfe, the cut-off \xE2\x82 and the overlong
  // \xC0\xAF each give one. The prefixes keep the mended values distinct, so every case expects a
  // count of exactly 1.
  const std::vector<Case> cases = {
      {"quote\"d", "quote\"d"},
      {"back\\slash", "back\\slash"},
      {"new\nline", "new\nline"},
      {"all\\\"\n", "all\\\"\n"},
      {"bad\xff\xfe utf8", "bad\xEF\xBF\xBD utf8"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD"},
      {"ok \xE2\x82\xAC", "ok \xE2\x82\xAC"},
  };
  for (const Case& c : cases) IncRequestCounter("OPTIONS", c.event_id);
  IncRequestCounter("INVITE", "case-check");
  IncRequestCounter("invite", "case-check");
  json families = Parsed();
  // The Python client's model names a counter's sample with the suffix "_total".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parsed);
    EXPECT_EQ(Sample(families, "sip_total_requests", "sip_total_requests_total", {{"method", "OPTIONS"}, {"event_id", c.parsed}}), 1);
  }
  EXPECT_EQ(Sample(families, "sip_total_requests", "sip_total_requests_total", {{"method", "INVITE"}, {"event_id", "case-check"}}), 1);
  EXPECT_EQ(Sample(families, "sip_total_requests", "sip_total_requests_total", {{"method", "invite"}, {"event_id", "case-check"}}), 1);
}

// A family decides whether to write by having children, not by their values, so a series that
// returns to 0 remains visible.
TEST_F(MetricsTest, UserInEventBackToZeroStaysExposed) {
  IncUserInEvent("ev-zero", "speaker");
  DecUserInEvent("ev-zero", "speaker");
  SipCallsOnline().Inc();
  SipCallsOnline().Dec();
  json families = Parsed();
  EXPECT_EQ(Sample(families, "sip_events_count", "sip_events_count", {{"event_id", "ev-zero"}, {"mode", "speaker"}}), 0);
  EXPECT_EQ(Sample(families, "sip_calls_online", "sip_calls_online", json::object()), 0);
}

TEST(Metrics, SecondRegistrationFailsOnTheFirstCollector) {
  Registry registry;
  ASSERT_TRUE(RegisterMetrics(registry));
  // The same collectors in the same order hit the name already taken at the first step, and
  // registration returns there.
  auto again = RegisterMetrics(registry);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "duplicate metrics collector registration attempted");
  EXPECT_TRUE(again.error().Is(RegistryError::kAlreadyRegistered));
  // The default registry keeps its own map, so its first registration succeeds although the
  // collectors already sit in the local one.
  ASSERT_TRUE(RegisterMetrics());
  EXPECT_FALSE(RegisterMetrics()) << "the process-wide registry refuses a second registration too";
}

TEST(Metrics, ConcurrentUpdatesSumExactlyWhileScraped) {
  Registry registry;
  ASSERT_TRUE(RegisterMetrics(registry));
  constexpr int kThreads = 8, kPerThread = 5000;
  std::vector<std::thread> threads;
  std::atomic<bool> done = false;
  std::thread scraper([&] {
    while (!done) EXPECT_FALSE(registry.WriteText().empty());
  });
  // The scraper runs until every writer has joined, so scrapes overlap the updates; the totals are
  // read only afterwards.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        IncRequestCounter("REGISTER", "ev-concurrent");
        // An observation of 1 equals the lowest bound, so the le="1" bucket must reach the full
        // count too.
        SetRequestTime("concurrent", 1);
        SipUdpRtpPortsUsed().Add(2);
        // 50 event ids times 8 threads make 400 children, so insertions into the map compete with
        // lookups and scrapes.
        IncUserInEvent("ev-concurrent-" + std::to_string(i % 50), std::to_string(t));  // new children meanwhile
      }
    });
  for (auto& t : threads) t.join();
  done = true;
  scraper.join();
  std::string text = registry.WriteText();
  // 8 threads times 5000 updates make 40000; the closing newline stops a longer number from
  // matching.
  EXPECT_NE(text.find("sip_total_requests{method=\"REGISTER\",event_id=\"ev-concurrent\"} 40000\n"), std::string::npos);
  EXPECT_NE(text.find("sip_request_processing_time_ms_count{request=\"concurrent\"} 40000\n"), std::string::npos);
  EXPECT_NE(text.find("sip_request_processing_time_ms_bucket{request=\"concurrent\",le=\"1\"} 40000\n"),
            std::string::npos);
  EXPECT_EQ(SipUdpRtpPortsUsed().Get(), 2.0 * kThreads * kPerThread);
}

TEST(Metrics, ValueFormatting) {
  struct Case {
    double value;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{0, "0"}, {7, "7"}, {0.5, "0.5"}, {10000, "10000"}, {-3, "-3"},
                                         {1.0 / 0.0, "+Inf"}, {-1.0 / 0.0, "-Inf"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatValue(c.value), c.text);
  }
  EXPECT_EQ(FormatValue(std::nan("")), "NaN");
  // The backslash is doubled and the newline becomes \n, but the quotes stay as they are in help
  // text.
  EXPECT_EQ(EscapeHelp("a\\b\n\"c\""), "a\\\\b\\n\"c\"");
}

}  // namespace
}  // namespace metrics
