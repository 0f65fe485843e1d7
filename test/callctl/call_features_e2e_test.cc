// One whole call through the in-process rig: baresip dials a PIN room, keys the PIN by
// RFC 4733, joins the conference through the fake platform's answering peer, hears the
// platform's tone while the platform hears baresip's, changes the tiles with "2#", and is
// kicked: it hears the "kicked" prompt and gets one BYE; the record and the gauges follow.

#include <signal.h>
#include <gst/gst.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "test/callctl/call_rig.h"
#include "test/callctl/e2e_util.h"
#include "test/fakes/platform/answerer.h"
#include "test/fakes/prompt_files.h"
#include "test/fakes/platform/media_check.h"
#include "test/util/server_binary.h"

namespace callctl {
namespace {

using nlohmann::json;
using testproc::Process;

constexpr double kCallerHz = 600;    // baresip's microphone
constexpr double kPlatformHz = 1000; // the answering peer's tone
constexpr double kKickedHz = 1500;   // the "kicked" prompt

// The 16-bit samples of a mono WAV file (its data chunk) and its rate; none when it has none.
std::vector<int16_t> WavSamples(const std::string& path, uint32_t& rate) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> out;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id(bytes.data() + at, 4);
    uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (id == "fmt " && at + 16 <= bytes.size()) std::memcpy(&rate, bytes.data() + at + 12, 4);
    if (id == "data") {
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
      out.resize(n);
      std::memcpy(out.data(), bytes.data() + at + 8, n * 2);
      return out;
    }
    at += 8 + size + (size & 1);
  }
  return out;
}

// Windows of 20 ms where `hz` carries far more power than each of `others`.
int WindowsOf(const std::vector<int16_t>& samples, double hz, std::initializer_list<double> others,
              uint32_t rate = 8000) {
  int count = 0;
  const std::size_t n = rate / 50;
  for (std::size_t at = 0; at + n <= samples.size(); at += n) {
    std::vector<int16_t> window(samples.begin() + at, samples.begin() + at + n);
    const double power = fakes::platform::Power(window, hz, rate);
    if (power <= 0) continue;
    bool dominant = true;
    for (double other : others)
      if (fakes::platform::Power(window, other, rate) * 10 > power) dominant = false;
    if (dominant) ++count;
  }
  return count;
}

// baresip's control socket: one netstring JSON command at a time.
class BaresipControl {
 public:
  explicit BaresipControl(int port) : port_(port) {}
  bool Command(const std::string& command, const std::string& params) {
    if (fd_ < 0 && !Connect()) return false;
    const std::string body = json{{"command", command}, {"params", params}, {"token", "t"}}.dump();
    const std::string frame = std::to_string(body.size()) + ":" + body + ",";
    return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  }
  ~BaresipControl() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  bool Connect() {
    for (int attempt = 0; attempt < 200; ++attempt) {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
      ::close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  int port_;
  int fd_ = -1;
};

// baresip dialling room 1234567 at `sip_port`: PCMU only, a sine as its microphone, what it
// hears dumped to WAV files, keys through its control socket.
struct Baresip {
  Baresip(const testutil::TempDir& dir, int sip_port)
      : home(dir.File("baresip")), control(testproc::FreeTcpPort()), keys(control) {
    std::filesystem::create_directories(home + "/heard");
    const int listen = testproc::FreeBaresipPort();
    testutil::WriteFile(home + "/config",
                        fmt::format("poll_method epoll\nsip_listen 127.0.0.1:{}\nsip_transports udp\n"
                                    "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule ausine.so\n"
                                    "module aufile.so\nmodule sndfile.so\nmodule_app account.so\nmodule_app menu.so\n"
                                    "module_app ctrl_tcp.so\nctrl_tcp_listen 127.0.0.1:{}\n"
                                    "audio_source ausine,{}\nausrc_srate 48000\nausrc_channels 2\n"
                                    "audio_player aufile,{}/player.wav\naudio_alert aufile,{}/alert.wav\n"
                                    "snd_path {}/heard\n",
                                    listen, control, static_cast<int>(kCallerHz), home, home, home));
    testutil::WriteFile(home + "/accounts", "<sip:caller@127.0.0.1;transport=udp>;regint=0;audio_codecs=PCMU\n");
    process = Process::Start({"timeout", "90", "baresip", "-f", home, "-e",
                              "/dial sip:1234567@127.0.0.1:" + std::to_string(sip_port)},
                             {.log = home + "/out"});
  }
  // Quits and gives what it printed.
  std::string End() {
    keys.Command("quit", "");
    if (process) process->Wait();
    return testutil::ReadFile(home + "/out");
  }
  // What it heard, and the rate of those samples.
  std::vector<int16_t> Heard(uint32_t& rate) const {
    std::vector<int16_t> heard;
    for (const auto& entry : std::filesystem::directory_iterator(home + "/heard")) {
      if (entry.path().string().find("dec") == std::string::npos) continue;
      auto samples = WavSamples(entry.path(), rate);
      heard.insert(heard.end(), samples.begin(), samples.end());
    }
    return heard;
  }

  std::string home;
  int control;
  BaresipControl keys;
  std::unique_ptr<Process> process;
};

// The checks of the end of a kicked call at the caller: the platform's tone while joined,
// then the prompt, never its own sine; one BYE, ours.
void ExpectKickedCallHeard(Baresip& caller) {
  const std::string out = caller.End();
  uint32_t rate = 8000;
  const auto heard = caller.Heard(rate);
  EXPECT_GT(WindowsOf(heard, kPlatformHz, {kCallerHz, kKickedHz}, rate), 50) << out;
  EXPECT_GT(WindowsOf(heard, kKickedHz, {kCallerHz, kPlatformHz}, rate), 25) << out;
  EXPECT_EQ(WindowsOf(heard, kCallerHz, {kPlatformHz, kKickedHz}, rate), 0);
  EXPECT_EQ(Count(out, "session closed: Connection reset by peer"), 1u) << out;
  EXPECT_EQ(Count(out, "session closed"), 1u) << out;
}

// The caller's sine in the packets the platform's peer received, never the peer's own tone.
void ExpectCallerHeard(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<int16_t> samples;
  for (const auto& packet : packets) fakes::platform::AppendMuLawSamples(packet, samples);
  EXPECT_GT(WindowsOf(samples, kCallerHz, {kPlatformHz}), 50);
  EXPECT_EQ(WindowsOf(samples, kPlatformHz, {kCallerHz}), 0);
}

TEST(CallFeaturesE2E, WholeCall) {
  testutil::TempDir dir("call-features");
  const std::string kicked = dir.File("kicked.ogg");
  gst_init(nullptr, nullptr);
  fakes::MakeTone(kicked, kKickedHz, 100);
  json room = Room("1234567", "ev-1");
  room["pin"] = "4321";
  RigOptions options{
      .script = {{"rooms", json::array({room})}, {"subscribe_reply", "server:you_joined_to_room_with_access_code"}}};
  options.configure = [&](config::Config& cfg) { cfg.AudioFiles = {{"kicked", kicked}}; };
  const double online = CallRig::CallsOnline(), ports = CallRig::PortsUsed();
  CallRig rig(options);
  auto& platform = rig.Platform();
  std::mutex mu;
  std::vector<std::shared_ptr<fakes::platform::Answerer>> answerers;
  platform.Signalling().SetOfferAnswerer([&](const std::string& offer) -> std::optional<std::string> {
    auto answerer = std::make_shared<fakes::platform::Answerer>(fakes::platform::AnswererOptions{
        .local_addresses = {"127.0.0.1"}, .send_video = false, .tone_hz = kPlatformHz});
    auto answer = answerer->Answer(offer);
    std::lock_guard lock(mu);
    answerers.push_back(answerer);
    return answer;
  });
  Baresip caller(dir, rig.SipPort());
  ASSERT_NE(caller.process, nullptr);

  // The room asks for its PIN: the keys reach the access-code check as they were keyed.
  ASSERT_TRUE(platform.Signalling().WaitMethod("client:main:request:subscribe:conference", 30s))
      << testutil::ReadFile(caller.home + "/out");
  ASSERT_TRUE(caller.keys.Command("sndcode", "4321"));
  ASSERT_TRUE(CallRig::WaitFor([&] { return platform.Api().Calls("CheckAccessCode") >= 1; }, 30s));
  const auto checks = platform.Api().Requests<proto::CheckAccessCodeRequest>("CheckAccessCode");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].accesscode(), "4321");
  EXPECT_EQ(checks[0].eventid(), "ev-1");

  // The platform lets the caller in: the answering peer connects and audio flows both ways.
  platform.Signalling().PushEvent("server:you_joined", {{"event", {{"id", "ev-1"}}}, {"ice_servers", json::array()}});
  std::shared_ptr<fakes::platform::Answerer> answerer;
  ASSERT_TRUE(CallRig::WaitFor(
      [&] {
        std::lock_guard lock(mu);
        if (!answerers.empty()) answerer = answerers.back();
        return answerer != nullptr;
      },
      30s));
  // The caller's audio is the peer's first receiving mid, "1" (its own tone goes out on "0").
  ASSERT_TRUE(answerer->WaitReceived("1", 150))
      << "no audio from the caller at the platform; on mid 0: " << answerer->Received("0").size();
  ExpectCallerHeard(answerer->Received("1"));

  // "2#" in the call: the tiles move on to a mosaic of 24.
  ASSERT_TRUE(caller.keys.Command("sndcode", "2#"));
  ASSERT_TRUE(CallRig::WaitFor([&] { return platform.MediaController().Calls("ChangeTiles") >= 1; }, 30s));
  const auto tiles = platform.MediaController().Requests<signalling::ChangeTilesRequest>("ChangeTiles");
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0].tileparams().mosaicparams().maxtilescount(), 24);

  // A kick: the prompt, then the end of the call.
  platform.Signalling().PushEvent("server:you_kicked", {{"reason", "kicked_by_moderator"}});
  ASSERT_TRUE(CallRig::WaitFor(
      [&] { return rig.Log().Contains("Call exit by command from: kicked by conference owner/moderator"); }, 30s));
  ASSERT_TRUE(CallRig::WaitFor([&] { return CallRig::CallsOnline() == online && CallRig::PortsUsed() == ports; }));
  ExpectKickedCallHeard(caller);

  // The record says why.
  std::string key;
  for (const auto& record : rig.Db().GetFinishedCallsList())
    if (record.Status == "FINISHED: kicked by conference owner/moderator") key = record.ID;
  EXPECT_FALSE(key.empty());
}

// The same call against the server program and the fake platform process (a room without
// PIN): subscribed, audio both ways by content, the kick and its BYE, the gauges at 0.
TEST(CallFeaturesE2E, ServerProgramWithFakePlatform) {
  testutil::TempDir dir("call-features-server");
  const std::string kicked = dir.File("kicked.ogg");
  gst_init(nullptr, nullptr);
  fakes::MakeTone(kicked, kKickedHz, 100);
  std::unique_ptr<Process> platform;
  std::string signalling;
  const std::string grpc = StartFakePlatform(FAKE_PLATFORM_BINARY, dir, platform, DefaultPlatformScript(), &signalling);
  ASSERT_FALSE(grpc.empty());
  // One command line at a time: its answer is the next line naming it (request lines pass).
  auto command = [&](const json& c) {
    platform->WriteLine(c.dump());
    const std::string name = c.value("cmd", "");
    while (auto line = platform->ReadLine(Process::kStdout, 10s)) {
      auto answer = json::parse(*line, nullptr, false);
      if (answer.is_object() && (answer.value("ok", "") == name || answer.contains("error"))) return answer;
    }
    return json();
  };
  const std::string log = dir.File("server.log");
  ServerPorts ports;
  auto server = StartServerProgram(
      ports, [] { return FreshServerPorts(50, 50); },
      [&](const ServerPorts& p) {
        return WithValue(ServerConfig(p, grpc, signalling, dir), "AudioFiles", "{kicked: " + kicked + "}");
      },
      dir, log, testutil::SourcePath("config/default"));
  ASSERT_NE(server, nullptr);

  Baresip caller(dir, ports.sip);
  ASSERT_NE(caller.process, nullptr);
  // Subscribed, and joined by the fake's answering peer: the caller is heard there.
  ASSERT_TRUE(CallRig::WaitFor(
      [&] {
        auto methods = command({{"cmd", "methods"}}).value("methods", json::array());
        return std::find(methods.begin(), methods.end(), "client:main:request:subscribe:conference") != methods.end();
      },
      30s))
      << testutil::ReadFile(log);
  std::vector<std::vector<uint8_t>> packets;
  ASSERT_TRUE(CallRig::WaitFor(
      [&] {
        packets.clear();
        for (const auto& hex : command({{"cmd", "received"}, {"mid", "1"}}).value("packets", json::array())) {
          std::vector<uint8_t> p;
          const std::string h = hex.get<std::string>();
          for (std::size_t i = 0; i + 1 < h.size(); i += 2) p.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
          packets.push_back(std::move(p));
        }
        return packets.size() >= 150;
      },
      30s))
      << "no audio from the caller at the platform";
  ExpectCallerHeard(packets);

  EXPECT_EQ(command({{"cmd", "push"}, {"method", "server:you_kicked"}, {"params", {{"reason", "kicked"}}}}).value("ok", ""),
            "push");
  EXPECT_TRUE(FileHas(log, "Call exit by command from: kicked by conference owner/moderator"));
  ExpectKickedCallHeard(caller);
  ASSERT_TRUE(CallRig::WaitFor([&] {
    return MetricAt(ports.public_http, "sip_calls_online") == 0 && MetricAt(ports.public_http, "sip_udp_rtp_ports_used") == 0;
  }));
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 255);
  platform->CloseStdin();
}

}  // namespace
}  // namespace callctl
