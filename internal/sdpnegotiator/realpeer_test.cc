// Our template as a real offer: SIPp sends it to baresip (auto-answer, a throw-away config
// folder, 127.0.0.1 only, every step under a time limit), and baresip's answer, fed back as
// the remote answer, must give the expected codecs.

#include <gst/sdp/sdp.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/sdpnegotiator/service.h"
#include "internal/sdpnegotiator/template.h"
#include "internal/sdpnegotiator/test_util.h"
#include "test/tools/process/process.h"

extern char** environ;

namespace sdpnegotiator {
namespace {

namespace fs = std::filesystem;
// Spawn gives this limit to `timeout`, and baresip gets it again through -t. SIPp's own limit is
// 15 s, so SIPp normally ends first and its own exit code reaches the test.
constexpr int kLimitSeconds = 20;

using testproc::FreeBaresipPort;
using testproc::FreeUdpPort;

// The shell's `command -v` exits with 0 only when it finds the program, so the status alone
// decides.
bool OnPath(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

using testutil::ReadFile;

// Runs a program under `timeout`, output to a file in `dir`; returns its pid.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& dir, const std::string& log) {
  std::vector<std::string> full = {"timeout", std::to_string(kLimitSeconds)};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `full`, which must stay unchanged and alive until
  // posix_spawnp has returned.
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out = (dir / log).string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Runs after stdout has been opened on the file, since file actions apply in the order they were
  // added; the other way round stderr would keep the test's own output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string home = "HOME=" + dir.string();
  // The child sees only HOME and PATH, with HOME in the scratch folder so that no settings of the
  // user are picked up. PATH goes in at the front because the null pointer must stay last.
  std::vector<char*> env = {home.data(), nullptr};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("PATH=")) env.insert(env.begin(), *e);
  }
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, and `pid` counts only when
  // that is 0.
  int rc = posix_spawnp(&pid, "timeout", &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Gives -1 for a child ended by a signal as well as for a failed wait, so 0 means a normal,
// successful exit.
int Wait(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The body of the first 200 answer to our INVITE in SIPp's message log.
std::string AnswerBody(const std::string& log) {
  size_t at = log.find("SIP/2.0 200");
  if (at == std::string::npos) return "";
  size_t body = log.find("\r\n\r\n", at);
  if (body == std::string::npos) return "";
  body += 4;
  // A dashed line separates the messages in the log; after the last message there is none, and the
  // rest of the file is taken.
  size_t end = log.find("\n---------", body);
  std::string text = log.substr(body, end == std::string::npos ? std::string::npos : end - body);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Text that doesn't start like an SDP counts as no answer. The stripped newline is put back
  // once, so a body logged as "...\r\n\n" comes out ending in "\r\n".
  return text.rfind("v=0", 0) == 0 ? text + "\n" : "";
}

// The names in braces are filled in by OfferToBaresip, which replaces one occurrence of each. The
// only video codec module loaded is VP8, which our template doesn't offer, so baresip has to
// decline the video lines.
const char* kBaresipConfig = R"(poll_method epoll
sip_listen 127.0.0.1:{sip}
module_path /usr/lib/baresip/modules
module g711.so
module g722.so
module opus.so
module ausine.so
module aufile.so
module fakevideo.so
module vp8.so
module_app account.so
module_app menu.so
audio_source aufile,{wav}
audio_player aufile,/dev/null
video_source fakevideo,nil
video_display fakevideo,nil
rtp_ports {rtp}-{rtp_end}
)";

// `offer` is the wire text with its CRLF line ends; `answer` is empty when no 200 with an SDP was
// logged.
struct PeerRun {
  std::string offer;
  std::string answer;
};

// One second of silence: baresip's file source needs the codec's own rate and channels.
void WriteSilence(const fs::path& path, uint32_t rate, uint32_t channels) {
  // WAV numbers are stored lowest byte first: 48000 (0xBB80) in 4 bytes becomes 80 BB 00 00.
  auto le = [](std::ofstream& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  std::ofstream out(path, std::ios::binary);
  // Two bytes per sample: 48000 Hz in stereo gives 192000 bytes for the second.
  uint32_t data = rate * 2 * channels;
  out << "RIFF";
  // The RIFF size leaves out the first 8 bytes of the file, so it is the remaining 36 header bytes
  // plus the data, 192036 in that example.
  le(out, 36 + data, 4);
  out << "WAVEfmt ";
  le(out, 16, 4);
  le(out, 1, 2);  // PCM
  le(out, channels, 2);
  le(out, rate, 4);
  le(out, rate * 2 * channels, 4);
  le(out, 2 * channels, 2);
  le(out, 16, 2);
  out << "data";
  le(out, data, 4);
  out << std::string(data, '\0');
}

PeerRun OfferToBaresip(const flatsdp::Session& offer_sdp, uint32_t rate, uint32_t channels) {
  const testutil::TempDir scratch("sdpneg-peer");
  const fs::path& dir = scratch.path();
  int sip = FreeBaresipPort();
  // RTP takes an even port and RTCP the odd one above it, so the lowest bit is cleared: 40001
  // becomes 40000.
  int rtp = FreeUdpPort() & ~1;
  std::string config = kBaresipConfig;
  // The key must be present in the text: when find fails, std::string::replace throws.
  auto replace = [&config](const std::string& key, const auto& value) {
    config.replace(config.find(key), key.size(), fmt::format("{}", value));
  };
  WriteSilence(dir / "silence.wav", rate, channels);
  replace("{wav}", (dir / "silence.wav").string());
  replace("{sip}", sip);
  replace("{rtp}", rtp);
  replace("{rtp_end}", rtp + 19);
  std::ofstream(dir / "config") << config;
  std::ofstream(dir / "accounts") << "<sip:peer@127.0.0.1>;regint=0;answermode=auto\n";

  PeerRun run;
  run.offer = testing::WireText(offer_sdp);
  std::string body = run.offer;
  // SIPp ends the lines of a scenario's message with CRLF itself, so the body goes into the
  // scenario with bare newlines.
  body.erase(std::remove(body.begin(), body.end(), '\r'), body.end());
  std::string scenario = ReadFile(fs::path(testing::TestData()) / "realpeer_uac.xml");
  // 7 is the length of the marker with its newline.
  scenario.replace(scenario.find("@BODY@\n"), 7, body);
  std::ofstream(dir / "uac.xml") << scenario;

  pid_t peer = Spawn({"baresip", "-4", "-f", dir.string(), "-t", std::to_string(kLimitSeconds)}, dir, "baresip.log");
  // SIPp retransmits the INVITE every 500 ms, so a slow start of the peer costs nothing.
  pid_t uac = Spawn({"sipp", "-sf", (dir / "uac.xml").string(), "127.0.0.1:" + std::to_string(sip), "-i", "127.0.0.1",
                     "-p", std::to_string(FreeUdpPort()), "-m", "1", "-nostdin", "-timeout", "15s", "-trace_msg",
                     "-message_file", (dir / "messages.log").string()},
                    dir, "sipp.log");
  // SIPp's exit marks the end of the call. baresip would go on running until its time limit, so it
  // is stopped only after this.
  int uac_rc = uac > 0 ? Wait(uac) : -1;
  if (peer > 0) {
    ::kill(peer, SIGTERM);  // the timeout wrapper passes it on to baresip
    // Reaps the child, so that baresip has ended before its log is read and before the next case
    // starts another one.
    Wait(peer);
  }
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value;
  // the caller checks for the empty answer.
  EXPECT_EQ(uac_rc, 0) << ReadFile(dir / "sipp.log") << ReadFile(dir / "baresip.log");
  run.answer = AnswerBody(ReadFile(dir / "messages.log"));
  return run;
}

TEST(SdpRealPeerTest, BaresipAnswersOurTemplate) {
  if (!OnPath("sipp") || !OnPath("baresip")) GTEST_SKIP() << "sipp or baresip missing";
  struct Case {
    std::string name;
    std::vector<std::string> audio, video, content;
    std::string codec;
    uint32_t rate;  // of the codec baresip will pick
    uint32_t channels;
  };
  // The rate is that of the samples, which for G.722 is 16000 although its rtpmap says 8000. In
  // each case the expected codec is the first audio name of our offer.
  const std::vector<Case> cases = {
      {"room", {"opus", "g722", "g711u", "g711a"}, {"h264", "h263p", "h263"}, {"h264"}, "opus", 48000, 2},
      {"g722 first", {"g722", "g711a"}, {"h264"}, {}, "G722", 16000, 1},
      {"phone", {"g711a", "g711u"}, {}, {}, "PCMA", 8000, 1},
  };
  static testing::TempStorage storage;
  Service service(storage.DB(), logger::Logger(), Options{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = MakeSdpTemplate(testing::TestPayloads(), 1024, c.audio, c.video, c.content);
    for (auto& m : local.Media) m.Port = -1;  // every line is offered
    PeerRun run = OfferToBaresip(local, c.rate, c.channels);
    ASSERT_FALSE(run.answer.empty()) << "no SDP answer from baresip";
    auto remote = flatsdp::Parse(run.answer);
    ASSERT_TRUE(remote.has_value()) << remote.error().Text() << "\n" << run.answer;

    auto offered = flatsdp::Parse(run.offer);
    ASSERT_TRUE(offered.has_value());
    // The roles follow the dialog: baresip's answer is the remote side, our own offer the local
    // one. The offer is parsed back from its text, so the negotiation sees exactly what was sent.
    auto result = service.NegotiateSDP(*remote, *offered);
    ASSERT_FALSE(result.Error) << result.Error->Text() << "\n" << run.answer;
    ASSERT_TRUE(result.InternalAudio);
    EXPECT_EQ(result.InternalAudio->Name, c.codec);
    // 0 is the field's initial value, so this shows that telephone-event was agreed next to the
    // codec.
    EXPECT_NE(result.DtmfPayloadType, 0);
    // baresip has no H.264 or H.263: it declines video, and so do we.
    EXPECT_FALSE(result.InternalVideo);
    EXPECT_FALSE(result.InternalContent);
    std::string wire = testing::WireText(*result.AnswerSdp);
    testing::CheckWire(wire);
  }
}

}  // namespace
}  // namespace sdpnegotiator
