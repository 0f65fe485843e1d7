/*
 * Checks how call records are turned into text and JSON: the duration format, the durations taken
 * from a record's stored times, the key order of the objects, and the list text. The last two
 * compare separate descriptions of the same data, so a key added to one place must be added to the
 * others before these tests pass.
 */
#include "internal/controllers/calls/call_records.h"

#include <gtest/gtest.h>

#include <limits>

namespace calls {
namespace {

using namespace std::chrono_literals;

TEST(CallRecordsTest, DurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  };
  // The smallest int64 has no positive counterpart, so a formatter that simply negates a negative
  // value would overflow on the last row. Other rows fix the unit changes: 999ns stays whole, and
  // 1h still shows its zero minutes and seconds.
  const Case cases[] = {
      {1h + 2min + 3456ms, "1h2m3.456s"},
      {45500ms, "45.5s"},
      {1500us, "1.5ms"},
      {2us, "2µs"},
      {0ns, "0s"},
      {3ns, "3ns"},
      {999ns, "999ns"},
      {1s, "1s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-2us, "-2µs"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatDuration(c.d), c.text);
  }
}

TEST(CallRecordsTest, DurationsOfRecords) {
  database::datatypes::Call call;
  call.Start = "2025-03-10 14:05:09.12 +0300 MSK";
  call.End = "2025-03-10 15:07:12.576 +0300 MSK";
  EXPECT_EQ(FormatDuration(StartToEnd(call)), "1h2m3.456s");
  // 14:05:09.12 at +0300 is 11:05:09.12 UTC, so this start matches only if the offset in the
  // record's text is applied.
  const auto start = std::chrono::sys_days{std::chrono::year{2025} / 3 / 10} + 11h + 5min + 9s + 120ms;
  EXPECT_EQ(FormatDuration(SinceStart(call, start + 45500ms)), "45.5s");
  // End is still readable here, yet both durations must fall to zero, because neither can be taken
  // without a start.
  call.Start = "yesterday";
  EXPECT_EQ(FormatDuration(SinceStart(call, start)), "0s") << "an unreadable start";
  EXPECT_EQ(FormatDuration(StartToEnd(call)), "0s");
}

TEST(CallRecordsTest, KeyOrder) {
  database::datatypes::Call call;
  call.ID = "k";
  call.Start = "2025-03-10 14:05:09 +0000 UTC";
  call.End = "2025-03-10 14:05:10 +0000 UTC";
  // Joins the keys in the order the object yields them, so the checks hold only while the JSON
  // type keeps insertion order; a sorted one would put audio first.
  const auto keys = [](const httpserver::Json& j) {
    std::string out;
    for (const auto& [key, value] : j.items()) out += key + ",";
    return out;
  };
  EXPECT_EQ(keys(CallShortJson(call, 1s, false)), "id,remote,kamu_slug,kamu_room,start,duration,status,");
  // The history flag adds just the end key, between start and duration.
  EXPECT_EQ(keys(CallShortJson(call, 1s, true)), "id,remote,kamu_slug,kamu_room,start,end,duration,status,");
  EXPECT_EQ(keys(CallJson(call, 1s, true)),
            "id,remote,direction,kamu_slug,kamu_room,bandwidth,audio,video,content,start,end,duration,trunk_id,"
            "trunk_name,trunk_address,status,");
  // The document's tables list the same keys in the same order.
  for (const auto* schema : HistorySchemas()) {
    if (schema->name != "Call") continue;
    std::string listed;
    for (const auto& f : schema->fields) listed += std::string(f.key) + ",";
    EXPECT_EQ(listed, keys(CallJson(call, 1s, true)));
  }
}

// The list written straight is the text the tree gives, for awkward texts too.
TEST(CallRecordsTest, ListTextIsTheTreesText) {
  std::vector<database::datatypes::Call> calls;
  std::vector<std::chrono::nanoseconds> durations;
  // The explicit length 5 keeps the NUL and the x after it; built from the bare literal, the
  // string would stop at "nul".
  const std::vector<std::string> texts = {"", "plain", "quote \" and \\ slash", "line\r\nend", std::string("nul\0x", 5),
                                          "Ünïcødé 名前", "bad \xff\xfe utf-8", "\x7f del", "</script>"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    database::datatypes::Call c;
    c.ID = "k" + std::to_string(i);
    c.Remote = texts[i];
    // The shifts by 1, 2 and 3 wrap around, so over the loop each text passes through each of the
    // four fields.
    c.KamuSlug = texts[(i + 1) % texts.size()];
    c.KamuRoom = "1234567";
    c.Start = "2025-03-10 14:05:09.12 +0300 MSK";
    c.End = texts[(i + 2) % texts.size()];
    c.Status = texts[(i + 3) % texts.size()];
    calls.push_back(c);
    // Gives -1s, 500ms, 2s and so on, so a negative duration is covered as well.
    durations.push_back(std::chrono::milliseconds(1500 * static_cast<int>(i)) - 1s);
  }
  for (const bool history : {false, true}) {
    // No rows, one row without a separator, and many rows. The durations always cover all the
    // calls, so the number of rows must come from the list.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, calls.size()}) {
      SCOPED_TRACE(std::to_string(n) + (history ? " history" : " live"));
      std::vector<database::ListedCall> some;
      for (std::size_t i = 0; i < n; ++i)
        some.push_back({std::make_shared<const database::datatypes::Call>(calls[i]),
                        *database::datatypes::ParseCallTime(calls[i].Start)});
      httpserver::Json list = httpserver::Json::array();
      for (std::size_t i = 0; i < n; ++i) list.push_back(CallShortJson(calls[i], durations[i], history));
      // Without the replace handler, dump throws on the text that is not valid UTF-8.
      EXPECT_EQ(CallsListText(some, durations, history),
                httpserver::ListEnvelope("calls", std::move(list))
                    .dump(-1, ' ', false, httpserver::Json::error_handler_t::replace));
    }
  }
}

}  // namespace
}  // namespace calls
