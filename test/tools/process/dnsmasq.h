#pragma once
// Test helper: dnsmasq on the loopback, serving only the records a test gives it.
//
//   int port = 0;
//   auto dns = testproc::StartDnsmasq({"--host-record=edge.test,127.0.0.7"}, port);

#include <memory>
#include <string>
#include <vector>

#include "test/tools/process/ports.h"
#include "test/tools/process/process.h"

namespace testproc {

// Starts dnsmasq with `records` (its options: --srv-host, --host-record, --local-ttl, ...) on a
// port free for UDP and TCP both, which it writes to `port`, and waits for its start line. It
// listens on both, so a port taken by another test between choosing it and the bind makes it
// exit at once: it gets a few fresh ports. `log`: the output of each attempt goes to that name
// with "-<attempt>" appended ("" for none). None when it never started.
inline std::unique_ptr<Process> StartDnsmasq(const std::vector<std::string>& records, int& port,
                                             const std::string& log = "") {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = FreeSipPort();
    std::vector<std::string> argv = {"dnsmasq",     "-k",          "--log-facility=-",   "--conf-file=/dev/null",
                                     "--no-resolv", "--no-hosts",  "--no-poll",          "--bind-interfaces",
                                     "--listen-address=127.0.0.1", "--port=" + std::to_string(port), "--pid-file="};
    argv.insert(argv.end(), records.begin(), records.end());
    auto dns = Process::Start(
        argv, {.pipe_stderr = true, .log = log.empty() ? std::string() : log + "-" + std::to_string(attempt)});
    if (dns && dns->WaitForLine(Process::kStderr, "started, version")) return dns;
  }
  return nullptr;
}

}  // namespace testproc
