/*
 * Turns metric values into the text exposition format and holds the registry that gathers them. A
 * scrape enters at the registry, which walks its collectors by name; each family builds the label
 * text for its children, and each child appends its own lines. Label values are mended to UTF-8
 * when a child is looked up and escaped only when written.
 */
#include "internal/metrics/prometheus.h"

#include <charconv>
#include <cmath>

#include "pkg/common/text/utf8.h"

namespace metrics {

// Copies whole valid sequences and drops bad bytes one at a time, so the loop always advances.
// "a\xFF\xFEb\xFF" gives one mark after a and another after b, because a valid sequence ends the
// run.
std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool replaced_last = false;
  while (!text.empty()) {
    if (const std::size_t len = common::text::Utf8SequenceLength(text); len != 0) {
      out.append(text.substr(0, len));
      text.remove_prefix(len);
      replaced_last = false;
      continue;
    }
    if (!replaced_last) out += "\xEF\xBF\xBD";  // one U+FFFD per run of bad bytes
    replaced_last = true;
    text.remove_prefix(1);
  }
  return out;
}

namespace {

// Escaping in a single pass keeps the backslashes it adds from being escaped again.
std::string Escape(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view text) { return Escape(text, true); }
std::string EscapeHelp(std::string_view text) { return Escape(text, false); }

std::string FormatValue(double value) {
  // NaN and the infinities are handled first because to_chars would spell them "nan" and "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shorter of fixed and exponent form is chosen, fixed on a tie: 10000 stays "10000", but
  // 100000 becomes "1e+05".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}

// Names and values pair up by index, so `values` must be at least as long as `names`.
std::string LabelText(std::span<const std::string_view> names, std::span<const std::string> values) {
  if (names.empty()) return "";
  std::string out = "{";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += names[i];
    out += "=\"";
    out += EscapeLabelValue(values[i]);
    out += '"';
  }
  out += '}';
  return out;
}

namespace {

void Line(std::string& out, std::string_view name, std::string_view labels, double value) {
  out += name;
  out += labels;
  out += ' ';
  out += FormatValue(value);
  out += '\n';
}

// Labels with one more pair appended: {a="x"} + le="1" -> {a="x",le="1"}.
std::string WithLe(const std::string& labels, const std::string& le) {
  std::string pair = "le=\"" + le + "\"";
  if (labels.empty()) return "{" + pair + "}";
  return labels.substr(0, labels.size() - 1) + "," + pair + "}";
}

}  // namespace

void CounterChild::Write(std::string& out, const std::string& name, const std::string& labels) const {
  Line(out, name, labels, Get());
}

void GaugeChild::Write(std::string& out, const std::string& name, const std::string& labels) const {
  Line(out, name, labels, Get());
}

void HistogramChild::Observe(double value) {
  // The negated comparison lets NaN pass every bound, so it counts only under "+Inf" and turns the
  // sum into NaN.
  std::size_t i = 0;
  // Bucket bounds are inclusive: an observation equal to a bound counts in that bucket.
  while (i < bounds_->size() && !(value <= (*bounds_)[i])) ++i;
  std::lock_guard lock(mu_);
  if (i < counts_.size()) ++counts_[i];
  ++count_;
  sum_ += value;
}

std::uint64_t HistogramChild::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void HistogramChild::Write(std::string& out, const std::string& name, const std::string& labels) const {
  std::vector<std::uint64_t> counts;
  std::uint64_t count;
  double sum;
  {
    // Copying under the lock keeps the figures consistent and leaves the formatting outside it.
    std::lock_guard lock(mu_);
    counts = counts_;
    count = count_;
    sum = sum_;
  }
  // Stored counts of 1, 0, 2 are written as 1, 1, 3.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    cumulative += counts[i];
    Line(out, name + "_bucket", WithLe(labels, FormatValue((*bounds_)[i])), static_cast<double>(cumulative));
  }
  // The total includes observations above the last bound, which no stored bucket holds.
  Line(out, name + "_bucket", WithLe(labels, "+Inf"), static_cast<double>(count));
  Line(out, name + "_sum", labels, sum);
  Line(out, name + "_count", labels, static_cast<double>(count));
}

common::Result<void> Registry::Register(Collector& collector) {
  std::lock_guard lock(mu_);
  // Only the name decides, so the same collector is refused twice as well.
  if (collectors_.contains(collector.Name()))
    return common::Fail(RegistryError::kAlreadyRegistered, "duplicate metrics collector registration attempted");
  collectors_.emplace(collector.Name(), &collector);
  return {};
}

std::string Registry::WriteText() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& [name, collector] : collectors_) {
    // Samples are gathered first so that a family without any gets no HELP or TYPE lines.
    std::string samples;
    if (!collector->WriteSamples(samples)) continue;
    out += "# HELP " + name + " " + EscapeHelp(collector->Help()) + "\n";
    out += "# TYPE " + name + " " + std::string(collector->Type()) + "\n";
    out += samples;
  }
  return out;
}

Registry& DefaultRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace metrics
