#pragma once
// Tests only: the values of the labelled collectors, as the exposition shows them.
//
//   EXPECT_EQ(metrics::testing::UsersInEvent("ev-1", "video"), 1);
//   EXPECT_EQ(metrics::testing::UsersInEvent("ev-1"), 0);  // both modes

#include <string>

#include "internal/metrics/metrics.h"

namespace metrics::testing {

// "sip_events_count" {event_id, mode}; 0 for a series never counted.
inline double UsersInEvent(const std::string& event_id, const std::string& mode) {
  Registry registry;
  if (!RegisterMetrics(registry)) return -1e9;
  const std::string series = "sip_events_count{event_id=\"" + event_id + "\",mode=\"" + mode + "\"} ";
  const std::string text = registry.WriteText();
  const auto at = text.find(series);
  return at == std::string::npos ? 0 : std::stod(text.substr(at + series.size()));
}
inline double UsersInEvent(const std::string& event_id) {
  return UsersInEvent(event_id, "audio") + UsersInEvent(event_id, "video");
}

}  // namespace metrics::testing
