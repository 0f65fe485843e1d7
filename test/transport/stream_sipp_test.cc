// The stream transports against real peers on the loopback, through sipprobe: SIPp over TCP
// (one connection per run, every answer on it, watched by tshark), many sockets at once, a
// probe that runs out of descriptors, openssl and socat over TLS, Kamailio answering over
// TLS, WebSocket and secure WebSocket, and a python3-websockets client.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "test/tools/process/process.h"
#include "test/util/files.h"

namespace {

using testproc::FreeTcpPort;
using testproc::FreeUdpPort;
using testproc::Process;

std::string Scenario(const std::string& name) { return testutil::SourcePath("test/sipp/" + name); }
std::string Probe() { return SIPPROBE_PATH; }

// "listening NET 127.0.0.1:PORT" → PORT
int ListeningPort(Process& probe, const std::string& net) {
  auto line = probe.WaitForLine(Process::kStdout, "listening " + net + " ");
  if (!line) return 0;
  return std::atoi(line->substr(line->rfind(':') + 1).c_str());
}


// A TCP connection that sends nothing, for as long as it lives.
class TcpStuck {
 public:
  // The kernel completes the TCP connection, so the listener gets a peer that stays silent until
  // this object is destroyed.
  explicit TcpStuck(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~TcpStuck() { ::close(fd_); }

 private:
  int fd_ = -1;
};

// A port of 0 means that the process did not start or never reported its listener. A port above 0
// implies that process is set, so tests check the port alone.
struct RunningProbe {
  std::unique_ptr<Process> process;
  int port = 0;
};

// sipprobe answering 200 on a TCP listener; `shell_prefix` runs before it in a shell (ulimit).
RunningProbe StartProbe(const std::string& dir, const std::string& shell_prefix = "") {
  std::vector<std::string> argv = {Probe(), "--listen", "tcp:127.0.0.1:0", "--mode", "stateless", "--threads", "2"};
  // Builds a line such as: ulimit -n 128 && exec 'PROBE' '--listen' and so on. With exec the probe
  // replaces the shell, so signals reach it directly and Wait returns its own exit status.
  // Arguments must not contain a single quote.
  if (!shell_prefix.empty()) {
    std::string line = shell_prefix + " && exec";
    for (const auto& a : argv) line += " '" + a + "'";
    argv = {"bash", "-c", line};
  }
  RunningProbe probe;
  probe.process = Process::Start(argv, {.pipe_stdout = true, .log = dir + "/probe.log"});
  // Waits for the listening line, so clients can connect as soon as this returns.
  if (probe.process) probe.port = ListeningPort(*probe.process, "tcp");
  return probe;
}

// Also a check: a probe that does not end with status 0 on SIGTERM fails the test.
void StopProbe(RunningProbe& probe) {
  probe.process->Signal(SIGTERM);
  EXPECT_EQ(probe.process->Wait(), 0);
}

// Runs sipp twice with a fixed local port each time and compares the ports that tshark saw with
// those two. A further connection, whichever side opened it, would show up as a port not in the
// set.
TEST(TransportTcpSipp, OptionsAndInviteEachOnOneConnectionAnsweredOnIt) {
  const testutil::TempDir scratch("transport-tcp-sipp");
  const std::string dir = scratch.path();
  auto probe = StartProbe(dir);
  ASSERT_GT(probe.port, 0);
  // Every packet to or from the probe's port: the other end's port tells the connection.
  auto capture = Process::Start({"tshark", "-i", "lo", "-l", "-f", fmt::format("tcp port {}", probe.port), "-T",
                                 "fields", "-e", "tcp.srcport", "-e", "tcp.dstport", "-e", "tcp.flags.syn", "-e",
                                 "tcp.flags.ack"},
                                {.pipe_stdout = true, .pipe_stderr = true, .log = ""});
  ASSERT_NE(capture, nullptr);
  // sipp may start only after this, otherwise its opening packets could be missing from the
  // capture.
  ASSERT_TRUE(capture->WaitForLine(Process::kStderr, "Capturing on")) << "tshark did not start";

  struct Run {
    std::string name;
    std::vector<std::string> scenario;
  };
  // The first run uses the project's OPTIONS scenario, the second the INVITE scenario built into
  // sipp.
  const Run runs[] = {{"options", {"-sf", Scenario("options_uac.xml")}}, {"invite", {"-sn", "uac"}}};
  std::set<std::string> sipp_ports;
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    const std::string sipp_port = std::to_string(FreeTcpPort());
    sipp_ports.insert(sipp_port);
    // With -t t1 sipp puts all 20 calls on a single TCP connection, and -p fixes the port that
    // identifies it.
    std::vector<std::string> args = {"sipp", fmt::format("127.0.0.1:{}", probe.port), "-t", "t1", "-i", "127.0.0.1",
                                     "-p", sipp_port, "-m", "20", "-r", "50", "-nostdin",
                                     "-timeout", "60s", "-trace_err", "-error_file", dir + "/" + run.name + ".err"};
    args.insert(args.end(), run.scenario.begin(), run.scenario.end());
    auto sipp = Process::Start(args, {.log = dir + "/" + run.name + ".log"});
    ASSERT_NE(sipp, nullptr);
    EXPECT_EQ(sipp->Wait(), 0) << "every call answered on sipp's one connection; see " << dir;
  }
  // On SIGINT tshark stops capturing and writes out what it has, so the loop below can read to the
  // end of its output.
  capture->Signal(SIGINT);
  std::set<std::string> peers;
  int packets = 0;
  while (auto line = capture->ReadLine(Process::kStdout)) {
    // A line holds four fields, such as "45000 39000 1 0" for a SYN from port 45000 to port 39000.
    std::istringstream fields(*line);
    std::string src, dst, syn, ack;
    fields >> src >> dst >> syn >> ack;
    ++packets;
    const bool from_probe = src == std::to_string(probe.port);
    // Takes the port at the other end from the probe, whichever way the packet went, so both
    // directions of a connection give one entry.
    peers.insert(from_probe ? dst : src);
    // A connection the probe opened would start with its SYN.
    EXPECT_FALSE(from_probe && syn == "1" && ack == "0") << "the probe dialled: " << *line;
  }
  capture->Wait();
  EXPECT_GT(packets, 0);
  // Equality works both ways: an extra port means an unexpected connection, a missing one a run
  // that the capture did not see.
  EXPECT_EQ(peers, sipp_ports) << "only sipp's own connections, one per run";
  StopProbe(probe);
}

// sipp -t tn: one socket per call, 200 at once.
std::vector<std::string> ManySockets(int port, const std::string& dir, int calls) {
  // The limit of simultaneous calls (-l) equals the total, so sipp need not wait for one call to
  // end before it starts the next. The cap of 400 sockets stays above the 200 that the tests ask
  // for.
  return {"sipp", fmt::format("127.0.0.1:{}", port), "-sf", Scenario("options_uac.xml"), "-t", "tn", "-i", "127.0.0.1",
          "-m", std::to_string(calls), "-l", std::to_string(calls), "-r", "1000", "-max_socket", "400", "-nostdin",
          "-timeout", "90s", "-trace_err", "-error_file", dir + "/sipp.err"};
}

// sipp ends with status 0 only when its calls succeeded, so the exit status alone covers all 200
// sockets.
TEST(TransportTcpSipp, TwoHundredSocketsAtOnce) {
  const testutil::TempDir scratch("transport-tcp-tn");
  const std::string dir = scratch.path();
  auto probe = StartProbe(dir);
  ASSERT_GT(probe.port, 0);
  auto sipp = Process::Start(ManySockets(probe.port, dir, 200), {.log = dir + "/sipp.log"});
  ASSERT_NE(sipp, nullptr);
  EXPECT_EQ(sipp->Wait(), 0) << "see " << dir;
  StopProbe(probe);
}

// A process at its descriptor limit cannot accept more connections, so this passes only if the
// listener takes up accepting again later. The limit is set in the shell that becomes the probe,
// and therefore applies neither to sipp nor to the test itself.
TEST(TransportListenerSipp, AcceptingGoesOnOnceDescriptorsFreeUp) {
  const testutil::TempDir scratch("transport-tcp-emfile");
  const std::string dir = scratch.path();
  // 128 descriptors for 200 sockets at once: calls beyond the limit wait in the backlog until
  // earlier ones end and free theirs.
  auto probe = StartProbe(dir, "ulimit -n 128");
  ASSERT_GT(probe.port, 0);
  auto sipp = Process::Start(ManySockets(probe.port, dir, 200), {.log = dir + "/sipp.log"});
  ASSERT_NE(sipp, nullptr);
  EXPECT_EQ(sipp->Wait(), 0) << "every call answered; see " << dir;
  // And the listener still serves a new peer.
  auto again = Process::Start(ManySockets(probe.port, dir, 1), {.log = dir + "/again.log"});
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Wait(), 0);
  StopProbe(probe);
}

// ---- TLS ----

// A CA and two server certificates made by the openssl command in `dir`: srv (localhost and
// 127.0.0.1) and other (other.test only).
bool MakeCertificates(const std::string& dir) {
  // The steps are chained with && and the loop exits with 1 on a failure, so the status of the
  // script covers each openssl call. The keys are written without a passphrase (-nodes), so the
  // probe and Kamailio can load them unattended.
  const std::string script = fmt::format(
      "cd '{}' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj '/CN=test CA' &&"
      " for n in srv other; do"
      "   openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj \"/CN=$n\" &&"
      "   openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 1 -extfile $n.ext"
      "   || exit 1; done",
      dir);
  // Both extension files must exist before the script runs, since openssl x509 reads them as
  // $n.ext. Each temporary stream is closed at the end of its statement.
  std::ofstream(dir + "/srv.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  std::ofstream(dir + "/other.ext") << "subjectAltName=DNS:other.test\n";
  auto openssl = Process::Start({"bash", "-c", script}, {.log = dir + "/openssl.log"});
  // A shell that could not be started counts as a failure too.
  return openssl && openssl->Wait() == 0;
}

// As with RunningProbe, a port above 0 implies a running process.
struct TlsProbe {
  std::unique_ptr<Process> process;
  int port = 0;
};

// cert is the stem of the file names: "srv" selects srv.pem and srv.key. It is part of the log's
// name as well, so two probes in one test write to separate logs.
TlsProbe StartTlsProbe(const std::string& dir, const std::string& cert) {
  TlsProbe probe;
  probe.process = Process::Start({Probe(), "--listen", "tls:127.0.0.1:0", "--tls-cert", dir + "/" + cert + ".pem",
                                  "--tls-key", dir + "/" + cert + ".key", "--mode", "stateless"},
                                 {.pipe_stdout = true, .log = dir + "/probe-" + cert + ".log"});
  if (probe.process) probe.port = ListeningPort(*probe.process, "tls");
  return probe;
}

// Each test gets its own directory with a new CA and new certificates. When making them fails, the
// fatal assertion in SetUp keeps the test body from running.
class TransportTlsSipp : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    ASSERT_TRUE(MakeCertificates(dir_)) << "see " << dir_;
  }
  // Holds the certificates, configurations and logs, and so has to live as long as the test.
  testutil::TempDir scratch_{"transport-tls"};
  std::string dir_;
};

// Uses openssl as an independent TLS client and sends one hand-written OPTIONS through it, while
// another connection to the same listener stays stuck before its handshake.
TEST_F(TransportTlsSipp, OpensslClientCompletesAHandshakeAndGetsAnAnswer) {
  auto probe = StartTlsProbe(dir_, "srv");
  ASSERT_GT(probe.port, 0);
  // A peer that connects and never starts its handshake holds up nobody.
  TcpStuck stuck(probe.port);
  std::ofstream(dir_ + "/options.txt")
      << "OPTIONS sip:probe@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TLS 127.0.0.1:5061;branch=z9hG4bK-tls-1\r\n"
         "From: <sip:ossl@127.0.0.1>;tag=1\r\nTo: <sip:probe@127.0.0.1>\r\nCall-ID: tls-1\r\nCSeq: 1 OPTIONS\r\n"
         "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  // The request comes from standard input, and -ign_eof keeps the connection open after its end so
  // that the answer can still arrive. With -verify_return_error a bad certificate ends the
  // handshake. The exec lets the SIGTERM below reach openssl instead of the shell.
  auto client = Process::Start(
      {"bash", "-c",
       fmt::format("exec openssl s_client -connect 127.0.0.1:{} -servername localhost -CAfile '{}/ca.pem' "
                   "-verify_return_error -ign_eof < '{}/options.txt'",
                   probe.port, dir_, dir_)},
      {.pipe_stdout = true, .log = dir_ + "/s_client.log"});
  ASSERT_NE(client, nullptr);
  // openssl reports on the handshake before it prints data from the peer, so the two lines are
  // awaited in this order.
  EXPECT_TRUE(client->WaitForLine(Process::kStdout, "Verify return code: 0 (ok)")) << "see " << dir_;
  EXPECT_TRUE(client->WaitForLine(Process::kStdout, "SIP/2.0 200 OK")) << "see " << dir_;
  // Because of -ign_eof the client would go on waiting, so it has to be stopped; its exit status
  // says nothing here.
  client->Signal(SIGTERM);
  client->Wait();
  probe.process->Signal(SIGTERM);
  EXPECT_EQ(probe.process->Wait(), 0);
}

// sipp speaks plain TCP to socat, which carries the bytes over TLS to the probe. The INVITE calls
// thus cross the TLS listener without sipp doing any TLS.
TEST_F(TransportTlsSipp, SippInviteThroughASocatBridge) {
  auto probe = StartTlsProbe(dir_, "srv");
  ASSERT_GT(probe.port, 0);
  const int bridge_port = FreeTcpPort();
  // The doubled -d makes socat print its "listening on" notice, which the test waits for. socat
  // connects by address but checks the certificate against localhost, the name given as
  // commonname.
  auto bridge = Process::Start({"socat", "-d", "-d",
                                fmt::format("TCP-LISTEN:{},bind=127.0.0.1,fork,reuseaddr", bridge_port),
                                fmt::format("OPENSSL:127.0.0.1:{},cafile={}/ca.pem,commonname=localhost", probe.port,
                                            dir_)},
                               {.pipe_stderr = true, .log = dir_ + "/socat.log"});
  ASSERT_NE(bridge, nullptr);
  ASSERT_TRUE(bridge->WaitForLine(Process::kStderr, "listening on")) << "socat did not start";
  // All five calls share one TCP connection (t1), so the bridge opens a single TLS connection for
  // them.
  auto sipp = Process::Start({"sipp", fmt::format("127.0.0.1:{}", bridge_port), "-sn", "uac", "-t", "t1", "-i",
                              "127.0.0.1", "-p", std::to_string(FreeTcpPort()), "-m", "5", "-nostdin", "-timeout",
                              "60s"},
                             {.log = dir_ + "/sipp.log"});
  ASSERT_NE(sipp, nullptr);
  EXPECT_EQ(sipp->Wait(), 0) << "see " << dir_;
  bridge->Signal(SIGTERM);
  bridge->Wait();
  probe.process->Signal(SIGTERM);
  EXPECT_EQ(probe.process->Wait(), 0);
}

// The roles are turned round here: the probe is the client, and what is tested is its check of the
// server's certificate.
TEST_F(TransportTlsSipp, ClientVerifiesTheTargetNameOrAddress) {
  auto good = StartTlsProbe(dir_, "srv");
  auto other = StartTlsProbe(dir_, "other");
  ASSERT_GT(good.port, 0);
  ASSERT_GT(other.port, 0);
  struct Case {
    std::string name;
    std::string uri;
    std::string expect;  // a line of the client's output
  };
  const Case cases[] = {
      {"host name", fmt::format("sips:localhost:{}", good.port), "response 200"},
      {"address against the IP SAN", fmt::format("sips:127.0.0.1:{}", good.port), "response 200"},
      {"certificate for another name", fmt::format("sips:localhost:{}", other.port), "certificate verify failed"},
      {"address without IP SAN", fmt::format("sips:127.0.0.1:{}", other.port), "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SSL_CERT_FILE makes the test CA trusted. Both certificates are signed by it, so the two
    // refusals come from the name and not from an unknown issuer.
    auto client = Process::Start({"env", "SSL_CERT_FILE=" + dir_ + "/ca.pem", Probe(), "--listen", "udp:127.0.0.1:0",
                                  "--mode", "options", "--to", c.uri, "--transport", "tls", "--wait-ms", "3000"},
                                 {.pipe_stdout = true, .log = dir_ + "/client.log"});
    ASSERT_NE(client, nullptr);
    // The printed line decides the case; the exit status is not looked at, as two of the cases are
    // meant to fail.
    auto line = client->WaitForLine(Process::kStdout, c.expect);
    EXPECT_TRUE(line.has_value()) << "see " << dir_;
    client->Wait();
  }
  for (auto* p : {&good, &other}) {
    p->process->Signal(SIGTERM);
    EXPECT_EQ(p->process->Wait(), 0);
  }
}

// ---- Kamailio: TLS, WebSocket and secure WebSocket answering OPTIONS ----

struct Kamailio {
  // Null when Kamailio did not start or ended before it reported ready, so tests check this before
  // they use the ports.
  std::unique_ptr<Process> process;
  int tcp_port = 0;  // SIP over TCP and WebSocket
  int tls_port = 0;  // SIP over TLS and secure WebSocket
};

// Kamailio with its TLS module (certificate srv of `dir`) and xhttp + websocket, answering
// OPTIONS 200 statelessly. -DD: the creator stays in the foreground, but the TCP and TLS
// processes are forked (-D alone serves UDP only).
Kamailio StartKamailio(const std::string& dir) {
  Kamailio k;
  k.tcp_port = testproc::FreeSipPort();  // UDP too
  k.tls_port = FreeTcpPort();
  // The positional {0} puts the directory in twice. The file is closed at the end of the
  // statement, before Kamailio is started.
  std::ofstream(dir + "/tls.cfg") << fmt::format(
      "[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\nrequire_certificate = no\n"
      "certificate = {0}/srv.pem\nprivate_key = {0}/srv.key\n",
      dir);
  // The text goes through fmt, so doubled braces come out as single ones, while {0}, {1} and {2}
  // become the two ports and the directory. A literal brace added here must be doubled as well.
  // The xlog line at the end is the marker that the loop below waits for.
  std::ofstream(dir + "/kamailio.cfg") << fmt::format(R"(#!KAMAILIO
debug=2
log_stderror=yes
children=1
tcp_children=1
enable_tls=yes
tcp_accept_no_cl=yes
listen=udp:127.0.0.1:{0}
listen=tcp:127.0.0.1:{0}
listen=tls:127.0.0.1:{1}
mpath="/usr/lib/x86_64-linux-gnu/kamailio/modules/"
loadmodule "tls.so"
loadmodule "sl.so"
loadmodule "pv.so"
loadmodule "xlog.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "xhttp.so"
loadmodule "websocket.so"
modparam("tls", "config", "{2}/tls.cfg")
request_route {{
  if (is_method("OPTIONS")) {{
    sl_send_reply("200", "OK");
    exit;
  }}
  sl_send_reply("404", "Not here");
}}
event_route[xhttp:request] {{
  if ($hdr(Upgrade) =~ "websocket" && $hdr(Connection) =~ "Upgrade" && ws_handle_handshake()) exit;
  xhttp_reply("404", "Not Found", "", "");
}}
event_route[core:worker-one-init] {{
  xlog("L_NOTICE", "kamailio ready\n");
}}
)",
                                                      k.tcp_port, k.tls_port, dir);
  k.process = Process::Start({"kamailio", "-f", dir + "/kamailio.cfg", "-DD", "-E"}, {.pipe_stderr = true, .log = ""});
  // The listening sockets are open before the first worker starts. What it said until then
  // goes to kamailio.log.
  std::ofstream log(dir + "/kamailio.log");
  // Ends on the ready line, or at the end of the output. In the second case the process is reset,
  // which tells the caller that the start failed. The ready line itself is not written to the log.
  while (k.process) {
    auto line = k.process->ReadLine(Process::kStderr);
    if (!line) k.process.reset();
    if (!line || line->find("kamailio ready") != std::string::npos) break;
    log << *line << "\n";
  }
  return k;
}

// sipprobe sending one OPTIONS to `uri` over `network`; the line it ends with.
std::string ProbeOptions(const std::string& dir, const std::string& uri, const std::string& network) {
  // The CA of the test directory is made the trusted one, which matters for tls and wss.
  auto client = Process::Start({"env", "SSL_CERT_FILE=" + dir + "/ca.pem", Probe(), "--listen", "udp:127.0.0.1:0",
                                "--mode", "options", "--to", uri, "--transport", network, "--wait-ms", "5000"},
                               {.pipe_stdout = true, .log = dir + "/client-" + network + ".log"});
  // An empty string stands for a client that could not start, and also for one that printed
  // neither kind of line.
  if (!client) return "";
  std::string last;
  // Reads to the end of the output before waiting, so the client cannot block on a full pipe. When
  // several lines match, the last one counts.
  while (auto line = client->ReadLine(Process::kStdout)) {
    if (line->starts_with("response ") || line->starts_with("failed ")) last = *line;
  }
  client->Wait();
  return last;
}

// The URI says localhost because the probe checks that name against the certificate, and srv
// carries it.
TEST_F(TransportTlsSipp, KamailioAnswersOptionsToSips) {
  auto kamailio = StartKamailio(dir_);
  ASSERT_NE(kamailio.process, nullptr) << "Kamailio did not start";
  EXPECT_EQ(ProbeOptions(dir_, fmt::format("sips:kamailio@localhost:{}", kamailio.tls_port), "tls"), "response 200");
  kamailio.process->Signal(SIGTERM);
  kamailio.process->Wait();
}

// The same set-up, with certificates, under a suite name of its own.
class TransportWsSipp : public TransportTlsSipp {};

// Checks the framing from outside: tshark reads the frames of the ws exchange while the probe and
// Kamailio talk. The wss exchange uses the other port, which the capture filter leaves out, so it
// adds no frames to the counts.
TEST_F(TransportWsSipp, KamailioAnswersOverWsAndWssEachMessageOneMaskedTextFrame) {
  auto kamailio = StartKamailio(dir_);
  ASSERT_NE(kamailio.process, nullptr) << "Kamailio did not start";
  // The WebSocket frames on Kamailio's TCP port (the upgrade read as HTTP on any port).
  const std::string kam_port = std::to_string(kamailio.tcp_port);
  // The -d option has the port decoded as HTTP, which lets tshark follow the upgrade to WebSocket.
  // The display filter also lets plain SYN packets through, since the loop below needs them as a
  // sign of life.
  auto capture = Process::Start({"tshark", "-i", "lo", "-l", "-f", "tcp port " + kam_port, "-d",
                                 "tcp.port==" + kam_port + ",http", "-Y",
                                 "websocket or (tcp.flags.syn==1 and tcp.flags.ack==0)", "-T", "fields", "-e",
                                 "tcp.srcport", "-e", "tcp.flags.syn", "-e", "websocket.opcode", "-e",
                                 "websocket.mask", "-e", "websocket.fin"},
                                {.pipe_stdout = true, .pipe_stderr = true, .log = ""});
  ASSERT_NE(capture, nullptr);
  ASSERT_TRUE(capture->WaitForLine(Process::kStderr, "Capturing on")) << "tshark did not start";
  // "Capturing on" can come before the first packet is taken: a frame is only read as WebSocket
  // when tshark saw its upgrade, so the probes start once a connection of ours has been seen.
  bool live = false;
  // At most 20 tries of 500 ms each, about 10 seconds. Each try opens and closes a connection
  // whose SYN should appear as a line; the first line read ends the loop.
  for (int i = 0; i < 20 && !live; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(kamailio.tcp_port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
    live = capture->ReadLine(Process::kStdout, std::chrono::milliseconds(500)).has_value();
  }
  ASSERT_TRUE(live) << "tshark saw none of our connections";
  EXPECT_EQ(ProbeOptions(dir_, fmt::format("sip:kamailio@127.0.0.1:{};transport=ws", kamailio.tcp_port), "ws"),
            "response 200");
  EXPECT_EQ(ProbeOptions(dir_, fmt::format("sip:kamailio@localhost:{};transport=wss", kamailio.tls_port), "wss"),
            "response 200");
  // tshark prints a frame some time after it crossed the wire: the two expected frames are read
  // before it is stopped, and whatever else it printed after. Lines of connection openings
  // (SYN) are not frames.
  struct Frame {
    std::string line, src, opcode, mask, fin;
  };
  std::vector<Frame> frames;
  // A frame gives a line like "51000 0 1 1 1". A SYN has no WebSocket fields, so reading stops
  // after "51000 1" and the rest stays empty; such a line is dropped. SYN lines left over from the
  // tries above are therefore harmless.
  auto take = [&frames](const std::string& line) {
    std::istringstream fields(line);
    Frame frame;
    frame.line = line;
    std::string syn;
    fields >> frame.src >> syn >> frame.opcode >> frame.mask >> frame.fin;
    if (syn != "1") frames.push_back(std::move(frame));
  };
  // Waits up to 10 seconds for each line. After a time-out the loop ends and the counts at the end
  // of the test report what is missing.
  while (frames.size() < 2) {
    auto line = capture->ReadLine(Process::kStdout, std::chrono::seconds(10));
    if (!line) break;
    take(*line);
  }
  capture->Signal(SIGINT);
  while (auto line = capture->ReadLine(Process::kStdout)) take(*line);
  int from_probe = 0;
  int from_kamailio = 0;
  for (const auto& frame : frames) {
    // Only Kamailio's port is known in advance, so a frame from another port is taken as the
    // probe's.
    const bool ours = frame.src != kam_port;
    (ours ? from_probe : from_kamailio)++;
    // Opcode 1 is a text frame, and fin marks the last frame of a message. A control frame such as
    // a close, with opcode 8, would fail here too.
    EXPECT_EQ(frame.opcode, "1") << "text: " << frame.line;
    EXPECT_EQ(frame.fin, "1") << "one frame: " << frame.line;
    // RFC 6455 has clients mask their frames and servers leave theirs unmasked, so the expected
    // value depends on the sender.
    EXPECT_EQ(frame.mask, ours ? "1" : "0") << "the client masks: " << frame.line;
  }
  capture->Wait();
  // Exact counts: a message split into two frames, or sent twice, would raise one of them above 1.
  EXPECT_EQ(from_probe, 1) << "the OPTIONS in one frame";
  EXPECT_EQ(from_kamailio, 1) << "the 200 in one frame";
  kamailio.process->Signal(SIGTERM);
  kamailio.process->Wait();
}

// A python3-websockets client against the probe's WS and WSS listeners: what it saw, one
// line per check.
constexpr const char* kWebsocketsClient = R"PY(
import asyncio, socket, ssl, sys
import websockets

ws_port, wss_port, ca, limit = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])

def options(call_id, via, body=""):
    return ("OPTIONS sip:probe@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/%s client.invalid;branch=z9hG4bK-%s\r\n"
            "From: <sip:py@127.0.0.1>;tag=1\r\nTo: <sip:probe@127.0.0.1>\r\nCall-ID: %s\r\nCSeq: 1 OPTIONS\r\n"
            "Max-Forwards: 70\r\nContent-Length: %d\r\n\r\n%s") % (via, call_id, call_id, len(body), body)

def answered(name, answer, call_id):
    print(name, answer.split("\r\n")[0], "Call-ID: %s\r\n" % call_id in answer, flush=True)

async def run(scheme, port, tls):
    kw = dict(subprotocols=["sip", "foo"], max_size=None)
    if tls:
        kw.update(ssl=tls, server_hostname="localhost")
    uri = "%s://127.0.0.1:%d" % (scheme, port)
    async with websockets.connect(uri, **kw) as ws:
        print(scheme, "subprotocol", ws.subprotocol, flush=True)
        await asyncio.wait_for(await ws.ping(), 10)
        print(scheme, "pong", flush=True)
        await ws.send(options(scheme + "-small", scheme.upper()))
        answered(scheme + " small", await asyncio.wait_for(ws.recv(), 10), scheme + "-small")
        await ws.send(options(scheme + "-big", scheme.upper(), "b" * 100000))
        answered(scheme + " big", await asyncio.wait_for(ws.recv(), 10), scheme + "-big")
    print(scheme, "closed", ws.close_code, flush=True)
    async with websockets.connect(uri, **kw) as ws:
        # The server may close before the whole message is sent: the send fails then.
        try:
            await ws.send(options(scheme + "-huge", scheme.upper(), "h" * limit))
            await asyncio.wait_for(ws.recv(), 10)
        except websockets.ConnectionClosed:
            pass
    print(scheme, "too big", ws.close_code, flush=True)
    # Plain SIP to the same port.
    reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=tls,
                                                   server_hostname="localhost" if tls else None)
    writer.write(options(scheme + "-plain", "TLS" if tls else "TCP").encode())
    await writer.drain()
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
    answered(scheme + " plain", head.decode(), scheme + "-plain")
    writer.close()

async def main():
    await run("ws", ws_port, None)
    await run("wss", wss_port, ssl.create_default_context(cafile=ca))

asyncio.run(main())
)PY";

// The script runs the same checks over ws and then over wss: subprotocol, ping, a small and a
// large request, one beyond the size limit, and plain SIP on the same port. It gets the ports, the
// CA file and the limit as arguments.
TEST_F(TransportWsSipp, WebsocketsClientAgainstTheProbe) {
  std::ofstream(dir_ + "/client.py") << kWebsocketsClient;
  auto probe = Process::Start({Probe(), "--listen", "ws:127.0.0.1:0", "--listen", "wss:127.0.0.1:0", "--tls-cert",
                               dir_ + "/srv.pem", "--tls-key", dir_ + "/srv.key", "--mode", "stateless"},
                              {.pipe_stdout = true, .log = dir_ + "/probe.log"});
  ASSERT_NE(probe, nullptr);
  // The ports are read in the order of the --listen options.
  const int ws_port = ListeningPort(*probe, "ws");
  const int wss_port = ListeningPort(*probe, "wss");
  ASSERT_GT(ws_port, 0);
  ASSERT_GT(wss_port, 0);
  // One byte past the largest message.
  const int limit = 64 * 1024 + 1024 * 1024 + 1;
  // The Debian python3, which has python3-websockets.
  auto client = Process::Start({"/usr/bin/python3", dir_ + "/client.py", std::to_string(ws_port), std::to_string(wss_port),
                                dir_ + "/ca.pem", std::to_string(limit)},
                               {.pipe_stdout = true, .log = dir_ + "/client.log"});
  ASSERT_NE(client, nullptr);
  std::vector<std::string> got;
  while (auto line = client->ReadLine(Process::kStdout)) got.push_back(*line);
  // An exception in the script, for instance one of its 10 second time-outs, makes python3 exit
  // with a status other than 0; the log is shown then.
  EXPECT_EQ(client->Wait(), 0) << testutil::ReadFile(dir_ + "/client.log");
  std::vector<std::string> want;
  // Seven lines for each scheme, 14 in all, in the order in which the script prints them. The
  // final True says that the answer carried the Call-ID of its request. Close code 1000 is a
  // normal end, 1009 a message that was too big.
  for (const std::string scheme : {"ws", "wss"}) {
    want.insert(want.end(), {scheme + " subprotocol sip", scheme + " pong", scheme + " small SIP/2.0 200 OK True",
                             scheme + " big SIP/2.0 200 OK True", scheme + " closed 1000", scheme + " too big 1009",
                             scheme + " plain SIP/2.0 200 OK True"});
  }
  EXPECT_EQ(got, want) << "see " << dir_;
  probe->Signal(SIGTERM);
  EXPECT_EQ(probe->Wait(), 0);
}

// A python3-websockets server offering "sip": answers the first SIP message 200 and says
// what it got.
constexpr const char* kWebsocketsServer = R"PY(
import asyncio, websockets

async def handler(ws, path=None):
    request = await ws.recv()
    print("got", "subprotocol", ws.subprotocol, "text", isinstance(request, str), flush=True)
    head = request.split("\r\n\r\n")[0].split("\r\n")[1:]
    keep = [h for h in head if h.split(":")[0] in ("Via", "From", "To", "Call-ID", "CSeq")]
    keep = [h + ";tag=py" if h.startswith("To:") else h for h in keep]
    await ws.send("SIP/2.0 200 OK\r\n" + "\r\n".join(keep) + "\r\nContent-Length: 0\r\n\r\n")
    await ws.wait_closed()

async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, subprotocols=["sip"]) as server:
        print("port", server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()

asyncio.run(main())
)PY";

// Here the probe is the WebSocket client and a foreign library the server. The server binds to
// port 0 and prints the port it was given, so the test has to read that line before it can build
// the URI.
TEST_F(TransportWsSipp, ProbeAgainstAWebsocketsServer) {
  std::ofstream(dir_ + "/server.py") << kWebsocketsServer;
  auto server = Process::Start({"/usr/bin/python3", dir_ + "/server.py"},
                               {.pipe_stdout = true, .log = dir_ + "/server.log"});
  ASSERT_NE(server, nullptr);
  auto port = server->WaitForLine(Process::kStdout, "port ");
  ASSERT_TRUE(port.has_value()) << "see " << dir_;
  // Drops the five characters of "port ", so "port 40123" leaves "40123".
  EXPECT_EQ(ProbeOptions(dir_, fmt::format("sip:py@127.0.0.1:{};transport=ws", port->substr(5)), "ws"), "response 200");
  // The server prints this once it has the request, so the line is there when the probe has its
  // answer. "text True" means that the message arrived as a string, as text frames do, and not as
  // bytes.
  EXPECT_EQ(server->ReadLine(Process::kStdout), "got subprotocol sip text True");
  // The server waits on a future that never completes, so it has to be stopped by a signal.
  server->Signal(SIGTERM);
  server->Wait();
}

}  // namespace
