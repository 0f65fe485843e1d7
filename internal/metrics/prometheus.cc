#include "internal/metrics/prometheus.h"

#include <charconv>
#include <cmath>

namespace metrics {

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  bool replaced_last = false;
  for (std::size_t i = 0; i < n;) {
    unsigned char c = s[i];
    std::size_t len = 0;
    std::uint32_t min = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    }
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8 either.
    if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
      replaced_last = false;
      continue;
    }
    if (!replaced_last) out += "\xEF\xBF\xBD";  // one U+FFFD per run of bad bytes
    replaced_last = true;
    ++i;
  }
  return out;
}

namespace {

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
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}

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
    std::lock_guard lock(mu_);
    counts = counts_;
    count = count_;
    sum = sum_;
  }
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    cumulative += counts[i];
    Line(out, name + "_bucket", WithLe(labels, FormatValue((*bounds_)[i])), static_cast<double>(cumulative));
  }
  Line(out, name + "_bucket", WithLe(labels, "+Inf"), static_cast<double>(count));
  Line(out, name + "_sum", labels, sum);
  Line(out, name + "_count", labels, static_cast<double>(count));
}

common::Result<void> Registry::Register(Collector& collector) {
  std::lock_guard lock(mu_);
  if (collectors_.contains(collector.Name()))
    return common::Fail(RegistryError::kAlreadyRegistered, "duplicate metrics collector registration attempted");
  collectors_.emplace(collector.Name(), &collector);
  return {};
}

std::string Registry::WriteText() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& [name, collector] : collectors_) {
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
