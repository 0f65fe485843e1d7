// Many callers at once: call control's reads and status writes, the administration API's
// changes across the trunks and call-profiles locks, and call-record updates of one key.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/services/database/localstorage/test_storage.h"

namespace database::localstorage {
namespace {

using namespace datatypes;

TEST_F(StorageTest, ConcurrentChangesAcrossLocks) {
  auto storage = Start();
  const CallProfile shared = *storage->CreateCallProfile(CallProfile{"", "shared", true, 512, {"opus"}, {}, {}});
  const Trunk updated_trunk =
      *storage->CreateTrunk(Trunk{"", "updated", {{"", "10.0.0.1", 5060, "udp", ""}}, shared.ID, "", false, false});
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  const auto check = [&](bool ok) {
    if (!ok) ++failures;
  };

  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // create trunks naming the shared profile
    for (int i = 0; i < kRounds; ++i) {
      check(storage
                ->CreateTrunk(Trunk{"", "t" + std::to_string(i), {{"", "10.0.1." + std::to_string(i), 5060, "tcp", ""}},
                                    shared.ID, "", false, false})
                .has_value());
    }
  });
  threads.emplace_back([&] {  // usage queries of the shared profile
    // The created trunks only add to it; the updated one comes and goes.
    std::size_t created = 0;
    for (int i = 0; i < 4 * kRounds; ++i) {
      auto usage = storage->GetCallProfileUsageByID(shared.ID);
      check(usage.has_value());
      if (!usage) continue;
      const auto now = static_cast<std::size_t>(std::ranges::count_if(
          *usage, [&](const CallProfileTrunksUsage& u) { return u.ID != updated_trunk.ID; }));
      check(now >= created);
      created = now;
    }
  });
  threads.emplace_back([&] {  // create and delete profiles nobody uses
    for (int i = 0; i < kRounds; ++i) {
      auto made = storage->CreateCallProfile(CallProfile{"", "p" + std::to_string(i), false, 64, {"g711a"}, {}, {}});
      check(made.has_value());
      if (made) check(storage->DeleteCallProfileByID(made->ID).has_value());
    }
  });
  threads.emplace_back([&] {  // update one trunk and its profile choice
    for (int i = 0; i < kRounds; ++i) {
      check(storage
                ->UpdateTrunkByID(updated_trunk.ID,
                                  Trunk{"", "", {{"", "10.0.2." + std::to_string(i), 5060, "udp", ""}},
                                        i % 2 == 0 ? shared.ID : std::string(kDefaultID), "", false, false})
                .has_value());
    }
  });
  threads.emplace_back([&] {  // call control: reads and health status
    for (int i = 0; i < 8 * kRounds; ++i) {
      auto trunk = storage->GetTrunkByID(updated_trunk.ID);
      check(trunk.has_value());
      if (trunk) (void)storage->UpdateTrunkAddrStatusByID(trunk->ID, trunk->Routes.at(0).ID, "OK");
      check(!storage->GetListOfTrunks().empty());
      check(storage->GetCallProfileByID(std::string(kDefaultID)).has_value());
      (void)storage->GetSettings();
    }
  });

  // Call records: every thread owns one field of the same record.
  Call first;
  first.ID = "k";
  storage->CreateCall(first);
  using Setter = void (*)(Call&, const std::string&);
  const Setter setters[] = {
      [](Call& c, const std::string& v) { c.Remote = v; },  [](Call& c, const std::string& v) { c.Direction = v; },
      [](Call& c, const std::string& v) { c.KamuSlug = v; }, [](Call& c, const std::string& v) { c.KamuRoom = v; },
      [](Call& c, const std::string& v) { c.Audio = v; },    [](Call& c, const std::string& v) { c.Video = v; },
      [](Call& c, const std::string& v) { c.Content = v; },  [](Call& c, const std::string& v) { c.TrunkID = v; },
      [](Call& c, const std::string& v) { c.TrunkName = v; }, [](Call& c, const std::string& v) { c.TrunkAddress = v; },
      [](Call& c, const std::string& v) { c.Status = v; },
  };
  for (std::size_t f = 0; f < std::size(setters); ++f) {
    threads.emplace_back([&, f] {
      for (int i = 0; i < 200; ++i) {
        Call change;
        setters[f](change, "v" + std::to_string(f));
        check(storage->UpdateCallByID("k", change).has_value());
        if (i % 50 == 0) {
          (void)storage->GetActiveCallsList();
          (void)storage->ClearCallsList();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  Call expected;
  expected.ID = "k";
  for (std::size_t f = 0; f < std::size(setters); ++f) setters[f](expected, "v" + std::to_string(f));
  auto record = storage->GetCallByID("k");
  ASSERT_TRUE(record);
  expected.Start = record->Start;
  EXPECT_EQ(*record, expected);

  EXPECT_EQ(storage->GetCallProfileUsageByID(shared.ID)->size(), static_cast<std::size_t>(kRounds) + 1);
  EXPECT_EQ(storage->GetCallProfiles().size(), 2u);
  // What the files hold is what memory holds (route statuses aside, which only ride along).
  auto restarted = Start();
  EXPECT_EQ(restarted->GetCallProfiles(), storage->GetCallProfiles());
  EXPECT_EQ(restarted->GetListOfTrunks().size(), storage->GetListOfTrunks().size());
}

}  // namespace
}  // namespace database::localstorage
