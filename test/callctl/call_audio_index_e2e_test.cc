// The caller's audio reaches the platform whatever order its packets come in: a call of the
// server program, the fake platform process counting what its answering peer receives on the
// audio track, and the caller's RTP sent by the test from the address its SDP names (SIPp
// carries the signalling only).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>

#include "test/callctl/server_e2e.h"

namespace callctl {
namespace {

using testproc::Process;
using namespace std::chrono_literals;

// The caller's audio stream: PCMU, 20 ms a packet.
struct Stream {
  std::uint16_t seq = 4000;
  std::uint32_t timestamp = 160000;
  std::uint32_t ssrc = 0x1234abcd;

  std::vector<std::uint8_t> Packet(std::uint16_t s, std::uint32_t ts) const {
    std::vector<std::uint8_t> p(12 + 160, 0xff);
    p[0] = 0x80;
    p[1] = 0;  // PCMU
    p[2] = static_cast<std::uint8_t>(s >> 8);
    p[3] = static_cast<std::uint8_t>(s);
    for (int i = 0; i < 4; ++i) {
      p[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
      p[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    }
    return p;
  }
  // The packet `offset` numbers from the next one (negative: one sent before).
  std::vector<std::uint8_t> Around(int offset) const {
    return Packet(static_cast<std::uint16_t>(seq + offset), timestamp + static_cast<std::uint32_t>(160 * offset));
  }
};

class CallAudioIndexE2E : public ServerE2ETest {
 protected:
  json Script() const override {
    auto script = DefaultPlatformScript();
    script["answer_video"] = false;
    return script;
  }

  // The call, held until the server's BYE, its audio at the test's socket; the server's audio
  // port from its answer.
  void StartCall() {
    std::string xml = testutil::ReadFile(testutil::SourcePath("test/sipp/call_held_until_bye_uac.xml"));
    xml = std::regex_replace(xml, std::regex(R"(\[media_port\])"), std::to_string(rtp_.port));
    const std::string scenario = dir_.File("held.xml");
    testutil::WriteFile(scenario, xml);
    log_ = dir_.File("held.log");
    sipp_ = Process::Start({"sipp", "127.0.0.1:" + std::to_string(sip_port_), "-sf", scenario, "-s", "1234567", "-i",
                            "127.0.0.1", "-p", std::to_string(testproc::FreeSipPort()), "-mp",
                            std::to_string(testproc::FreeUdpPort()), "-m", "1", "-nostdin", "-timeout", "60s",
                            "-timeout_error", "-trace_msg", "-message_file", log_ + ".msg"},
                           {.log = log_ + ".out"});
    ASSERT_NE(sipp_, nullptr);
    // The answer's audio port: the one m=audio line that is not the caller's.
    const std::regex audio(R"(m=audio (\d+))");
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (server_audio_ == 0 && std::chrono::steady_clock::now() < until) {
      const std::string trace = testutil::ReadFile(log_ + ".msg");
      for (std::sregex_iterator it(trace.begin(), trace.end(), audio), end; it != end; ++it) {
        const int port = std::stoi((*it)[1]);
        if (port != rtp_.port) server_audio_ = port;
      }
      if (server_audio_ == 0) std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(server_audio_, 0) << testutil::ReadFile(log_ + ".msg") << testutil::ReadFile(server_log_);
  }

  void Send(const std::vector<std::uint8_t>& packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(server_audio_));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(sendto(rtp_.fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(packet.size()));
    std::this_thread::sleep_for(20ms);  // the pace of the stream, not synchronisation
  }
  // The next `n` packets of the stream, in order.
  void SendOn(int n) {
    for (int i = 0; i < n; ++i) {
      Send(stream_.Around(0));
      ++stream_.seq;
      stream_.timestamp += 160;
    }
  }

  // The audio packets the platform received from the call so far.
  std::int64_t Received() {
    EXPECT_TRUE(platform_->WriteLine(R"({"cmd":"received_counts","mid":"1"})"));
    while (auto line = platform_->ReadLine(Process::kStdout, 5s)) {
      auto j = json::parse(*line, nullptr, false);
      if (!j.is_object() || j.value("ok", "") != "received_counts") continue;
      return j["counts"].empty() ? 0 : j["counts"][0].get<std::int64_t>();
    }
    ADD_FAILURE() << "no counts from the fake platform";
    return -1;
  }
  // Waits, bounded, until the platform received at least `want` packets; the count then.
  std::int64_t WaitReceived(std::int64_t want) {
    std::int64_t got = Received();
    for (const auto until = std::chrono::steady_clock::now() + 5s; got < want && std::chrono::steady_clock::now() < until;
         got = Received()) {
      std::this_thread::sleep_for(50ms);
    }
    return got;
  }

  testproc::BoundSocket rtp_{SOCK_DGRAM};
  std::unique_ptr<Process> sipp_;
  std::string log_;
  int server_audio_ = 0;
  Stream stream_;
};

// One call, its stream disturbed in turn as endpoints and networks do; after each
// disturbance the stream's next packets reach the platform.
TEST_F(CallAudioIndexE2E, AudioKeepsReachingThePlatform) {
  ASSERT_NO_FATAL_FAILURE(StartCall());
  // The platform hears the call once its media connection is up.
  for (int i = 0; i < 750 && Received() == 0; ++i) SendOn(5);
  ASSERT_GT(Received(), 0) << testutil::ReadFile(server_log_);

  struct Case {
    std::string name;
    std::vector<int> offsets;  // the packets sent, from the next one of the stream
    int skip;                  // where the stream goes on after them
    bool restart = false;      // the stream goes on from a new sequence base instead
  };
  const std::vector<Case> cases = {
      {"a duplicate", {0, 0}, 1},
      {"neighbours swapped", {1, 0}, 2},
      {"one packet 2 late", {1, 2, 0}, 3},
      {"one packet 3 late", {1, 2, 3, 0}, 4},
      {"a repeat of the packet before", {0, -1}, 1},
      {"one packet from 100 back", {-100}, 0},
      {"a burst of a restarted stream", {}, 0, true},
      {"a duplicate after the restart", {0, 0}, 1},
  };
  constexpr int kAfter = 25;  // packets in order after each disturbance
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendOn(kAfter);
    const std::int64_t before = WaitReceived(0);
    for (int offset : c.offsets) ASSERT_NO_FATAL_FAILURE(Send(stream_.Around(offset)));
    stream_.seq = static_cast<std::uint16_t>(stream_.seq + c.skip);
    stream_.timestamp += 160 * c.skip;
    if (c.restart) {  // a sender that started again: 25536 numbers back, a new clock
      stream_.seq = static_cast<std::uint16_t>(stream_.seq + 40000);
      stream_.timestamp += 123456789;
    }
    SendOn(kAfter);
    // All in order after it, but for the first two of a restarted stream.
    const std::int64_t want = before + kAfter - (c.restart ? 2 : 0);
    EXPECT_GE(WaitReceived(want), want) << testutil::ReadFile(server_log_);
  }
  // What was dropped or renumbered is said, a line a second at most.
  for (const char* line : {"dropped an RTP packet of track audioMain: sequence number ",
                           "was sent already", "is too late to send", "the stream restarted at sequence number"})
    EXPECT_TRUE(FileHas(server_log_, line, 5s)) << line;
}

}  // namespace
}  // namespace callctl
