#pragma once
// The service's metrics: eight collectors that exist from process start, registered with the
// default registry by the administration API, and one update function per use.

#include <string_view>

#include "internal/metrics/prometheus.h"
#include "pkg/common/error.h"

namespace metrics {

// Registers the eight collectors in their fixed order and stops at the first failure; a
// second call fails on the first collector with the duplicate-registration error.
common::Result<void> RegisterMetrics();
common::Result<void> RegisterMetrics(Registry& registry);

// "sip_total_requests" {method, event_id} + 1.
void IncRequestCounter(std::string_view method, std::string_view event_id);
// One observation, in milliseconds, in "sip_request_processing_time_ms" {request}.
void SetRequestTime(std::string_view request, double milliseconds);
// "sip_translators_mk_allocate_errors" {from, event_id} + 1.
void AddSipTranslatorMKAllocatesError(std::string_view from, std::string_view event_id);
// "sip_transcoders_mk_allocate_errors" {from, event_id} + 1.
void AddTranscodersMKAllocatesErrorsError(std::string_view from, std::string_view event_id);
// "sip_events_count" {event_id, mode} + 1 and - 1.
void IncUserInEvent(std::string_view event_id, std::string_view mode);
void DecUserInEvent(std::string_view event_id, std::string_view mode);
// "sip_refused_requests" {reason} + 1: a request refused by a bound of the admission step
// (calls in set-up, server transactions, INVITE transactions), answered 503 at once.
void IncRefusedRequest(std::string_view reason);

// The unlabelled gauges, raised and lowered directly by call control.
Gauge& SipUdpRtpPortsUsed();  // "sip_udp_rtp_ports_used"
Gauge& SipCallsOnline();      // "sip_calls_online"

}  // namespace metrics
