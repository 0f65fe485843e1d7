// Call records: kept in memory, merged on update, listed newest first, thinned.

#include <gtest/gtest.h>

#include "internal/services/database/datatypes/call_time.h"
#include "internal/services/database/datatypes/test_time_zone.h"
#include "internal/services/database/localstorage/test_storage.h"

namespace database::localstorage {
namespace {

using namespace datatypes;
using namespace std::chrono_literals;

// Built from UTC calendar days, so the instant is the same whatever zone a test has set.
std::chrono::system_clock::time_point Utc(int year, int month, int day, int hour, int minute, int second = 0) {
  return std::chrono::sys_days{std::chrono::year{year} / month / day} + std::chrono::hours{hour} +
         std::chrono::minutes{minute} + std::chrono::seconds{second};
}

// The record has no End, so the table counts it as active until an update supplies one.
Call FullCall(std::string id) {
  return Call{std::move(id), "sip:alice@example.org", "Incoming", "slug", "1234567", 1920, "opus", "h264", "h264",
              "", "", "t1", "pbx", "10.0.0.1:5060", "NEW"};
}

class CallRecordsTest : public StorageTest {
 protected:
  // Start texts are written in the local zone, so the zone is fixed for each test in this fixture;
  // a test that needs another one sets it in its own body.
  ScopedTimeZone utc_{"UTC0"};
};

TEST_F(CallRecordsTest, CreateStampsTheStartAndReplaces) {
  auto storage = Start();
  // The 120 ms appear in the start text as ".12", without the trailing zero.
  SetNow(Utc(2025, 3, 10, 11, 5, 9) + 120ms);
  Call given = FullCall("c1");
  given.Start = "2000-01-01 00:00:00 +0000 UTC";
  const Call created = storage->CreateCall(given);
  EXPECT_EQ(created.Start, "2025-03-10 11:05:09.12 +0000 UTC");
  // With the stamped start copied over, comparing whole records proves that Create changed nothing
  // but the start.
  given.Start = created.Start;
  EXPECT_EQ(created, given);
  EXPECT_EQ(storage->GetCallByID("c1"), created);

  SetNow(Utc(2025, 3, 10, 11, 6, 0));
  // The same key again: the new record takes the old one's place with a fresh start, and the list
  // still holds one call.
  Call second = FullCall("c1");
  second.Remote = "sip:bob@example.org";
  storage->CreateCall(second);
  EXPECT_EQ(storage->GetCallByID("c1")->Remote, "sip:bob@example.org");
  EXPECT_EQ(storage->GetCallByID("c1")->Start, "2025-03-10 11:06:00 +0000 UTC");
  EXPECT_EQ(storage->GetActiveCallsList().size(), 1u);
}

TEST_F(CallRecordsTest, LookupsByState) {
  auto storage = Start();
  storage->CreateCall(FullCall("active"));
  storage->CreateCall(FullCall("done"));
  // Only End decides which state a record is in; the status text plays no part in the lookups.
  Call end;
  end.End = "2025-03-10 11:05:09 +0000 UTC";
  end.Status = "FINISHED: bye";
  ASSERT_TRUE(storage->UpdateCallByID("done", end));
  struct Case {
    std::string id;
    bool finished;
    std::string error;
  };
  const Case cases[] = {
      {"active", false, ""},
      {"active", true, "call in progress"},
      {"done", false, "call is already finished"},
      {"done", true, ""},
      {"never", false, "call id never not found"},
      {"never", true, "call id never not found"},
      {"", false, "call id  not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + (c.finished ? " finished" : " active"));
    auto found = c.finished ? storage->GetFinishedCallByID(c.id) : storage->GetCallByID(c.id);
    // An empty error text in the table stands for a call that was found.
    EXPECT_EQ(found ? "" : found.error().Text(), c.error);
  }
  // An update never creates a record, even when given a complete one.
  EXPECT_EQ(storage->UpdateCallByID("never", FullCall("never")).error().Text(), "call id never not found");
}

TEST_F(CallRecordsTest, UpdateMergesGivenFields) {
  auto storage = Start();
  const Call stored = storage->CreateCall(FullCall("c1"));
  Call change;
  // The ID in an update is ignored: the expected record below keeps "c1", the key it is stored
  // under.
  change.ID = "other";
  change.Status = "FINISHED: bye";
  change.End = "2025-03-10 12:00:00 +0000 UTC";
  auto merged = storage->UpdateCallByID("c1", change);
  ASSERT_TRUE(merged);
  Call expected = stored;
  expected.Status = change.Status;
  expected.End = change.End;
  EXPECT_EQ(*merged, expected);
  EXPECT_EQ(storage->GetFinishedCallByID("c1"), expected);

  // The call is already finished here, and updates still apply to it. The empty update after it
  // leaves 512 in place, since a zero bandwidth means "not given".
  Call bandwidth;
  bandwidth.Bandwidth = 512;
  EXPECT_EQ(storage->UpdateCallByID("c1", bandwidth)->Bandwidth, 512);
  EXPECT_EQ(storage->UpdateCallByID("c1", Call{})->Bandwidth, 512);

  // A returned record is a copy.
  Call copy = *storage->GetFinishedCallByID("c1");
  copy.Remote = "changed";
  EXPECT_EQ(storage->GetFinishedCallByID("c1")->Remote, stored.Remote);
}

std::vector<std::string> Ids(const std::vector<Call>& calls) {
  std::vector<std::string> ids;
  for (const auto& call : calls) ids.push_back(call.ID);
  return ids;
}

TEST_F(CallRecordsTest, ListsNewestFirst) {
  auto storage = Start();
  // Created with start minutes 0, 5 and 1, so the order of creation differs from the order of
  // starts.
  for (const auto& [id, minute] : {std::pair{"c1000", 0}, {"c1005", 5}, {"c1001", 1}}) {
    SetNow(Utc(2025, 3, 10, 10, minute));
    storage->CreateCall(FullCall(id));
  }
  EXPECT_EQ(Ids(storage->GetActiveCallsList()), (std::vector<std::string>{"c1005", "c1001", "c1000"}));
  EXPECT_TRUE(storage->GetFinishedCallsList().empty());
  // All three get the same End, so only their starts can put the finished list in order.
  for (const char* id : {"c1000", "c1001", "c1005"}) {
    Call end;
    end.End = "2025-03-10 11:00:00 +0000 UTC";
    ASSERT_TRUE(storage->UpdateCallByID(id, end));
  }
  EXPECT_EQ(Ids(storage->GetFinishedCallsList()), (std::vector<std::string>{"c1005", "c1001", "c1000"}));
  EXPECT_TRUE(storage->GetActiveCallsList().empty());
  EXPECT_TRUE(Start()->GetFinishedCallsList().empty());  // memory only
}

TEST_F(CallRecordsTest, OrderFollowsTheInstantAcrossAnOffsetChange) {
  // Summer time ends at 01:00 UTC on 26 October 2025: local 01:30 BST comes before 01:10 GMT.
  ScopedTimeZone london("GMT0BST,M3.5.0/1,M10.5.0");
  auto storage = Start();
  SetNow(Utc(2025, 10, 26, 0, 30));
  EXPECT_EQ(storage->CreateCall(FullCall("first")).Start, "2025-10-26 01:30:00 +0100 BST");
  SetNow(Utc(2025, 10, 26, 0, 50));
  EXPECT_EQ(storage->CreateCall(FullCall("second")).Start, "2025-10-26 01:50:00 +0100 BST");
  // 01:10 UTC is also 01:10 GMT, while 00:30 UTC was shown as 01:30 BST. Sorting by the local
  // clock time would make this newest call the oldest.
  SetNow(Utc(2025, 10, 26, 1, 10));
  EXPECT_EQ(storage->CreateCall(FullCall("third")).Start, "2025-10-26 01:10:00 +0000 GMT");
  EXPECT_EQ(Ids(storage->GetActiveCallsList()), (std::vector<std::string>{"third", "second", "first"}));
}

TEST_F(CallRecordsTest, UnreadableStartIsLeftOutOfLists) {
  auto storage = Start();
  storage->CreateCall(FullCall("good"));
  storage->CreateCall(FullCall("bad"));
  // Update stores any non-empty start text without refusing it. The record then drops out of the
  // lists but can still be fetched by its id.
  Call odd;
  odd.Start = "yesterday";
  ASSERT_TRUE(storage->UpdateCallByID("bad", odd));
  EXPECT_EQ(Ids(storage->GetActiveCallsList()), std::vector<std::string>{"good"});
  EXPECT_TRUE(log_.Contains("failed to parse time from call: "));
  EXPECT_TRUE(storage->GetCallByID("bad"));
}

// The parameter is the number of finished calls to create and the number of them that thinning
// must delete.
class ThinningTest : public CallRecordsTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

// `finished` finished calls after five older active ones: the active ones always stay, and
// of the finished ones the newest 1001.
TEST_P(ThinningTest, KeepsActiveAndNewestFinished) {
  const auto [finished, deleted] = GetParam();
  auto storage = Start();
  const auto base = Utc(2025, 1, 1, 0, 0);
  // These start an hour before the first finished call, so if age alone counted, they would be the
  // first to go.
  for (int i = 0; i < 5; ++i) {
    SetNow(base + std::chrono::seconds(i));
    storage->CreateCall(FullCall("active-" + std::to_string(i)));
  }
  Call end;
  end.End = "2025-06-01 00:00:00 +0000 UTC";
  end.Status = "FINISHED: bye";
  // Starts are one second apart, so a higher number in the id means a newer call.
  for (int i = 0; i < finished; ++i) {
    SetNow(base + std::chrono::hours(1) + std::chrono::seconds(i));
    const std::string id = "call-" + std::to_string(i);
    storage->CreateCall(FullCall(id));
    ASSERT_TRUE(storage->UpdateCallByID(id, end));
  }
  EXPECT_EQ(storage->ClearCallsList(), static_cast<std::size_t>(deleted));
  EXPECT_EQ(storage->GetActiveCallsList().size(), 5u);
  const auto kept = storage->GetFinishedCallsList();
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(finished - deleted));
  // With 1500 finished calls, 499 are deleted: "call-1499" leads the list and "call-499" is the
  // oldest one left, which makes 1001.
  EXPECT_EQ(kept.front().ID, "call-" + std::to_string(finished - 1));
  EXPECT_EQ(kept.back().ID, "call-" + std::to_string(deleted));
}

// The counts sit around the limit of 1001: one below, exactly on it, one above, and far above,
// where 1500 - 1001 = 499 go.
INSTANTIATE_TEST_SUITE_P(Counts, ThinningTest,
                         ::testing::Values(std::pair{1000, 0}, std::pair{1001, 0}, std::pair{1002, 1},
                                           std::pair{1500, 499}),
                         [](const auto& info) { return std::to_string(info.param.first); });

TEST_F(CallRecordsTest, ThinningDeletesFinishedRecordsWithUnreadableStart) {
  auto storage = Start();
  storage->CreateCall(FullCall("live"));
  storage->CreateCall(FullCall("over"));
  storage->CreateCall(FullCall("fine"));
  Call odd;
  odd.Start = "not a time";
  ASSERT_TRUE(storage->UpdateCallByID("live", odd));
  // The same bad start text goes to a second record, this time with an End. That End is the only
  // reason "over" is deleted while "live" stays.
  odd.End = "2025-06-01 00:00:00 +0000 UTC";
  ASSERT_TRUE(storage->UpdateCallByID("over", odd));
  Call end;
  end.End = odd.End;
  ASSERT_TRUE(storage->UpdateCallByID("fine", end));
  EXPECT_EQ(storage->ClearCallsList(), 1u);
  EXPECT_TRUE(storage->GetCallByID("live"));
  EXPECT_FALSE(storage->GetFinishedCallByID("over"));
  EXPECT_TRUE(storage->GetFinishedCallByID("fine"));
}

TEST_F(CallRecordsTest, RoutineEndsWhenStopped) {
  auto storage = Start();
  // Stop may come before or after the routine begins to wait, and the routine has to return either
  // way; otherwise the join below would hang.
  std::thread routine([&] { storage->RoutineClearCallsListOnCounter(); });
  storage->Stop();
  routine.join();
}

}  // namespace
}  // namespace database::localstorage
