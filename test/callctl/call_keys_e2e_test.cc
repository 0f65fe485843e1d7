// Keys end to end: SIPp plays RFC 4733 captures the test writes (and sends SIP INFO keys) into
// calls of the server program, whose platform is the fake platform process: the PIN of a
// PIN-locked room and the room number of a call dialled without one.

#include <poll.h>

#include <regex>

#include "test/callctl/rtp_event_pcap.h"
#include "test/callctl/server_e2e.h"
#include "test/callctl/sipp_trace.h"
#include "test/fakes/platform/media_check.h"

namespace callctl {
namespace {

using testproc::Process;
using namespace std::chrono_literals;

// The PIN of the locked room and the wrong ones keyed; digits that no other log field has.
constexpr const char* kPin = "9137";
const std::vector<std::string> kWrongPins = {"8642", "7395", "9051"};

class CallFeaturesE2EKeys : public ServerE2ETest {
 protected:
  json Script() const override {
    return {{"rooms",
             {{{"number", "1234567"}, {"slug", "room-pin"}, {"id", "ev-pin"}, {"organization", "org-1"},
               {"params", {"guest_access"}}, {"pin", kPin}},
              {{"number", "7654321"}, {"slug", "room-b"}, {"id", "ev-b"}, {"organization", "org-1"},
               {"params", {"guest_access"}}}}},
            {"subscribe_reply", "server:you_joined_to_room_with_access_code"}};
  }

  // One step of what SIPp does in the call: a capture of keys, or SIP INFO keys.
  struct Step {
    std::string keys;
    bool info = false;
  };

  // Fills the keys template: the user part, a pause for the call's start, a capture per step (then a pause that outlasts
  // it and the prompts it causes), the wait for the server's BYE. SIPp's exit status.
  // `local_ip`: the caller's address, one of the loopback network's.
  int KeysCall(const std::string& name, const std::string& user, const std::vector<Step>& steps, int wait_ms,
               const std::string& local_ip = "127.0.0.1") {
    // The call's key reader starts with the call's services, a moment after the ACK.
    std::string plays = "<pause milliseconds=\"2000\"/>\n";
    int n = 0;
    KeyPcapOptions stream;
    for (const auto& step : steps) {
      if (step.info) {
        for (char key : step.keys) plays += InfoKey(key, ++info_cseq_);
        continue;
      }
      const std::string pcap = dir_.File(name + "-" + std::to_string(++n) + ".pcap");
      EXPECT_TRUE(WriteKeyPcap(pcap, step.keys, stream));
      // The next capture goes on with the stream's numbering, as a phone's would.
      stream.first_seq = NextSeq(stream, step.keys.size());
      stream.first_timestamp = NextTimestamp(stream, step.keys.size());
      plays += "<nop><action><exec play_pcap_audio=\"" + pcap + "\"/></action></nop>\n";
      plays += "<pause milliseconds=\"" + std::to_string(step.keys.size() * 320 + 4000) + "\"/>\n";
    }
    std::string xml = testutil::ReadFile(testutil::SourcePath("test/sipp/call_keys_uac.xml"));
    xml = std::regex_replace(xml, std::regex("@PLAYS@"), plays);
    xml = std::regex_replace(xml, std::regex("@USER@"), user.empty() ? "" : user + "@");
    xml = std::regex_replace(xml, std::regex("@WAIT_MS@"), std::to_string(wait_ms));
    const std::string scenario = dir_.File(name + ".xml");
    testutil::WriteFile(scenario, xml);
    log_ = dir_.File(name + ".log");
    auto sipp = Process::Start({"sipp", "127.0.0.1:" + std::to_string(sip_port_), "-sf", scenario, "-i", local_ip,
                                "-p", std::to_string(testproc::FreeSipPort()), "-mp",
                                std::to_string(testproc::FreeUdpPort()), "-m", "1", "-nostdin", "-timeout", "60s",
                                "-timeout_error", "-trace_msg", "-message_file", log_ + ".msg", "-trace_err",
                                "-error_file", log_ + ".err"},
                               {.log = log_ + ".out"});
    return sipp ? sipp->Wait() : -1;
  }
  // An INFO carrying one key, as phones send it.
  static std::string InfoKey(char key, int cseq) {
    return R"(<send retrans="500"><![CDATA[
      INFO sip:@USER@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch];rport
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:@USER@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: )" + std::to_string(cseq) + R"( INFO
      Contact: <sip:sipp@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Type: application/dtmf-relay
      Content-Length: [len]

      Signal=)" + std::string(1, key) + R"(
      Duration=160
    ]]></send>
    <recv response="200"/>
)";
  }

  // The values of `field` in the requests of `rpc` the fake platform printed so far.
  std::vector<std::string> Requests(const std::string& rpc, const std::string& field, std::size_t want) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (seen_[rpc].size() < want && std::chrono::steady_clock::now() < until) {
      auto line = platform_->ReadLine(Process::kStdout, 1s);
      if (!line) continue;
      auto j = json::parse(*line, nullptr, false);
      if (j.is_object() && j.contains("rpc") && j.contains("request"))
        seen_[j["rpc"].get<std::string>()].push_back(j["request"].value(field, ""));
    }
    return seen_[rpc];
  }

  // No line of the server's log holds one of `secrets` as a whole number (the time stamps
  // left out).
  void ExpectNotLogged(const std::vector<std::string>& secrets) {
    const std::regex time_stamp(R"re("ts":"[^"]*")re");
    std::vector<std::regex> whole;
    for (const auto& secret : secrets) whole.emplace_back("(^|[^0-9])" + secret + "([^0-9]|$)");
    std::istringstream in(testutil::ReadFile(server_log_));
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
      const std::string text = std::regex_replace(line, time_stamp, "");
      for (const auto& secret : whole)
        EXPECT_FALSE(std::regex_search(text, secret)) << "a PIN in the log: " << line;
    }
    EXPECT_GT(lines, 0u);
  }

  std::string log_;
  int info_cseq_ = 10;
  std::map<std::string, std::vector<std::string>> seen_;
};

// Three wrong PINs: each checked with its digits, then our BYE and "invalidPinCode". INFO keys
// in between are no PIN keys.
TEST_F(CallFeaturesE2EKeys, ThreeWrongPinsEndTheCall) {
  std::vector<Step> steps = {{"44", true}};
  for (const auto& pin : kWrongPins) steps.push_back({pin});
  ASSERT_EQ(KeysCall("pins", "1234567", steps, 20000), 0)
      << testutil::ReadFile(log_ + ".err") << testutil::ReadFile(log_ + ".msg");
  EXPECT_EQ(Requests("CheckAccessCode", "AccessCode", 3), kWrongPins);
  EXPECT_EQ(ByesIn(testutil::ReadFile(log_ + ".msg")).size(), 1u) << "the call ended by our BYE";
  EXPECT_TRUE(FileHas(server_log_, "Call exit by command from: invalidPinCode", 10s));
  ExpectNoCallLeft();
  std::vector<std::string> secrets = kWrongPins;
  secrets.push_back(kPin);
  ExpectNotLogged(secrets);
}

// The bound on failed PIN checks per source address (two a minute here) against a platform
// that counts attempts per call (three each): the third PIN of a call from the guessing
// address is not checked and ends the call as used-up attempts do, a new call from there is
// ended at its first PIN without a check, and a right PIN from another address is checked and
// taken.
class CallFeaturesE2EPinBound : public CallFeaturesE2EKeys {
 protected:
  json Script() const override {
    json script = CallFeaturesE2EKeys::Script();
    script["pin_attempts"] = "per_call";
    return script;
  }
  void Configure(std::string& text) const override { text += "SipLimits:\n  PinFailuresPerMinute: 2\n"; }
};

TEST_F(CallFeaturesE2EPinBound, FailedChecksAreBoundedPerSourceAddress) {
  std::vector<Step> guesses;
  for (const auto& pin : kWrongPins) guesses.push_back({pin});
  ASSERT_EQ(KeysCall("guesser", "1234567", guesses, 20000), 0)
      << testutil::ReadFile(log_ + ".err") << testutil::ReadFile(log_ + ".msg");
  EXPECT_EQ(ByesIn(testutil::ReadFile(log_ + ".msg")).size(), 1u) << "the call ended by our BYE";
  EXPECT_TRUE(FileHas(server_log_, "Call exit by command from: invalidPinCode", 10s));
  EXPECT_EQ(callctl::Count(testutil::ReadFile(server_log_), "PIN check refused for calls from 127.0.0.1:"), 1u);

  // Even the right PIN is not checked from there now.
  ASSERT_EQ(KeysCall("guesser-again", "1234567", {{kPin}}, 20000), 0)
      << testutil::ReadFile(log_ + ".err") << testutil::ReadFile(log_ + ".msg");
  EXPECT_EQ(ByesIn(testutil::ReadFile(log_ + ".msg")).size(), 1u) << "the call ended by our BYE";

  // Another address: its right PIN is checked and the call goes on until the caller ends it.
  ASSERT_EQ(KeysCall("other", "1234567", {{kPin}}, 3000, "127.0.0.2"), 0)
      << testutil::ReadFile(log_ + ".err") << testutil::ReadFile(log_ + ".msg");
  EXPECT_EQ(ByesIn(testutil::ReadFile(log_ + ".msg")).size(), 0u) << "no BYE of ours";
  // In arrival order: the guesser's first two PINs, then only the other address's.
  EXPECT_EQ(Requests("CheckAccessCode", "AccessCode", 3),
            (std::vector<std::string>{kWrongPins[0], kWrongPins[1], kPin}));
  ExpectNoCallLeft();
  std::vector<std::string> secrets = kWrongPins;
  secrets.push_back(kPin);
  ExpectNotLogged(secrets);
}

// A call without room number goes to the default IVR room: seven keys (INFO keys before them
// do not count) are looked up as one room number, and the call subscribes to that room.
TEST_F(CallFeaturesE2EKeys, DefaultIvrRoomTakesSevenKeys) {
  ASSERT_EQ(KeysCall("room", "", {{"1111111", true}, {"7654321"}}, 3000), 0)
      << testutil::ReadFile(log_ + ".err") << testutil::ReadFile(log_ + ".msg");
  EXPECT_EQ(Requests("GetEventBySipNumber", "sip_number", 1), (std::vector<std::string>{"7654321"}));
  // The fake answers a subscription, and only that, with the access-code room's notice.
  EXPECT_TRUE(FileHas(server_log_, "server:you_joined_to_room_with_access_code", 10s));
  ExpectNoCallLeft();
}

// Three wrong room numbers: each looked up, then our BYE and "waitForRoomNumberEntered".
TEST_F(CallFeaturesE2EKeys, ThreeWrongRoomNumbersEndTheCall) {
  const std::vector<std::string> wrong = {"1111111", "2222222", "3333333"};
  ASSERT_EQ(KeysCall("rooms", "", {{wrong[0]}, {wrong[1]}, {wrong[2]}}, 20000), 0)
      << testutil::ReadFile(log_ + ".err") << testutil::ReadFile(log_ + ".msg");
  EXPECT_EQ(Requests("GetEventBySipNumber", "sip_number", 3), wrong);
  EXPECT_EQ(ByesIn(testutil::ReadFile(log_ + ".msg")).size(), 1u) << "the call ended by our BYE";
  EXPECT_TRUE(FileHas(server_log_, "Call exit by command from: waitForRoomNumberEntered", 10s));
  ExpectNoCallLeft();
}

// The call policy from the settings file: this installation denies calls to its own cloud
// rooms. The caller hears the refusal's prompt (a tone of its own, at the caller's RTP socket),
// then our BYE; the reason names the rule.
class CallFeaturesE2EPolicy : public ServerE2ETest {
 protected:
  static constexpr double kPromptHz = 1500;

  json Script() const override {
    return {{"rooms", {{{"number", "1234567"}, {"slug", "room-cloud"}, {"id", "ev-cloud"}, {"organization", "org-own"},
                        {"params", {"guest_access"}}, {"on_cloud", true}}}}};
  }
  void Configure(std::string& text) const override {
    testutil::WriteFile(dir_.File("Settings") + ".yml",
                        "settings:\n  callPolicy:\n    denyCallsToCloudRooms: true\n"
                        "    denyCallsTo3rdPartyCloudRooms: false\n    denyCallsTo3rdPartyOnpremRooms: false\n"
                        "cloudsettings:\n  cloudCallPolicy:\n    denyCallsToOnpremRooms: []\n");
    const std::string prompt = dir_.File("denied.ogg");
    auto gst = Process::Start({"gst-launch-1.0", "-q", "audiotestsrc", "freq=" + std::to_string(int(kPromptHz)),
                               "num-buffers=100", "!", "audioconvert", "!", "audioresample", "!", "opusenc", "!",
                               "oggmux", "!", "filesink", "location=" + prompt});
    EXPECT_TRUE(gst && gst->Wait() == 0) << "the prompt file";
    // An audio-only caller hears the prompt's audio-only form.
    text = WithValue(text, "AudioFiles",
                     "{incloudcallsdenied: \"" + prompt + "\", incloudcallsdeniedaudioonly: \"" + prompt + "\"}");
    text += "Organization: org-own\n";
  }
};

TEST_F(CallFeaturesE2EPolicy, OwnCloudRoomDeniedFromTheSettingsFile) {
  // The caller's audio goes to a socket of the test's own.
  testproc::BoundSocket rtp(SOCK_DGRAM);
  std::string xml = testutil::ReadFile(testutil::SourcePath("test/sipp/call_held_until_bye_uac.xml"));
  xml = std::regex_replace(xml, std::regex(R"(\[media_port\])"), std::to_string(rtp.port));
  const std::string scenario = dir_.File("held.xml");
  testutil::WriteFile(scenario, xml);
  const std::string log = dir_.File("policy.log");
  auto sipp = Process::Start({"sipp", "127.0.0.1:" + std::to_string(sip_port_), "-sf", scenario, "-s", "1234567", "-i",
                              "127.0.0.1", "-p", std::to_string(testproc::FreeSipPort()), "-mp",
                              std::to_string(testproc::FreeUdpPort()), "-m", "1", "-nostdin", "-timeout", "30s",
                              "-timeout_error", "-trace_msg", "-message_file", log + ".msg"},
                             {.log = log + ".out"});
  ASSERT_NE(sipp, nullptr);
  std::vector<int16_t> heard;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (heard.size() < 8000 && std::chrono::steady_clock::now() < until) {
    pollfd p{rtp.fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    std::vector<uint8_t> packet(2048);
    const auto n = recv(rtp.fd, packet.data(), packet.size(), 0);
    if (n <= 12 || (packet[1] & 0x7f) != 0) continue;  // PCMU only
    packet.resize(static_cast<std::size_t>(n));
    fakes::platform::AppendMuLawSamples(packet, heard);
  }
  ASSERT_GE(heard.size(), 4000u) << "half a second of the prompt at least";
  const double at_prompt = fakes::platform::Power(heard, kPromptHz, 8000);
  const double elsewhere = fakes::platform::Power(heard, 700, 8000);
  EXPECT_GT(at_prompt, 100 * elsewhere) << at_prompt << " " << elsewhere;
  EXPECT_EQ(sipp->Wait(), 0) << testutil::ReadFile(log + ".msg");
  EXPECT_EQ(ByesIn(testutil::ReadFile(log + ".msg")).size(), 1u);
  EXPECT_TRUE(FileHas(server_log_, "Call exit by command from: calls to cloud rooms denied by call policy", 10s));
  ExpectNoCallLeft();
}

}  // namespace
}  // namespace callctl
