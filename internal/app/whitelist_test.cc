/*
 * Tests the whitelist against a fake agent whose key holds usable, unusable or missing lists. The
 * cases cover adoption at start, running without an agent, and the periodic refresh into a live
 * filter. Since the refresher runs on its own thread, the last test waits on the number of
 * requests the agent has received instead of sleeping before it checks the filter.
 */
#include "internal/app/whitelist.h"

#include <gtest/gtest.h>

#include "test/fakes/consul/fake_agent.h"

namespace app {
namespace {

using namespace std::chrono_literals;

constexpr char kKey[] = "sipserver/whitelist";

// The agent is declared before the handle because the handle's initializer asks it for its
// address; it is also destroyed after it.
struct Fixture {
  fakes::FakeConsulAgent agent;
  std::shared_ptr<consul::Consul> handle = consul::Consul::Connect({.Address = agent.Address()}).value();
  std::vector<std::string> file{"192.168.0.0/16"};
};

TEST(ConsulWhiteList, AdoptsAUsableListAndRefusesOthersAtStart) {
  struct Case {
    std::string name;
    std::optional<std::optional<std::string>> stored;  // none: no key; inner none: key without value
    std::vector<std::string> in_force;
    std::string error;  // of ReadFromConsul
  };
  const std::vector<std::string> file{"192.168.0.0/16"};
  const std::vector<Case> cases = {
      {"a list of networks", std::optional<std::string>(R"(["10.0.0.0/8","172.16.0.0/12"])"),
       {"10.0.0.0/8", "172.16.0.0/12"}, ""},
      {"an empty list denies all", std::optional<std::string>("[]"), {}, ""},
      {"null is no list", std::optional<std::string>("null"), file, "no whitelist in consul"},
      {"no key", std::nullopt, file, "no whitelist in consul"},
      {"a key without value", std::optional<std::string>(), file, "no whitelist in consul"},
      {"not JSON", std::optional<std::string>("[10.0.0.0/8"), file, "invalid character in whitelist JSON: [10.0.0.0/8"},
      {"not a list", std::optional<std::string>(R"({"a":1})"), file,
       "json: cannot unmarshal object into Go value of type []string"},
      {"a text that is no network", std::optional<std::string>(R"(["10.0.0.0/8","nonsense"])"), file, "*"},
      {"a number in the list", std::optional<std::string>("[1]"), file, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new agent for each case, so a value stored by one case cannot turn up in the one that
    // expects no key.
    Fixture f;
    if (c.stored) f.agent.SetKV(kKey, *c.stored);
    WhiteList list(f.handle, kKey, file, logger::Logger());
    auto read = list.ReadFromConsul();
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << read.error().Text();
    } else {
      ASSERT_FALSE(read.has_value());
      // An asterisk stands for some error whose text is not compared.
      if (c.error != "*") {
        EXPECT_EQ(read.error().Text(), c.error);
      }
    }
    // Init reads the key again by itself; a refused value must leave the file's list in force.
    list.Init();
    EXPECT_EQ(list.Current(), c.in_force);
  }
}

TEST(ConsulWhiteList, WithoutConsulTheFileListStays) {
  WhiteList list(nullptr, kKey, {"10.0.0.0/8"}, logger::Logger());
  auto read = list.ReadFromConsul();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Text(), "consul is not initialized");
  list.Init();
  auto filter = ipfilter::NewIPFilter(list.Current(), true).value();
  list.StartRefresher(*filter, 1ms);  // ends at once
  list.Stop();
  EXPECT_EQ(list.Current(), std::vector<std::string>{"10.0.0.0/8"});
}

TEST(ConsulWhiteList, RefreshesIntoTheFilterAndKeepsTheOldListOnABadRefresh) {
  Fixture f;
  f.agent.SetKV(kKey, R"(["10.0.0.0/8"])");
  WhiteList list(f.handle, kKey, f.file, logger::Logger());
  list.Init();
  auto filter = ipfilter::NewIPFilter(list.Current(), true).value();
  EXPECT_TRUE(filter->IsIPAllowed("10.1.1.1"));
  EXPECT_FALSE(filter->IsIPAllowed("172.16.0.1"));
  auto kv_reads = [](const fakes::AgentRequest& r) { return r.path == std::string("/v1/kv/") + kKey; };
  f.agent.SetKV(kKey, R"(["172.16.0.0/12"])");
  list.StartRefresher(*filter, 20ms);
  // Init made the first read. The refresher's reads follow one another on one thread, so the third
  // arrives only after the second has been applied to the filter.
  ASSERT_TRUE(f.agent.WaitFor(3, kv_reads));
  EXPECT_TRUE(filter->IsIPAllowed("172.16.0.1"));
  EXPECT_FALSE(filter->IsIPAllowed("10.1.1.1"));
  // A bad list, then a failing agent: the filter keeps the last good list.
  f.agent.SetKV(kKey, R"(["172.16.0.0/12", "300.0.0.0/8"])");
  // Counted after the new value is stored: of two further requests, the first already gets the bad
  // list, and the second shows that the first was dealt with.
  auto seen = f.agent.Requests().size();
  ASSERT_TRUE(f.agent.WaitFor(seen + 2, [](const fakes::AgentRequest&) { return true; }));
  f.agent.Fail("/v1/kv/", 500, 2);
  seen = f.agent.Requests().size();
  ASSERT_TRUE(f.agent.WaitFor(seen + 2, [](const fakes::AgentRequest&) { return true; }));
  EXPECT_TRUE(filter->IsIPAllowed("172.16.0.1"));
  EXPECT_EQ(list.Current(), std::vector<std::string>{"172.16.0.0/12"});
  // An explicit empty list is adopted: every peer is refused.
  f.agent.SetKV(kKey, "[]");
  seen = f.agent.Requests().size();
  ASSERT_TRUE(f.agent.WaitFor(seen + 2, [](const fakes::AgentRequest&) { return true; }));
  EXPECT_FALSE(filter->IsIPAllowed("172.16.0.1"));
  list.Stop();
  // Stop has joined the thread, so the count is final; 200 ms would leave room for about ten
  // periods of 20 ms.
  const auto after = f.agent.Requests().size();
  EXPECT_FALSE(f.agent.WaitFor(after + 1, [](const fakes::AgentRequest&) { return true; }, 200ms))
      << "the refresher read again after Stop";
}

}  // namespace
}  // namespace app
