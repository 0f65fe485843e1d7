#pragma once
// A small Prometheus client: counters, gauges and histograms, with or without labels, a
// registry and the text exposition format (version 0.0.4) that the public listener serves.
// Updates are lock-free (counters, gauges) or take a per-child lock (histograms, so that a
// scrape sees bucket counts, sum and count of the same moment); scrapes may run meanwhile.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"

namespace metrics {

// The Content-Type of WriteText's output.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Label values must be UTF-8 for the exposition; invalid sequences become U+FFFD, so a bad
// value from outside input still counts (under the mended value) and never fails an update.
std::string ValidUtf8(std::string_view text);
// The text format's escapes: `\` and newline always, `"` too inside label values.
std::string EscapeLabelValue(std::string_view text);
std::string EscapeHelp(std::string_view text);
// Sample values as the text format writes them: shortest round-trip form, "+Inf", "NaN".
std::string FormatValue(double value);

class Collector {
 public:
  Collector(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
  virtual ~Collector() = default;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  virtual std::string_view Type() const = 0;
  // Appends the sample lines; false when there is no sample (a labelled family without children).
  virtual bool WriteSamples(std::string& out) const = 0;

 private:
  std::string name_;
  std::string help_;
};

// A counter's or gauge's value. Counters only go up: a negative Add is ignored.
class Value {
 public:
  void Add(double delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  double Get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_ = 0;
};

class CounterChild {
 public:
  void Inc() { value_.Add(1); }
  void Add(double delta) {
    if (delta > 0) value_.Add(delta);
  }
  double Get() const { return value_.Get(); }
  void Write(std::string& out, const std::string& name, const std::string& labels) const;

 private:
  Value value_;
};

class GaugeChild {
 public:
  void Inc() { value_.Add(1); }
  void Dec() { value_.Add(-1); }
  void Add(double delta) { value_.Add(delta); }
  void Set(double value) { value_.Set(value); }
  double Get() const { return value_.Get(); }
  void Write(std::string& out, const std::string& name, const std::string& labels) const;

 private:
  Value value_;
};

class HistogramChild {
 public:
  // `bounds` are the ascending upper bounds; they must outlive the child.
  explicit HistogramChild(const std::vector<double>* bounds) : bounds_(bounds), counts_(bounds->size(), 0) {}
  void Observe(double value);
  std::uint64_t Count() const;
  void Write(std::string& out, const std::string& name, const std::string& labels) const;

 private:
  const std::vector<double>* bounds_;
  mutable std::mutex mu_;
  std::vector<std::uint64_t> counts_;  // per bucket, not cumulative
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

// "{a=\"x\",b=\"y\"}" for the label names and (already valid) values; "" without labels.
std::string LabelText(std::span<const std::string_view> names, std::span<const std::string> values);

// One family of children keyed by N label values, children made on first use and kept.
template <class Child, std::size_t N>
class Family : public Collector {
 public:
  Family(std::string name, std::string help, std::array<std::string_view, N> label_names,
         std::vector<double> buckets = {})
      : Collector(std::move(name), std::move(help)), label_names_(label_names), buckets_(std::move(buckets)) {}

  Child& WithLabelValues(const std::array<std::string_view, N>& values) {
    std::array<std::string, N> key;
    for (std::size_t i = 0; i < N; ++i) key[i] = ValidUtf8(values[i]);
    {
      std::shared_lock lock(mu_);
      if (auto it = children_.find(key); it != children_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    auto& child = children_[key];
    if (!child) child = MakeChild();
    return *child;
  }

  std::string_view Type() const override;

  bool WriteSamples(std::string& out) const override {
    std::shared_lock lock(mu_);
    for (const auto& [values, child] : children_) child->Write(out, Name(), LabelText(label_names_, values));
    return !children_.empty();
  }

 private:
  std::unique_ptr<Child> MakeChild() const {
    if constexpr (std::is_same_v<Child, HistogramChild>) {
      return std::make_unique<Child>(&buckets_);
    } else {
      return std::make_unique<Child>();
    }
  }

  std::array<std::string_view, N> label_names_;
  std::vector<double> buckets_;
  mutable std::shared_mutex mu_;
  std::map<std::array<std::string, N>, std::unique_ptr<Child>> children_;  // sorted as exposed
};

template <class Child, std::size_t N>
std::string_view Family<Child, N>::Type() const {
  if constexpr (std::is_same_v<Child, CounterChild>) return "counter";
  if constexpr (std::is_same_v<Child, GaugeChild>) return "gauge";
  return "histogram";
}

template <std::size_t N>
using CounterVec = Family<CounterChild, N>;
template <std::size_t N>
using GaugeVec = Family<GaugeChild, N>;
template <std::size_t N>
using HistogramVec = Family<HistogramChild, N>;

// An unlabelled gauge.
class Gauge : public Collector, public GaugeChild {
 public:
  using Collector::Collector;
  std::string_view Type() const override { return "gauge"; }
  bool WriteSamples(std::string& out) const override {
    GaugeChild::Write(out, Name(), "");
    return true;
  }
};

enum class RegistryError { kAlreadyRegistered = 1 };

// Collectors are not owned; they must outlive the registry's use (the package's collectors
// are process-wide).
class Registry {
 public:
  common::Result<void> Register(Collector& collector);
  // Every family with samples, sorted by name, with its HELP and TYPE lines.
  std::string WriteText() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Collector*, std::less<>> collectors_;
};

// The process-wide registry served at "/metrics".
Registry& DefaultRegistry();

}  // namespace metrics
