// Datagrams per second through the transport layer (receive, parse, stamp, hand up, Send the
// answer) against a plain Asio UDP echo, both on the same cores and both loaded by the same
// SIPp OPTIONS driver in one run. The layer answers 200 statelessly (sipprobe's answering
// mode, logger at warning as call control runs it); the echo sends every datagram back as it
// came, and SIPp's scenario takes the echoed OPTIONS as the answer.
//
//   transport_udp_bench SOURCE_DIR [calls] [server cores] [driver cores]

#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "pkg/common/async/spawn.h"
#include "pkg/sipstack/transport/layer.h"
#include "test/tools/process/process.h"
#include "test/util/files.h"
#include "test/tools/sipprobe/probe.h"

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Sizes both the Server's thread pool and the number of receives Echo keeps outstanding, so with 2
// there is one receive per thread.
constexpr int kServerThreads = 2;

// Turns a core list into numbers: "2-3" gives {2, 3} with both ends included, "5" gives {5}.
// std::stoi throws on text that doesn't start with a number, which ends the benchmark before any
// load runs.
std::vector<int> Cores(const std::string& list) {
  std::vector<int> out;
  int first = -1;
  if (auto dash = list.find('-'); dash != std::string::npos) {
    first = std::stoi(list.substr(0, dash));
    for (int c = first; c <= std::stoi(list.substr(dash + 1)); ++c) out.push_back(c);
  } else {
    out.push_back(std::stoi(list));
  }
  return out;
}

// The io_context on `threads` threads pinned to `cores`.
struct Server {
  // The threads start in the constructor body, when io, work and the vector are already built. The
  // work guard keeps run() from returning while nothing is pending yet, since the sockets are only
  // opened after the Server exists.
  Server(const std::vector<int>& cores) : work(io.get_executor()) {
    for (int i = 0; i < kServerThreads; ++i) {
      threads.emplace_back([this] { io.run(); });
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int c : cores) CPU_SET(c, &set);
      // The mask is set from outside on a thread that is already running. Each thread gets the
      // whole core set rather than one core of its own, so the kernel may still move it within the
      // set.
      pthread_setaffinity_np(threads.back().native_handle(), sizeof set, &set);
    }
  }
  // Joins the threads, so once it returns no handler is running and whatever the handlers point to
  // can be destroyed. It has to be called before the Server goes out of scope, because destroying
  // a joinable std::thread ends the process.
  void Stop() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  // Declared before work, which is built from its executor and destroyed before it.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
};

// The physical limit: receive a datagram, send it back, one outstanding receive per thread.
class Echo {
 public:
  Echo(asio::io_context& io) : socket_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    const int size = 4 << 20;
    // 4 << 20 is 4194304 bytes. The FORCE form may exceed the system's receive buffer limit but
    // needs CAP_NET_ADMIN; without that the call fails and the socket keeps its default buffer.
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    for (int i = 0; i < kServerThreads; ++i) Loop(std::make_shared<Slot>());
  }
  unsigned short Port() const { return socket_.local_endpoint().port(); }

 private:
  struct Slot {
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
    char buf[65536];
    udp::endpoint from;
  };
  // One receive at a time per slot: the handler sends the n bytes back to the sender and only then
  // receives again, so the buffer is never overwritten while it is being sent. The lambda's copy
  // of the shared_ptr keeps the slot alive between rounds; a receive error ends the chain and
  // releases it.
  void Loop(std::shared_ptr<Slot> slot) {
    socket_.async_receive_from(asio::buffer(slot->buf), slot->from, [this, slot](auto ec, std::size_t n) {
      if (ec) return;
      boost::system::error_code ignored;
      socket_.send_to(asio::buffer(slot->buf, n), slot->from, 0, ignored);
      Loop(slot);
    });
  }
  udp::socket socket_;
};

// The defaults are also the result when SIPp can't be started; main turns zero seconds into a rate
// of 0 instead of dividing by it.
struct Figures {
  double seconds = 0;
  long ok = 0, failed = 0, retransmissions = 0;
};

// Runs SIPp to completion and reads its last statistics line.
Figures Drive(const std::string& source, const std::string& scenario, unsigned short port, int calls,
              const std::string& driver_cores, const std::string& dir) {
  const std::string stats = fmt::format("{}/{}.csv", dir, scenario);
  const auto start = std::chrono::steady_clock::now();
  // The rate of 100000 a second is tempered by -l 400, which caps the calls open at once, so a
  // slower server slows the driver down. -fd 1 writes a statistics line every second, and the
  // cumulative columns of the last one cover the whole run.
  auto sipp = testproc::Process::Start(
      {"taskset", "-c", driver_cores, "sipp", fmt::format("127.0.0.1:{}", port), "-sf",
       source + "/test/sipp/" + scenario, "-m", std::to_string(calls), "-r", "100000", "-l", "400", "-i", "127.0.0.1",
       "-p", std::to_string(testproc::FreeUdpPort()), "-timeout", "300s", "-nostdin", "-trace_stat", "-stf", stats,
       "-fd", "1"},
      {.log = dir + "/sipp.log"});
  Figures f;
  if (!sipp) return f;
  sipp->Wait(std::chrono::seconds(330));  // longer than SIPp's own -timeout
  // The time runs from before the process starts until it exits, so SIPp's own start-up counts in
  // both measurements.
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ifstream in(stats);
  std::string header, line, last;
  std::getline(in, header);
  while (std::getline(in, line)) last = line;
  // Finds a figure by its header name and not by position. Header and last line are split the same
  // way and matched by index; a missing name, or a missing file, gives -1.
  auto column = [&](const std::string& name) -> long {
    std::vector<std::string> names, values;
    // The <= keeps a field that ends at the end of the text: "A;B;" splits into "A", "B" and an
    // empty one, and the headings stay aligned with the values.
    for (std::size_t a = 0, b; a <= header.size(); a = b + 1) {
      b = header.find(';', a);
      if (b == std::string::npos) b = header.size();
      names.push_back(header.substr(a, b - a));
    }
    for (std::size_t a = 0, b; a <= last.size(); a = b + 1) {
      b = last.find(';', a);
      if (b == std::string::npos) b = last.size();
      values.push_back(last.substr(a, b - a));
    }
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
      if (names[i] == name) return std::atol(values[i].c_str());
    }
    return -1;
  };
  f.ok = column("SuccessfulCall(C)");
  f.failed = column("FailedCall(C)");
  f.retransmissions = column("Retransmissions(C)");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: transport_udp_bench SOURCE_DIR [calls] [server cores] [driver cores]\n");
    return 2;
  }
  const std::string source = argv[1];
  const int calls = argc > 2 ? std::atoi(argv[2]) : 100000;
  // The default core sets don't overlap, so driver and server don't compete for a core. The
  // server's list is parsed for the affinity calls, while the driver's goes to taskset as text.
  const auto server_cores = Cores(argc > 3 ? argv[3] : "2-3");
  const std::string driver_cores = argc > 4 ? argv[4] : "4-5";
  const testutil::TempDir scratch("transport-udp-bench");
  const std::string dir = scratch.path().string();

  Figures echo_figures, layer_figures;
  {
    // Each measurement has a Server in a scope of its own, so the echo's threads are gone before
    // the layer's are pinned to the same cores.
    Server server(server_cores);
    Echo echo(server.io);
    echo_figures = Drive(source, "options_echo_uac.xml", echo.Port(), calls, driver_cores, dir);
    server.Stop();
  }
  {
    Server server(server_cores);
    sipstack::log::Logger log(std::make_shared<sipstack::log::JsonBackend>(), "bench", {},
                              sipstack::log::Level::kWarning);
    auto layer = sipstack::transport::Layer::New(server.io.get_executor(), asio::ip::make_address("127.0.0.1"), nullptr,
                                                 {}, log, nullptr);
    // Port 0 lets the system choose a free port; the result carries the chosen one, which SIPp is
    // then pointed at.
    auto port = layer->Listen("udp", "127.0.0.1:0");
    if (!port) {
      std::fprintf(stderr, "%s\n", port.error().Text().c_str());
      return 1;
    }
    auto probe = std::make_shared<sipprobe::ProbeTransport>(layer);
    common::async::Spawn(server.io, [probe] { return sipprobe::Answer(*probe, sipprobe::AnswerMode::kStateless); });
    layer_figures = Drive(source, "options_uac.xml", *port, calls, driver_cores, dir);
    // The layer is cancelled and waited for while the Server's threads still run, because it works
    // on their io_context and its shutdown could not progress after Stop.
    layer->Cancel();
    layer->Done().BlockingWait();
    server.Stop();
  }
  auto print = [](const char* name, const Figures& f) {
    std::printf("%-22s %10.0f calls/s  %8ld ok  %6ld failed  %6ld retransmissions  %6.2f s\n", name,
                f.seconds > 0 ? f.ok / f.seconds : 0.0, f.ok, f.failed, f.retransmissions, f.seconds);
  };
  print("asio UDP echo", echo_figures);
  print("transport layer", layer_figures);
  const double echo_rate = echo_figures.seconds > 0 ? echo_figures.ok / echo_figures.seconds : 0;
  const double layer_rate = layer_figures.seconds > 0 ? layer_figures.ok / layer_figures.seconds : 0;
  // Near 1 means the layer costs little beyond the bare socket work: 40000 calls/s against an echo
  // of 50000 prints 0.80. An echo rate of 0 prints 0.00 rather than dividing by it.
  std::printf("ratio layer/echo %.2f\n", echo_rate > 0 ? layer_rate / echo_rate : 0.0);
  return 0;
}
