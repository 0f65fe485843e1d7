/*
 * Checks the whitelist from the bottom up: first the search for an address in a text, then the
 * verdicts of a filter built on it, then the parsing of the list and its replacement at run time.
 * The table tests build a fresh filter for each row, so no list carries over between rows. The
 * update tests keep one filter and change its list in place, the last of them while reader threads
 * are asking.
 */
#include "pkg/ipfilter/ip_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ipfilter {
namespace {

TEST(GetIPByRegex, FirstIPv4InTheText) {
  struct Case {
    std::string text, ip;
  };
  for (const Case& c : std::vector<Case>{
           {"10.1.2.3:5060", "10.1.2.3"},
           {"10.1.2.3 via 192.168.1.1", "10.1.2.3"},
           {"[::ffff:10.1.2.3]:5060", "10.1.2.3"},
           {"[2001:db8::1]:5060", ""},
           {"1234.5.6.7", "234.5.6.7"},
           {"10.0.0.256", "10.0.0.25"},
           {"010.1.1.1", "10.1.1.1"},
           {"255.255.255.255", "255.255.255.255"},
           {"0.0.0.0", "0.0.0.0"},
           {"1.2.3", ""},
           {"a.b.c.d", ""},
           {"", ""},
           {"host-1.2.3.4x", "1.2.3.4"},
           {std::string("10.0.0.1\0tail", 13), "10.0.0.1"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GetIPByRegex(c.text), c.ip);
  }
}

TEST(IPFilter, Table) {
  struct Case {
    std::vector<std::string> list;
    bool enabled;
    std::string peer;
    bool allowed;
  };
  const std::vector<std::string> ten = {"10.0.0.0/8"};
  for (const Case& c : std::vector<Case>{
           {ten, false, "no address at all", true},
           {ten, false, "192.168.1.1:5060", true},
           {ten, true, "10.1.2.3:5060", true},
           {ten, true, "192.168.1.1:5060", false},
           {ten, true, "[2001:db8::1]:5060", false},
           {ten, true, "[::ffff:10.1.2.3]:5060", true},
           {ten, true, "10.1.2.3 via 192.168.1.1", true},
           {ten, true, "192.168.1.1 via 10.1.2.3", false},
           {ten, true, "", false},
           {ten, true, "010.1.1.1", true},
           {{"10.1.2.3/8"}, true, "10.200.0.1", true},  // only the network part counts
           {{"192.168.1.7/32"}, true, "192.168.1.7:5060", true},
           {{"192.168.1.7/32"}, true, "192.168.1.8:5060", false},
           {{"0.0.0.0/0"}, true, "1.2.3.4", true},
           {{"::ffff:10.0.0.0/104"}, true, "10.9.9.9", true},
           {{"2001:db8::/32"}, true, "[2001:db8::1]:5060", false},
           {{"2001:db8::/32", "172.16.0.0/12"}, true, "172.31.255.255", true},
           {{}, true, "10.1.2.3", false},
           {{}, false, "10.1.2.3", true},
       }) {
    SCOPED_TRACE(c.peer + (c.enabled ? " enabled" : " disabled"));
    auto filter = NewIPFilter(c.list, c.enabled);
    ASSERT_TRUE(filter) << filter.error().Text();
    EXPECT_EQ((*filter)->IsIPAllowed(c.peer), c.allowed);
  }
}

TEST(IPFilter, BadListFailsEvenWhenDisabled) {
  struct Case {
    std::string cidr;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"10.0.0.0/8", true},
           {"2001:db8::/32", true},
           {"10.0.0.0/08", true},
           {"bad", false},
           {"10.0.0.0", false},
           {"10.0.0.0/33", false},
           {"10.0.0.0/-1", false},
           {"10.0.0.0/", false},
           {"10.0.0.0/8x", false},
           {"010.0.0.0/8", false},
           {"10.0.0/8", false},
           {"2001:db8::/129", false},
           {"fe80::1%eth0/64", false},
           {"", false},
       }) {
    SCOPED_TRACE(c.cidr);
    for (bool enabled : {true, false}) {
      // The row's text comes after a valid network, so one bad entry must fail the whole list.
      auto filter = NewIPFilter({"192.168.0.0/16", c.cidr}, enabled);
      EXPECT_EQ(filter.has_value(), c.ok);
      if (!c.ok) {
        EXPECT_EQ(filter.error().Text(), "failed to parse subnet err: invalid CIDR address: " + c.cidr);
      }
    }
  }
}

TEST(IPFilter, BadUpdateKeepsTheOldList) {
  auto filter = NewIPFilter({"192.168.0.0/16"}, true);
  ASSERT_TRUE(filter);
  auto bad = (*filter)->UpdateWhiteList({"10.0.0.0/8", "bad"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "failed to parse subnet err: invalid CIDR address: bad");
  EXPECT_TRUE((*filter)->IsIPAllowed("192.168.1.1:5060"));
  EXPECT_FALSE((*filter)->IsIPAllowed("10.1.2.3:5060"));
  ASSERT_TRUE((*filter)->UpdateWhiteList({"10.0.0.0/8"}));
  EXPECT_FALSE((*filter)->IsIPAllowed("192.168.1.1:5060")) << "a good update replaces the list as a whole";
  EXPECT_TRUE((*filter)->IsIPAllowed("10.1.2.3:5060"));
  ASSERT_TRUE((*filter)->UpdateWhiteList({}));
  EXPECT_FALSE((*filter)->IsIPAllowed("10.1.2.3:5060")) << "an empty enabled list refuses everyone";
}

// Readers on several threads while the refresher swaps lists: every answer is one of a
// whole list, never of a half-swapped one.
TEST(IPFilter, ReadersWhileTheListIsSwapped) {
  auto made = NewIPFilter({"10.0.0.0/8"}, true);
  ASSERT_TRUE(made);
  IPFilter& filter = **made;
  const std::vector<std::string> a = {"10.0.0.0/8"};
  const std::vector<std::string> b = {"10.0.0.0/8", "192.168.0.0/16"};
  std::atomic<bool> stop = false;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        if (!filter.IsIPAllowed("10.1.2.3:5060")) ++wrong;
        if (filter.IsIPAllowed("172.16.0.1:5060")) ++wrong;
        filter.IsIPAllowed("192.168.1.1:5060");  // either answer is right
      }
    });
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(filter.UpdateWhiteList(i % 2 ? a : b));
  // Must come before the joins, as the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace ipfilter
