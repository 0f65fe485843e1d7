// The stack and the user agent against SIPp on the loopback: sipua_harness (the stack and the
// user agent with a scripted state callback) on a port of the system's choice, SIPp as the
// other side, and the states the harness reported next to SIPp's exit status and trace.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "test/tools/process/process.h"
#include "test/util/files.h"

namespace {

using testproc::FreeTcpPort;
using testproc::FreeUdpPort;
using testproc::Process;


std::string Scenario(const std::string& name) { return testutil::SourcePath("test/sipp/" + name); }

// How long SIPp and the harness may run: far longer than any scenario here, far shorter than
// the CTest timeout, so a hang fails the test with what both printed.
constexpr auto kGuard = std::chrono::seconds(60);

bool IsEnd(const std::string& state) {
  return state == "Failure" || state == "Canceled" || state == "TimedOut" || state == "Terminated";
}

using testutil::ReadFile;

// One run: the harness's reports, both exit statuses, and the scratch folder named after the
// case with what SIPp and the harness wrote. A failed test shows that output.
struct Outcome {
  explicit Outcome(const std::string& name) : scratch("sipua-" + name) {}
  ~Outcome() {
    if (scratch.path().empty() || !testing::Test::HasFailure()) return;  // moved from, or passed
    for (const char* file : {"harness.err", "sipp.log", "sipp.msg"}) {
      std::string text = ReadFile(scratch.File(file));
      constexpr std::size_t kTail = 16 * 1024;
      if (text.size() > kTail) text = "[...]" + text.substr(text.size() - kTail);
      std::cout << "----- " << file << " -----\n" << text << "\n";
    }
  }
  Outcome(Outcome&&) = default;

  std::vector<std::string> states;  // in report order
  std::vector<int> codes;           // the response code of each report, 0 without one
  bool exited = false;              // the harness wrote its last line
  int sessions = -1;                // the session table at exit
  int sipp = -1;                    // SIPp's exit status
  int harness = -1;                 // the harness's (a sanitizer's report makes it fail)
  std::string trace;                // SIPp's message trace
  std::string late_answer;          // what answering a cancelled call gave
  testutil::TempDir scratch;
  std::string dir = scratch.path();

  int Count(const std::string& state) const { return static_cast<int>(std::count(states.begin(), states.end(), state)); }
  int TraceCount(const std::string& start) const {
    int n = 0;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) n += line.rfind(start, 0) == 0;
    return n;
  }
};

std::vector<std::string> SippArgs(const std::string& dir, std::vector<std::string> head) {
  std::vector<std::string> args = std::move(head);
  for (std::string a : {"-i", "127.0.0.1", "-m", "1", "-nostdin", "-timeout", "60s", "-trace_msg", "-message_file"})
    args.push_back(a);
  args.push_back(dir + "/sipp.msg");
  args.push_back("-p");
  args.push_back(std::to_string(FreeUdpPort()));
  return args;
}

std::unique_ptr<Process> StartHarness(const std::string& dir, std::vector<std::string> extra) {
  // The RFC's T1: a slower one (under a sanitizer) retransmits no INVITE into a scenario.
  std::vector<std::string> args = {SIPUA_HARNESS_PATH, "--listen", "udp:127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return Process::Start(args, {.pipe_stdout = true, .log = dir + "/harness.err"});
}

// When the test stops the harness (SIGTERM): never (it exits by itself), at once, or once it
// reported the end of the call.
enum class Stop { kItself, kNow, kAfterTheCall };

// Reads the harness's state lines until its exit line, then waits for it to end.
void Collect(Process& harness, Outcome& out, Stop stop) {
  if (stop == Stop::kNow) harness.Signal(SIGTERM);
  while (auto line = harness.ReadLine(Process::kStdout, kGuard)) {
    if (line->rfind("listening", 0) == 0) continue;
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (j.is_discarded()) continue;
    if (j.contains("exit")) {
      out.exited = true;
      out.sessions = j.value("sessions", -1);
      break;
    }
    if (j.contains("late_answer")) out.late_answer = j["late_answer"];
    if (j.contains("state")) {
      out.states.push_back(j["state"]);
      out.codes.push_back(j.value("code", 0));
      if (stop == Stop::kAfterTheCall && IsEnd(out.states.back())) harness.Signal(SIGTERM);
    }
  }
  // A harness that wrote no exit line is stopped by the guard of its wait.
  if (!out.exited) harness.Signal(SIGTERM);
  out.harness = harness.Wait(kGuard);
}

// SIPp calls the harness. The harness is stopped once SIPp is done (its last answers, a 487
// or the 200 to a BYE, are on their way until then) and, with `call`, once it reported the
// call's end.
// With `tcp`, over TCP.
Outcome Incoming(const std::string& name, const std::string& scenario, std::vector<std::string> script,
                 bool call = true, bool tcp = false) {
  Outcome out(name);
  if (tcp) script.insert(script.begin(), {"--listen", "tcp:127.0.0.1:0"});
  auto harness = StartHarness(out.dir, script);
  if (!harness) return out;
  auto first = harness->WaitForLine(Process::kStdout, tcp ? "listening tcp " : "listening udp ");
  if (!first) return out;
  const std::string port = first->substr(first->rfind(':') + 1);
  std::vector<std::string> head = {"sipp", "127.0.0.1:" + port, "-sf", Scenario(scenario)};
  if (tcp) head.insert(head.end(), {"-t", "t1"});
  auto args = SippArgs(out.dir, head);
  if (tcp) args.back() = std::to_string(FreeTcpPort());
  auto sipp = Process::Start(args, {.log = out.dir + "/sipp.log"});
  if (!sipp) return out;
  out.sipp = sipp->Wait(kGuard);
  Collect(*harness, out, call ? Stop::kAfterTheCall : Stop::kNow);
  out.trace = ReadFile(out.dir + "/sipp.msg");
  return out;
}

// The harness calls SIPp (a scenario, or "uas" for SIPp's own UAS) and stops after the
// call's last state.
Outcome Outgoing(const std::string& name, const std::string& scenario, std::vector<std::string> script) {
  Outcome out(name);
  const int sipp_port = FreeUdpPort();
  std::vector<std::string> head = {"sipp"};
  if (scenario == "uas") {
    head.insert(head.end(), {"-sn", "uas"});
  } else {
    head.insert(head.end(), {"-sf", Scenario(scenario)});
  }
  auto args = SippArgs(out.dir, head);
  args.back() = std::to_string(sipp_port);
  auto sipp = Process::Start(args, {.log = out.dir + "/sipp.log"});
  if (!sipp) return out;
  // Our INVITE is retransmitted until SIPp has bound its port.
  script.insert(script.end(), {"--exit-on-end", "--call", fmt::format("sip:uas@127.0.0.1:{}", sipp_port)});
  auto harness = StartHarness(out.dir, script);
  if (!harness) return out;
  Collect(*harness, out, Stop::kItself);
  out.sipp = sipp->Wait(kGuard);
  out.trace = ReadFile(out.dir + "/sipp.msg");
  return out;
}

using States = std::vector<std::string>;

TEST(UserAgentSipp, IncomingCallRungAnsweredAndEndedByRemoteBye) {
  // The scenario checks the headers: the 180 has no Allow or Supported, the 200 has our To
  // tag, our Record-Route, Allow with REGISTER and Supported; the 200 to a BYE whose Via names
  // port 9 reaches SIPp, so it went to where the BYE came from.
  auto out = Incoming("answer", "ua_answer_remote_bye.xml",
                      {"--ring", "--answer", "200", "--handle", "REGISTER", "--handle", "OPTIONS"});
  EXPECT_EQ(out.harness, 0);
  EXPECT_EQ(out.sipp, 0);
  EXPECT_EQ(out.states, (States{"InviteReceived", "Confirmed", "Terminated"}));
  EXPECT_EQ(out.sessions, 0);
}

TEST(UserAgentSipp, IncomingCallOverTcpAndTheEndedConnectionReachesTheCallback) {
  Outcome out("tcp");
  auto harness = StartHarness(out.dir, {"--listen", "tcp:127.0.0.1:0", "--ring", "--answer", "200", "--handle",
                                        "REGISTER", "--handle", "OPTIONS"});
  ASSERT_NE(harness, nullptr);
  auto line = harness->WaitForLine(Process::kStdout, "listening tcp ");
  ASSERT_TRUE(line);
  const std::string port = line->substr(line->rfind(':') + 1);
  auto args = SippArgs(out.dir, {"sipp", "127.0.0.1:" + port, "-t", "t1", "-sf", Scenario("ua_answer_remote_bye.xml")});
  args.back() = std::to_string(FreeTcpPort());
  auto sipp = Process::Start(args, {.log = out.dir + "/sipp.log"});
  ASSERT_NE(sipp, nullptr);
  EXPECT_EQ(sipp->Wait(kGuard), 0);
  // SIPp closed its connection on exit: the stack's callback is told, by kind. The call's end
  // and the connection's come on paths of their own, in either order.
  std::vector<std::string> states;
  bool told = false;
  while (!told || states.size() < 3) {
    auto next = harness->ReadLine(Process::kStdout, std::chrono::seconds(30));
    if (!next) break;
    auto j = nlohmann::json::parse(*next, nullptr, false);
    if (j.contains("state")) states.push_back(j["state"]);
    if (j.contains("connection_error")) told = true;
  }
  EXPECT_TRUE(told);
  EXPECT_EQ(states, (States{"InviteReceived", "Confirmed", "Terminated"}));
  Collect(*harness, out, Stop::kNow);
  EXPECT_EQ(out.harness, 0);
  EXPECT_EQ(out.sessions, 0);
}

TEST(UserAgentSipp, AckDuringTheCallbackThenEndSendsByeNeverDecline) {
  // The callback answers, then sleeps while the ACK comes; End() after it returned must BYE.
  auto out = Incoming("ack-early", "ua_ack_then_our_bye.xml",
                      {"--answer", "200", "--sleep-ms", "600", "--end-after-ms", "900"});
  EXPECT_EQ(out.harness, 0);
  EXPECT_EQ(out.sipp, 0);
  EXPECT_EQ(out.states, (States{"InviteReceived", "Confirmed", "Terminated"}));
  EXPECT_EQ(out.TraceCount("SIP/2.0 603"), 0);
  EXPECT_EQ(out.sessions, 0);
}

TEST(UserAgentSipp, DuplicateAckReportsOneConfirmed) {
  auto out = Incoming("dup-ack", "ua_duplicate_ack.xml", {"--answer", "200"});
  EXPECT_EQ(out.harness, 0);
  EXPECT_EQ(out.sipp, 0);
  EXPECT_EQ(out.states, (States{"InviteReceived", "Confirmed", "Terminated"}));
}

TEST(UserAgentSipp, CancelWhileRingingGets487AndTheLaterAnswerSendsNothing) {
  // The answer comes once "Canceled" was reported; SIPp watches 1.5 s more for a 200 to its INVITE.
  auto out = Incoming("cancel", "ua_cancel_ringing.xml", {"--ring", "--answer-when-canceled"});
  EXPECT_EQ(out.harness, 0);
  EXPECT_EQ(out.sipp, 0);
  EXPECT_EQ(out.states, (States{"InviteReceived", "Canceled"}));
  // SIPp fails the call on any 200 that does not answer its CANCEL.
  EXPECT_GE(out.TraceCount("SIP/2.0 200"), 1);
  EXPECT_GE(out.TraceCount("SIP/2.0 487"), 1);
  EXPECT_EQ(out.late_answer, "session already answered");
  EXPECT_EQ(out.sessions, 0);
}

// The copies of the 200 to the INVITE (CSeq 1) that SIPp received.
int InviteOkCount(const std::string& trace) {
  int n = 0;
  bool in_ok = false;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SIP/2.0 200", 0) == 0) in_ok = true;
    if (in_ok && line.rfind("CSeq:", 0) == 0) {
      n += line.find("1 INVITE") != std::string::npos;
      in_ok = false;
    }
  }
  return n;
}

// RFC 3261 13.3.1.4: over UDP the 200 goes again at T1, 3*T1, 7*T1 ... until its ACK.
TEST(UserAgentSipp, OkSentAgainUntilItsAckOneAckConfirms) {
  auto out = Incoming("ok-until-ack", "ua_2xx_ack_third.xml", {"--answer", "200", "--t1-ms", "100"});
  EXPECT_EQ(out.harness, 0);
  EXPECT_EQ(out.sipp, 0);
  EXPECT_EQ(out.states, (States{"InviteReceived", "Confirmed", "Terminated"}));
  EXPECT_EQ(InviteOkCount(out.trace), 3) << "the first, two copies ignored, none after the ACK";
}

// Without an ACK the copies stop at 64*T1: the first and 10 more with T2 = 8*T1.
TEST(UserAgentSipp, OkNeverAcknowledgedIsSentAgainFor64T1) {
  auto out = Incoming("ok-no-ack", "ua_2xx_never_acked.xml", {"--answer", "200", "--t1-ms", "50"});
  EXPECT_EQ(out.harness, 0);
  EXPECT_EQ(out.sipp, 0);
  EXPECT_EQ(out.states, (States{"InviteReceived", "Terminated"}));
  EXPECT_EQ(InviteOkCount(out.trace), 11);
}

TEST(UserAgentSipp, OkOverTcpGoesOnce) {
  auto out = Incoming("ok-tcp", "ua_2xx_never_acked.xml", {"--answer", "200", "--t1-ms", "50"}, true, true);
  EXPECT_EQ(out.harness, 0);
  EXPECT_EQ(out.sipp, 0);
  EXPECT_EQ(out.states, (States{"InviteReceived", "Terminated"}));
  EXPECT_EQ(InviteOkCount(out.trace), 1);
}

TEST(UserAgentSipp, InviteWithoutContactIsRefused400) {
  auto out = Incoming("invalid", "ua_invalid_invite.xml", {"--answer", "200"}, false);
  EXPECT_EQ(out.harness, 0);
  EXPECT_EQ(out.sipp, 0);
  EXPECT_TRUE(out.states.empty());
  EXPECT_EQ(out.sessions, 0);
}

TEST(SipStackSipp, MethodsWithoutHandlerGet405WithAllowAndOptionsTheWholeList) {
  auto out = Incoming("methods", "ua_methods_uac.xml", {"--handle", "REGISTER", "--handle", "OPTIONS"}, false);
  EXPECT_EQ(out.harness, 0);
  EXPECT_EQ(out.sipp, 0);
  EXPECT_TRUE(out.exited);
  EXPECT_GE(out.TraceCount("SIP/2.0 405 Method Not Allowed"), 2);
}

// Each answered by the stack before any handler, with a To tag (the scenario checks them).
TEST(SipStackSipp, RequestsFailingTheChecksAreAnsweredByTheStack) {
  auto out = Incoming("checks", "ua_request_checks_uac.xml", {"--handle", "OPTIONS"}, false);
  EXPECT_EQ(out.harness, 0);
  EXPECT_EQ(out.sipp, 0);
  EXPECT_EQ(out.TraceCount("SIP/2.0 505 Version Not Supported"), 1);
  EXPECT_EQ(out.TraceCount("SIP/2.0 400 Bad Request"), 2);
  EXPECT_EQ(out.TraceCount("SIP/2.0 420 Bad Extension"), 1);
  EXPECT_EQ(out.TraceCount("SIP/2.0 200 OK"), 1);
}

TEST(UserAgentSipp, OutgoingCallToSippUasEndedByOurBye) {
  auto out = Outgoing("uac", "uas", {"--end-after-ms", "100"});
  EXPECT_EQ(out.harness, 0);
  EXPECT_EQ(out.sipp, 0);
  EXPECT_EQ(out.states, (States{"InviteSent", "Provisional", "Confirmed", "Terminated"}));
  EXPECT_EQ(out.sessions, 0);
}

// The Via lines of the messages in a SIPp trace whose start line begins with `start`.
std::vector<std::string> ViaOf(const std::string& trace, const std::string& start) {
  std::vector<std::string> vias;
  std::istringstream in(trace);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(start, 0) == 0) inside = true;
    if (inside && line.rfind("Via:", 0) == 0) {
      vias.push_back(line);
      inside = false;
    }
  }
  return vias;
}

TEST(UserAgentSipp, EarlyMediaThenRetransmitted200IsAcknowledgedAgainWithTheSameAck) {
  auto out = Outgoing("early", "ua_early_media_uas.xml", {"--end-after-ms", "300"});
  EXPECT_EQ(out.harness, 0);
  EXPECT_EQ(out.sipp, 0);
  EXPECT_EQ(out.states,
            (States{"InviteSent", "Provisional", "Provisional", "EarlyMedia", "Confirmed", "Terminated"}));
  // A new branch would make the second ACK a request of its own, which SIPp (as any UAS
  // here) takes for an unexpected message.
  const auto acks = ViaOf(out.trace, "ACK ");
  ASSERT_EQ(acks.size(), 2u) << "each 200 is acknowledged";
  EXPECT_EQ(acks[0], acks[1]);
}

struct FinalCase {
  std::string name;
  std::string scenario;
  std::vector<std::string> script;
  States states;
  int code;  // of the last report
};

void PrintTo(const FinalCase& c, std::ostream* os) { *os << c.name; }

class UserAgentSippOutcome : public testing::TestWithParam<FinalCase> {};

TEST_P(UserAgentSippOutcome, ReportsTheOutcomeAndLeavesTheTable) {
  const auto& c = GetParam();
  auto out = Outgoing(c.name, c.scenario, c.script);
  EXPECT_EQ(out.harness, 0);
  EXPECT_EQ(out.sipp, 0);
  EXPECT_EQ(out.states, c.states);
  ASSERT_FALSE(out.codes.empty());
  EXPECT_EQ(out.codes.back(), c.code);
  EXPECT_EQ(out.sessions, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UserAgentSippOutcome,
    testing::Values(
        FinalCase{"busy", "ua_busy_uas.xml", {}, {"InviteSent", "Failure"}, 486},
        // An unestablished dialog refused 491 leaves the table.
        FinalCase{"pending", "ua_pending_uas.xml", {}, {"InviteSent", "Pending"}, 491},
        // Timer B at 64 * T1 (50 ms).
        FinalCase{"timeout", "ua_silent_uas.xml", {"--t1-ms", "50"}, {"InviteSent", "TimedOut"}, 0},
        FinalCase{"challenge", "ua_challenge_uas.xml", {}, {"InviteSent", "Failure"}, 401},
        // An authorizer that fails ends the request as a failure (no reader waits for ever).
        FinalCase{"authorizer-fails", "ua_challenge_uas.xml", {"--fake-auth", "fail"}, {"InviteSent", "Failure"}, 0},
        // One "Confirmed" after the digest retry; SIPp checks the retry's CSeq and credentials.
        FinalCase{"digest-retry", "ua_auth_uas.xml", {"--fake-auth", "ok", "--end-after-ms", "100"},
                  {"InviteSent", "Confirmed", "Terminated"}, 200},
        // A refused re-INVITE is reported and leaves the dialog confirmed: End() sends BYE.
        FinalCase{"reinvite-refused", "ua_reinvite_refused_uas.xml", {"--reinvite-after-ms", "100"},
                  {"InviteSent", "Confirmed", "Failure", "Terminated"}, 200},
        // Our CANCEL crossed by a 200: SIPp wants the ACK and then a BYE.
        FinalCase{"ok-after-cancel", "ua_ok_after_cancel_uas.xml", {"--end-ringing-ms", "100"},
                  {"InviteSent", "Provisional", "Failure"}, 200}),
    [](const testing::TestParamInfo<FinalCase>& info) {
      std::string n = info.param.name;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

}  // namespace
