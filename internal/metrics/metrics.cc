/*
 * Keeps one process-wide instance of each metric family behind an accessor function, and offers
 * small update functions that turn an event into a labelled count or observation. Registration
 * hands a registry pointers to these same instances, so updates count whether or not it has
 * happened, and every registry filled here shows the same values. Labels are matched by position,
 * so an update must pass its values in the order the family declares them.
 */
#include "internal/metrics/metrics.h"

#include <array>

namespace metrics {
namespace {

// The bounds are upper limits in milliseconds and must ascend: 7 falls in the bucket of 10, while
// 20000 passes them all and shows only under "+Inf".
HistogramVec<1>& RequestProcessingTime() {
  static HistogramVec<1> family("sip_request_processing_time_ms", "Histogram of response time for handler in mseconds",
                                {"request"}, {1, 5, 10, 50, 100, 200, 500, 1000, 5000, 10000});
  return family;
}

CounterVec<2>& TotalRequests() {
  static CounterVec<2> family("sip_total_requests", "Number of sip requests", {"method", "event_id"});
  return family;
}

CounterVec<2>& TranslatorAllocateErrors() {
  static CounterVec<2> family("sip_translators_mk_allocate_errors", "sip_translators_mk_allocate_errors",
                              {"from", "event_id"});
  return family;
}

CounterVec<2>& TranscoderAllocateErrors() {
  static CounterVec<2> family("sip_transcoders_mk_allocate_errors", "sip_transcoders_mk_allocate_errors",
                              {"from", "event_id"});
  return family;
}

GaugeVec<2>& EventsCount() {
  static GaugeVec<2> family("sip_events_count", "show events info", {"event_id", "mode"});
  return family;
}

CounterVec<1>& RefusedRequests() {
  static CounterVec<1> family("sip_refused_requests", "Number of sip requests refused by an admission bound",
                              {"reason"});
  return family;
}

// Made at static initialisation, so every collector exists from process start.
[[maybe_unused]] const bool kCollectorsMade = [] {
  RequestProcessingTime();
  TotalRequests();
  TranslatorAllocateErrors();
  TranscoderAllocateErrors();
  EventsCount();
  // Defined further down, outside the unnamed namespace; the header's declaration makes the call
  // possible here.
  SipUdpRtpPortsUsed();
  SipCallsOnline();
  RefusedRequests();
  return true;
}();

}  // namespace

Gauge& SipUdpRtpPortsUsed() {
  static Gauge gauge("sip_udp_rtp_ports_used", "used rtp udp ports");
  return gauge;
}

Gauge& SipCallsOnline() {
  static Gauge gauge("sip_calls_online", "current connected sip calls");
  return gauge;
}

common::Result<void> RegisterMetrics(Registry& registry) {
  // The array size must equal the number of entries: a larger one would leave null pointers for
  // the loop to dereference.
  std::array<Collector*, 8> order = {&RequestProcessingTime(), &SipCallsOnline(),          &TotalRequests(),
                                     &EventsCount(),           &SipUdpRtpPortsUsed(),      &TranslatorAllocateErrors(),
                                     &TranscoderAllocateErrors(), &RefusedRequests()};
  for (Collector* collector : order) {
    // Collectors registered before a failure stay registered; nothing is rolled back.
    if (auto registered = registry.Register(*collector); !registered) return registered;
  }
  return {};
}

common::Result<void> RegisterMetrics() { return RegisterMetrics(DefaultRegistry()); }

void IncRequestCounter(std::string_view method, std::string_view event_id) {
  TotalRequests().WithLabelValues({method, event_id}).Inc();
}

void SetRequestTime(std::string_view request, double milliseconds) {
  RequestProcessingTime().WithLabelValues({request}).Observe(milliseconds);
}

void AddSipTranslatorMKAllocatesError(std::string_view from, std::string_view event_id) {
  TranslatorAllocateErrors().WithLabelValues({from, event_id}).Inc();
}

void AddTranscodersMKAllocatesErrorsError(std::string_view from, std::string_view event_id) {
  TranscoderAllocateErrors().WithLabelValues({from, event_id}).Inc();
}

void IncUserInEvent(std::string_view event_id, std::string_view mode) {
  EventsCount().WithLabelValues({event_id, mode}).Inc();
}

// A label pair not seen before gets a child starting at 0, so a decrement without its increment
// leaves the series at -1.
void DecUserInEvent(std::string_view event_id, std::string_view mode) {
  EventsCount().WithLabelValues({event_id, mode}).Dec();
}

void IncRefusedRequest(std::string_view reason) { RefusedRequests().WithLabelValues({reason}).Inc(); }

}  // namespace metrics
