// The stream transports against real peers on the loopback, through sipprobe: SIPp over TCP
// (one connection per run, every answer on it, watched by tshark), many sockets at once, and
// a probe that runs out of descriptors.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "test/tools/process/process.h"

namespace {

using testproc::FreeUdpPort;
using testproc::Process;

std::string Scenario(const std::string& name) { return testproc::SourceDir() + "/test/sipp/" + name; }
std::string Probe() { return SIPPROBE_PATH; }

// "listening NET 127.0.0.1:PORT" → PORT
int ListeningPort(Process& probe, const std::string& net) {
  auto line = probe.WaitForLine(Process::kStdout, "listening " + net + " ");
  if (!line) return 0;
  return std::atoi(line->substr(line->rfind(':') + 1).c_str());
}

// A free TCP port of 127.0.0.1 (the system's choice, released again).
int FreeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

struct RunningProbe {
  std::unique_ptr<Process> process;
  int port = 0;
};

// sipprobe answering 200 on a TCP listener; `shell_prefix` runs before it in a shell (ulimit).
RunningProbe StartProbe(const std::string& dir, const std::string& shell_prefix = "") {
  std::vector<std::string> argv = {Probe(), "--listen", "tcp:127.0.0.1:0", "--mode", "stateless", "--threads", "2"};
  if (!shell_prefix.empty()) {
    std::string line = shell_prefix + " && exec";
    for (const auto& a : argv) line += " '" + a + "'";
    argv = {"bash", "-c", line};
  }
  RunningProbe probe;
  probe.process = Process::Start(argv, {.pipe_stdout = true, .log = dir + "/probe.log"});
  if (probe.process) probe.port = ListeningPort(*probe.process, "tcp");
  return probe;
}

void StopProbe(RunningProbe& probe) {
  probe.process->Signal(SIGTERM);
  EXPECT_EQ(probe.process->Wait(), 0);
}

TEST(TransportTcpSipp, OptionsAndInviteEachOnOneConnectionAnsweredOnIt) {
  const std::string dir = testproc::TempDir("transport-tcp-sipp");
  auto probe = StartProbe(dir);
  ASSERT_GT(probe.port, 0);
  // Every packet to or from the probe's port: the other end's port tells the connection.
  auto capture = Process::Start({"tshark", "-i", "lo", "-l", "-f", fmt::format("tcp port {}", probe.port), "-T",
                                 "fields", "-e", "tcp.srcport", "-e", "tcp.dstport", "-e", "tcp.flags.syn", "-e",
                                 "tcp.flags.ack"},
                                {.pipe_stdout = true, .pipe_stderr = true, .log = ""});
  ASSERT_NE(capture, nullptr);
  ASSERT_TRUE(capture->WaitForLine(Process::kStderr, "Capturing on")) << "tshark did not start";

  struct Run {
    std::string name;
    std::vector<std::string> scenario;
  };
  const Run runs[] = {{"options", {"-sf", Scenario("options_uac.xml")}}, {"invite", {"-sn", "uac"}}};
  std::set<std::string> sipp_ports;
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    const std::string sipp_port = std::to_string(FreeTcpPort());
    sipp_ports.insert(sipp_port);
    std::vector<std::string> args = {"sipp", fmt::format("127.0.0.1:{}", probe.port), "-t", "t1", "-i", "127.0.0.1",
                                     "-p", sipp_port, "-m", "20", "-r", "50", "-nostdin",
                                     "-timeout", "60s", "-trace_err", "-error_file", dir + "/" + run.name + ".err"};
    args.insert(args.end(), run.scenario.begin(), run.scenario.end());
    auto sipp = Process::Start(args, {.log = dir + "/" + run.name + ".log"});
    ASSERT_NE(sipp, nullptr);
    EXPECT_EQ(sipp->Wait(), 0) << "every call answered on sipp's one connection; see " << dir;
  }
  capture->Signal(SIGINT);
  std::set<std::string> peers;
  int packets = 0;
  while (auto line = capture->ReadLine(Process::kStdout)) {
    std::istringstream fields(*line);
    std::string src, dst, syn, ack;
    fields >> src >> dst >> syn >> ack;
    ++packets;
    const bool from_probe = src == std::to_string(probe.port);
    peers.insert(from_probe ? dst : src);
    // A connection the probe opened would start with its SYN.
    EXPECT_FALSE(from_probe && syn == "1" && ack == "0") << "the probe dialled: " << *line;
  }
  capture->Wait();
  EXPECT_GT(packets, 0);
  EXPECT_EQ(peers, sipp_ports) << "only sipp's own connections, one per run";
  StopProbe(probe);
}

// sipp -t tn: one socket per call, 200 at once.
std::vector<std::string> ManySockets(int port, const std::string& dir, int calls) {
  return {"sipp", fmt::format("127.0.0.1:{}", port), "-sf", Scenario("options_uac.xml"), "-t", "tn", "-i", "127.0.0.1",
          "-m", std::to_string(calls), "-l", std::to_string(calls), "-r", "1000", "-max_socket", "400", "-nostdin",
          "-timeout", "90s", "-trace_err", "-error_file", dir + "/sipp.err"};
}

TEST(TransportTcpSipp, TwoHundredSocketsAtOnce) {
  const std::string dir = testproc::TempDir("transport-tcp-tn");
  auto probe = StartProbe(dir);
  ASSERT_GT(probe.port, 0);
  auto sipp = Process::Start(ManySockets(probe.port, dir, 200), {.log = dir + "/sipp.log"});
  ASSERT_NE(sipp, nullptr);
  EXPECT_EQ(sipp->Wait(), 0) << "see " << dir;
  StopProbe(probe);
}

TEST(TransportListenerSipp, AcceptingGoesOnOnceDescriptorsFreeUp) {
  const std::string dir = testproc::TempDir("transport-tcp-emfile");
  // 128 descriptors: 200 connections at once run the probe out of them.
  auto probe = StartProbe(dir, "ulimit -n 128");
  ASSERT_GT(probe.port, 0);
  auto sipp = Process::Start(ManySockets(probe.port, dir, 200), {.log = dir + "/sipp.log"});
  ASSERT_NE(sipp, nullptr);
  EXPECT_EQ(sipp->Wait(), 0) << "every call answered once earlier ones ended; see " << dir;
  // And the listener still serves a new peer.
  auto again = Process::Start(ManySockets(probe.port, dir, 1), {.log = dir + "/again.log"});
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Wait(), 0);
  StopProbe(probe);
  auto log = ReadFile(dir + "/probe.log");
  EXPECT_NE(log.find("Too many open files; retrying"), std::string::npos) << "the limit was reached; see " << dir;
}

}  // namespace
