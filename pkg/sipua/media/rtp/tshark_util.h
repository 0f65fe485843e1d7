#pragma once
// Test helper: datagrams decoded by tshark, one row of named fields per datagram.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/util/tshark.h"

namespace sipua::media::rtp::testing {

using Row = testutil::TsharkRow;

// Each datagram as one UDP packet to `port`, decoded as `proto`; repeated fields joined by ",".
inline std::vector<Row> Tshark(const std::vector<std::vector<std::uint8_t>>& datagrams, const std::string& proto, int port,
                               const std::vector<std::string>& fields) {
  std::vector<std::string> packets;
  for (const auto& d : datagrams) packets.emplace_back(d.begin(), d.end());
  auto rows = testutil::Tshark(packets, proto, port, fields);
  EXPECT_TRUE(rows.has_value()) << rows.error().Text();
  return rows.value_or(std::vector<Row>{});
}

}  // namespace sipua::media::rtp::testing
