/*
 * Decides whether a peer may connect by looking for its IPv4 address in a whitelist of CIDR
 * networks. Construction and updates parse the whole list first, so a bad entry yields an error
 * and never a half-filled list. Checks extract the address from the peer text and scan the
 * networks under a shared lock, while an update takes the lock exclusively to swap in the new
 * list. A disabled filter lets everyone through, though its list must still parse.
 */
#include "pkg/ipfilter/ip_filter.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <re2/re2.h>

namespace ipfilter {
namespace {

// Leftmost-first alternation, as the whitelist has always matched: 10.0.0.256 gives 10.0.0.25.
constexpr char kOctet[] = "(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])";

// Compiled once, on first use, and shared by all threads. Only the outer group captures, so a
// match yields the whole address.
const RE2& IPv4Pattern() {
  static const RE2 pattern(std::string("(") + kOctet + "\\." + kOctet + "\\." + kOctet + "\\." + kOctet + ")");
  return pattern;
}

// A network keeps only its network part: 10.1.2.3/8 is 10.0.0.0/8.
struct Network {
  bool v4 = true;
  // An IPv4 network uses the first four bytes; the rest stay zero.
  std::array<std::uint8_t, 16> bytes{};
  int prefix = 0;

  bool Contains(const std::array<std::uint8_t, 4>& addr) const {
    if (!v4) return false;  // the peer is always an IPv4 address here
    for (int bit = 0; bit < prefix; ++bit) {
      int i = bit / 8, shift = 7 - bit % 8;
      if (((bytes[i] >> shift) & 1) != ((addr[i] >> shift) & 1)) return false;
    }
    return true;
  }
};

common::Result<Network> ParseCIDR(const std::string& text) {
  auto invalid = [&] { return common::Fail("invalid CIDR address: " + text); };
  auto slash = text.find('/');
  if (slash == std::string::npos) return invalid();
  std::string addr = text.substr(0, slash);
  std::string_view bits_text = std::string_view(text).substr(slash + 1);
  int bits = 0;
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  // The whole rest must be a number: "8x" stops early, and from_chars accepts a minus sign, so
  // negatives are refused separately.
  if (bits_text.empty() || ec != std::errc() || end != bits_text.data() + bits_text.size() || bits < 0)
    return invalid();
  Network net;
  if (inet_pton(AF_INET, addr.c_str(), net.bytes.data()) == 1) {
    if (bits > 32) return invalid();
    net.prefix = bits;
  } else if (addr.find(':') != std::string::npos && inet_pton(AF_INET6, addr.c_str(), net.bytes.data()) == 1) {
    if (bits > 128) return invalid();
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Below 96 bits the network reaches beyond the mapped IPv4 range, so it stays IPv6.
    if (std::memcmp(net.bytes.data(), kMapped, 12) == 0 && bits >= 96) {
      // ::ffff:10.0.0.0/104 is the IPv4 network 10.0.0.0/8.
      std::memmove(net.bytes.data(), net.bytes.data() + 12, 4);
      // Clears what is left of the mapped form, which the masking loop does not reach because it
      // stops at bit 32.
      std::memset(net.bytes.data() + 4, 0, 12);
      net.prefix = bits - 96;
    } else {
      net.v4 = false;
      net.prefix = bits;
    }
  } else {
    return invalid();
  }
  for (int bit = net.prefix; bit < (net.v4 ? 32 : 128); ++bit) net.bytes[bit / 8] &= ~(1u << (7 - bit % 8));
  return net;
}

// Stops at the first bad entry. An empty list is valid, and an enabled filter then admits nobody.
common::Result<std::vector<Network>> ParseList(const std::vector<std::string>& cidrs) {
  std::vector<Network> networks;
  networks.reserve(cidrs.size());
  for (const std::string& text : cidrs) {
    auto net = ParseCIDR(text);
    if (!net) return common::Fail("failed to parse subnet err: " + net.error().Text());
    networks.push_back(*net);
  }
  return networks;
}

class service final : public IPFilter {
 public:
  service(std::vector<Network> networks, bool enabled) : enabled_(enabled), white_list_(std::move(networks)) {}

  bool IsIPAllowed(std::string_view peer) const override {
    if (!enabled_) return true;
    std::string ip = GetIPByRegex(peer);
    if (ip.empty()) return false;
    std::array<std::uint8_t, 4> addr{};
    if (inet_pton(AF_INET, ip.c_str(), addr.data()) != 1) return false;
    std::shared_lock lock(rw_);
    for (const Network& net : white_list_)
      if (net.Contains(addr)) return true;
    return false;
  }

  bool Enabled() const override { return enabled_; }

  common::Result<void> UpdateWhiteList(const std::vector<std::string>& cidrs) override {
    auto networks = ParseList(cidrs);  // parsed before the lock: readers wait only for the swap
    if (!networks) return std::unexpected(networks.error());
    std::unique_lock lock(rw_);
    // The old list moves into networks, declared before the lock, so it is freed only after the
    // lock is released.
    white_list_.swap(*networks);
    return {};
  }

 private:
  const bool enabled_;
  mutable std::shared_mutex rw_;
  std::vector<Network> white_list_;
};

}  // namespace

std::string GetIPByRegex(std::string_view text) {
  std::string match;
  // The length is passed explicitly because a string_view need not end in a null character.
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), IPv4Pattern(), &match)) return "";
  return match;
}

common::Result<std::unique_ptr<IPFilter>> NewIPFilter(const std::vector<std::string>& cidrs, bool enabled) {
  auto networks = ParseList(cidrs);
  if (!networks) return std::unexpected(networks.error());
  return std::make_unique<service>(std::move(*networks), enabled);
}

}  // namespace ipfilter
