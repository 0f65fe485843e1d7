// One relay hop of RTP over loopback, four ways in one run: a plain recvfrom/sendto echo, a
// recvmmsg/sendmmsg echo, our media stream with the codec's parse, the normaliser and Send,
// and the same on receive batches sent with SendBatch, as the plain-UDP legs of the relay do. A generator, the relay and a sink each run on a core of their own. Throughput is
// packets relayed per CPU second of the relaying thread under a flood; latency is measured
// at a paced rate, from the generator's send to the sink's receive.
//
//   rtp_relay_bench [--packets N] [--rate PPS] [--seconds S]

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "pkg/sipua/media/rtp/packet.h"
#include "pkg/sipua/media/rtp/stream.h"
#include "tools/pkg/rtpnormalizer/rtp_normalizer.h"

namespace {

namespace asio = boost::asio;
namespace rtp = sipua::media::rtp;

constexpr std::size_t kPacketSize = 172;  // 12-byte header and 20 ms of G.711
constexpr std::size_t kStopSize = 1;      // the datagram that ends a relay

std::int64_t MonoNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
void Pin(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

int UdpSocket(sockaddr_in& bound) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  timeval tv{0, 300'000};  // the sink notices the end of a run by 300 ms of silence
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

struct RelayResult {
  std::uint64_t relayed = 0;
  double cpu_seconds = 0;
};

// A relay reads from its own socket and sends everything to `sink` until a stop datagram.
using Relay = std::function<RelayResult(int core, const sockaddr_in& sink, std::promise<sockaddr_in>& ready)>;

// The pinned echo's blocking socket, its address handed to the generator.
int EchoSocket(int core, std::promise<sockaddr_in>& ready) {
  Pin(core);
  sockaddr_in self{};
  const int fd = UdpSocket(self);
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  ready.set_value(self);
  return fd;
}

RelayResult RecvfromEcho(int core, const sockaddr_in& sink, std::promise<sockaddr_in>& ready) {
  const int fd = EchoSocket(core, ready);
  RelayResult r;
  const double start = ThreadCpuSeconds();
  char buf[2048];
  for (;;) {
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, nullptr, nullptr);
    if (n == static_cast<ssize_t>(kStopSize)) break;
    if (n <= 0) continue;
    ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&sink), sizeof sink);
    ++r.relayed;
  }
  r.cpu_seconds = ThreadCpuSeconds() - start;
  ::close(fd);
  return r;
}

RelayResult MmsgEcho(int core, const sockaddr_in& sink, std::promise<sockaddr_in>& ready) {
  const int fd = EchoSocket(core, ready);
  constexpr int kBatch = 64;
  static char bufs[kBatch][2048];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  RelayResult r;
  const double start = ThreadCpuSeconds();
  for (bool stop = false; !stop;) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i], sizeof bufs[i]};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    int out = 0;
    for (int i = 0; i < n; ++i) {
      if (msgs[i].msg_len == kStopSize) {
        stop = true;
        break;
      }
      iov[out] = {bufs[i], msgs[i].msg_len};
      msgs[out].msg_hdr = {};
      msgs[out].msg_hdr.msg_name = const_cast<sockaddr_in*>(&sink);
      msgs[out].msg_hdr.msg_namelen = sizeof sink;
      msgs[out].msg_hdr.msg_iov = &iov[out];
      msgs[out].msg_hdr.msg_iovlen = 1;
      ++out;
    }
    if (out > 0) ::sendmmsg(fd, msgs, static_cast<unsigned>(out), 0);
    r.relayed += static_cast<std::uint64_t>(out);
  }
  r.cpu_seconds = ThreadCpuSeconds() - start;
  ::close(fd);
  return r;
}

// Starts `stream`'s read loop, tells the generator its address and runs `io` until the stream
// stops it: the CPU seconds of this thread meanwhile.
double ServeStream(asio::io_context& io, rtp::RTPStreamController& stream, std::promise<sockaddr_in>& ready) {
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  self.sin_port = htons(stream.LocalAddr().port());
  stream.AsyncRead(common::async::Signal());
  ready.set_value(self);
  const double start = ThreadCpuSeconds();
  io.run();
  return ThreadCpuSeconds() - start;
}

// Our hop: the stream's read loop, a copy of exactly the datagram's length, the codec's
// parse, the normaliser's rewrite of sequence number and timestamp, and Send.
RelayResult OurStream(int core, const sockaddr_in& sink, std::promise<sockaddr_in>& ready) {
  Pin(core);
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  rtpnormalizer::RTPNormalizer normalizer(logger::Logger(), 8000);
  const rtp::Endpoint to(asio::ip::make_address_v4(ntohl(sink.sin_addr.s_addr)), ntohs(sink.sin_port));
  RelayResult r;
  std::shared_ptr<rtp::RTPStreamController> stream;
  auto made = rtp::NewRtpUDPStream(io.get_executor(), "127.0.0.1", 0, 0, 3,
                                   [&](std::span<const std::uint8_t> d, const rtp::Endpoint&) {
                                     if (d.size() == kStopSize) {
                                       stream->Close();
                                       work.reset();
                                       return;
                                     }
                                     rtp::Datagram copy = rtp::CopyDatagram(d);
                                     auto packet = rtp::Parse(*copy);
                                     if (!packet) return;
                                     const auto [seq, ts] = normalizer.Normalize(packet->SequenceNumber, packet->Timestamp);
                                     rtp::WriteSequenceNumber(*copy, seq);
                                     rtp::WriteTimestamp(*copy, ts);
                                     if (stream->Send(*copy, to)) ++r.relayed;
                                   });
  if (!made) std::abort();
  stream = *made;
  r.cpu_seconds = ServeStream(io, *stream, ready);
  return r;
}

// The plain-UDP legs' hop (main video and content): each receive batch handled on the read
// task that took it, parsed and renumbered in place in the stream's own buffers, and sent on
// with one SendBatch (sendmmsg).
RelayResult OurBatchedStream(int core, const sockaddr_in& sink, std::promise<sockaddr_in>& ready) {
  Pin(core);
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  rtpnormalizer::RTPNormalizer normalizer(logger::Logger(), 90000);
  const rtp::Endpoint to(asio::ip::make_address_v4(ntohl(sink.sin_addr.s_addr)), ntohs(sink.sin_port));
  RelayResult r;
  std::shared_ptr<rtp::RTPStreamController> stream;
  auto made = rtp::NewRtpUDPStream(io.get_executor(), "127.0.0.1", 0, 0, 3, [&](const rtp::ReceivedBatch& batch) {
    std::array<rtp::OutDatagram, 32> out;
    std::size_t n = 0;
    bool stop = false;
    for (std::size_t i = 0; i < batch.size() && n < out.size(); ++i) {
      auto d = batch[i];
      if (d.size() == kStopSize) {
        stop = true;
        break;
      }
      auto packet = rtp::Parse(d);
      if (!packet) continue;
      const auto [seq, ts] = normalizer.Normalize(packet->SequenceNumber, packet->Timestamp);
      rtp::WriteSequenceNumber(d, seq);
      rtp::WriteTimestamp(d, ts);
      out[n++] = {d, to};
    }
    if (n > 0) {
      if (auto sent = stream->SendBatch(std::span(out.data(), n))) r.relayed += *sent;
    }
    if (stop) {
      stream->Close();
      work.reset();
    }
  });
  if (!made) std::abort();
  stream = *made;
  r.cpu_seconds = ServeStream(io, *stream, ready);
  return r;
}

struct Run {
  RelayResult relay;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::vector<std::int64_t> latencies;  // ns, paced phase only
};

// Floods `packets` through the relay, then sends `paced` more at `rate` per second.
Run Measure(const Relay& relay, int gen_core, int relay_core, int sink_core, std::uint64_t packets,
            std::uint64_t paced, std::uint64_t rate) {
  Run run;
  sockaddr_in sink_addr{};
  const int sink_fd = UdpSocket(sink_addr);
  std::atomic<bool> paced_phase{false};
  std::atomic<bool> sink_stop{false};
  std::thread sink([&] {
    Pin(sink_core);
    char buf[2048];
    run.latencies.reserve(paced);
    while (!sink_stop.load()) {
      const ssize_t n = ::recv(sink_fd, buf, sizeof buf, 0);
      if (n < static_cast<ssize_t>(rtp::kHeaderSize + 8)) continue;
      ++run.received;
      std::int64_t sent_at;
      std::memcpy(&sent_at, buf + rtp::kHeaderSize, sizeof sent_at);
      if (paced_phase.load(std::memory_order_relaxed) && sent_at > 0) run.latencies.push_back(MonoNanos() - sent_at);
    }
  });
  std::promise<sockaddr_in> ready;
  auto relay_addr_future = ready.get_future();
  auto relay_done = std::async(std::launch::async, [&] { return relay(relay_core, sink_addr, ready); });
  const sockaddr_in relay_addr = relay_addr_future.get();

  std::thread generator([&] {
    Pin(gen_core);
    sockaddr_in self{};
    const int fd = UdpSocket(self);
    std::uint8_t buf[kPacketSize] = {0x80, 0x00};
    auto send_one = [&](std::uint64_t i, bool stamp) {
      rtp::WriteSequenceNumber(buf, static_cast<std::uint16_t>(i));
      rtp::WriteTimestamp(buf, static_cast<std::uint32_t>(i * 160));
      rtp::WriteSSRC(buf, 0x5EED);
      const std::int64_t now = stamp ? MonoNanos() : 0;
      std::memcpy(buf + rtp::kHeaderSize, &now, sizeof now);
      ::sendto(fd, buf, sizeof buf, 0, reinterpret_cast<const sockaddr*>(&relay_addr), sizeof relay_addr);
      ++run.sent;
    };
    for (std::uint64_t i = 0; i < packets; ++i) send_one(i, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the flood drain
    paced_phase.store(true);
    const std::int64_t gap = 1'000'000'000LL / static_cast<std::int64_t>(rate);
    std::int64_t next = MonoNanos();
    for (std::uint64_t i = 0; i < paced; ++i) {
      while (MonoNanos() < next) {
      }
      send_one(packets + i, true);
      next += gap;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const char stop = 0;
    ::sendto(fd, &stop, kStopSize, 0, reinterpret_cast<const sockaddr*>(&relay_addr), sizeof relay_addr);
    ::close(fd);
  });
  generator.join();
  run.relay = relay_done.get();
  sink_stop.store(true);
  sink.join();
  ::close(sink_fd);
  return run;
}

double Percentile(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t packets = 1'000'000, rate = 20'000, seconds = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::uint64_t v = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--packets") packets = v;
    if (flag == "--rate") rate = v;
    if (flag == "--seconds") seconds = v;
  }
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cores.push_back(c);
  if (cores.size() < 3) {
    std::fprintf(stderr, "rtp_relay_bench: needs three cores, has %zu\n", cores.size());
    return 1;
  }
  const int gen = cores[0], relay = cores[1], sink = cores[2];
  std::printf("cores: generator %d, relay %d, sink %d; flood of %lu packets of %zu bytes, then %lu pps for %lu s\n",
              gen, relay, sink, static_cast<unsigned long>(packets), kPacketSize, static_cast<unsigned long>(rate),
              static_cast<unsigned long>(seconds));
  struct Named {
    const char* name;
    Relay relay;
  };
  const std::vector<Named> relays = {{"recvfrom/sendto echo", RecvfromEcho},
                                     {"recvmmsg/sendmmsg echo", MmsgEcho},
                                     {"ours (stream+parse+normaliser+Send)", OurStream},
                                     {"ours batched (plain-UDP legs: SendBatch)", OurBatchedStream}};
  std::vector<double> pps, p50, p99;
  std::printf("%-38s %12s %10s %10s %9s %9s\n", "relay", "pkts/cpu-s", "relayed", "cpu s", "p50 us", "p99 us");
  for (const auto& r : relays) {
    const Run run = Measure(r.relay, gen, relay, sink, packets, rate * seconds, rate);
    pps.push_back(static_cast<double>(run.relay.relayed) / run.relay.cpu_seconds);
    p50.push_back(Percentile(run.latencies, 0.50));
    p99.push_back(Percentile(run.latencies, 0.99));
    std::printf("%-38s %12.0f %10lu %10.3f %9.1f %9.1f\n", r.name, pps.back(),
                static_cast<unsigned long>(run.relay.relayed), run.relay.cpu_seconds, p50.back(), p99.back());
  }
  std::printf("ours / recvfrom echo: %.2fx   ours / recvmmsg echo: %.2fx\n", pps[2] / pps[0], pps[2] / pps[1]);
  std::printf("added latency against the recvfrom echo: p50 %+.1f us, p99 %+.1f us\n", p50[2] - p50[0], p99[2] - p99[0]);
  std::printf("ours batched / recvfrom echo: %.2fx   ours batched / recvmmsg echo: %.2fx\n", pps[3] / pps[0],
              pps[3] / pps[1]);
  std::printf("added latency of ours batched against the recvmmsg echo: p50 %+.1f us, p99 %+.1f us\n", p50[3] - p50[1],
              p99[3] - p99[1]);
  return 0;
}
