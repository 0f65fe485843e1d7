// The process entry: command line, configuration, host address check, then the application.

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/app/app.h"
#include "pkg/config/config.h"
#include "tools/pkg/logger/plain.h"

namespace {

struct Options {
  std::string config;
  std::string cf;
};

void Usage(const char* program) {
  std::string text = std::string("Usage of ") + program + ":\n" +
                     "  -cf string\n"
                     "    \tspecify config yml files folder, if non used will get config files from . folder\n"
                     "  -config string\n"
                     "    \tspecify config file to use\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// "-name value", "-name=value", with one dash or two; -h, -help: usage and status 0; anything
// else: the complaint, the usage, status 2.
Options ParseArgs(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-" || arg == "--" || !arg.starts_with('-')) break;  // the end of the options
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::string_view name = arg, value;
    bool has_value = false;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      Usage(argv[0]);
      std::exit(0);
    }
    std::string* target = name == "config" ? &options.config : name == "cf" ? &options.cf : nullptr;
    if (!target) {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()), name.data());
      Usage(argv[0]);
      std::exit(2);
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -%.*s\n", static_cast<int>(name.size()), name.data());
        Usage(argv[0]);
        std::exit(2);
      }
      value = argv[++i];
    }
    *target = std::string(value);
  }
  return options;
}

// The niceness of every thread but the SIP thread. Where the calls being joined (their WebRTC
// peers' handshakes) and the media share a core with the SIP thread, the kernel's fair
// scheduler holds a thread back after a burst of its own until the others have had their
// share: at equal weights a refused INVITE waited up to 50-140 ms for the SIP thread's next
// turn; at a tenth of its weight the SIP thread, which needs little of the core, runs when
// a datagram comes (bench/RESULTS.md, overload). Raising a niceness needs no privilege,
// where lowering the SIP thread's would.
constexpr int kWorkerNice = 10;

// One worker thread per core the process may run on (its affinity mask, which taskset or a
// container's CPU set narrows), at least two.
unsigned WorkerThreads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<unsigned>(CPU_COUNT(&allowed))
                                                                       : std::thread::hardware_concurrency();
  return std::max(2u, cores);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: GStreamer writes no debug output, and a write to a closed socket
  // fails instead of ending the process.
  setenv("GST_DEBUG", "0", 1);
  std::signal(SIGPIPE, SIG_IGN);

  const Options options = ParseArgs(argc, argv);
  auto cfg = config::NewConfig(options.config);
  if (!cfg) logger::PlainFatalf("failed to parse config file: %v", cfg.error());
  const auto& sip = (*cfg)->SIP;
  if (sip.HostInternalAddr.empty() || sip.HostRemoteAddr.empty()) {
    logger::PlainFatalf("failed to read ip addresses: HostInternalAddr='%s', HostRemoteAddr='%s'",
                        sip.HostInternalAddr, sip.HostRemoteAddr);
  }

  // SIP signalling (the calls manager, its stack and the transport and transaction layers
  // under it) has an event loop of its own, run by one thread: a message goes from the socket
  // through every stage to its answer on one core, where a pool would hand it from thread to
  // thread at each stage and wake a sleeping one for nearly every datagram.
  boost::asio::io_context sip_io(1);
  auto sip_work = boost::asio::make_work_guard(sip_io);
  std::thread sip_thread([&sip_io] {
    pthread_setname_np(pthread_self(), "sip-io");
    sip_io.run();
  });
  // Every thread started from here on (the worker pool, GStreamer's and the WebRTC peers'
  // threads, gRPC's) inherits a lower priority than the SIP thread's.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWorkerNice);

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  const unsigned threads = WorkerThreads();
  std::vector<std::thread> pool;
  // Named, so that a profile tells our threads from the libraries' own (GStreamer, gRPC).
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([&io, i] {
      pthread_setname_np(pthread_self(), ("io-" + std::to_string(i)).c_str());
      io.run();
    });
  }

  auto application = app::App::NewApp(*cfg, options.cf, io.get_executor(), sip_io.get_executor());
  const auto& log = application->Logger();
  auto diagnostics = app::StartDiagnostics(io.get_executor(), **cfg, log);
  log.Info("---info start---");
  log.Infof("version: %s", (*cfg)->ServiceVersion);
  log.Infof("grpc.host: %s", (*cfg)->GRPC.Host);
  log.Infof("sip.clientHost: %s", sip.ClientHost);
  log.Infof("sip.HostInternalAddr: %s", sip.HostInternalAddr);
  log.Infof("sip.HostRemoteAddr: %s", sip.HostRemoteAddr);
  // The instance's identity, which /ping?service_node_id= checks.
  log.Infof("service_node_id: %s", (*cfg)->ServiceNodeID);
  log.Info("---info end---");
  application->Run();
  std::_Exit(0);
}
