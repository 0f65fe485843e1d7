// Call set-up end to end: the server program on a generated configuration, the fake platform
// process as the platform, SIPp as the caller.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/httpserver/test_util.h"
#include "test/callctl/e2e_util.h"
#include "test/callctl/server_e2e.h"
#include "test/callctl/sipp_trace.h"
#include "test/tools/process/process.h"
#include "test/util/files.h"

namespace callctl {
namespace {

using nlohmann::json;
using testproc::Process;
using namespace std::chrono_literals;

using CallSetupE2ETest = ServerE2ETest;

TEST_F(CallSetupE2ETest, EarlyOfferCallToBye) {
  const std::string log = dir_.File("sipp.log");
  ASSERT_EQ(Sipp("call_early_offer_uac.xml", "1234567", log), 0)
      << testutil::ReadFile(log + ".msg") << testutil::ReadFile(log + ".out");
  ExpectPortLogged(log, "audio port ");
  // The platform was asked for the room and for the caller's platform user.
  std::vector<std::string> rpcs;
  while (auto line = platform_->ReadLine(Process::kStdout, 2s)) {
    auto seen = json::parse(*line, nullptr, false);
    if (seen.is_object() && seen.contains("rpc")) rpcs.push_back(seen["rpc"]);
    if (rpcs.size() == 2) break;
  }
  EXPECT_EQ(rpcs, (std::vector<std::string>{"GetEventBySipNumber", "GetUserForSIP"}));
  // The call is over: no live call, no port held.
  ExpectNoCallLeft();
  EXPECT_TRUE(FileHas(server_log_, "Call exit by command from: terminated by remote sip endpoint", 5s));
}

// An INVITE datagram with an offer and no Content-Length line is an early offer: the 200
// answers it, and the ACK without body is taken.
TEST_F(CallSetupE2ETest, EarlyOfferWithoutContentLength) {
  const std::string log = dir_.File("sipp-uncounted.log");
  ASSERT_EQ(Sipp("call_early_offer_uncounted_uac.xml", "1234567", log), 0)
      << testutil::ReadFile(log + ".msg") << testutil::ReadFile(log + ".out") << testutil::ReadFile(server_log_);
  ExpectPortLogged(log, "answered audio port ");
  ExpectNoCallLeft();
  EXPECT_TRUE(FileHas(server_log_, "Call exit by command from: terminated by remote sip endpoint", 5s));
  const std::string server = testutil::ReadFile(server_log_);
  EXPECT_EQ(server.find("FAILED"), std::string::npos) << server;
}

// INVITEs without a body, with "Content-Length: 0" and with no Content-Length at all: our offer
// in the 200, the caller's answer in the ACK taken (the server logs it as the remote SDP).
TEST_F(CallSetupE2ETest, DelayedOfferTakesTheAnswerFromTheAck) {
  for (const std::string length_line : {"Content-Length: 0", "X-No-Content-Length: 1"}) {
    SCOPED_TRACE(length_line);
    const std::string log = dir_.File("sipp-delayed-" + std::to_string(length_line.size()) + ".log");
    ASSERT_EQ(Sipp("call_delayed_offer_uac.xml", "1234567", log, {"-m", "1", "-key", "length_line", length_line}), 0)
        << testutil::ReadFile(log + ".msg") << testutil::ReadFile(log + ".out");
    ExpectPortLogged(log, "offered audio port ");
    ExpectNoCallLeft();
  }
  const std::string server = testutil::ReadFile(server_log_);
  std::size_t answers = 0;
  std::istringstream lines(server);
  for (std::string line; std::getline(lines, line);)
    answers += line.find("remote SDP: ") != std::string::npos && line.find("o=sipp-answer") != std::string::npos;
  EXPECT_EQ(answers, 2u) << server;
  EXPECT_EQ(server.find("FAILED"), std::string::npos) << server;
}

// An ACK whose body is no SDP ends the delayed-offer call: our BYE, the failure logged, no
// port held.
TEST_F(CallSetupE2ETest, DelayedOfferAckWithBadSdpEndsTheCall) {
  const std::string log = dir_.File("sipp-bad-ack.log");
  ASSERT_EQ(Sipp("call_delayed_offer_bad_ack_uac.xml", "1234567", log), 0)
      << testutil::ReadFile(log + ".msg") << testutil::ReadFile(log + ".out");
  EXPECT_TRUE(FileHas(server_log_, "error: HandleDelayedOfferAck error: ", 5s)) << testutil::ReadFile(server_log_);
  ExpectNoCallLeft();
}

// SIGTERM with 10 live calls: each call gets one BYE from us (answered by SIPp, which then
// exits with every call passed) and is closed as "service stopped".
TEST_F(CallSetupE2ETest, SigtermEndsEveryLiveCallWithOneBye) {
  const std::string log = dir_.File("sipp-held.log");
  auto sipp = StartSipp("call_held_until_bye_uac.xml", "1234567", log, {"-m", "10", "-l", "10", "-r", "20"});
  ASSERT_NE(sipp, nullptr);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (Metric("sip_calls_online") != 10 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(Metric("sip_calls_online"), 10) << testutil::ReadFile(server_log_) << testutil::ReadFile(log + ".out");
  // Every call confirmed (each logs its local SDP then).
  while (Count(testutil::ReadFile(server_log_), "local SDP: ") < 10 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(Count(testutil::ReadFile(server_log_), "local SDP: "), 10u);
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 255);
  server_.reset();
  EXPECT_EQ(sipp->Wait(), 0) << testutil::ReadFile(log + ".msg") << testutil::ReadFile(log + ".out");
  const std::string trace = testutil::ReadFile(log + ".msg");
  const auto byes = ByesIn(trace);
  EXPECT_EQ(byes.size(), 10u) << trace;
  for (const auto& [call_id, vias] : byes) EXPECT_EQ(vias.size(), 1u) << call_id;
  const std::string server = testutil::ReadFile(server_log_);
  EXPECT_EQ(Count(server, "Call exit by command from: service stopped"), 10u) << server;
  EXPECT_NE(server.find("end wait for sipCalls stop; shutdown SipUA"), std::string::npos);
}

// baresip, in a config folder of its own with a sine tone as its microphone, dials a room,
// takes our answer, and hangs up when it quits 3 s later.
TEST_F(CallSetupE2ETest, BaresipDialsARoom) {
  const std::string home = dir_.File("baresip");
  std::filesystem::create_directories(home);
  const int listen = testproc::FreeBaresipPort();
  testutil::WriteFile(home + "/config", "poll_method epoll\nsip_listen 127.0.0.1:" + std::to_string(listen) +
                                            "\nsip_transports udp\nmodule_path /usr/lib/baresip/modules\n"
                                            "module opus.so\nmodule ausine.so\nmodule aufile.so\n"
                                            "module_app account.so\nmodule_app menu.so\n"
                                            "audio_source ausine,440\naudio_player aufile," +
                                            home + "/heard.wav\naudio_alert aufile," + home + "/alert.wav\n");
  testutil::WriteFile(home + "/accounts", "<sip:caller@127.0.0.1;transport=udp>;regint=0\n");
  const std::string out = home + "/out";
  auto baresip = Process::Start({"timeout", "30", "baresip", "-f", home, "-e",
                                 "/dial sip:1234567@127.0.0.1:" + std::to_string(sip_port_), "-t", "3"},
                                {.log = out});
  ASSERT_NE(baresip, nullptr);
  EXPECT_EQ(baresip->Wait(), 0) << testutil::ReadFile(out);
  EXPECT_NE(testutil::ReadFile(out).find("Call established"), std::string::npos) << testutil::ReadFile(out);
  EXPECT_TRUE(FileHas(server_log_, "Call exit by command from: terminated by remote sip endpoint", 10s));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (Metric("sip_udp_rtp_ports_used") != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Metric("sip_udp_rtp_ports_used"), 0);
  EXPECT_EQ(Metric("sip_calls_online"), 0);
}

}  // namespace
}  // namespace callctl
