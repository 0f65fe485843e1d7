/*
 * Builds an SDP format entry in one call, so that a negotiator table can state whole formats
 * inline and leave out fmtp lines, channels and feedback where they are empty.
 */
#pragma once
// Formats for the negotiator tables.

#include <string>
#include <vector>

#include "pkg/flatsdp/session.h"

namespace medianegotiator::testing {

inline flatsdp::Format F(int pt, std::string name, int clock, std::vector<std::string> params = {}, int channels = 0,
                         std::vector<std::string> feedback = {}) {
  flatsdp::Format f;
  f.Payload = static_cast<uint8_t>(pt);
  f.Name = std::move(name);
  f.ClockRate = clock;
  f.Channels = channels;
  f.Params = std::move(params);
  f.Feedback = std::move(feedback);
  return f;
}

}  // namespace medianegotiator::testing
