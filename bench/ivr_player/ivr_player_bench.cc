// The IVR player's cost beside gst-launch-1.0 running the same launch description into
// fakesink sync=true, in the same run: CPU per playing prompt with 1 and with 50 looping
// prompts at once (PCMU and H.264), the time from PlayAudio to the first packet, and the
// spread of a 2 s prompt's packets.
//
//   ivr_player_bench [seconds per measurement, default 10]
//
// The voice prompt plays once from a file longer than the measurement on both sides; the
// still loops on both (multifilesrc).

#include <gst/gst.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "internal/services/mediaplayer/player/player.h"
#include "pkg/common/async/blocking_pool.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mediaplayer::player::NewGstProcessor;
using retranslator::PacketChan;

void RunToEnd(const std::string& launch) {
  GstElement* p = gst_parse_launch(launch.c_str(), nullptr);
  gst_element_set_state(p, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(p);
  GstMessage* m = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (m) gst_message_unref(m);
  gst_object_unref(bus);
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
}

// CPU seconds (user + system) of a process, from /proc.
double ProcessCpu(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}
double SelfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

medianegotiator::Media Pcmu() {
  medianegotiator::Media m;
  m.Type = "audio", m.Name = "PCMU", m.Clockrate = 8000, m.SipPayloadType = 0, m.Bitrate = 64;
  return m;
}
medianegotiator::Media H264() {
  medianegotiator::Media m;
  m.Type = "video", m.SubType = "main", m.Name = "H264", m.Clockrate = 90000, m.SipPayloadType = 97;
  m.Width = 352, m.Height = 288, m.Framerate = 15, m.Bitrate = 384;
  return m;
}

struct Env {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  common::async::BlockingPool pool{{.threads = 4, .queue = 256}};
  explicit Env(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Env() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

// One call's player with its queue drained by a task that counts and timestamps packets.
struct Call {
  PacketChan queue{1500};
  common::async::Signal stop;
  std::shared_ptr<mediaplayer::MediaPlayer> player;
  std::atomic<uint64_t> packets{0};
  std::vector<Clock::time_point> arrivals;  // kept when `keep`
  bool keep = false;
};

void StartDrain(Env& env, Call& call) {
  asio::co_spawn(
      env.io,
      [&call]() -> asio::awaitable<void> {
        while (auto p = co_await call.queue.Receive(call.stop)) {
          call.packets.fetch_add(1, std::memory_order_relaxed);
          if (call.keep) call.arrivals.push_back(Clock::now());
        }
      },
      asio::detached);
}

std::unique_ptr<Call> MakeCall(Env& env, const std::string& audio, const std::string& still) {
  auto call = std::make_unique<Call>();
  logger::Logger quiet;
  call->player = NewGstProcessor({{"tone", audio}}, {{"still", still}}, [](bool) {}, [](bool) {}, call->queue,
                                 call->queue, call->stop, quiet, {env.io.get_executor(), &env.pool});
  StartDrain(env, *call);
  return call;
}

pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The launch text as gst-launch-1.0 takes it: the file in the text, fakesink for appsink.
std::string PeerLaunch(const std::string& ours, const std::string& file) {
  std::string text = ours;
  const auto src = text.find("name=src");
  text.insert(src + 8, " location=\"" + file + "\"");
  for (const char* sink : {"appsink name=audio", "appsink name=video"}) {
    if (auto at = text.find(sink); at != std::string::npos) text.replace(at, std::string(sink).size(), "fakesink sync=true");
  }
  return text;
}

struct CpuResult {
  double ours = 0;  // CPU seconds per prompt per second
  double peer = 0;
};

// `audio` lasts longer than the measurement, so that both sides play it once, from the same
// description (gst-launch-1.0 cannot start a file again); the still loops on both sides.
CpuResult MeasureCpu(Env& env, bool video, int prompts, double seconds, const std::string& audio, const std::string& still) {
  CpuResult r;
  // Ours: `prompts` calls each playing one looping prompt in this process.
  {
    std::vector<std::unique_ptr<Call>> calls;
    for (int i = 0; i < prompts; ++i) calls.push_back(MakeCall(env, audio, still));
    for (auto& c : calls) {
      if (video) c->player->PlayVideo(H264(), "still", true);
      else c->player->PlayAudio(Pcmu(), "tone", false);
    }
    std::this_thread::sleep_for(2s);  // warm-up: every pipeline is playing
    const double c0 = SelfCpu();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    r.ours = (SelfCpu() - c0) / seconds / prompts;
    for (auto& c : calls) c->stop.Close();
    std::this_thread::sleep_for(1s);
  }
  // gst-launch-1.0: the same description, one process per prompt.
  auto launch = video ? mediaplayer::player::VideoLaunchText(H264(), true) : mediaplayer::player::AudioLaunchText(Pcmu());
  const std::string text = PeerLaunch(*launch, video ? mediaplayer::player::SourceLocation(still, true) : audio);
  std::vector<pid_t> pids;
  for (int i = 0; i < prompts; ++i) {
    std::vector<std::string> argv = {"gst-launch-1.0", "-q"};
    std::istringstream words(text);
    for (std::string w; words >> w;) argv.push_back(w);
    pids.push_back(Spawn(argv));
  }
  std::this_thread::sleep_for(2s);
  std::vector<double> c0;
  for (pid_t p : pids) c0.push_back(ProcessCpu(p));
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double total = 0;
  for (std::size_t i = 0; i < pids.size(); ++i) total += ProcessCpu(pids[i]) - c0[i];
  r.peer = total / seconds / prompts;
  for (pid_t p : pids) kill(p, SIGKILL);
  for (pid_t p : pids) waitpid(p, nullptr, 0);
  return r;
}

double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
}

}  // namespace

// For the profile (bench/ivr_player/profile): one PCMU prompt of FILE, played once to its end
// through our player into a drained queue; or the same description as gst-launch-1.0 takes it.
int ProfileOne(const std::string& mode, const std::string& file, int io_threads) {
  if (mode == "--peer-launch") {
    fmt::print("{}\n", PeerLaunch(*mediaplayer::player::AudioLaunchText(Pcmu()), file));
    return 0;
  }
  Env env(io_threads);
  Call call;
  std::atomic<bool> ended{false};
  logger::Logger quiet;
  // The audio switch goes back on at the prompt's end.
  call.player = NewGstProcessor({{"tone", file}}, {}, [&ended](bool on) { if (on) ended = true; }, [](bool) {},
                                call.queue, call.queue, call.stop, quiet, {env.io.get_executor(), &env.pool});
  StartDrain(env, call);
  call.player->PlayAudio(Pcmu(), "tone", false);
  while (!ended.load()) std::this_thread::sleep_for(500ms);
  fmt::print("{} packets\n", call.packets.load());
  call.stop.Close();
  std::this_thread::sleep_for(200ms);
  return 0;
}

int main(int argc, char** argv) {
  setenv("GST_DEBUG", "0", 1);
  gst_init(nullptr, nullptr);
  if (argc > 2 && std::string(argv[1]).starts_with("--")) return ProfileOne(argv[1], argv[2], argc > 3 ? std::atoi(argv[3]) : 2);
  const double seconds = argc > 1 ? std::stod(argv[1]) : 10;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("ivr-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  const std::string audio = (dir / "tone.ogg").string();
  const std::string still = (dir / "still.png").string();
  const std::string longTone = (dir / "long.ogg").string();
  RunToEnd("audiotestsrc freq=440 samplesperbuffer=960 num-buffers=100 ! audio/x-raw,rate=48000,channels=1 ! opusenc ! "
           "oggmux ! filesink location=" + audio);
  RunToEnd(fmt::format("audiotestsrc freq=440 samplesperbuffer=960 num-buffers={} ! audio/x-raw,rate=48000,channels=1 ! "
                       "opusenc ! oggmux ! filesink location={}",
                       static_cast<int>((seconds + 10) * 50), longTone));
  RunToEnd("videotestsrc num-buffers=1 ! video/x-raw,width=640,height=360 ! pngenc ! filesink location=" + still);

  Env env(2);
  fmt::print("{:<28} {:>16} {:>16} {:>8}\n", "CPU per playing prompt", "ours (% core)", "gst-launch", "ratio");
  for (bool video : {false, true}) {
    for (int prompts : {1, 50}) {
      const auto r = MeasureCpu(env, video, prompts, seconds, longTone, still);
      fmt::print("{:<28} {:>16.3f} {:>16.3f} {:>7.2f}x\n", fmt::format("{} x{}", video ? "H.264 CIF 15/s" : "PCMU", prompts),
                 r.ours * 100, r.peer * 100, r.peer > 0 ? r.ours / r.peer : 0);
    }
  }

  // PlayAudio to the first packet, 20 times.
  std::vector<double> first;
  for (int i = 0; i < 20; ++i) {
    auto call = MakeCall(env, audio, still);
    call->keep = true;
    const auto t0 = Clock::now();
    call->player->PlayAudio(Pcmu(), "tone", false);
    while (call->packets.load() == 0) std::this_thread::sleep_for(100us);
    first.push_back(std::chrono::duration<double, std::milli>(call->arrivals.front() - t0).count());
    // The 2 s prompt's packets, once: their arrival gaps and span.
    if (i == 0) {
      while (call->packets.load() < 100 && Clock::now() - t0 < 10s) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(200ms);
      std::vector<double> gaps;
      for (std::size_t k = 1; k < call->arrivals.size(); ++k) {
        gaps.push_back(std::chrono::duration<double, std::milli>(call->arrivals[k] - call->arrivals[k - 1]).count());
      }
      const double mean = std::accumulate(gaps.begin(), gaps.end(), 0.0) / gaps.size();
      double var = 0;
      for (double g : gaps) var += (g - mean) * (g - mean);
      fmt::print("2 s PCMU prompt: {} packets over {:.0f} ms; gap mean {:.2f} ms, sd {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n",
                 call->arrivals.size(),
                 std::chrono::duration<double, std::milli>(call->arrivals.back() - call->arrivals.front()).count(), mean,
                 std::sqrt(var / gaps.size()), Percentile(gaps, 0.99), *std::max_element(gaps.begin(), gaps.end()));
    }
    call->stop.Close();
    std::this_thread::sleep_for(50ms);
  }
  fmt::print("PlayAudio to the first packet (PCMU, 20 plays): median {:.1f} ms, p90 {:.1f} ms, max {:.1f} ms\n",
             Percentile(first, 0.5), Percentile(first, 0.9), *std::max_element(first.begin(), first.end()));
  std::filesystem::remove_all(dir);
  return 0;
}
