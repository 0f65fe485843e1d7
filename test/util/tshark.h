#pragma once
// tshark as an independent reader of what we send: datagrams go into a pcap through text2pcap
// (wireshark-common) and come back as the fields tshark's dissectors decode.

#include <map>
#include <string>
#include <vector>

#include "pkg/common/error.h"

namespace testutil {

// Runs `command` in a shell and gives its standard output (standard error goes to /dev/null);
// `*status` is the command's wait status.
std::string RunCommand(const std::string& command, int* status);

// The fields of one datagram, by field name.
using TsharkRow = std::map<std::string, std::string>;

// What tshark gives for a field that stands more than once in a datagram.
enum class Occurrence { kAll, kFirst };

// Each datagram as one UDP packet to `port` in a pcap, decoded as `proto` ("sip", "rtp",
// "rtcp"): one row of the named fields per datagram, repeated fields joined by "," (kAll) or
// only the first (kFirst). An error when text2pcap or tshark fail (not installed, for one).
common::Result<std::vector<TsharkRow>> Tshark(const std::vector<std::string>& datagrams, const std::string& proto,
                                              int port, const std::vector<std::string>& fields,
                                              Occurrence occurrence = Occurrence::kAll);

}  // namespace testutil
