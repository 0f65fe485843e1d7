// The parts of the resolver that need no DNS server: address literals, the setting of the one
// server to ask, and the RFC 2782 order of SRV records.

#include "pkg/common/dns/resolver.h"

#include <gtest/gtest.h>

#include <map>

namespace common::dns {
namespace {

TEST(Resolver, AddressLiteralsAreGivenBackAsTheyAre) {
  auto resolver = Resolver::New();
  ASSERT_TRUE(resolver) << resolver.error().Text();
  for (const auto& [host, want] : std::map<std::string, std::string>{
           {"10.0.0.1", "10.0.0.1"}, {"::1", "::1"}, {"[2001:db8::5]", "2001:db8::5"}}) {
    SCOPED_TRACE(host);
    auto found = (*resolver)->LookupIP(host);
    ASSERT_TRUE(found) << found.error().Text();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().to_string(), want);
  }
}

TEST(Resolver, ServerSettingIsCheckedAtOnce) {
  EXPECT_TRUE(Resolver::New("127.0.0.1:5353"));
  EXPECT_TRUE(Resolver::New("127.0.0.1"));
  auto bad = Resolver::New("not a server");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("dns resolver: ", 0), 0u) << bad.error().Text();
}

// By priority first; within one priority every record comes once, and over many draws a
// weight of 0 comes first far less often than a weight of 90.
TEST(Resolver, SrvRecordsInPriorityThenWeightedOrder) {
  const std::vector<SrvRecord> records = {
      {"c", 5060, 20, 0}, {"a", 5060, 10, 0}, {"b", 5060, 10, 90}, {"d", 5060, 30, 5}};
  int heavy_first = 0;
  for (int i = 0; i < 200; ++i) {
    const auto ordered = OrderSrv(records);
    ASSERT_EQ(ordered.size(), 4u);
    EXPECT_EQ(ordered[0].Priority, 10);
    EXPECT_EQ(ordered[1].Priority, 10);
    EXPECT_NE(ordered[0].Target, ordered[1].Target);
    EXPECT_EQ(ordered[2].Target, "c");
    EXPECT_EQ(ordered[3].Target, "d");
    if (ordered[0].Target == "b") ++heavy_first;
  }
  EXPECT_GT(heavy_first, 150);
}

}  // namespace
}  // namespace common::dns
