// Media set-up time of the platform link: from ConnectWS to the first audio packet heard at
// the fake platform's answering webrtcbin, against two bare webrtcbins (our peer and the
// answerer, the offer handed over directly) negotiating the same six-transceiver offer, in
// the same run. Then the steady state of one audio-only connection with 50 packets/s each way:
// the process CPU and the threads it adds, beside the same for the two bare webrtcbins. Both
// ends live in this process, so each figure covers one peer and its far end.
//
//   webrtc_setup_bench [set-ups]

#include <dirent.h>
#include <glib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "pkg/common/async/test_util.h"
#include "pkg/grpcclients/api_client.h"
#include "pkg/webrtc/connector/connector.h"
#include "test/fakes/fake_api_clients.h"
#include "test/fakes/fake_server.h"
#include "test/fakes/platform/answerer.h"
#include "test/fakes/platform/media_check.h"
#include "test/fakes/platform/signalling_server.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace webrtc;

namespace {

template <class T>
T Await(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
}


// Writes 20 ms packets until the far end has one; false after 10 s.
template <class Write>
bool UntilHeard(fakes::platform::Answerer& answerer, Write write) {
  for (int i = 0; i < 500; ++i) {
    write(fakes::platform::AudioPacket(i));
    if (answerer.WaitReceived("1", 1, 20ms)) return true;
  }
  return false;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Threads now, without the idle ones GLib's shared pool keeps for later streaming tasks.
size_t BusyThreads() {
  g_thread_pool_stop_unused_threads();
  std::this_thread::sleep_for(200ms);  // the released threads exit
  return fakes::platform::ThreadCount();
}

// Process CPU in percent of one core over `seconds`, writing one 20 ms packet every 20 ms
// through `write` (nothing when it is empty).
template <class Write>
double CpuPercentAt50PacketsPerSecond(int seconds, Write write) {
  const double cpu = CpuSeconds();
  const auto start = Clock::now();
  for (int i = 0; i < 50 * seconds; ++i) {
    write(fakes::platform::AudioPacket(i));
    std::this_thread::sleep_until(start + (i + 1) * 20ms);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return 100 * (CpuSeconds() - cpu) / wall;
}

struct Steady {
  double cpu_percent;
  long threads;
};

void Report(const char* name, const Steady& s) {
  std::printf("%-28s CPU %.1f %% of a core above idle, %ld threads\n", name, s.cpu_percent, s.threads);
}

void Report(const char* name, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-28s no successful set-up\n", name);
    return;
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  std::printf("%-28s n=%zu p50=%.1f ms p99=%.1f ms\n", name, ms.size(), at(0.5), at(0.99));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  common::async::testing::Threads threads(2);
  logger::Logger log = logger::NewLoggerTo({}, 5);

  fakes::FakeApiClients api;
  auto api_server = fakes::FakeServer::Start({&api});
  proto::TicketResponse ticket;
  ticket.set_ticket("bench");
  api.Reply("GetTicket", ticket);
  grpcclients::ConnectionSettings settings;
  settings.addresses = {api_server->Address()};
  auto api_client = std::move(*grpcclients::NewAPIClient(settings, "org", 5s));
  auto signalling = fakes::platform::SignallingServer::Start();
  std::shared_ptr<fakes::platform::Answerer> answerer;
  signalling->SetOfferAnswerer([&](const std::string& offer) {
    answerer = std::make_shared<fakes::platform::Answerer>(fakes::platform::AnswererOptions{.send_video = false});
    return answerer->Answer(offer);
  });
  websocket::Config ws_config{signalling->Url(), 10, "1"};
  connector::Options options;
  options.peer.local_addresses = {"127.0.0.1"};

  std::vector<double> ours, bare;
  const int seconds = 10;
  auto nothing = [](const std::vector<uint8_t>&) {};
  const size_t idle_threads = BusyThreads();
  const double idle_cpu = CpuPercentAt50PacketsPerSecond(seconds, nothing);
  Steady ours_steady{}, bare_steady{};
  for (int r = 0; r < rounds; ++r) {
    const bool steady = r == rounds - 1;  // the last round also measures the steady state
    // Ours: the whole platform link.
    {
      auto conn = connector::NewWebrtcConn(api_client.get(), log, options);
      connector::ConnectionConfig config;
      config.UserID = "u";
      config.EventID = "e";
      config.VideoCodec = config.ContentCodec = "video/VP8";
      config.AudioCodec = "audio/PCMU";
      config.TracksType = "rtp";
      config.TimeoutChecking = 20s;
      websocket::MessageCallback none;
      const auto start = Clock::now();
      bool ok = Await(threads.io, conn->ConnectWS(config, ws_config, none)).has_value() &&
                Await(threads.io, conn->ConnectWebRTC(config, ws_config)).has_value() &&
                UntilHeard(*answerer, [&](const std::vector<uint8_t>& p) { (void)conn->WriteMainAudioBytes(p); });
      if (ok) ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (ok && steady) {
        auto write = [&](const std::vector<uint8_t>& p) { (void)conn->WriteMainAudioBytes(p); };
        ours_steady.cpu_percent = CpuPercentAt50PacketsPerSecond(seconds, write) - idle_cpu;
        ours_steady.threads = static_cast<long>(BusyThreads()) - static_cast<long>(idle_threads);
      }
      Await(threads.io, conn->Disconnect());
      answerer.reset();
    }
    // The peer: two bare webrtcbins, the offer handed over directly.
    {
      fakes::platform::Answerer far({.send_video = false});
      const auto start = Clock::now();
      auto built = peer::Client::NewClient("video/VP8", "video/VP8", "audio/PCMU", "rtp", 0, {}, log,
                                           std::make_shared<std::atomic<bool>>(false), options.peer);
      if (!built) continue;
      auto answer = far.Answer(built->offer);
      bool ok = answer && Await(threads.io, built->client->SetRemoteSDP(*answer, 20s)).has_value() &&
                UntilHeard(far, [&](const std::vector<uint8_t>& p) { (void)built->client->WriteBytes(p, model::kAudioMain); });
      if (ok) bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (ok && steady) {
        auto write = [&](const std::vector<uint8_t>& p) { (void)built->client->WriteBytes(p, model::kAudioMain); };
        bare_steady.cpu_percent = CpuPercentAt50PacketsPerSecond(seconds, write) - idle_cpu;
        bare_steady.threads = static_cast<long>(BusyThreads()) - static_cast<long>(idle_threads);
      }
      built->client->Stop();
    }
  }
  Report("ours (ConnectWS..first audio)", ours);
  Report("two bare webrtcbins", bare);
  std::printf("steady state, one audio-only peer and its far end, 50 packets/s each way, %d s (idle: %.1f %%, %zu threads):\n",
              seconds, idle_cpu, idle_threads);
  Report("ours", ours_steady);
  Report("two bare webrtcbins", bare_steady);
  return 0;
}
