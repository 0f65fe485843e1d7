#pragma once
// The whitelist of SIP peers: a peer, given as any text that holds its address, may talk to
// the service when the first IPv4 address in that text lies in one of the listed networks.
// Consulted on every SIP read and message from many tasks; the list is swapped at run time
// by the whitelist refresher.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"

namespace ipfilter {

class IPFilter {
 public:
  virtual ~IPFilter() = default;
  // Always true when the filter is disabled; false for a text without an IPv4 address.
  virtual bool IsIPAllowed(std::string_view peer) const = 0;
  // False when every peer is allowed: a caller need not write out the peer's address to ask.
  virtual bool Enabled() const = 0;
  // Replaces the whole list, or changes nothing when any text is not a CIDR network.
  virtual common::Result<void> UpdateWhiteList(const std::vector<std::string>& cidrs) = 0;
};

// The list is parsed even when the filter is disabled, so a bad list fails at start either way.
// An enabled filter with an empty list refuses every peer.
common::Result<std::unique_ptr<IPFilter>> NewIPFilter(const std::vector<std::string>& cidrs, bool enabled);

// The first IPv4 address written in the text (numbers 0 to 255 without leading zeros, digits
// around it do not stop it: "1234.5.6.7" gives "234.5.6.7"), or "" when there is none.
std::string GetIPByRegex(std::string_view text);

}  // namespace ipfilter
