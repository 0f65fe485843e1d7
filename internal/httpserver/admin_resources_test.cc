// The administration API's resources over 127.0.0.1 with curl: trunks and call profiles as
// request tables with the storage files read back after each, the live calls and the history
// over call records, the hang-up of a test call in a real calls manager, and bad input.

#include <boost/asio/post.hpp>

#include "internal/httpserver/admin_api_fixture.h"
#include "internal/services/database/datatypes/call_time.h"
#include "internal/sipcall/calls_manager.h"
#include "test/callctl/recording_call.h"
#include "test/tools/process/process.h"
#include "pkg/common/async/signal.h"

namespace httpserver {
namespace {

using database::datatypes::kDefaultID;
using nlohmann::json;
using namespace std::chrono_literals;

// One request of a table and what must come of it.
struct Row {
  // `name` labels failures through SCOPED_TRACE and is also a key: a row that creates a record by
  // POST stores the new identifier under it, so a later row writes `{p1}` for the record of the
  // row named p1. Two successful POST rows with one name would overwrite each other's identifier.
  std::string name, method, path;
  // With nullopt the request is sent without a body. A body that is set goes through the same
  // placeholder replacement as the path, so it can refer to records made by earlier rows.
  std::optional<std::string> body;
  int status;
  std::string answer;  // the whole body when `exact`, else its beginning; "" to skip
  bool exact = false;
  // Both are substrings looked for in the storage file after the request, with placeholders filled
  // in; an empty one turns its check off. On a refused row `file_lacks` adds to the unchanged-file
  // check that the refused name was not there at all.
  std::string file_has = {}, file_lacks = {};
};

// Table-driven requests against the administration API. RunRows sends each row through Admin,
// compares the answer and then looks at the storage file, while the caller's `ids` map carries
// identifiers from row to row and from one table to the next. Rows therefore depend on their
// order: a row may use only what earlier rows created, and moving one can change what the
// following ones should answer.
class AdminResourcesTest : public AdminApiTest {
 protected:
  // Each request goes out under the administrator's credentials, so what the tests see is the
  // handlers' own answer and not a refusal over the role. `extra` passes further curl options on,
  // such as `--path-as-is`.
  Answer Admin(const std::string& method, const std::string& path, std::optional<std::string> body = {},
               std::vector<std::string> extra = {}) {
    return Call(method, path, "admin", kAdminPassword, body, std::move(extra));
  }

  // Runs the rows in order; `file` is the storage file each row reads back; `{id}` in a
  // path, a body or an answer stands for `ids["id"]`, and so on.
  void RunRows(const std::vector<Row>& rows, const std::string& file, std::map<std::string, std::string>& ids) {
    // Only a name from `ids` in braces counts as a mark, so the braces of JSON bodies stay: in
    // `{"id":"{p1}"` just `{p1}` is replaced. A mark with no entry in the map is left as it
    // stands, which then shows in the failed comparison.
    const auto fill = [&](std::string text) {
      for (const auto& [name, value] : ids) {
        const std::string mark = "{" + name + "}";
        // The search starts again from the beginning after each replacement, so repeated marks are
        // all filled. A value must not contain its own mark, as the loop would then not end.
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, mark.size(), value);
      }
      return text;
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // Taken anew for each row, since an earlier row may have changed the file; the comparison
      // below is about this one request.
      const std::string before = Read(file);
      const Answer a = Admin(row.method, fill(row.path), row.body ? std::optional(fill(*row.body)) : std::nullopt);
      EXPECT_EQ(a.status, row.status) << a.body;
      // A created record's identifier is kept under the row's name.
      if (a.status == 200 && row.method == "POST") ids[row.name] = json::parse(a.body)["id"];
      // The answer is filled in after the new identifier has been stored, which lets a creating
      // row name its own record: the row p1 expects `"id":"{p1}"` although that identifier was
      // unknown when the request was sent.
      const std::string want = fill(row.answer);
      if (row.exact) {
        // A wanted text that begins with a brace is taken for JSON and gets the final line end
        // here, so the tables leave it out. Plain messages are compared as written, without a line
        // end.
        EXPECT_EQ(a.body, want.starts_with("{") ? want + "\n" : want) << "JSON answers end with a line end";
      } else if (!want.empty()) {
        // Used where the rest of the body is of no interest or is long; the tail of such an answer
        // is not checked.
        EXPECT_TRUE(a.body.starts_with(want)) << a.body;
      }
      // JSON is announced for successful answers with an object in them. Refusals are HTML text,
      // and so are the plain success messages such as the one after a DELETE, which is why the
      // status alone does not decide.
      EXPECT_EQ(a.Header("content-type"), a.status == 200 && a.body.starts_with("{") ? "application/json"
                                                                                       : "text/html; charset=UTF-8");
      const std::string after = Read(file);
      if (a.status != 200 || row.method == "GET") {
        // The whole file is compared, not just the record in question, so a refused request that
        // merely rewrote the file in another form would fail too. A successful write is not
        // required to change the file; rows that care say so with `file_has` or `file_lacks`.
        EXPECT_EQ(after, before) << "a refused request or a read changes nothing";
      }
      if (!row.file_has.empty()) {
        EXPECT_NE(after.find(fill(row.file_has)), std::string::npos) << after;
      }
      if (!row.file_lacks.empty()) {
        EXPECT_EQ(after.find(fill(row.file_lacks)), std::string::npos) << after;
      }
    }
  }
};

// Walks one profile through its life: created, read, updated, used by a trunk and deleted, with
// the refusals in between. Two tables are needed because the trunk that uses the profile is made
// through another resource, between them, and they share the same `ids`.
TEST_F(AdminResourcesTest, CallProfiles) {
  MakeRoleUsers();
  Begin();
  const std::string list_path = "/api/v1/call_profiles";
  // The trailing slash matters for the empty-identifier row: `base + "/usage"` gives two slashes
  // in a row, so the path segment for the identifier is present but empty.
  const std::string base = list_path + "/";
  const std::string def(kDefaultID);
  // The default profile exists without being created by a row, so its identifier is put in by hand
  // to make `{default}` usable.
  std::map<std::string, std::string> ids{{"default", def}};
  // Sent twice: the first POST creates the profile and the second, with the same name, must be
  // refused.
  const std::string p1 = R"({"name":"p1","dual_video":true,"bandwidth":1024,"audio":["g711a","opus"],)"
                         R"("video":["h264","h263p"],"content":["h264"]})";
  // Refusals come from two stages. The form's `required` check answers first: a missing bandwidth
  // and a bandwidth of 0 both fail there, while 63 and 4097, the nearest values outside 64...4096,
  // reach the database check. A `dual_video` of false and an empty audio list also count as given;
  // leaving them out does not. In the updates, members left out keep their value except the
  // `video` and `content` lists, which become empty: after `{"bandwidth":512}` the audio codecs
  // are still there and both video lists are gone.
  RunRows(
      {
          {"p1", "POST", list_path, p1, 200,
           R"({"id":"{p1}","name":"p1","dual_video":true,"bandwidth":1024,"audio":["g711a","opus"],)"
           R"("video":["h264","h263p"],"content":["h264"]})",
           false, "name: p1"},
          {"read back", "GET", base + "{p1}", std::nullopt, 200,
           R"({"id":"{p1}","name":"p1","dual_video":true,"bandwidth":1024,"audio":["g711a","opus"],)"
           R"("video":["h264","h263p"],"content":["h264"]})",
           true},
          {"taken name", "POST", list_path, p1, 400, "database error: call profile p1 already exists", true},
          {"bandwidth 63", "POST", list_path, R"({"name":"p2","dual_video":false,"bandwidth":63,"audio":["g722"]})", 400,
           "database error: wrong bandwidth, must be 64...4096 (kbps)", true, "", "p2"},
          {"bandwidth 4097", "POST", list_path, R"({"name":"p2","dual_video":false,"bandwidth":4097,"audio":["g722"]})",
           400, "database error: wrong bandwidth, must be 64...4096 (kbps)", true},
          {"no bandwidth", "POST", list_path, R"({"name":"p2","dual_video":false,"audio":["g722"]})", 400,
           "validation failure: Key: &#39;createCallProfileForm.Bandwidth&#39; Error:Field validation for "
           "&#39;Bandwidth&#39; failed on the &#39;required&#39; tag",
           true},
          {"bandwidth 0", "POST", list_path, R"({"name":"p2","dual_video":false,"bandwidth":0,"audio":["g722"]})", 400,
           "validation failure: Key: &#39;createCallProfileForm.Bandwidth&#39;"},
          {"empty audio list", "POST", list_path, R"({"name":"p2","dual_video":false,"bandwidth":64,"audio":[]})", 400,
           "database error: empty audio codecs list", true},
          {"unknown audio codec", "POST", list_path, R"({"name":"p2","dual_video":false,"bandwidth":64,"audio":["g729"]})",
           400, "database error: wrong audio codec name, must be: g711a | g711u | g722 | opus", true},
          {"no dual_video, no audio", "POST", list_path, R"({"name":"p2","bandwidth":64})", 400,
           "validation failure: Key: &#39;createCallProfileForm.DualVideo&#39; Error:Field validation for "
           "&#39;DualVideo&#39; failed on the &#39;required&#39; tag\n"
           "Key: &#39;createCallProfileForm.Audio&#39; Error:Field validation for &#39;Audio&#39; failed on the "
           "&#39;required&#39; tag",
           true},
          {"name not alphanumeric", "POST", list_path, R"({"name":"p-2","dual_video":false,"bandwidth":64,"audio":["g722"]})",
           400, "validation failure: Key: &#39;createCallProfileForm.Name&#39; Error:Field validation for "
           "&#39;Name&#39; failed on the &#39;alphanum&#39; tag", true},
          {"only bandwidth empties the video lists", "PUT", base + "{p1}", R"({"bandwidth":512})", 200,
           R"({"id":"{p1}","name":"p1","dual_video":true,"bandwidth":512,"audio":["g711a","opus"],"video":[],)"
           R"("content":[]})",
           true, "bandwidth: 512"},
          {"dual_video off", "PUT", base + "{p1}", R"({"dual_video":false,"video":["h263"]})", 200,
           R"({"id":"{p1}","name":"p1","dual_video":false,"bandwidth":512,"audio":["g711a","opus"],"video":["h263"],)"
           R"("content":[]})",
           true},
          {"default keeps its name", "PUT", base + "{default}", R"({"name":"default","bandwidth":2048})", 200,
           R"({"id":"{default}","name":"default")"},
          {"default renamed", "PUT", base + "{default}", R"({"name":"other"})", 400,
           "database error: can`t rename default call profile", true},
          {"unknown id", "GET", base + "nope", std::nullopt, 400, "database error: call profile id nope not found",
           true},
          {"empty id", "GET", base + "/usage", std::nullopt, 400, "invalid call_profile_id param: ", true},
          {"unused profile", "GET", base + "{p1}/usage", std::nullopt, 200,
           R"({"trunks":[],"displayed_records":0,"total_records":0})", true},
          {"delete the default", "DELETE", base + "{default}", std::nullopt, 400,
           "database error: can not delete default call profile", true},
      },
      "call_profiles.yaml", ids);

  // A trunk on the profile: the usage lists it, and the profile may still be deleted.
  const Answer trunk = Admin("POST", "/api/v1/trunks",
                             json{{"name", "pbx"},
                                  {"routes", json::array({json{{"address", "10.0.0.9"}, {"port", 5060}, {"transport", "udp"}}})},
                                  {"call_profile_id", ids["p1"]},
                                  {"cli_number", ""},
                                  {"ignore_incoming_port", false},
                                  {"ignore_incoming_transport", false}}
                                 .dump());
  // The next table needs the trunk's identifier, so the test stops here if the trunk was refused,
  // instead of failing on the parse below.
  ASSERT_EQ(trunk.status, 200) << trunk.body;
  // RunRows did not send this request, so the identifier is stored by hand for `{pbx}`.
  ids["pbx"] = json::parse(trunk.body)["id"];
  // The order is the point: the usage has to be read while the profile exists, and the deletion
  // must succeed although the trunk still refers to it. The last row shows that the profile is
  // really gone and not just hidden from the list.
  RunRows(
      {
          {"used profile", "GET", base + "{p1}/usage", std::nullopt, 200,
           R"({"trunks":[{"id":"{pbx}","name":"pbx"}],"displayed_records":1,"total_records":1})", true},
          {"delete a used profile", "DELETE", base + "{p1}", std::nullopt, 200, "call profile {p1} successfully deleted",
           true, "", "name: p1"},
          {"deleted", "GET", base + "{p1}", std::nullopt, 400, "database error: call profile id {p1} not found", true},
      },
      "call_profiles.yaml", ids);
  const json kept = json::parse(Admin("GET", "/api/v1/trunks/" + ids["pbx"]).body);
  EXPECT_EQ(kept["call_profile_id"], ids["p1"]) << "the trunk keeps the deleted profile's identifier";
  const json list = json::parse(Admin("GET", "/api/v1/call_profiles").body);
  // p1 was the only profile created, all other POST rows having been refused, so the default is
  // what remains after its deletion.
  EXPECT_EQ(list["call_profiles"].size(), 1u);
  EXPECT_EQ(list["call_profiles"][0]["id"], def);
  EXPECT_EQ(list["displayed_records"], 1);
  EXPECT_EQ(list["total_records"], 1);
}

// Follows the trunk `office` through creation, updates and route statuses. The refused rows try
// the name t2 first and a later row creates it, which also shows that a refusal does not reserve
// the name; t2 then serves for the clash on renaming and for the deletion.
TEST_F(AdminResourcesTest, Trunks) {
  MakeRoleUsers();
  Begin();
  const std::string list_path = "/api/v1/trunks";
  const std::string base = list_path + "/";
  const std::string def(kDefaultID);
  std::map<std::string, std::string> ids{{"default", def}};
  // With nullopt for `cli` the member is missing from the JSON altogether, which is what the
  // `required` row needs. The profile is fixed to the default, so the row with an unknown profile
  // writes its body out by hand.
  const auto form = [&](std::string name, json routes, std::optional<std::string> cli = "") {
    json f{{"name", std::move(name)}, {"routes", std::move(routes)}, {"call_profile_id", def}};
    if (cli) f["cli_number"] = *cli;
    f["ignore_incoming_port"] = true;
    f["ignore_incoming_transport"] = false;
    return f.dump();
  };
  // The port is a plain int so that values outside the valid range, 0 and 65536, can be sent as
  // well.
  const auto route = [](std::string address, int port, std::string transport) {
    return json{{"address", std::move(address)}, {"port", port}, {"transport", std::move(transport)}};
  };
  // Transports are accepted in any of the spellings used here and stored in capitals: `Udp` comes
  // back as `UDP`. An empty route list means different things: a POST is refused with it, while a
  // PUT keeps the routes the trunk has. Unlike the video lists of a profile, the members of a
  // trunk left out of a PUT keep their values, as the row that sends just a new name shows.
  RunRows(
      {
          {"office", "POST", list_path, form("office", json::array({route("10.0.0.1", 5060, "Udp"), route("pbx.example", 5061, "tcp")}), "+4930123"),
           200,
           R"({"id":"{office}","name":"office","call_profile_id":"{default}","cli_number":"+4930123",)"
           R"("ignore_incoming_port":true,"ignore_incoming_transport":false,"routes":[{"address":"10.0.0.1",)"
           R"("port":5060,"transport":"UDP","status":""},{"address":"pbx.example","port":5061,"transport":"TCP",)"
           R"("status":""}]})",
           false, "transport: UDP"},
          {"taken name", "POST", list_path, form("office", json::array({route("10.0.0.2", 5060, "udp")})), 400,
           "database error: trunk office already exists", true},
          {"port 0", "POST", list_path, form("t2", json::array({route("10.0.0.2", 0, "udp")})), 400,
           "database error: wrong route format", true, "", "t2"},
          {"port 65536", "POST", list_path, form("t2", json::array({route("10.0.0.2", 65536, "udp")})), 400,
           "database error: wrong route format", true},
          {"not a host", "POST", list_path, form("t2", json::array({route("pbx host", 5060, "udp")})), 400,
           "database error: wrong route format", true},
          {"no routes", "POST", list_path, form("t2", json::array()), 400, "database error: empty routes list", true},
          {"unknown profile", "POST", list_path,
           R"({"name":"t2","routes":[{"address":"h","port":1,"transport":"udp"}],"call_profile_id":"nope",)"
           R"("cli_number":"","ignore_incoming_port":false,"ignore_incoming_transport":false})",
           400, "database error: wrong call profile ID", true},
          {"no cli_number", "POST", list_path, form("t2", json::array({route("10.0.0.2", 5060, "udp")}), std::nullopt), 400,
           "validation failure: Key: &#39;createTrunkForm.CliNumber&#39; Error:Field validation for "
           "&#39;CliNumber&#39; failed on the &#39;required&#39; tag",
           true},
          {"t2", "POST", list_path, form("t2", json::array({route("[2001:db8::1]", 5060, "UDP")})), 200,
           R"({"id":"{t2}","name":"t2","call_profile_id":"{default}","cli_number":"",)"},
          {"empty routes keep them", "PUT", base + "{office}", R"({"routes":[],"cli_number":"+4930999"})", 200,
           R"({"id":"{office}","name":"office","call_profile_id":"{default}","cli_number":"+4930999",)"
           R"("ignore_incoming_port":true,"ignore_incoming_transport":false,"routes":[{"address":"10.0.0.1",)"
           R"("port":5060,"transport":"UDP","status":""},{"address":"pbx.example","port":5061,"transport":"TCP",)"
           R"("status":""}]})",
           true, "+4930999"},
          {"flags and cli kept when left out", "PUT", base + "{office}", R"({"name":"office2"})", 200,
           R"({"id":"{office}","name":"office2","call_profile_id":"{default}","cli_number":"+4930999",)"
           R"("ignore_incoming_port":true,)"},
          {"rename to a taken name", "PUT", base + "{office}", R"({"name":"t2"})", 400,
           "database error: trunk t2 already exists", true},
          {"change the default", "PUT", base + "{default}", R"({"cli_number":"1"})", 400,
           "database error: can not change default trunk", true},
          {"unknown id", "GET", base + "nope", std::nullopt, 400, "database error: trunk id nope not found", true},
          {"empty id", "DELETE", base, std::nullopt, 400, "invalid trunk_id param: ", true},
          {"delete the default", "DELETE", base + "{default}", std::nullopt, 400,
           "database error: can not delete default trunk", true},
          {"delete", "DELETE", base + "{t2}", std::nullopt, 200, "trunk {t2} successfully deleted", true, "",
           "2001:db8::1"},
      },
      "trunks.yaml", ids);

  // The health check's status shows in the reads, not in an update's answer.
  auto stored = storage_->GetTrunkByID(ids["office"]);
  // The route identifiers are taken from this record below, so without it there is nothing to go
  // on with.
  ASSERT_TRUE(stored);
  // A status belongs to one route and is addressed by trunk and route identifier. The API's
  // answers do not show route identifiers, hence the read from storage. Writing the two statuses
  // directly gives fixed values without a running health check.
  ASSERT_TRUE(storage_->UpdateTrunkAddrStatusByID(ids["office"], stored->Routes[0].ID, "OK"));
  ASSERT_TRUE(storage_->UpdateTrunkAddrStatusByID(ids["office"], stored->Routes[1].ID, "FAILED: timeout"));
  const json one = json::parse(Admin("GET", base + ids["office"]).body);
  EXPECT_EQ(one["routes"][0]["status"], "OK");
  EXPECT_EQ(one["routes"][1]["status"], "FAILED: timeout");
  const json all = json::parse(Admin("GET", "/api/v1/trunks").body);
  // The default trunk and `office`; t2 was deleted by the last row of the table. The size is
  // asserted because the elements are indexed next.
  ASSERT_EQ(all["trunks"].size(), 2u);
  EXPECT_EQ(all["trunks"][0]["id"], def);
  EXPECT_EQ(all["trunks"][1]["routes"][1]["status"], "FAILED: timeout");
  EXPECT_EQ(all["displayed_records"], 2);
  const Answer updated = Admin("PUT", base + ids["office"], R"({"ignore_incoming_transport":true})");
  EXPECT_EQ(json::parse(updated.body)["routes"][0]["status"], "");
  // One route replaces them all.
  const Answer replaced = Admin("PUT", base + ids["office"], R"({"routes":[{"address":"10.0.0.7","port":5070,"transport":"tcp"}]})");
  const json r = json::parse(replaced.body);
  ASSERT_EQ(r["routes"].size(), 1u);
  EXPECT_EQ(r["routes"][0]["address"], "10.0.0.7");
  // Set by the PUT before the last one, and kept by the one that named the routes alone.
  EXPECT_EQ(r["ignore_incoming_transport"], true);
  // The replaced routes must also leave the storage file, not just the answer.
  EXPECT_EQ(Read("trunks.yaml").find("pbx.example"), std::string::npos);
}

// A live call of the test: its close writes the record's end as call control does and, with
// `hold`, first waits for the signal, as a close waits for the BYE's answer.
class TestCall final : public callctl::RecordingCall {
 public:
  // `key` has to be the ID of an existing call record and the key given to AddCall, because
  // OnClose finishes the record under it.
  TestCall(const std::shared_ptr<sipcall::CallsManager>& manager, const std::string& key, database::DBService& db)
      : RecordingCall(manager, key, key, "event-1"), key_(key), db_(db) {}
  // Empty by default, and the close then runs straight through. A test that wants a slow close
  // must set it before the hang-up, as OnClose looks at it once at its start.
  std::optional<common::async::Signal> hold_;
  // Closed as the last step of OnClose, so whoever has waited for it can read the finished record.
  common::async::Signal closed_;

 private:
  asio::awaitable<void> OnClose(const std::string& reason) override {
    // The wait comes before any write, so the record stays live for as long as the hold lasts.
    // That is the state the slow hang-up is checked in.
    if (hold_) co_await hold_->Wait();
    database::datatypes::Call end;
    // Real time, not the test's set clock; the tests below compare the status of these records and
    // not their duration.
    end.End = database::datatypes::FormatCallTime(std::chrono::system_clock::now());
    end.Status = "FINISHED: " + reason;
    db_.UpdateCallByID(key_, end);
    closed_.Close();
  }
  std::string key_;
  // Held by reference: the storage must outlive the call and its pending close.
  database::DBService& db_;
};

// Uses a set clock for exact durations, three records for the live list and the history, and then
// two hang-ups through a real manager, one quick and one held back. The records are written
// straight to storage, so at first the manager knows none of them.
TEST_F(AdminResourcesTest, CallsAndHistory) {
  MakeRoleUsers();
  auto cfg = std::make_shared<config::Config>(*cfg_);
  auto manager = std::make_shared<sipcall::CallsManager>(io_.get_executor(), cfg, *storage_, captured_.log,
                                                         sipcall::BaseSIPConfig{});
  const auto t0 = std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} + 11h;
  // Atomic because the clock callback may run on another thread than the test, which moves the
  // time.
  std::atomic<std::int64_t> now_ns{0};
  // Moves the clock given to the calls handlers and the fixture's time together. The start of a
  // record and the moment a duration is counted to must come from the same timeline, or the exact
  // durations below would not hold.
  const auto at = [&](std::chrono::system_clock::duration d) {
    now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>((t0 + d).time_since_epoch()).count();
    SetNow(t0 + d);
  };
  ServerOptions options;
  options.calls.manager = manager;
  // Captures `now_ns` by reference, so each request sees the time last set with `at`.
  options.calls.clock = [&] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(now_ns.load())); };
  // How long a DELETE waits for the close before it answers anyway. It is short so that the
  // held-back call near the end does not slow the test down.
  options.calls.close_wait = 300ms;
  Begin(std::move(options));
  // Three records, started one after another; the second ends.
  for (const auto& [key, offset] : std::vector<std::pair<std::string, std::chrono::milliseconds>>{
           {"a_1", 0ms}, {"b_2", 1500ms}, {"c_3", 45500ms}}) {
    // Comes before CreateCall because the record below carries no start: storage fills it in from
    // the current time.
    at(offset);
    database::datatypes::Call call;
    call.ID = key;
    call.Remote = "sip:" + key + "@10.0.0.5";
    call.Direction = "incoming";
    call.KamuRoom = "1234567";
    call.Bandwidth = 1024;
    call.Status = "ACTIVE";
    storage_->CreateCall(call);
  }
  // Live durations are counted up to this moment. For a_1, started at 0, that is 3723.456 s or
  // 1h2m3.456s; for c_3, started at 45.5 s, it is 3677.956 s or 1h1m17.956s.
  at(3723456ms);
  database::datatypes::Call end;
  // The extra 1500 ms equal the offset b_2 was started with, so end minus start is again 3723.456
  // s. A history that counted to the current time instead would show 1.5 s less.
  end.End = database::datatypes::FormatCallTime(t0 + 3723456ms + 1500ms);
  end.Status = "FINISHED: bye";
  ASSERT_TRUE(storage_->UpdateCallByID("b_2", end));
  // Read back from storage, so the expected JSON below uses the stored form of the start times and
  // does not depend on how they are formatted.
  const std::string start_a = storage_->GetCallByID("a_1")->Start;
  const std::string start_c = storage_->GetCallByID("c_3")->Start;

  const Answer live = Admin("GET", "/api/v1/calls");
  // The newest call comes first, and b_2 is missing since it has ended. Braces are doubled for
  // fmt, and the raw string's last line break is the line end of a JSON answer.
  EXPECT_EQ(live.body, fmt::format(R"({{"calls":[)"
                                   R"({{"id":"c_3","remote":"sip:c_3@10.0.0.5","kamu_slug":"","kamu_room":"1234567",)"
                                   R"("start":"{}","duration":"1h1m17.956s","status":"ACTIVE"}},)"
                                   R"({{"id":"a_1","remote":"sip:a_1@10.0.0.5","kamu_slug":"","kamu_room":"1234567",)"
                                   R"("start":"{}","duration":"1h2m3.456s","status":"ACTIVE"}}],)"
                                   R"("displayed_records":2,"total_records":2}}
)",
                                   start_c, start_a));
  const Answer one = Admin("GET", "/api/v1/calls/a_1");
  // The single read carries more than the list does: direction, bandwidth, codecs and the trunk's
  // details.
  EXPECT_EQ(one.body, fmt::format(R"({{"id":"a_1","remote":"sip:a_1@10.0.0.5","direction":"incoming","kamu_slug":"",)"
                                  R"("kamu_room":"1234567","bandwidth":1024,"audio":"","video":"","content":"",)"
                                  R"("start":"{}","duration":"1h2m3.456s","trunk_id":"","trunk_name":"",)"
                                  R"("trunk_address":"","status":"ACTIVE"}}
)",
                                  start_a));
  const Answer history = Admin("GET", "/api/v1/calls_history");
  // `Json`, unlike nlohmann's default `json`, which sorts its members by name, keeps them in the
  // order received. The check of the member order below relies on it.
  const Json h = Json::parse(history.body);
  ASSERT_EQ(h["calls"].size(), 1u);
  EXPECT_EQ(h["calls"][0]["duration"], "1h2m3.456s") << "end minus start";
  EXPECT_EQ(h["calls"][0]["end"], end.End);
  std::string keys;
  for (const auto& [key, value] : h["calls"][0].items()) keys += key + ",";
  EXPECT_EQ(keys, "id,remote,kamu_slug,kamu_room,start,end,duration,status,");
  EXPECT_EQ(Admin("GET", "/api/v1/calls_history/b_2").status, 200);

  struct Refusal {
    std::string path, text;
  };
  // The two resources split the records between them: a finished call is refused under `calls` and
  // a live one under `calls_history`, each with its own message, while an unknown identifier gets
  // the same answer from both.
  for (const Refusal& r : std::vector<Refusal>{
           {"/api/v1/calls/b_2", "database error: call is already finished"},
           {"/api/v1/calls_history/a_1", "database error: call in progress"},
           {"/api/v1/calls/zz", "database error: call id zz not found"},
           {"/api/v1/calls_history/zz", "database error: call id zz not found"},
           {"/api/v1/calls/", "invalid call_id param: "},
           {"/api/v1/calls_history/", "invalid call_id param: "},
       }) {
    SCOPED_TRACE(r.path);
    const Answer a = Admin("GET", r.path);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, r.text);
  }

  // A live record whose call the manager does not hold.
  Answer a = Admin("DELETE", "/api/v1/calls/c_3");
  // c_3 passes the check on the record, being live in storage, and is refused by the manager,
  // which was not given that call yet.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "callID c_3 doesn`t exist");
  EXPECT_TRUE(captured_.lines->Contains("DeleteCallByID error: callID c_3 doesn`t exist"));

  // A hang-up of a call in the manager, once, with the record finished by its close.
  auto call = std::make_shared<TestCall>(manager, "a_1", *storage_);
  // Added under the record's ID, since the DELETE finds the record and the call by the same
  // identifier.
  manager->AddCall("a_1", call);
  a = Admin("DELETE", "/api/v1/calls/a_1");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "call a_1 successfully deleted");
  // The record is written on the closing side, so the checks below wait for the end of the close
  // and do not rely on the answer having come after it.
  call->closed_.BlockingWait();
  // The whole list is compared: one close, with the reason that also ends up in the record's
  // status.
  EXPECT_EQ(call->Reasons(), std::vector<std::string>{"stopped by SIP Admin API user"});
  EXPECT_EQ(manager->GetCall("a_1"), nullptr);
  EXPECT_EQ(storage_->GetFinishedCallByID("a_1")->Status, "FINISHED: stopped by SIP Admin API user");
  a = Admin("DELETE", "/api/v1/calls/a_1");
  EXPECT_EQ(a.body, "database error: call is already finished");
  // The second DELETE was stopped at the finished record and did not close the call again.
  EXPECT_EQ(call->Reasons().size(), 1u);
  EXPECT_EQ(json::parse(Admin("GET", "/api/v1/calls_history/a_1").body)["status"],
            "FINISHED: stopped by SIP Admin API user");

  // A close that waits for the BYE's answer: the answer comes after the bounded wait while
  // the close goes on, and the record is finished once it ends.
  auto slow = std::make_shared<TestCall>(manager, "c_3", *storage_);
  // Has to happen before the DELETE, or the close would run through at once and the bounded wait
  // would not be reached.
  slow->hold_.emplace();
  manager->AddCall("c_3", slow);
  a = Admin("DELETE", "/api/v1/calls/c_3");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "call c_3 successfully deleted");
  // The hold has not been released, so the answer above can only have come from the 300 ms limit
  // running out.
  EXPECT_FALSE(slow->closed_.IsClosed());
  EXPECT_TRUE(storage_->GetCallByID("c_3")) << "still live while the close waits";
  EXPECT_TRUE(captured_.lines->Contains("DeleteCallByID: callID c_3 still closing"));
  // Lets the close go on. The DELETE has long been answered, so the finished record below shows
  // that giving up the wait did not cancel the close.
  slow->hold_->Close();
  slow->closed_.BlockingWait();
  EXPECT_EQ(storage_->GetFinishedCallByID("c_3")->Status, "FINISHED: stopped by SIP Admin API user");
  // All three records have ended by now: b_2 by the direct update, a_1 and c_3 by their hang-ups.
  EXPECT_EQ(Admin("GET", "/api/v1/calls").body, "{\"calls\":[],\"displayed_records\":0,\"total_records\":0}\n");
}

// POST /api/v1/calls: the checks before a call is placed, and what placing gives back.
// The statuses the running health check stores show in the trunk reads: a route a SIPp OPTIONS
// answerer serves is "OK", one on a port nobody serves "FAILED: ...".
TEST_F(AdminResourcesTest, TrunkHealthShowsInReads) {
  MakeRoleUsers();
  const int sip_port = testproc::FreeSipPort();
  // A copy, so the SIP addresses and port set below stay out of the fixture's own configuration.
  auto cfg = std::make_shared<config::Config>(*cfg_);
  cfg->SIP.HostRemoteAddr = cfg->SIP.ClientHost = "127.0.0.1";
  cfg->SIP.SipPort = sip_port;
  cfg->SIP.UserName = "sipserver";
  auto manager = std::make_shared<sipcall::CallsManager>(
      io_.get_executor(), cfg, *storage_, captured_.log,
      sipcall::BaseSIPConfig{.ClientLocalSIPString = fmt::format("sip:sipserver@127.0.0.1:{}", sip_port),
                             .ClientLocalAddr = fmt::format("127.0.0.1:{}", sip_port),
                             .ClientSIPName = "sipserver"});
  // Set before Start, so the first round already uses them. Checks every 20 ms with a 300 ms limit
  // for an answer let both statuses appear quickly.
  manager->SetRegistrarTimings({.HealthCheck = 20ms, .OptionsTimeout = 300ms});
  // Start's result is kept as a future and looked at after Stop, so a failed start makes the test
  // fail at its end.
  auto started = asio::co_spawn(io_, manager->Start(nullptr), asio::use_future);
  ServerOptions options;
  options.calls.manager = manager;
  Begin(std::move(options));
  const int sipp_port = testproc::FreeSipPort();
  auto sipp = testproc::Process::Start({"sipp", "-sf", testutil::SourcePath("test/sipp/options_uas.xml"), "-i",
                                        "127.0.0.1", "-p", std::to_string(sipp_port), "-nostdin"});
  ASSERT_NE(sipp, nullptr);
  // The order of the routes counts: the first points at the SIPp process and the second at a free
  // port with no listener, and the loop below expects its two statuses by these positions.
  const json form{{"name", "health"},
                  {"call_profile_id", std::string(kDefaultID)},
                  {"cli_number", ""},
                  {"ignore_incoming_port", false},
                  {"ignore_incoming_transport", false},
                  {"routes",
                   {{{"address", "127.0.0.1"}, {"port", sipp_port}, {"transport", "udp"}},
                    {{"address", "127.0.0.1"}, {"port", testproc::FreeUdpPort()}, {"transport", "udp"}}}}};
  const Answer created = Admin("POST", "/api/v1/trunks", form.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json::parse(created.body)["id"];
  json routes;
  // A generous limit for slow machines; the loop normally leaves as soon as one read shows both
  // results.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    // Declared outside the loop so that the last answer is still there for the expectations and
    // their messages if the time runs out.
    routes = json::parse(Admin("GET", "/api/v1/trunks/" + id).body)["routes"];
    if (routes[0]["status"] == "OK" && routes[1]["status"].get<std::string>().starts_with("FAILED: ")) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(routes[0]["status"], "OK") << routes;
  EXPECT_TRUE(routes[1]["status"].get<std::string>().starts_with("FAILED: ")) << routes;
  manager->Stop(1s);
  // Waits for the Start coroutine to finish and would rethrow an exception from it.
  EXPECT_TRUE(started.get());
}

TEST_F(AdminResourcesTest, CreateCallChecks) {
  MakeRoleUsers();
  // Counted inside the placing coroutine and read by the test, possibly on different threads.
  std::atomic<int> placed{0};
  ServerOptions options;
  // Takes the place of a real outgoing call. One remote address fails with a text containing angle
  // brackets, to show the escaping, and any other gives back a new record, so the handler's checks
  // and answers are tested without SIP traffic.
  options.calls.place_call = [&](calls::OutgoingCall call) -> asio::awaitable<common::Result<database::datatypes::Call>> {
    ++placed;
    if (call.Remote == "sip:busy@10.0.0.9") co_return common::Fail("call failed, status: 486 Busy <Here>");
    database::datatypes::Call record;
    record.ID = "out_1";
    record.Remote = call.Remote;
    record.KamuRoom = call.KamuRoom;
    // The answer's duration is worked out from the start, so the record needs one.
    record.Start = database::datatypes::FormatCallTime(std::chrono::system_clock::now());
    record.Status = "NEW";
    co_return record;
  };
  Begin(std::move(options));
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
  };
  // The room's rules are met one at a time: `123456` is one digit short of seven and fails on the
  // length, while `123456a` has the right length and fails on the digits. A call needs exactly one
  // of room and slug, and may name its trunk by ID or by name but not by both.
  for (const Case& c : std::vector<Case>{
           {"six digits", R"({"kamu_room":"123456","remote":"sip:t@10.0.0.9"})", 400,
            "validation failure: Key: &#39;createCallForm.KamuRoom&#39; Error:Field validation for &#39;KamuRoom&#39; "
            "failed on the &#39;len&#39; tag"},
           {"letters in the room", R"({"kamu_room":"123456a","remote":"sip:t@10.0.0.9"})", 400,
            "validation failure: Key: &#39;createCallForm.KamuRoom&#39; Error:Field validation for &#39;KamuRoom&#39; "
            "failed on the &#39;number&#39; tag"},
           {"no remote", R"({"kamu_room":"1234567"})", 400,
            "validation failure: Key: &#39;createCallForm.Remote&#39; Error:Field validation for &#39;Remote&#39; "
            "failed on the &#39;required&#39; tag"},
           {"neither room nor slug", R"({"remote":"sip:t@10.0.0.9"})", 400,
            "no slug and room number specified, only one parameter must be specified"},
           {"both room and slug", R"({"kamu_room":"1234567","kamu_slug":"s","remote":"sip:t@10.0.0.9"})", 400,
            "both slug and room number specified, one of the parameters must be specified"},
           {"both trunk id and name", R"({"kamu_room":"1234567","remote":"sip:t@10.0.0.9","trunk_id":"x","trunk_name":"y"})",
            400, "both trunk ID and trunk name specified, only one of the parameters must be specified"},
       }) {
    SCOPED_TRACE(c.name);
    const Answer a = Admin("POST", "/api/v1/calls", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  EXPECT_EQ(placed, 0) << "nothing placed before the checks pass";
  Answer a = Admin("POST", "/api/v1/calls", R"({"kamu_room":"1234567","remote":"sip:busy@10.0.0.9"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "call failed, status: 486 Busy &lt;Here&gt;") << "the error alone, escaped";
  a = Admin("POST", "/api/v1/calls", R"({"kamu_room":"1234567","remote":"sip:t@10.0.0.9","bandwidth":512})");
  EXPECT_EQ(a.status, 200) << a.body;
  const Json j = Json::parse(a.body);
  EXPECT_EQ(j["id"], "out_1");
  EXPECT_EQ(j["status"], "NEW");
  // No clock is set here, so the value depends on the time the request takes and just the unit can
  // be checked.
  EXPECT_TRUE(j["duration"].get<std::string>().ends_with("s")) << j["duration"];
  std::string keys;
  for (const auto& [key, value] : j.items()) keys += key + ",";
  // As in the live list there is no `end` member; the history has one.
  EXPECT_EQ(keys, "id,remote,kamu_slug,kamu_room,start,duration,status,");
  // The busy call counts as well, because it passed the checks and failed during placing.
  EXPECT_EQ(placed, 2);
}

// Bad input of every kind, one table: each gets its clear answer, no storage file changes,
// nothing is placed, and the server answers the next request.
TEST_F(AdminResourcesTest, BadInput) {
  MakeRoleUsers();
  std::atomic<int> placed{0};
  ServerOptions options;
  // Fails on purpose: should a bad request get this far, both the counter and the answer would
  // give it away.
  options.calls.place_call = [&](calls::OutgoingCall) -> asio::awaitable<common::Result<database::datatypes::Call>> {
    ++placed;
    co_return common::Fail("not placed in this test");
  };
  Begin(std::move(options));
  const testutil::TempDir scratch("admin-bad-input");
  // Puts a body in a file and returns curl's `@path` form. Bodies of 1 MiB are too long for a
  // single command-line argument on Linux. The stream is a temporary, so the file is closed, with
  // everything written, before curl reads it.
  const auto file_of = [&](const std::string& name, const std::string& content) {
    const std::string path = scratch.File(name);
    std::ofstream(path, std::ios::binary) << content;
    return "@" + path;
  };
  const std::string def(kDefaultID);
  // The values go through `dump`, which escapes control characters. The body is thus valid JSON
  // even with CR, LF or NUL in the address, and the refusal has to come from the field check and
  // not from the parser.
  const auto trunk = [&](const json& address, const json& cli) {
    return json{{"name", "t9"},
                {"routes", json::array({json{{"address", address}, {"port", 5060}, {"transport", "udp"}}})},
                {"call_profile_id", def},
                {"cli_number", cli},
                {"ignore_incoming_port", false},
                {"ignore_incoming_transport", false}}
        .dump();
  };
  // `path` and `field` differ for nested members: for a route it is `Routes[0].Address` in the key
  // and `Address` in the rest of the message. The quotes are written as `&#39;` because error
  // texts are sent HTML-escaped.
  const auto line = [](std::string form, std::string path, std::string field, std::string tag) {
    return fmt::format("validation failure: Key: &#39;{}.{}&#39; Error:Field validation for &#39;{}&#39; failed on the "
                       "&#39;{}&#39; tag",
                       form, path, field, tag);
  };
  struct Case {
    std::string name, method, path;
    std::optional<std::string> body;  // "@file" for a body from a file
    int status;
    std::string answer;  // the beginning of the body
    std::vector<std::string> extra = {};
  };
  // The two large bodies sit on either side of the size limit: 1 MiB and one byte gives 413,
  // exactly 1 MiB is read and then refused for its depth. The PUT rows aim at the default trunk,
  // which cannot be changed, yet expect format errors, so the form is checked first. Encoded
  // slashes are decoded into the identifier and come back in the message as a name not found.
  // `--path-as-is` is needed because curl would otherwise resolve the dot segments itself before
  // sending.
  std::vector<Case> cases = {
      {"bad JSON", "POST", "/api/v1/trunks", R"({"name":)", 400, "wrong json format: "},
      {"a list, not an object", "POST", "/api/v1/call_profiles", "[1]", 400, "wrong json format: "},
      {"port as a text", "POST", "/api/v1/trunks",
       R"({"name":"t9","routes":[{"address":"h","port":"5060","transport":"udp"}]})", 400,
       "wrong json format: field routes[0].port: expected integer, got string"},
      {"fractional bandwidth", "POST", "/api/v1/call_profiles",
       R"({"name":"p9","dual_video":false,"bandwidth":64.5,"audio":["g722"]})", 400,
       "wrong json format: field bandwidth: cannot read 64.5 as an integer"},
      {"codec as a number", "PUT", "/api/v1/call_profiles/" + def, R"({"audio":[7]})", 400,
       "wrong json format: field audio[0]: expected string, got number"},
      {"flag as a text", "PUT", "/api/v1/trunks/" + def, R"({"ignore_incoming_port":"yes"})", 400,
       "wrong json format: field ignore_incoming_port: expected boolean, got string"},
      {"1 MiB + 1", "POST", "/api/v1/trunks", file_of("big.json", std::string(1024 * 1024 + 1, ' ')), 413, ""},
      {"1 MiB of [", "POST", "/api/v1/trunks", file_of("brackets.json", std::string(1024 * 1024, '[')), 400,
       "wrong json format: syntax error: the body nests deeper than 32 levels"},
      {"33 levels in a member", "POST", "/api/v1/trunks",
       R"({"name":"deep","routes":)" + std::string(33, '[') + std::string(33, ']') + "}", 400,
       "wrong json format: syntax error: the body nests deeper than 32 levels"},
      {"CR LF in a route address", "POST", "/api/v1/trunks", trunk("h\r\nX-Injected: 1", ""), 400,
       line("createTrunkForm", "Routes[0].Address", "Address", "printable")},
      {"NUL in a route address", "POST", "/api/v1/trunks", trunk(std::string("h\0x", 3), ""), 400,
       line("createTrunkForm", "Routes[0].Address", "Address", "printable")},
      {"LF in the cli number", "POST", "/api/v1/trunks", trunk("h", "+49\n30"), 400,
       line("createTrunkForm", "CliNumber", "CliNumber", "printable")},
      {"a control character in the cli number", "PUT", "/api/v1/trunks/" + def, R"({"cli_number":"+49\u001b30"})",
       400, line("updateTrunkForm", "CliNumber", "CliNumber", "printable")},
      {"CR in the remote", "POST", "/api/v1/calls", R"({"kamu_room":"1234567","remote":"sip:a@h\r\nBye: 1"})", 400,
       line("createCallForm", "Remote", "Remote", "printable")},
      {"NUL in the remote", "POST", "/api/v1/calls", R"({"kamu_room":"1234567","remote":"sip:a@h\u0000"})", 400,
       line("createCallForm", "Remote", "Remote", "printable")},
      {"DEL in the remote", "POST", "/api/v1/calls", R"({"kamu_room":"1234567","remote":"sip:a@h\u007f"})", 400,
       line("createCallForm", "Remote", "Remote", "printable")},
      {"a parameter with dots and slashes", "GET", "/api/v1/trunks/..%2F..%2Fetc%2Fpasswd", std::nullopt, 400,
       "database error: trunk id ../../etc/passwd not found"},
      {"an encoded dot-dot-slash", "DELETE", "/api/v1/call_profiles/%2e%2e%2f", std::nullopt, 400,
       "database error: call profile id ../ not found"},
      {"a script in a parameter", "GET", "/api/v1/calls/%3Cscript%3Ealert(1)%3C%2Fscript%3E", std::nullopt, 400,
       "database error: call id &lt;script&gt;alert(1)&lt;/script&gt; not found"},
      {"a script in the call history", "GET", "/api/v1/calls_history/%3Cb%3E", std::nullopt, 400,
       "database error: call id &lt;b&gt; not found"},
      {"dot segments as sent", "GET", "/api/v1/trunks/../../etc/passwd", std::nullopt, 404, "", {"--path-as-is"}},
      {"dot segments under the document", "GET", "/api/v1/docs/../../../etc/passwd", std::nullopt, 404, "",
       {"--path-as-is"}},
      {"an encoded dot-dot-slash under the document", "GET", "/api/v1/docs/%2e%2e%2fdocs.cc", std::nullopt, 404, ""},
      {"a script under the document", "GET", "/api/v1/docs/%3Cscript%3E", std::nullopt, 404, ""},
      {"a map file under the document", "GET", "/api/v1/docs/swagger-ui.css.map", std::nullopt, 404, ""},
  };
  // All four files are compared for each case, so a bad trunk request that touched the users or
  // the settings would show as well.
  const std::vector<std::string> files = {"settings.yaml", "users.yaml", "call_profiles.yaml", "trunks.yaml"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> before;
    for (const auto& f : files) before[f] = Read(f);
    std::vector<std::string> extra = c.extra;
    std::optional<std::string> body = c.body;
    if (body && body->starts_with("@")) {
      // `--data-binary` sends the file's bytes unchanged. The content type is given by hand, as
      // curl would label such a body as form data.
      extra.insert(extra.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
      // The body now travels through `extra`; left in place, the `@path` text would be passed to
      // Call as a body too.
      body.reset();
    }
    const Answer a = Admin(c.method, c.path, body, extra);
    EXPECT_EQ(a.status, c.status) << a.body.substr(0, 200);
    EXPECT_TRUE(a.body.starts_with(c.answer)) << a.body.substr(0, 300);
    for (const auto& f : files) EXPECT_EQ(Read(f), before[f]) << f;
    // Asked after each case and not once at the end, so a server brought down by one input is
    // reported under that input's name.
    EXPECT_EQ(Admin("GET", "/api/v1/settings").status, 200) << "the server answers";
  }
  EXPECT_EQ(placed, 0) << "nothing was sent";
  // The refused texts reach the log escaped: the JSON line holds no raw line end.
  const std::string log = captured_.lines->Text();
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(log.find("\nX-Injected"), std::string::npos);
  // The literal stands for a backslash and a letter, not for control characters. Together with the
  // two checks above it shows that the refused address was logged, and on one line.
  EXPECT_NE(log.find("h\\r\\nX-Injected: 1"), std::string::npos) << "logged, escaped";
}

}  // namespace
}  // namespace httpserver
