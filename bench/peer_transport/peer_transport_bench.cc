// Established calls' audio both ways through a WebRTC peer, the call's whole client (peer::Client)
// beside its bare transport (libnice, OpenSSL DTLS-SRTP, libsrtp, the three data channels on
// usrsctp): per call a peer of the chosen
// kind in this process, answered by a webrtcbin of the fake platform's in a child process of
// this program (its own cores), which sends its 50 packets a second of tone back and counts
// what reaches its mid "1". One thread of ours ("io-0", as the relay's io threads are named)
// writes every call's 20 ms PCMU packet in turn, as the relay's legs do; the peer's receive
// side counts the packets it hands up. After a warm-up, the CPU of every thread over the
// window (bench/thread_cpu: ours, the peer's), threads, fds and RSS per call, packets lost
// both ways.
//
//   peer_transport_bench KIND CALLS SECONDS [ANSWER_CORES]     KIND: client | own
//   peer_transport_bench answer        (the child: offers in on stdin, answers out, one a line)

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/thread_cpu/thread_cpu.h"
#include "pkg/webrtc/model/messages.h"
#include "pkg/webrtc/peer/client.h"
#include "pkg/webrtc/peer/session_description.h"
#include "pkg/webrtc/peer/transport.h"
#include "test/fakes/platform/answerer.h"
#include "test/tools/process/process.h"
#include "tools/pkg/logger/logger.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using webrtc::peer::Transport;

namespace {

long RssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}
size_t Fds() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += !e.path().empty();
  return n;
}

// The child: one webrtcbin answerer per offer line; "count" prints the packets all of them
// received on mid "1".
int Answer() {
  std::vector<std::unique_ptr<fakes::platform::Answerer>> answerers;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "count") {
      size_t packets = 0;
      for (const auto& a : answerers) packets += a->CountReceived("1").packets;
      std::cout << packets << std::endl;
      continue;
    }
    fakes::platform::AnswererOptions options;
    options.send_video = false;
    auto a = std::make_unique<fakes::platform::Answerer>(options);
    auto answer = a->Answer(line);
    std::cout << (answer ? *answer : "") << std::endl;
    answerers.push_back(std::move(a));
  }
  return 0;
}

// One call's peer, either kind: writes mid "1"'s packets, counts the audio it receives.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual std::string Offer() = 0;
  virtual bool Connect(const std::string& answer) = 0;
  virtual void Write(std::span<const uint8_t> packet) = 0;
  virtual void Stop() = 0;
  std::atomic<uint64_t> received{0};
};

class Counter : public webrtc::peer::PacketReceiver {
 public:
  explicit Counter(std::atomic<uint64_t>& n) : n_(n) {}
  void OnPacket(std::span<uint8_t>) override { n_.fetch_add(1, std::memory_order_relaxed); }
  void OnNewStream() override {}

 private:
  std::atomic<uint64_t>& n_;
};

class ClientPeer : public Peer {
 public:
  ClientPeer(asio::io_context& io, logger::Logger log) : io_(io), log_(std::move(log)) {}
  std::string Offer() override {
    webrtc::peer::Options options;
    options.local_addresses = {"127.0.0.1"};
    auto built = webrtc::peer::Client::NewClient("video/VP8", "video/VP8", "audio/PCMU", "rtp", 0, {}, log_,
                                                 std::make_shared<std::atomic<bool>>(false), options);
    if (!built) return "";
    client_ = built->client;
    client_->SetAudioReceiver(std::make_shared<Counter>(received));
    return built->offer;
  }
  bool Connect(const std::string& answer) override {
    auto done = asio::co_spawn(io_, client_->SetRemoteSDP(answer, 30s), asio::use_future).get();
    return done.has_value();
  }
  void Write(std::span<const uint8_t> packet) override { (void)client_->WriteBytes(packet, webrtc::model::kAudioMain); }
  void Stop() override { client_->Stop(); }

 private:
  asio::io_context& io_;
  logger::Logger log_;
  std::shared_ptr<webrtc::peer::Client> client_;
};

class OwnPeer : public Peer, public webrtc::peer::TransportListener {
 public:
  explicit OwnPeer(logger::Logger log) : log_(std::move(log)) {}
  std::string Offer() override {
    webrtc::peer::TransportOptions options;
    options.local_addresses = {"127.0.0.1"};
    options.data_channels = {"vad", "stats", "speed"};  // as the peer announces them
    auto t = Transport::New(log_, options, this);
    if (!t) return "";
    transport_ = std::move(*t);
    using webrtc::peer::OfferSection;
    const std::vector<webrtc::peer::SdpCodec> pcmu = {{0, "PCMU", 8000, 0, ""}};
    const std::vector<webrtc::peer::SdpCodec> vp8 = {{96, "VP8", 90000, 0, ""}};
    std::random_device random;
    ssrc_ = random() | 1u;
    const std::vector<OfferSection> sections = {
        {"0", "audio", "recvonly", pcmu, 0},           {"1", "audio", "sendonly", pcmu, ssrc_},
        {"2", "audio", "sendonly", pcmu, random() | 1u}, {"3", "video", "sendonly", vp8, random() | 1u},
        {"4", "video", "sendonly", vp8, random() | 1u}, {"5", "video", "recvonly", vp8, 0},
        {"6", "application", "", {}, 0}};
    auto offer = webrtc::model::CompressSessionDescription(
        {"offer", webrtc::peer::WriteOffer(transport_->Local(), sections, "bench", random())});
    return offer ? *offer : "";
  }
  bool Connect(const std::string& compressed) override {
    auto answer = webrtc::model::DecompressSessionDescription(compressed);
    if (!answer) return false;
    auto read = webrtc::peer::ReadAnswer(answer->SDP);
    if (!read || !transport_->Start(read->transport)) return false;
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return done_; }) && transport_->Secure();
  }
  void Write(std::span<const uint8_t> packet) override {
    uint8_t out[1500];
    std::copy(packet.begin(), packet.end(), out);
    for (int k = 0; k < 4; ++k) out[8 + k] = static_cast<uint8_t>(ssrc_ >> (24 - 8 * k));
    out[1] = static_cast<uint8_t>(out[1] & 0x80);  // PCMU
    (void)transport_->SendRtp({out, packet.size()});
  }
  void Stop() override { transport_->Stop(); }

  void OnRtp(std::span<uint8_t>) override { received.fetch_add(1, std::memory_order_relaxed); }
  void OnRtcp(std::span<uint8_t>) override {}
  void OnIceConnected() override {}
  void OnSecure() override { Settle(); }
  void OnFailed(const std::string&) override { Settle(); }

 private:
  void Settle() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    changed_.notify_all();
  }
  logger::Logger log_;
  std::unique_ptr<Transport> transport_;
  uint32_t ssrc_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  bool done_ = false;
};

std::vector<uint8_t> Packet(uint16_t seq, uint32_t ts) {
  std::vector<uint8_t> p(12 + 160, 0xD5);
  p[0] = 0x80;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(seq >> 8), p[3] = static_cast<uint8_t>(seq);
  p[4] = static_cast<uint8_t>(ts >> 24), p[5] = static_cast<uint8_t>(ts >> 16);
  p[6] = static_cast<uint8_t>(ts >> 8), p[7] = static_cast<uint8_t>(ts);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "answer") return Answer();
  if (argc < 4) {
    std::fprintf(stderr, "usage: peer_transport_bench client|own CALLS SECONDS [ANSWER_CORES]\n");
    return 2;
  }
  const std::string kind = argv[1];
  const int calls = std::atoi(argv[2]);
  const int seconds = std::atoi(argv[3]);
  const std::string answer_cores = argc > 4 ? argv[4] : "";
  std::vector<std::string> child = {"/proc/self/exe", "answer"};
  if (!answer_cores.empty()) child = {"taskset", "-c", answer_cores, std::filesystem::read_symlink("/proc/self/exe"), "answer"};
  auto answerer = testproc::Process::Start(child, {.pipe_stdout = true, .pipe_stderr = false, .log = {}, .pipe_stdin = true});
  if (!answerer) {
    std::fprintf(stderr, "no answering process\n");
    return 1;
  }
  logger::Logger log = logger::NewLoggerTo({}, 5);
  asio::io_context io;  // SetRemoteSDP's task
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&] {
    pthread_setname_np(pthread_self(), "io-1");
    io.run();
  });

  const long rss_before = RssKiB();
  const size_t threads_before = bench::ReadThreads(getpid()).size(), fds_before = Fds();
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < calls; ++i) {
    std::unique_ptr<Peer> peer;
    if (kind == "own") {
      peer = std::make_unique<OwnPeer>(log);
    } else {
      peer = std::make_unique<ClientPeer>(io, log);
    }
    const std::string offer = peer->Offer();
    std::optional<std::string> answer;
    if (!offer.empty() && answerer->WriteLine(offer)) answer = answerer->ReadLine(testproc::Process::kStdout, 30s);
    if (!answer || answer->empty() || !peer->Connect(*answer)) {
      std::fprintf(stderr, "call %d was not set up\n", i);
      answerer->CloseStdin();
      std::_Exit(1);
    }
    peers.push_back(std::move(peer));
  }

  // Our writer: each call's packet every 20 ms, as a relay leg hands them on.
  std::atomic<bool> writing{true};
  std::atomic<uint64_t> written{0};
  std::thread writer([&] {
    pthread_setname_np(pthread_self(), "io-0");
    uint16_t seq = 1;
    uint32_t ts = 1000;
    auto next = Clock::now();
    while (writing.load()) {
      const auto packet = Packet(seq++, ts);
      ts += 160;
      for (auto& p : peers) p->Write(packet);
      written.fetch_add(peers.size());
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  });
  auto count_at_answerer = [&]() -> uint64_t {
    if (!answerer->WriteLine("count")) return 0;
    auto line = answerer->ReadLine(testproc::Process::kStdout, 30s);
    return line ? std::strtoull(line->c_str(), nullptr, 10) : 0;
  };
  std::this_thread::sleep_for(3s);  // warm-up

  uint64_t received0 = 0;
  for (auto& p : peers) received0 += p->received.load();
  const auto before = bench::ReadThreads(getpid());
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = bench::ReadThreads(getpid());
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  uint64_t received1 = 0;
  for (auto& p : peers) received1 += p->received.load();
  // Every packet written since the first call was up, against what reached the answerer.
  writing.store(false);
  writer.join();
  std::this_thread::sleep_for(500ms);  // the last packets' way there
  const uint64_t sent = written.load(), arrived = count_at_answerer();

  std::printf("%s, %d calls: window %.1f s\n", kind.c_str(), calls, wall);
  bench::PrintCpuByGroup(getpid(), before, after, wall, calls);
  std::printf("  threads %.2f per call (%zu before the calls, %zu with them), fds %.2f per call, RSS %.2f MB per call\n",
              double(after.size() - threads_before) / calls, threads_before, after.size(),
              double(Fds() - fds_before) / calls, (RssKiB() - rss_before) / 1024.0 / calls);
  const double expected_in = 50.0 * wall * calls;
  std::printf("  to the answerer over the whole run: %llu of %llu packets written arrived (%.3f %% lost); from it: %llu received,"
              " %.0f expected at 50 a second (%.3f %%)\n",
              static_cast<unsigned long long>(arrived), static_cast<unsigned long long>(sent),
              sent ? 100.0 * (1.0 - double(arrived) / double(sent)) : 0.0,
              static_cast<unsigned long long>(received1 - received0), expected_in,
              100.0 * double(received1 - received0) / expected_in);
  std::fflush(stdout);
  // No stop of the peers: the process ends (the stops are not what this bench
  // measures); the answerer ends with its input.
  answerer->CloseStdin();
  std::_Exit(0);  // GStreamer's threads outlive main
}
