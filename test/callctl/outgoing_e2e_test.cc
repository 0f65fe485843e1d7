// Outgoing calls end to end: the server program on a generated configuration whose call
// group dials a SIPp trunk, the fake platform process as the platform (its media controller
// records the phone-call statuses), a grpc++ client on the gRPC entry, and curl on the
// administration API for calls to a SIP terminal.

#include <signal.h>

#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/httpserver/test_util.h"
#include "test/callctl/e2e_util.h"
#include "test/callctl/entry_client.h"
#include "test/tools/process/process.h"
#include "test/util/files.h"
#include "test/util/server_binary.h"

namespace callctl {
namespace {

using nlohmann::json;
using testproc::Process;
using namespace std::chrono_literals;

// The initial administrator password, and the one it is changed to at the first login.
constexpr std::string_view kInitialPassword = "Outgoing-admin-passw0rd";
constexpr std::string_view kAdminPassword = "Outgoing-admin-passw0rd-changed";

// A test talks to the server the way the outside world does: gRPC, HTTP and SIP on the wire, plus
// its log file. The trunk is not started here; each test starts SIPp with the scenario it needs on
// the port that the configuration already names.
class OutgoingE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string signalling;
    // The platform comes first because its addresses go into the server's configuration. An empty
    // result means that it did not start.
    const std::string grpc = StartFakePlatform(FAKE_PLATFORM_BINARY, dir_, platform_, DefaultPlatformScript(), &signalling);
    ASSERT_FALSE(grpc.empty());

    // Chosen before any SIPp runs, since the call group written below has to name the port when
    // the server reads its configuration.
    trunk_port_ = testproc::FreeSipPort();
    const std::string cf = dir_.File("cf");
    // A directory of tables for this server: payloads and tenants are the default ones from the
    // source tree, while the organizations are written by the test.
    std::filesystem::create_directories(cf);
    for (const char* table : {"payloads.yml", "tenants.yml"})
      std::filesystem::copy_file(testutil::SourcePath(std::string("config/default/") + table), cf + "/" + table);
    // Doubled braces are fmt's escape for single ones, and the lone {} takes the trunk's port. The
    // group "phones" has an audio and a video section, so the INVITE check for a single media line
    // has something to prove. The default group points at port 1, away from the trunk.
    testutil::WriteFile(cf + "/organizations.yml",
                        fmt::format("org-1:\n  phones:\n    Transport: UDP\n    OutgoingTrunks: [\"127.0.0.1:{}\"]\n"
                                    "    PhoneNumber: \"+74951112233\"\n    SdpTemplate:\n      Media:\n"
                                    "        - {{Type: audio, Proto: RTP/AVP, Format: [{{Payload: 0}}, {{Payload: 8}}]}}\n"
                                    "        - {{Type: video, Proto: RTP/AVP, Format: [{{Payload: 34}}]}}\n"
                                    "default:\n  default:\n    OutgoingTrunks: [\"127.0.0.1:1\"]\n"
                                    "    PhoneNumber: \"+74950000000\"\n    SdpTemplate:\n      Media:\n"
                                    "        - {{Type: audio, Proto: RTP/AVP, Format: [{{Payload: 0}}]}}\n",
                                    trunk_port_));

    server_log_ = dir_.File("server.log");
    ServerPorts ports;
    // The configuration is built in a callback because it depends on the ports, which the first
    // callback picks.
    server_ = StartServerProgram(
        ports, [] { return FreshServerPorts(50, 50); },
        [&](const ServerPorts& p) {
          // The value starts with a line break and two spaces, so that AdminPassword reads as a
          // YAML key nested under Database.
          return WithValue(ServerConfig(p, grpc, signalling, dir_), "Database",
                           std::string("\n  AdminPassword: ") + std::string(kInitialPassword));
        },
        dir_, server_log_, cf);
    ASSERT_NE(server_, nullptr);
    // `ports` is a local variable; this copy of the shared pointer keeps the lock on the media
    // ports after SetUp returns.
    media_stretch_ = ports.stretch;
    sip_port_ = ports.sip;
    public_port_ = ports.public_http;
    local_port_ = ports.local_http;
    grpc_port_ = ports.grpc;
    entry_ = std::make_unique<EntryClient>(grpc_port_);
  }

  // gtest runs TearDown even after a fatal failure in SetUp, so either process may be missing.
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      // The server is expected to exit with 255, not 0, after SIGTERM. It is waited for before the
      // platform's input is closed, so the platform is still there for whatever the server sends
      // while stopping.
      EXPECT_EQ(server_->Wait(), 255);
    }
    if (platform_) platform_->CloseStdin();
  }

  // SIPp as the trunk with `scenario` (a refusing one with `code` and `reason` written in), on
  // the trunk's port, once it is bound.
  std::unique_ptr<Process> Trunk(const std::string& scenario, const std::string& name, int port = 0,
                                 const std::string& code = "", const std::string& reason = "") {
    std::string file = testutil::SourcePath("test/sipp/" + scenario);
    if (!code.empty()) {
      std::string text = testutil::ReadFile(file);
      // Each search starts again from the beginning of the text, so the loop ends only because the
      // code and the reason do not contain the placeholder themselves. 9 and 11 are the lengths of
      // the two placeholders.
      for (auto at = text.find("CODE_HERE"); at != std::string::npos; at = text.find("CODE_HERE")) text.replace(at, 9, code);
      for (auto at = text.find("REASON_HERE"); at != std::string::npos; at = text.find("REASON_HERE"))
        text.replace(at, 11, reason);
      // The filled-in scenario, the message trace and the output are all named after `name`, so
      // each SIPp of a test needs its own name.
      file = dir_.File(name + ".xml");
      testutil::WriteFile(file, text);
    }
    // With "-m 1" SIPp exits after one call, and its exit status tells whether the scenario ran
    // through. "-timeout" with "-timeout_error" turns a call that never comes into a failure after
    // 30 seconds instead of a hang.
    std::vector<std::string> argv = {"sipp", "-sf", file, "-i", "127.0.0.1",
                                     "-p", std::to_string(port ? port : trunk_port_), "-mp",
                                     std::to_string(testproc::FreeUdpPort()), "-m", "1", "-nostdin", "-timeout", "30s",
                                     "-timeout_error", "-trace_msg", "-message_file", dir_.File(name + ".msg")};
    auto sipp = Process::Start(argv, {.log = dir_.File(name + ".out")});
    const int bound = port ? port : trunk_port_;
    // BoundSocket succeeds as long as the port is free, so the loop runs until SIPp has taken it,
    // for at most 500 rounds of 10 ms. Without this an INVITE could arrive before anyone listens.
    // If the time runs out, the process is returned all the same.
    for (int i = 0; i < 500 && testproc::BoundSocket(SOCK_DGRAM, bound).ok; ++i) std::this_thread::sleep_for(10ms);
    return sipp;
  }
  std::string Trace(const std::string& name) { return testutil::ReadFile(dir_.File(name + ".msg")); }

  grpc::Status StartCall(const std::string& session) { return entry_->StartCall(session); }
  grpc::Status CancelCall(const std::string& session) { return entry_->CancelCall(session); }

  // The statuses the fake media controller recorded since the last look, until `count` have
  // come or `guard` passed.
  std::vector<std::string> Statuses(std::size_t count, std::chrono::milliseconds guard = 15s) {
    // The list grows over the whole test and is returned whole, so an expectation has to include
    // the earlier statuses. To check that nothing more came, tests ask for one status beyond those
    // seen, with a short guard.
    const auto until = std::chrono::steady_clock::now() + guard;
    while (statuses_.size() < count && std::chrono::steady_clock::now() < until) {
      // Read in slices of 200 ms, so that the guard is looked at regularly even when the platform
      // prints nothing.
      auto line = platform_->ReadLine(Process::kStdout, 200ms);
      if (!line) continue;
      // Parsing without exceptions gives a discarded value for a line that is not JSON; it is not
      // an object, so the line is skipped like the records of other RPCs.
      auto seen = json::parse(*line, nullptr, false);
      if (!seen.is_object() || seen.value("rpc", "") != "UpdatePhoneCallStatus") continue;
      const auto& request = seen["request"];
      EXPECT_EQ(request.value("EventID", ""), "ev-1");
      // An entry joins session and status, as in "s1:RINGING". A request without a Status field is
      // written as UNKNOWN.
      statuses_.push_back(request.value("CallSessionID", "") + ":" + request.value("Status", "UNKNOWN"));
    }
    return statuses_;
  }

  double Metric(const std::string& name) { return MetricAt(public_port_, name); }
  // The call count and the RTP port count fall some time after the last SIP message, so both are
  // polled for up to 10 seconds. They are read once more for the result, which therefore describes
  // the moment of return.
  bool NothingLive() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while ((Metric("sip_calls_online") != 0 || Metric("sip_udp_rtp_ports_used") != 0) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    return Metric("sip_calls_online") == 0 && Metric("sip_udp_rtp_ports_used") == 0;
  }

  // One request to the administration API as admin: status code and body. The first one
  // changes the initial password, as the first login must.
  std::pair<int, std::string> Admin(const std::string& method, const std::string& path, const std::string& body = "") {
    if (!password_changed_) {
      // Set before the request is sent, so a failed change is reported once and not tried again
      // with each later request.
      password_changed_ = true;
      const auto changed = Request(kInitialPassword, "PUT", "/api/v1/users/00000000-0000-0000-0000-000000000000/change_password",
                                   json{{"password", kAdminPassword}}.dump());
      EXPECT_EQ(changed.first, 200) << changed.second;
    }
    return Request(kAdminPassword, method, path, body);
  }
  std::pair<int, std::string> Request(std::string_view password, const std::string& method, const std::string& path,
                                      const std::string& body) {
    // curl prints the body, a line feed and then the status code on a line of its own. A body
    // {"id":"x"} answered with 200 comes back as {"id":"x"}, a line break, 200 and a final line
    // break.
    std::vector<std::string> args = {"-u", "admin:" + std::string(password), "-X", method, "-w", "\n%{http_code}\n",
                                     "http://127.0.0.1:" + std::to_string(local_port_) + path};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    auto r = httpserver::testing::Curl(args);
    auto out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // With the trailing line feeds gone, the last line is the status and what stands before it is
    // the body. An empty body leaves the line feed at position 0, and the part before it is empty.
    const auto cut = out.rfind('\n');
    const std::string last = cut == std::string::npos ? out : out.substr(cut + 1);
    const int status = std::atoi(last.c_str());
    // A status of 0 means that no HTTP answer was had, and the whole output is returned instead of
    // a body so that the failure message can show it.
    return {status, status == 0 ? out : cut == std::string::npos ? "" : out.substr(0, cut)};
  }

  // Declared first and so removed last: the processes below keep their logs and configuration in
  // it.
  testutil::TempDir dir_{"outgoing-e2e"};
  std::shared_ptr<testproc::StretchLock> media_stretch_;  // the server's media ports, held past its end
  std::unique_ptr<Process> platform_, server_;
  std::unique_ptr<EntryClient> entry_;
  std::vector<std::string> statuses_;
  bool password_changed_ = false;
  std::string server_log_;
  int sip_port_ = 0, public_port_ = 0, local_port_ = 0, grpc_port_ = 0, trunk_port_ = 0;
};

TEST_F(OutgoingE2ETest, StartCallRingsIsAnsweredAndEndsByTheTrunksBye) {
  auto trunk = Trunk("outgoing_answer_bye_uas.xml", "answer");
  ASSERT_NE(trunk, nullptr);
  const auto started = StartCall("s1");
  ASSERT_TRUE(started.ok()) << started.error_code() << " " << started.error_message();
  // SIPp has to finish before its trace is read; its exit status covers the whole dialog, the BYE
  // included.
  EXPECT_EQ(trunk->Wait(), 0) << Trace("answer") << testutil::ReadFile(dir_.File("answer.out"));
  const std::string trace = Trace("answer");
  const auto invite_at = trace.find("INVITE sip:");
  ASSERT_NE(invite_at, std::string::npos) << trace;
  // Cuts the first INVITE out of the trace up to a double line feed. The blank line between SIP
  // headers and body is CR LF CR LF and does not match, so the SDP stays in the slice, where the
  // count of media lines needs it.
  const std::string invite = trace.substr(invite_at, trace.find("\n\n", invite_at) - invite_at);
  EXPECT_TRUE(invite.starts_with("INVITE sip:89991234567@127.0.0.1:" + std::to_string(trunk_port_) + " SIP/2.0"))
      << invite;
  EXPECT_NE(invite.find("From: <sip:+74951112233@"), std::string::npos) << invite;
  // The group's template has audio and video, but a phone call offers a single media section.
  EXPECT_EQ(Count(invite, "\nm="), 1u) << invite;
  EXPECT_EQ(Statuses(4), (std::vector<std::string>{"s1:CONNECTING", "s1:RINGING", "s1:SUCCESS", "s1:COMPLETED"}));
  EXPECT_TRUE(FileHas(server_log_, "Call exit by command from: terminated by remote sip endpoint", 5s));
  EXPECT_TRUE(NothingLive());
  // Four statuses are already collected, so this waits 300 ms for a fifth that must not come.
  EXPECT_EQ(Statuses(5, 300ms).size(), 4u);
}

TEST_F(OutgoingE2ETest, RefusalsAtTheTrunkAreReportedOnceAndLeaveNothing) {
  // `reason` is what SIPp sends, while `phrase` is what the server logs. They differ on purpose: a
  // trunk that says "Busy" is logged as "486 Busy Here", so the text comes from the code and not
  // from the wire.
  const struct {
    std::string code, reason, ring, status, phrase;
  } rows[] = {
      {"486", "Busy", "yes", "BUSY", "Busy Here"},
      {"480", "Unavailable", "yes", "IGNORED", "Temporarily Unavailable"},
      {"403", "Forbidden", "yes", "NOT_EXIST", "Forbidden"},
      {"603", "Decline", "yes", "ERROR", "Decline"},
      {"503", "Unavailable", "no", "ERROR", "Service Unavailable"},
  };
  // One server takes all the rows in turn, and the collected statuses add up, so the expected list
  // grows with them. A status reported twice for one call would push the following comparison off.
  std::vector<std::string> want;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    const std::string session = "refused-" + row.code;
    auto trunk = Trunk(row.ring == "yes" ? "outgoing_refuse_uas.xml" : "outgoing_refuse_at_once_uas.xml",
                       "refuse-" + row.code, 0, row.code, row.reason);
    ASSERT_NE(trunk, nullptr);
    ASSERT_TRUE(StartCall(session).ok());
    EXPECT_EQ(trunk->Wait(), 0) << Trace("refuse-" + row.code) << testutil::ReadFile(dir_.File("refuse-" + row.code + ".out"));
    // The trunk that refuses at once sends no 180, so its call goes straight to the failure
    // status.
    if (row.ring == "yes") want.push_back(session + ":RINGING");
    want.push_back(session + ":" + row.status);
    EXPECT_EQ(Statuses(want.size()), want);
    EXPECT_TRUE(FileHas(server_log_, "call failed, status: " + row.code + " " + row.phrase, 5s));
    EXPECT_TRUE(NothingLive());
  }
  EXPECT_EQ(Statuses(want.size() + 1, 300ms), want);
}

TEST_F(OutgoingE2ETest, CancelCallOfARingingCallCancelsItOnTheWire) {
  auto trunk = Trunk("outgoing_ringing_uas.xml", "ringing");
  ASSERT_NE(trunk, nullptr);
  ASSERT_TRUE(StartCall("ring-1").ok());
  // The cancel has to meet a call that is already ringing, hence the wait for its status first.
  ASSERT_EQ(Statuses(1), std::vector<std::string>{"ring-1:RINGING"});
  // Ids that match no call are answered OK and must leave the ringing call alone.
  ASSERT_TRUE(CancelCall("").ok());
  ASSERT_TRUE(CancelCall("unknown").ok());
  ASSERT_TRUE(CancelCall("ring-1").ok());
  EXPECT_EQ(trunk->Wait(), 0) << Trace("ringing");
  EXPECT_NE(Trace("ringing").find("CANCEL sip:89991234567@"), std::string::npos);
  EXPECT_TRUE(FileHas(server_log_, "Call exit by command from: canceled by conference owner", 5s));
  EXPECT_TRUE(NothingLive());
  // Asks for a third status to show that the end of the cancelled INVITE is not reported as a
  // failure as well.
  EXPECT_EQ(Statuses(3, 500ms), (std::vector<std::string>{"ring-1:RINGING", "ring-1:CANCELLED"}));
}

// ---- calls to a SIP terminal over the administration API ----

class AdminCallsSippTest : public OutgoingE2ETest {};

TEST_F(AdminCallsSippTest, PlaceListAndHangUp) {
  // The terminal gets a port of its own, because the call goes to the address in "remote" and not
  // through the call group's trunk.
  const int port = testproc::FreeSipPort();
  auto terminal = Trunk("outgoing_answer_wait_bye_uas.xml", "terminal", port);
  ASSERT_NE(terminal, nullptr);
  auto [code, body] = Admin("POST", "/api/v1/calls",
                            json{{"kamu_room", "1234567"},
                                 {"remote", fmt::format("sip:terminal@127.0.0.1:{};transport=udp", port)}}
                                .dump());
  ASSERT_EQ(code, 200) << body;
  const auto placed = json::parse(body, nullptr, false);
  const std::string id = placed.value("id", "");
  ASSERT_FALSE(id.empty()) << body;
  // Live once answered.
  bool live = false;
  // The POST is answered before the terminal picks up, so the list is polled, with 200 pauses of
  // 50 ms at most. Searching the text for the id and ACTIVE separately is enough, as this test
  // places a single call.
  for (int i = 0; i < 200 && !live; ++i) {
    auto [list_code, list] = Admin("GET", "/api/v1/calls");
    live = list_code == 200 && list.find(id) != std::string::npos && list.find("ACTIVE") != std::string::npos;
    if (!live) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(live) << Admin("GET", "/api/v1/calls").second;
  EXPECT_EQ(Admin("DELETE", "/api/v1/calls/" + id).first, 200);
  EXPECT_EQ(terminal->Wait(), 0) << Trace("terminal");
  EXPECT_NE(Trace("terminal").find("BYE sip:terminal@"), std::string::npos);
  bool finished = false;
  // The record in the history is finished on the server's own time after the DELETE is answered,
  // so it is polled as well.
  for (int i = 0; i < 200 && !finished; ++i) {
    finished = Admin("GET", "/api/v1/calls_history/" + id).second.find("FINISHED: stopped by SIP Admin API user") !=
               std::string::npos;
    if (!finished) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(finished) << Admin("GET", "/api/v1/calls_history/" + id).second;
  EXPECT_TRUE(NothingLive());
  // Nothing is reported to the media controller for an operator's call.
  EXPECT_TRUE(Statuses(1, 300ms).empty());
}

TEST_F(AdminCallsSippTest, RefusedCallLeavesNoLiveCall) {
  const int port = testproc::FreeSipPort();
  auto terminal = Trunk("outgoing_refuse_uas.xml", "busy-terminal", port, "486", "Busy");
  ASSERT_NE(terminal, nullptr);
  // The remote may be given without the "sip:" scheme.
  auto [code, body] = Admin("POST", "/api/v1/calls",
                            json{{"kamu_room", "1234567"}, {"remote", fmt::format("terminal@127.0.0.1:{};transport=udp", port)}}
                                .dump());
  // The request succeeds although the terminal is busy: the answer says that the call was placed,
  // and the refusal shows up later in the log.
  ASSERT_EQ(code, 200) << body;
  const std::string id = json::parse(body, nullptr, false).value("id", "");
  EXPECT_EQ(terminal->Wait(), 0) << Trace("busy-terminal");
  EXPECT_TRUE(NothingLive());
  EXPECT_EQ(Admin("GET", "/api/v1/calls").second.find(id), std::string::npos);
  EXPECT_TRUE(FileHas(server_log_, "call failed, status: 486 Busy Here", 5s));
  // A remote that no SIP message may carry is refused before anything is sent.
  auto [bad_code, bad_body] = Admin("POST", "/api/v1/calls",
                                    json{{"kamu_room", "1234567"}, {"remote", "sip:a@127.0.0.1\r\nX-Injected: 1"}}.dump());
  // The line break in the remote would have started a new header in the INVITE.
  EXPECT_EQ(bad_code, 400) << bad_body;
}

// The trunk health check seen through the trunks resource: a route that SIPp answers is "OK",
// one on a port nobody listens on "FAILED: ...".
TEST_F(AdminCallsSippTest, TrunkHealthShowsInTheTrunk) {
  const int live = testproc::FreeSipPort();
  // A port that was free a moment ago and that the test leaves unused, so OPTIONS sent there get
  // no SIP answer.
  const int dead = testproc::FreeUdpPort();
  // There is no "-m" here, because the health check sends OPTIONS again and again. The 60 seconds
  // of SIPp's own timeout outlast the 40 seconds the test waits.
  auto options = Process::Start({"sipp", "-sf", testutil::SourcePath("test/sipp/options_uas.xml"), "-i", "127.0.0.1",
                                 "-p", std::to_string(live), "-nostdin", "-timeout", "60s"},
                                {.log = dir_.File("options.out")});
  ASSERT_NE(options, nullptr);
  const auto route = [](int port) { return json{{"address", "127.0.0.1"}, {"port", port}, {"transport", "udp"}}; };
  auto [code, body] = Admin("POST", "/api/v1/trunks",
                            json{{"name", "healthcheck"},
                                 {"routes", {route(live), route(dead)}},
                                 {"call_profile_id", "00000000-0000-0000-0000-000000000000"},
                                 {"cli_number", ""},
                                 {"ignore_incoming_port", false},
                                 {"ignore_incoming_transport", false}}
                                .dump());
  ASSERT_EQ(code, 200) << body;
  const std::string id = json::parse(body, nullptr, false).value("id", "");
  ASSERT_FALSE(id.empty()) << body;
  // Kept outside the loop so that the checks after it see the last state read, and print it if the
  // time ran out.
  json routes;
  const auto until = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < until) {
    auto trunk = json::parse(Admin("GET", "/api/v1/trunks/" + id).second, nullptr, false);
    // An unreadable answer counts as a trunk without routes, and the loop tries again.
    routes = trunk.is_object() ? trunk.value("routes", json::array()) : json::array();
    // The size is checked before the elements are used. The routes are expected in the order they
    // were posted: the live one first, then the dead one.
    if (routes.size() == 2 && routes[0].value("status", "") == "OK" &&
        routes[1].value("status", "").starts_with("FAILED: "))
      break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(routes.size(), 2u) << routes;
  EXPECT_EQ(routes[0].value("status", ""), "OK") << routes;
  EXPECT_TRUE(routes[1].value("status", "").starts_with("FAILED: ")) << routes;
}

}  // namespace
}  // namespace callctl
