/*
 * Checks address parsing, the filling of defaults together with formatting, and repeated TLS
 * options, all on plain values without a socket. The first two tests walk tables and trace each
 * row, so a failure names its input. The last applies two options to one ListenOptions in turn.
 */
#include "pkg/sipstack/transport/target.h"

#include <gtest/gtest.h>

namespace sipstack::transport {
namespace {

TEST(TransportTarget, NewTargetFromAddr) {
  struct Case {
    std::string addr;
    std::string host;
    std::optional<sip::Port> port;  // std::nullopt: fails
    std::string error;
  };
  // The rows straddle the limits: 65535 parses and 65536 fails, while port 0 and an empty host are
  // accepted. "::1:5060" splits into host "::1" and port "5060", and the colons left in the host
  // get it refused.
  const Case cases[] = {
      {"10.0.0.1:5060", "10.0.0.1", 5060, ""},
      {"[::1]:5061", "::1", 5061, ""},
      {"[::1]:5060", "::1", 5060, ""},
      {"example.com:0", "example.com", 0, ""},
      {":7000", "", 7000, ""},
      {"host:65535", "host", 65535, ""},
      {"10.0.0.1", "", std::nullopt, "address 10.0.0.1: missing port in address"},
      {"10.0.0.1:", "", std::nullopt, "invalid port "},
      {"host:70000", "", std::nullopt, "invalid port 70000"},
      {"host:65536", "", std::nullopt, "invalid port 65536"},
      {"host:0x50", "", std::nullopt, "invalid port 0x50"},
      {"host:-1", "", std::nullopt, "invalid port -1"},
      {"[::1", "", std::nullopt, "address [::1: missing ']' in address"},
      {"[::1]", "", std::nullopt, "address [::1]: missing port in address"},
      {"::1:5060", "", std::nullopt, "address ::1:5060: too many colons in address"},
      {"host", "", std::nullopt, "address host: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto target = NewTargetFromAddr(c.addr);
    if (!c.port) {
      ASSERT_FALSE(target.has_value());
      EXPECT_EQ(target.error().Text(), c.error);
      // A failed result holds no target, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(target.has_value()) << target.error().Text();
    EXPECT_EQ(target->Host, c.host);
    // Both sides are optional, so "example.com:0" must yield a present 0, not an absent port.
    EXPECT_EQ(target->Port, c.port);
  }
}

TEST(TransportTarget, FillHostAndPortAndAddr) {
  struct Case {
    std::string network;
    Target target;
    std::string addr;
  };
  const Case cases[] = {
      {"udp", {"", std::nullopt}, "127.0.0.1:5060"},
      {"WSS", {"  ", std::nullopt}, "127.0.0.1:443"},
      {"ws", {"a.test", std::nullopt}, "a.test:80"},
      {"Tls", {"a.test", std::nullopt}, "a.test:5061"},
      {"tcp", {"a.test", 7000}, "a.test:7000"},
      {"udp", {"::1", std::nullopt}, "[::1]:5060"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.addr);
    // The rows are const and filling writes through its reference, so each row is copied first.
    Target t = c.target;
    EXPECT_EQ(FillTargetHostAndPort(c.network, t).Addr(), c.addr);
  }
  // Nothing is filled here, so the absent port prints as 0 rather than a network's default.
  EXPECT_EQ(Target{}.Addr(), "127.0.0.1:0");
  EXPECT_EQ((Target{" ", std::nullopt}).Addr(), "127.0.0.1:0");
  EXPECT_EQ((Target{"::1", 5060}).String(), "transport.Target<target_addr=[::1]:5060>");
}

TEST(TransportTarget, LastTlsOptionWins) {
  TLSConfig first("a", "a.crt", "a.key", "p");
  TLSConfig second("b", "b.crt", "b.key", "q");
  ListenOptions options;
  for (const ListenOption* o : {static_cast<const ListenOption*>(&first), static_cast<const ListenOption*>(&second)}) {
    o->ApplyListen(options);
  }
  ASSERT_TRUE(options.TLS.has_value());
  // All four fields must come from the second option: a later one replaces the whole configuration
  // instead of merging into it.
  EXPECT_EQ(options.TLS->Cert, "b.crt");
  EXPECT_EQ(options.TLS->Key, "b.key");
  EXPECT_EQ(options.TLS->Domain, "b");
  EXPECT_EQ(options.TLS->Pass, "q");
}

}  // namespace
}  // namespace sipstack::transport
