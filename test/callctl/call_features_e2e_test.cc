// One whole call through the in-process rig: baresip dials a PIN room, keys the PIN by
// RFC 4733, joins the conference through the fake platform's answering peer, hears the
// platform's tone while the platform hears baresip's, changes the tiles with "2#", and is
// kicked: it hears the "kicked" prompt and gets one BYE; the record and the gauges follow.

#include <gst/gst.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "test/callctl/call_rig.h"
#include "test/fakes/platform/answerer.h"
#include "test/fakes/platform/media_check.h"

namespace callctl {
namespace {

using nlohmann::json;
using testproc::Process;

constexpr double kCallerHz = 600;    // baresip's microphone
constexpr double kPlatformHz = 1000; // the answering peer's tone
constexpr double kKickedHz = 1500;   // the "kicked" prompt

// An Ogg/Opus file of one tone, `seconds` long.
void MakeTone(const std::string& path, double hz, int seconds) {
  const std::string launch = fmt::format(
      "audiotestsrc freq={} samplesperbuffer=960 num-buffers={} ! audio/x-raw,rate=48000,channels=1 ! opusenc "
      "! oggmux ! filesink location={}",
      hz, seconds * 50, path);
  GError* error = nullptr;
  GstElement* p = gst_parse_launch(launch.c_str(), &error);
  ASSERT_TRUE(p && !error) << (error ? error->message : "");
  gst_element_set_state(p, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(p);
  GstMessage* msg = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_TRUE(msg);
  EXPECT_EQ(GST_MESSAGE_TYPE(msg), GST_MESSAGE_EOS);
  gst_message_unref(msg);
  gst_object_unref(bus);
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
}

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

TEST(CallFeaturesE2E, WholeCall) {
  testutil::TempDir dir("call-features");
  const std::string kicked = dir.File("kicked.ogg");
  gst_init(nullptr, nullptr);
  MakeTone(kicked, kKickedHz, 2);
  json room = Room("1234567", "ev-1");
  room["pin"] = "4321";
  RigOptions options{.script = {{"rooms", json::array({room})}, {"subscribe_reply", "server:you_joined_to_room_with_access_code"}}};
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

  // baresip: PCMU only, a sine as its microphone, what it hears dumped to WAV files.
  const std::string home = dir.File("baresip");
  std::filesystem::create_directories(home + "/heard");
  int listen = 0;
  for (int attempt = 0; attempt < 100 && listen == 0; ++attempt) {
    const int port = testproc::FreeSipPort();
    if (testproc::BoundSocket(SOCK_STREAM, port + 1).ok) listen = port;
  }
  const int control = testproc::FreeTcpPort();
  testutil::WriteFile(home + "/config",
                      fmt::format("poll_method epoll\nsip_listen 127.0.0.1:{}\nsip_transports udp\n"
                                  "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule ausine.so\n"
                                  "module aufile.so\nmodule sndfile.so\nmodule_app account.so\nmodule_app menu.so\n"
                                  "module_app ctrl_tcp.so\nctrl_tcp_listen 127.0.0.1:{}\n"
                                  "audio_source ausine,{}\nausrc_srate 48000\nausrc_channels 2\naudio_player aufile,{}/player.wav\n"
                                  "audio_alert aufile,{}/alert.wav\nsnd_path {}/heard\n",
                                  listen, control, static_cast<int>(kCallerHz), home, home, home));
  testutil::WriteFile(home + "/accounts", "<sip:caller@127.0.0.1;transport=udp>;regint=0;audio_codecs=PCMU\n");
  auto baresip = Process::Start({"timeout", "90", "baresip", "-f", home, "-e",
                                 "/dial sip:1234567@127.0.0.1:" + std::to_string(rig.SipPort())},
                                {.log = home + "/out"});
  ASSERT_NE(baresip, nullptr);
  BaresipControl keys(control);

  // The room asks for its PIN: the keys reach the access-code check as they were keyed.
  ASSERT_TRUE(platform.Signalling().WaitMethod("client:main:request:subscribe:conference", 30s))
      << testutil::ReadFile(home + "/out");
  ASSERT_TRUE(keys.Command("sndcode", "4321"));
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
  std::vector<int16_t> at_platform;
  for (const auto& packet : answerer->Received("1")) fakes::platform::AppendMuLawSamples(packet, at_platform);
  EXPECT_GT(WindowsOf(at_platform, kCallerHz, {kPlatformHz}), 50);
  EXPECT_EQ(WindowsOf(at_platform, kPlatformHz, {kCallerHz}), 0);

  // "2#" in the call: the tiles move on to a mosaic of 24.
  ASSERT_TRUE(keys.Command("sndcode", "2#"));
  ASSERT_TRUE(CallRig::WaitFor([&] { return platform.MediaController().Calls("ChangeTiles") >= 1; }, 30s));
  const auto tiles = platform.MediaController().Requests<signalling::ChangeTilesRequest>("ChangeTiles");
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0].tileparams().mosaicparams().maxtilescount(), 24);

  // A kick: the prompt, then the end of the call.
  platform.Signalling().PushEvent("server:you_kicked", {{"reason", "kicked_by_moderator"}});
  ASSERT_TRUE(CallRig::WaitFor([&] { return rig.Log().Contains("Call exit by command from: kicked by conference owner/moderator"); }, 30s));
  ASSERT_TRUE(CallRig::WaitFor([&] { return CallRig::CallsOnline() == online && CallRig::PortsUsed() == ports; }));
  keys.Command("quit", "");
  baresip->Wait();
  const std::string out = testutil::ReadFile(home + "/out");

  // What baresip heard: the platform's tone while joined, then the prompt.
  std::vector<int16_t> heard;
  uint32_t rate = 8000;
  for (const auto& entry : std::filesystem::directory_iterator(home + "/heard")) {
    if (entry.path().string().find("dec") == std::string::npos) continue;
    auto samples = WavSamples(entry.path(), rate);
    heard.insert(heard.end(), samples.begin(), samples.end());
  }
  EXPECT_GT(WindowsOf(heard, kPlatformHz, {kCallerHz, kKickedHz}, rate), 50) << out;
  EXPECT_GT(WindowsOf(heard, kKickedHz, {kCallerHz, kPlatformHz}, rate), 25) << out;
  EXPECT_EQ(WindowsOf(heard, kCallerHz, {kPlatformHz, kKickedHz}, rate), 0);

  // The call ended by our BYE, once; the record says why.
  std::size_t byes = 0;
  for (auto at = out.find("session closed: Connection reset by peer"); at != std::string::npos;
       at = out.find("session closed", at + 1))
    ++byes;
  EXPECT_EQ(byes, 1u) << out;
  std::string key;
  for (const auto& record : rig.Db().GetFinishedCallsList())
    if (record.Status == "FINISHED: kicked by conference owner/moderator") key = record.ID;
  EXPECT_FALSE(key.empty());
  EXPECT_EQ(CallRig::CallsOnline(), online);
  EXPECT_EQ(CallRig::PortsUsed(), ports);
}

}  // namespace
}  // namespace callctl
