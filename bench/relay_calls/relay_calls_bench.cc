// Established calls' media relays in one process against the fake_platform process: per call
// a platform connector with its WebRTC peer and a media relay, the endpoint's media made by a
// generator thread of this process pinned to a core of its own. After a warm-up, the CPU of
// every thread over the window from /proc/self/task/*/stat, grouped by thread name
// (bench/thread_cpu): our io threads ("io-N"), the WebRTC peer's GStreamer and GLib threads,
// gRPC's, the generator's; per call, with the RSS and the threads each call adds.
//
//   relay_calls_bench GRPC_PORT SIGNALLING_URL CALLS MEDIA SECONDS [GENERATOR_CORE]
//   MEDIA: audio | video (audio and main video) | content (audio, main video, presentation)

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/thread_cpu/thread_cpu.h"
#include "internal/services/retranslator/service.h"
#include "pkg/grpcclients/api_client.h"
#include "pkg/webrtc/connector/connector.h"
#include "test/fakes/media_params.h"
#include "tools/pkg/logger/logger.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Scans for the one line that starts with "VmRSS:" and parses from offset 6, the length of that
// label. atol skips the padding and stops at the unit, so "VmRSS:   20480 kB" gives 20480. Without
// such a line the result is 0.
long RssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// One endpoint socket on 127.0.0.1 (its replies are read and dropped by the generator).
struct EndpointSocket {
  // Port 0 lets the kernel pick a free port, so any number of calls can hold six sockets each
  // without a port plan; Port() reads back what was chosen.
  explicit EndpointSocket(asio::io_context& io) : socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The generator drains these sockets with synchronous receives. In blocking mode the first
    // empty socket would stop the packets of every call.
    socket.non_blocking(true);
  }
  int Port() const { return socket.local_endpoint().port(); }
  asio::ip::udp::socket socket;
  // Filled in once the relay's leg has a port, before the generator thread starts, so it needs no
  // lock. The RTCP sockets never get one, as they only receive.
  asio::ip::udp::endpoint to;
};

struct Call {
  std::shared_ptr<webrtc::connector::webrtcConn> conn;
  std::shared_ptr<retranslator::service> relay;
  common::async::Signal ctx;
  // All six exist whatever MEDIA is, so the generator can drain them without null checks.
  std::unique_ptr<EndpointSocket> audio, audioRtcp, video, videoRtcp, content, contentRtcp;
};

using fakes::MakeMedia;

// Builds a 12-byte RTP header (version 2, no padding, extension or CSRC, marker clear for a pt
// below 128) and filler payload. Sequence and timestamp go out big-endian: seq 0x0102 becomes
// bytes 01 02. The SSRC is the same for every stream; streams differ by socket and payload type.
std::vector<std::uint8_t> Rtp(std::uint8_t pt, std::uint16_t seq, std::uint32_t ts, std::size_t payload) {
  std::vector<std::uint8_t> p(12 + payload, 0x5A);
  p[0] = 0x80;
  p[1] = pt;
  p[2] = static_cast<std::uint8_t>(seq >> 8), p[3] = static_cast<std::uint8_t>(seq);
  p[4] = static_cast<std::uint8_t>(ts >> 24), p[5] = static_cast<std::uint8_t>(ts >> 16);
  p[6] = static_cast<std::uint8_t>(ts >> 8), p[7] = static_cast<std::uint8_t>(ts);
  p[8] = 0x12, p[9] = 0x34, p[10] = 0x56, p[11] = 0x78;
  return p;
}

// Runs a coroutine on io's threads and blocks the caller for its result; get() also rethrows what
// the coroutine threw. It needs a thread already inside io.run(), and is meant for the main
// thread, since an io thread waiting here could not serve the task.
template <class T>
T Await(asio::io_context& io, asio::awaitable<T> task) {
  return asio::co_spawn(io, std::move(task), asio::use_future).get();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: relay_calls_bench GRPC_PORT SIGNALLING_URL CALLS audio|video|content SECONDS [CORE]\n");
    return 2;
  }
  const std::string grpc = std::string("127.0.0.1:") + argv[1];
  const std::string url = argv[2];
  const int calls = std::atoi(argv[3]);
  const std::string media = argv[4];
  const int seconds = std::atoi(argv[5]);
  // -1 leaves the generator unpinned.
  const int generator_core = argc > 6 ? std::atoi(argv[6]) : -1;
  // "content" sets both flags, as the presentation comes on top of main video.
  const bool video = media != "audio", content = media == "content";

  logger::Logger log = logger::NewLoggerTo({}, 5);
  // Our io threads, named as the server names them.
  asio::io_context io;
  // Keeps run() from returning while nothing is queued, as between two Await calls; otherwise the
  // io threads would end before the first call is set up.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> io_threads;
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop changes it while the thread is still starting.
    io_threads.emplace_back([&io, i] {
      pthread_setname_np(pthread_self(), ("io-" + std::to_string(i)).c_str());
      io.run();
    });
  }
  // No thread runs this context: its sockets are used with synchronous calls only, so the
  // endpoints' work stays out of the io threads' CPU figures.
  asio::io_context endpoint_io;  // the endpoint sockets, used by the generator only

  grpcclients::ConnectionSettings settings;
  settings.addresses = {grpc};
  auto api = grpcclients::NewAPIClient(settings, "org-1", 5s);
  auto mc = grpcclients::NewMediaController(settings, 5000, "org-1", log);
  if (!api || !mc) {
    std::fprintf(stderr, "no gRPC client for %s\n", grpc.c_str());
    return 1;
  }
  std::shared_ptr<grpcclients::MediaController> controller = std::move(*mc);
  auto cfg = std::make_shared<config::Config>();
  cfg->SIP.HostInternalAddr = "127.0.0.1";
  cfg->GRPC.Host = "127.0.0.1";
  cfg->GRPC.Port = 1;

  // The baselines are taken after the io threads and gRPC clients exist, so their share is not
  // charged to the calls.
  const long rss_before = RssKiB();
  const auto threads_before = bench::ReadThreads(getpid()).size();
  std::vector<std::unique_ptr<Call>> all;
  const auto setup_start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto call = std::make_unique<Call>();
    webrtc::connector::Options options;
    options.peer.local_addresses = {"127.0.0.1"};
    call->conn = webrtc::connector::NewWebrtcConn(api->get(), log, options);
    webrtc::connector::ConnectionConfig config;
    config.UserID = "bench-" + std::to_string(i);
    config.Slug = "room";
    config.VideoCodec = config.ContentCodec = "video/VP8";
    config.AudioCodec = "audio/PCMU";
    config.TracksType = "rtp";
    config.TimeoutChecking = 30s;
    const webrtc::websocket::Config ws{url, 10, "3.1"};
    // The session must come first: its value goes into the subscription below and into the relay's
    // parameters.
    auto session = Await(io, call->conn->ConnectWS(config, ws, webrtc::websocket::MessageCallback{}));
    if (!session) {
      std::fprintf(stderr, "call %d: %s\n", i, session.error().Text().c_str());
      return 1;
    }
    (void)call->conn->SubscribeToConference(config.EventID, *session, "2.0");
    if (auto connected = Await(io, call->conn->ConnectWebRTC(config, ws)); !connected) {
      std::fprintf(stderr, "call %d: %s\n", i, connected.error().Text().c_str());
      return 1;
    }
    // Created before the parameters are filled in, because the ports the kernel picks are what
    // SipCreds tells the relay to send to.
    for (auto* s : {&call->audio, &call->audioRtcp, &call->video, &call->videoRtcp, &call->content, &call->contentRtcp}) {
      *s = std::make_unique<EndpointSocket>(endpoint_io);
    }
    retranslator::RetranslatorParams p;
    p.CallID = "call-" + std::to_string(i);
    p.EventID = std::make_shared<retranslator::AtomicText>(config.EventID);
    p.SignalingSessionID = std::make_shared<retranslator::AtomicText>(*session);
    p.IsCamEnabledSignal = std::make_shared<std::atomic<bool>>(false);
    p.IsReadyForPli = std::make_shared<std::atomic<bool>>(false);
    p.DTMFPayloadType = 101;
    p.SipTranslatorSessionID = "translator-session";
    p.AudioParams = MakeMedia("audio", "", 0, 0, "PCMU", 8000);
    // 97 here and 99 for the presentation are the payload types the generator writes into its
    // packets; change them together.
    if (video) p.VideoParams = MakeMedia("video", "main", 97, 98, "H264", 90000, 1280, 720, 30, 1024);
    if (content) p.ContentParams = MakeMedia("video", "content", 99, 100, "H264", 90000, 1920, 1080, 15, 768);
    auto& c = p.SipCreds;
    c.AudioSIPIP = c.AudioRTCPIP = c.VideoSIPIP = c.VideoRTCPIP = c.ContentSIPIP = c.ContentRTCPIP = "127.0.0.1";
    c.AudioSIPPort = call->audio->Port();
    c.AudioRTCPPort = call->audioRtcp->Port();
    c.VideoSIPPort = call->video->Port();
    c.VideoRTCPPort = call->videoRtcp->Port();
    c.ContentSIPPort = call->content->Port();
    c.ContentRTCPPort = call->contentRtcp->Port();
    p.WebRTC = call->conn;
    p.MediaController = controller;
    p.Config = cfg;
    p.Logger = log;
    // Work the relay posts to this executor runs on the two "io-N" threads, whose CPU is reported
    // as a group of its own.
    p.Executor = io.get_executor();
    auto made = retranslator::NewRetranslator(p);
    if (!made) {
      std::fprintf(stderr, "call %d: %s\n", i, made.error().Text().c_str());
      return 1;
    }
    // The concrete type is needed for the leg accessors below, which give the ports to send to.
    call->relay = std::dynamic_pointer_cast<retranslator::service>(*made);
    call->relay->StartRetranslator(call->ctx);
    call->relay->StartAudio(call->ctx);
    if (video) (void)call->relay->StartVideo(call->ctx, p.SignalingSessionID);
    if (content) {
      if (auto started = Await(io, call->relay->StartContentFromSIP(call->ctx)); !started) {
        std::fprintf(stderr, "call %d: content: %s\n", i, started.error().Text().c_str());
      }
    }
    const asio::ip::address local = asio::ip::make_address("127.0.0.1");
    // Read after the Start calls, and for video and content only when that media was asked for.
    call->audio->to = {local, call->relay->audioLeg()->stream()->LocalAddr().port()};
    if (video) call->video->to = {local, static_cast<unsigned short>(call->relay->videoLeg()->localPort())};
    if (content) call->content->to = {local, static_cast<unsigned short>(call->relay->contentLeg()->localPort())};
    all.push_back(std::move(call));
  }
  const double setup_s = std::chrono::duration<double>(Clock::now() - setup_start).count();

  // The endpoints: 20 ms audio packets (PCMU, 160 bytes), main video at about 880 kbit/s (two
  // 1100-byte packets per 20 ms), the presentation at about 440 kbit/s (one per 20 ms).
  std::atomic<bool> stop{false};
  // Uses all and its sockets by reference without a lock. That holds because the vector is
  // complete before this thread starts, and main leaves it alone until the join.
  std::thread generator([&] {
    pthread_setname_np(pthread_self(), "endpoint-gen");
    if (generator_core >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(generator_core, &set);
      pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    std::array<std::uint8_t, 2048> sink{};
    const auto start = Clock::now();
    for (std::uint32_t tick = 0; !stop.load(); ++tick) {
      for (auto& call : all) {
        boost::system::error_code ignored;
        // 20 ms at 8000 Hz is 160 samples, one byte each in PCMU, hence both 160s. The sequence
        // number wraps after 65536 ticks, about 22 minutes, as RTP allows.
        call->audio->socket.send_to(asio::buffer(Rtp(0, static_cast<std::uint16_t>(tick), tick * 160, 160)),
                                    call->audio->to, 0, ignored);
        if (video) {
          for (std::uint32_t k = 0; k < 2; ++k) {
            // Both packets of a tick share a timestamp, as parts of one frame, and take
            // consecutive sequence numbers: tick 3 sends 6 and 7. The step of 1800 is 20 ms of the
            // 90000 Hz clock.
            call->video->socket.send_to(asio::buffer(Rtp(97, static_cast<std::uint16_t>(2 * tick + k), tick * 1800, 1100)),
                                        call->video->to, 0, ignored);
          }
        }
        if (content) {
          call->content->socket.send_to(asio::buffer(Rtp(99, static_cast<std::uint16_t>(tick), tick * 1800, 1100)),
                                        call->content->to, 0, ignored);
        }
        for (auto* s : {call->audio.get(), call->audioRtcp.get(), call->video.get(), call->videoRtcp.get(),
                        call->content.get(), call->contentRtcp.get()}) {
          // An empty socket reports would-block and returns 0, which ends the loop. Longer
          // datagrams are cut to the sink's size, which does not matter as the bytes are dropped.
          while (s->socket.receive(asio::buffer(sink), 0, ignored) > 0) {}
        }
      }
      // The deadline is counted from start, not from now, so the time spent sending does not add
      // up to drift; a late tick is followed by shorter sleeps until the schedule is met again.
      std::this_thread::sleep_until(start + (tick + 1) * 20ms);
    }
  });

  std::this_thread::sleep_for(3s);  // warm-up: outputs opened, queues filled
  const auto before = bench::ReadThreads(getpid());
  const auto window_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = bench::ReadThreads(getpid());
  const double wall = std::chrono::duration<double>(Clock::now() - window_start).count();
  // Read while the generator still sends and every call is up, so it shows the loaded state.
  const long rss = RssKiB();
  stop = true;
  generator.join();

  std::printf("calls %d, media %s, window %.1f s, set-up %.1f s (%.0f ms per call)\n", calls, media.c_str(), wall, setup_s,
              1000 * setup_s / calls);
  bench::PrintCpuByGroup(getpid(), before, after, wall, calls);
  // The generator was started after the thread baseline, so it counts among the added threads:
  // with 10 calls it accounts for 0.1 per call.
  std::printf("  RSS %.0f kB per call (%ld kB before the calls, %ld kB with them), threads %.1f per call (%zu before, %zu with them)\n",
              static_cast<double>(rss - rss_before) / calls, rss_before, rss,
              static_cast<double>(after.size() - threads_before) / calls, threads_before, after.size());
  // _exit at the end does not flush stdio, so a report sent to a pipe or file would be lost
  // without this.
  std::fflush(stdout);

  // Every relay is told to close before any is waited for, so the shutdowns can overlap.
  for (auto& call : all) {
    call->ctx.Close();
    call->relay->CloseRetranslator();
  }
  for (auto& call : all) {
    // The relay holds the same connection, so it goes idle before the connection is dropped. The
    // io threads must still be running here, as Await depends on them.
    call->relay->WaitIdle();
    Await(io, call->conn->Disconnect());
  }
  work.reset();
  // Makes run() return even if handlers are still queued, so the joins below do not wait for them.
  io.stop();
  for (auto& t : io_threads) t.join();
  // Ends the process without running the destructors of main's locals or of static objects.
  _exit(0);
}
