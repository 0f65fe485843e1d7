// Process tests: the server program started with a generated configuration on free ports.

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/app.h"
#include "internal/httpserver/test_util.h"
#include "test/fakes/consul/fake_agent.h"
#include "test/tools/process/process.h"
#include "test/util/files.h"
#include "test/util/server_binary.h"
#include "tools/pkg/logger/test_util.h"
#include "tools/pkg/version/version.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using testproc::Process;

using testproc::FreeTcpPort;

// Holds a TCP port of 127.0.0.1 busy (listening) for the test's life.
struct BusyPort {
  BusyPort() { listen(socket.fd, 1); }
  testproc::BoundSocket socket{SOCK_STREAM};
  const int port = socket.port;
};

// A diagnostics port that another program holds is named in a warning with the cause, and the
// service goes on without the listener.
TEST(Diagnostics, PortThatCannotBeBoundIsWarnedAbout) {
  testproc::BoundSocket held(SOCK_STREAM, 0, "0.0.0.0");
  ASSERT_TRUE(held.ok);
  ASSERT_EQ(listen(held.fd, 1), 0);
  boost::asio::io_context io;
  auto lines = std::make_shared<logger::testing::LineRecorder>();
  const logger::Logger log = logger::NewLoggerTo({lines}, -1);
  config::Config cfg;
  cfg.HTTP.PublicPort = 1;
  cfg.HTTP.LocalPort = 2;
  const auto port = static_cast<std::uint16_t>(held.port);
  cfg.HTTP.DiagnosticsPort = port;
  EXPECT_EQ(StartDiagnostics(io.get_executor(), cfg, log), nullptr);
  EXPECT_TRUE(lines->Contains("diagnostics listener on port " + std::to_string(port) + " not started: listen tcp 0.0.0.0:" +
                              std::to_string(port) + ": bind: Address already in use"))
      << lines->Text();
  EXPECT_TRUE(lines->Contains("\"level\":\"[WARN]\"")) << lines->Text();
}

// The "msg" of a JSON log line; the line itself when it is no JSON.
std::string Message(const std::string& line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_object() && j.contains("msg")) return j["msg"];
  return line;
}

// The status of one gRPC call of the entry server's "sipserver.Sipserver" service.
grpc::StatusCode CallGrpc(int port) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1), response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, "/sipserver.Sipserver/StartCall", grpc::StubOptions(), &request, &response,
                 [&](grpc::Status s) { done.set_value(s); });
  return done.get_future().get().error_code();
}

// The default configuration with every port of the run changed to a free one and the storage
// in a folder of the test.
class AppProcessTest : public ::testing::Test {
 protected:
  AppProcessTest() {
    std::string text = testutil::ReadFile(testutil::SourcePath("config/default/config.yml"));
    ports_ = {{"SipPort", testproc::FreeSipPort()}, {"PublicPort", FreeTcpPort()}, {"LocalPort", FreeTcpPort()},
              {"Port", FreeTcpPort()}, {"DiagnosticsPort", FreeTcpPort()}};
    Set(text, "SipPort", std::to_string(ports_["SipPort"]));
    Set(text, "DiagnosticsPort", std::to_string(ports_["DiagnosticsPort"]));
    Set(text, "PublicPort", std::to_string(ports_["PublicPort"]));
    Set(text, "LocalPort", std::to_string(ports_["LocalPort"]));
    Set(text, "  Port", "  Port: " + std::to_string(ports_["Port"]), true);
    for (const char* file : {"Settings", "Users", "CallProfiles", "Trunks"})
      Set(text, std::string("  ") + file, "  " + std::string(file) + ": " + dir_.File(file) + ".yml", true);
    text_ = text;
  }

  // Replaces the value of the first line that starts with `key` (after blanks) and a colon.
  static void Set(std::string& text, const std::string& key, const std::string& value, bool whole_line = false) {
    std::istringstream in(text);
    std::string out, line;
    bool done = false;
    while (std::getline(in, line)) {
      const auto start = line.find_first_not_of(' ');
      const std::string bare = whole_line ? line : (start == std::string::npos ? "" : line.substr(start));
      const std::string want = whole_line ? key + ":" : key + ":";
      if (!done && bare.rfind(want, 0) == 0) {
        line = whole_line ? value : line.substr(0, start) + key + ": " + value;
        done = true;
      }
      out += line + "\n";
    }
    text = out;
  }

  std::string WriteConfig() {
    const std::string path = dir_.File("config.yml");
    testutil::WriteFile(path, text_);
    return path;
  }

  std::unique_ptr<Process> Start(std::vector<std::string> args) {
    args.insert(args.begin(), testutil::ServerBinary());
    return Process::Start(args, {.pipe_stdout = true, .pipe_stderr = true, .log = ""});
  }
  std::unique_ptr<Process> StartServer() {
    return Start({"-config", WriteConfig(), "-cf", testutil::SourcePath("config/default")});
  }

  // Messages of standard output until one holds `part` (all of them are kept in `seen`).
  bool WaitFor(Process& p, const std::string& part) {
    while (auto line = p.ReadLine(Process::kStdout)) {
      seen_.push_back(Message(*line));
      if (seen_.back().find(part) != std::string::npos) return true;
    }
    return false;
  }
  // The position of the first message holding `part`, or -1.
  int Position(const std::string& part) const {
    for (std::size_t i = 0; i < seen_.size(); ++i)
      if (seen_[i].find(part) != std::string::npos) return static_cast<int>(i);
    return -1;
  }

  testutil::TempDir dir_{"app-test"};
  std::map<std::string, int> ports_;
  std::string text_;
  std::vector<std::string> seen_;
};

TEST_F(AppProcessTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderr_part;
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, "specify config file to use"},
      {{"--help"}, 0, "specify config yml files folder, if non used will get config files from . folder"},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-config"}, 2, "flag needs an argument: -config"},
      {{}, 1, "failed to parse config file: \"-config\" is a mandatory parameter"},
      {{"-config", dir_.File("missing.yml")}, 1, "failed to parse config file: conf [" + dir_.File("missing.yml")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderr_part);
    auto p = Start(c.args);
    ASSERT_NE(p, nullptr);
    std::string err;
    while (auto line = p->ReadLine(Process::kStderr)) err += *line + "\n";
    EXPECT_EQ(p->Wait(), c.status);
    EXPECT_NE(err.find(c.stderr_part), std::string::npos) << err;
  }
  // The plain line: local date and time, a blank, the message.
  auto p = Start({});
  auto line = p->ReadLine(Process::kStderr);
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(std::regex_match(*line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d failed to parse config file: .*)")))
      << *line;
}

TEST_F(AppProcessTest, EmptyHostAddressEndsTheStart) {
  Set(text_, "HostRemoteAddr", "\"\"");
  auto p = StartServer();
  std::string err;
  while (auto line = p->ReadLine(Process::kStderr)) err += *line + "\n";
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_NE(err.find("failed to read ip addresses: HostInternalAddr='127.0.0.1', HostRemoteAddr=''"),
            std::string::npos)
      << err;
}

TEST_F(AppProcessTest, StartsServesAndShutsDownInOrderOnSigterm) {
  fakes::FakeConsulAgent agent;
  Set(text_, "Enabled", "true");  // the first Enabled key is the Consul one
  Set(text_, "AgentHTTPADDR", agent.Address());
  Set(text_, "ReRegisterTime", "500ms");
  text_ += "ServiceVersion: 5.22.1\n";
  // When the deregistration arrives, the public listener must still be open, and gRPC, which
  // serves until the end, refuses calls.
  std::atomic<int> public_open_at_deregistration{-1};
  std::atomic<int> grpc_at_deregistration{-1};
  const int public_port = ports_["PublicPort"];
  const int grpc_port = ports_["Port"];
  agent.OnRequest([&](const fakes::AgentRequest& r) {
    if (!r.path.starts_with("/v1/agent/service/deregister/")) return;
    public_open_at_deregistration = httpserver::testing::RawClient(public_port).Connected() ? 1 : 0;
    grpc_at_deregistration = static_cast<int>(CallGrpc(grpc_port));
  });
  auto p = StartServer();
  ASSERT_NE(p, nullptr);
  // Every line of standard output is JSON, the first one, before the service logger, too.
  auto first = p->ReadLine(Process::kStdout);
  ASSERT_TRUE(first.has_value());
  const auto first_line = nlohmann::json::parse(*first, nullptr, false);
  ASSERT_TRUE(first_line.is_object()) << *first;
  EXPECT_EQ(first_line["msg"], "using config file: " + dir_.File("config.yml"));
  EXPECT_EQ(first_line["level"], "[INFO]");
  ASSERT_TRUE(WaitFor(*p, "Start serve at 127.0.0.1:" + std::to_string(ports_["Port"])));

  // Served: the health check of this instance, and the gRPC entry, which answers a call request
  // at once (an empty one is reported failed to the media controller, not in the answer).
  const std::string base = "http://127.0.0.1:" + std::to_string(public_port);
  std::string id;
  for (const auto& r : agent.Requests())
    if (r.path == "/v1/agent/service/register") id = nlohmann::json::parse(r.body)["ID"];
  ASSERT_FALSE(id.empty());
  // The information block names the instance, so that /ping can be tried by hand.
  const std::vector<std::string> info = {"---info start---", "version: 5.22.1", "grpc.host: 127.0.0.1",
                                         "sip.clientHost: 127.0.0.1", "sip.HostInternalAddr: 127.0.0.1",
                                         "sip.HostRemoteAddr: 127.0.0.1", "service_node_id: " + id, "---info end---"};
  const int at = Position(info[0]);
  ASSERT_GE(at, 0);
  for (std::size_t i = 0; i < info.size(); ++i) EXPECT_EQ(seen_[at + i], info[i]);
  EXPECT_EQ(httpserver::testing::Curl({"-w", "%{http_code}\\n", base + "/ping?service_node_id=" + id}).out, "204\n");
  EXPECT_EQ(httpserver::testing::Curl({"-o", "/dev/null", "-w", "%{http_code}\\n", base + "/ping?service_node_id=x"}).out,
            "400\n");
  EXPECT_EQ(CallGrpc(ports_["Port"]), grpc::StatusCode::OK);
  // The administration API asks for a login.
  EXPECT_EQ(httpserver::testing::Curl({"-o", "/dev/null", "-w", "%{http_code}\\n",
                                       "http://127.0.0.1:" + std::to_string(ports_["LocalPort"]) + "/api/v1/users"})
                .out,
            "401\n");
  // Re-registration runs (at the 1 s floor) until the shutdown.
  auto registrations = [](const fakes::AgentRequest& r) { return r.path == "/v1/catalog/service/sipserver"; };
  EXPECT_TRUE(agent.WaitFor(2, registrations));

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 255);
  while (auto line = p->ReadLine(Process::kStdout, 2s)) seen_.push_back(Message(*line));
  const int signal_at = Position("app - gracefulDown - signal: terminated");
  const int deregistered_at = Position("deregister service " + id + " complete");
  ASSERT_GE(signal_at, 0);
  const int calls_wait_at = Position("start wait for sipCalls stop");
  const int calls_closed_at = Position("end wait for sipCalls stop; shutdown SipUA");
  EXPECT_GT(calls_wait_at, signal_at);
  EXPECT_GT(calls_closed_at, calls_wait_at);
  EXPECT_GT(deregistered_at, calls_closed_at) << "the deregistration came before the calls were closed";
  EXPECT_EQ(public_open_at_deregistration.load(), 1) << "the deregistration came after the listeners closed";
  EXPECT_EQ(grpc_at_deregistration.load(), static_cast<int>(grpc::StatusCode::UNAVAILABLE));
  const auto requests = agent.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().path, "/v1/agent/service/deregister/" + id) << "a request after the deregistration";
  EXPECT_FALSE(agent.InCatalog(id));
}

// The diagnostics listener, on the port the test gave it.
TEST_F(AppProcessTest, DiagnosticsListenerServesOnlyAStatusPage) {
  using httpserver::testing::Curl;
  const std::string diagnostics = "http://127.0.0.1:" + std::to_string(ports_["DiagnosticsPort"]);
  auto p = StartServer();
  ASSERT_TRUE(WaitFor(*p, "Start serve at"));
  EXPECT_EQ(Curl({"-w", "%{http_code}\\n", diagnostics + "/"}).out, "ok\n200\n");
  for (const char* page : {"/debug/pprof/", "/debug/pprof/heap", "/debug/pprof/cmdline", "/debug/vars",
                           "/debug/requests", "/debug/events"}) {
    EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}\\n", diagnostics + page}).out, "404\n") << page;
  }
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 255);

  // With the public listener configured on its port, the port is the public listener's.
  Set(text_, "PublicPort", std::to_string(ports_["DiagnosticsPort"]));
  seen_.clear();
  auto q = StartServer();
  ASSERT_TRUE(WaitFor(*q, "Start serve at"));
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}\\n", diagnostics + "/service-info"}).out, "200\n");
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}\\n", diagnostics + "/"}).out, "404\n");
  q->Signal(SIGTERM);
  EXPECT_EQ(q->Wait(), 255);
}

// Without a version in the file or SIPSERVER_VERSION the service gives the build's own: in the
// start lines and on the service information page. A key no setting reads is warned about once.
TEST_F(AppProcessTest, StartsWithTheBuildsVersionAndWarnsOfUnknownKeys) {
  using httpserver::testing::Curl;
  Set(text_, "SipPort", std::to_string(ports_["SipPort"]) + "\n  SipPrt: 5070");
  auto p = StartServer();
  ASSERT_TRUE(WaitFor(*p, "Start serve at"));
  const std::string build = std::string(version::BuildVersion());
  EXPECT_THAT(build, ::testing::StartsWith(SIP_PROJECT_VERSION));
  EXPECT_GE(Position("version: " + build), 0);
  EXPECT_EQ(Position("version: " + build), Position("version: "));
  const auto info = nlohmann::json::parse(
      Curl({"http://127.0.0.1:" + std::to_string(ports_["PublicPort"]) + "/service-info"}).out, nullptr, false);
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["rawVersion"], build);
  EXPECT_EQ(version::ParseVersion(SIP_PROJECT_VERSION, '.').String(),
            std::to_string(info["version"]["Major"].get<int>()) + "." + std::to_string(info["version"]["Minor"].get<int>()) +
                "." + std::to_string(info["version"]["Patch"].get<int>()));
  const std::string warning = "unknown configuration key SIP.sipprt: no setting reads it";
  EXPECT_GE(Position(warning), 0);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 255);
  while (auto line = p->ReadLine(Process::kStdout, 2s)) seen_.push_back(Message(*line));
  EXPECT_EQ(std::count(seen_.begin(), seen_.end(), warning), 1);
}

// Sends `datagram` from `socket` to the server's SIP port until an answer comes (the listener
// may not be open yet); false when none came.
bool SendUntilAnswered(const testproc::BoundSocket& socket, int sip_port, const std::string& datagram) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(sip_port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  timeval wait{.tv_sec = 0, .tv_usec = 500000};
  setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  for (int i = 0; i < 40; ++i) {
    sendto(socket.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    char answer[4096];
    if (recv(socket.fd, answer, sizeof answer, 0) > 0) return true;
  }
  return false;
}

// The SIP stack's lines on standard error: JSON whatever bytes a peer sent, and held to the
// service's Log.Level. A stray response whose reason holds the byte FF is logged at warning
// level: at level 0 as a line a JSON reader takes, at level 2 (errors) not at all.
TEST_F(AppProcessTest, StackLinesAreJsonAndFollowTheServiceLevel) {
  const int sip = ports_["SipPort"];
  testproc::BoundSocket peer(SOCK_DGRAM);
  ASSERT_TRUE(peer.ok);
  const auto options = [&](int n) {
    return "OPTIONS sip:sipserver@127.0.0.1:" + std::to_string(sip) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(peer.port) + ";branch=z9hG4bKopt" + std::to_string(n) +
           ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:t@127.0.0.1>;tag=3\r\nTo: <sip:sipserver@127.0.0.1>\r\n"
           "Call-ID: opt-" + std::to_string(n) + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  };
  const std::string stray = "SIP/2.0 200 O\xffK\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(sip) +
                            ";branch=z9hG4bKstray\r\nFrom: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>;tag=2\r\n"
                            "Call-ID: stray\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(sip));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const std::string base = text_;
  int n = 0;
  for (const char* level : {"0", "2"}) {
    SCOPED_TRACE(std::string("Log.Level ") + level);
    text_ = base;
    Set(text_, "Level", level);
    auto p = StartServer();
    ASSERT_TRUE(SendUntilAnswered(peer, sip, options(++n)));
    sendto(peer.fd, stray.data(), stray.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // Handled in order on the one signalling thread: once this is answered, the stray one was seen.
    ASSERT_TRUE(SendUntilAnswered(peer, sip, options(++n)));
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 255);
    int stray_lines = 0;
    while (auto line = p->ReadLine(Process::kStderr, 2s)) {
      const auto entry = nlohmann::json::parse(*line, nullptr, false);
      ASSERT_TRUE(entry.is_object()) << *line;
      if (std::string(level) == "2") EXPECT_TRUE(entry["level"] == "error" || entry["level"] == "fatal") << *line;
      if (entry["msg"] != "received not matched response") continue;
      ++stray_lines;
      EXPECT_NE(entry["sip_response"].get<std::string>().find("reason=O\xEF\xBF\xBDK "), std::string::npos) << *line;
    }
    EXPECT_EQ(stray_lines, std::string(level) == "0" ? 1 : 0);
  }
}

// A setting no listener can take ends the start with the plain line naming its key.
TEST_F(AppProcessTest, WrongSettingEndsTheStartNamingItsKey) {
  Set(text_, "PublicPort", "70000");
  auto p = StartServer();
  std::string err;
  while (auto line = p->ReadLine(Process::kStderr)) err += *line + "\n";
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_NE(err.find("failed to parse config file: unable to unmarshall the config malformed: HTTP.PublicPort (must be "
                     "from 0 to 65535)\n"),
            std::string::npos)
      << err;
}

// SIPp against the running server, over UDP and over TCP: OPTIONS is answered 200 with the
// methods and extensions of the service, an INVITE to a room no platform can look up 503.
TEST_F(AppProcessTest, AnswersSippOverUdpAndTcp) {
  auto p = StartServer();
  ASSERT_TRUE(WaitFor(*p, "Start serve at"));
  struct Case {
    std::string scenario, transport;
  };
  const std::vector<Case> cases = {{"server_options_uac.xml", "u1"},
                                   {"server_options_uac.xml", "t1"},
                                   {"server_invite_refused_uac.xml", "u1"},
                                   {"server_invite_refused_uac.xml", "t1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario + " " + c.transport);
    const std::string log = dir_.File("sipp-" + c.transport + "-" + c.scenario + ".log");
    auto sipp = Process::Start({"sipp", "127.0.0.1:" + std::to_string(ports_["SipPort"]), "-sf",
                                testutil::SourcePath("test/sipp/" + c.scenario), "-t", c.transport, "-i", "127.0.0.1",
                                "-p", std::to_string(testproc::FreeSipPort()), "-m", "1", "-nostdin", "-timeout",
                                "30s", "-timeout_error", "-trace_msg", "-message_file", log + ".msg"},
                               {.log = log});
    ASSERT_NE(sipp, nullptr);
    EXPECT_EQ(sipp->Wait(), 0) << testutil::ReadFile(log + ".msg");
  }
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 255);
}

// An IPv6 literal stands bracketed in the local SIP URI and the listen address.
TEST_F(AppProcessTest, ServesSipOnAnIpv6Literal) {
  {
    const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    const bool v6 = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    if (!v6) GTEST_SKIP() << "no ::1 here";
  }
  Set(text_, "ClientHost", "::1");
  Set(text_, "HostRemoteAddr", "::1");
  auto p = StartServer();
  const std::string port = std::to_string(ports_["SipPort"]);
  ASSERT_TRUE(WaitFor(*p, "Listen => "));
  EXPECT_EQ(seen_.back(), "Listen => sip:sipserver@[::1]:" + port);
  // SIPp sends again until the listeners are open.
  auto sipp = Process::Start({"sipp", "[::1]:" + port, "-sf", testutil::SourcePath("test/sipp/server_options_uac.xml"),
                              "-i", "::1", "-p", std::to_string(testproc::FreeUdpPort()), "-m", "1", "-nostdin",
                              "-timeout", "30s", "-timeout_error"},
                             {.log = dir_.File("sipp-v6.log")});
  ASSERT_NE(sipp, nullptr);
  EXPECT_EQ(sipp->Wait(), 0) << testutil::ReadFile(dir_.File("sipp-v6.log"));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 255);
  while (auto line = p->ReadLine(Process::kStdout, 2s)) seen_.push_back(Message(*line));
  EXPECT_EQ(Position("SIPCallsManager.Start"), -1) << "the SIP listeners did not open on [::1]:" << port;
}

TEST_F(AppProcessTest, BusyHttpPortShutsTheServiceDown) {
  for (const auto& [key, watcher] : {std::pair{"PublicPort", "NotifyPublicServer"}, {"LocalPort", "NotifyLocalServer"}}) {
    SCOPED_TRACE(key);
    BusyPort busy;
    std::string text = text_;
    Set(text_, key, std::to_string(busy.port));
    seen_.clear();
    auto p = StartServer();
    ASSERT_TRUE(WaitFor(*p, std::string("app - gracefulDown - httpserver.") + watcher + ": "));
    EXPECT_NE(seen_.back().find("Address already in use"), std::string::npos) << seen_.back();
    EXPECT_EQ(p->Wait(), 255);
    text_ = text;
  }
}

TEST_F(AppProcessTest, BusySipPortShutsTheServiceDown) {
  testproc::BoundSocket busy(SOCK_DGRAM, ports_["SipPort"]);
  ASSERT_TRUE(busy.ok);
  auto p = StartServer();
  ASSERT_TRUE(WaitFor(*p, "app - gracefulDown - SIPCallsManager.Start: "));
  EXPECT_NE(seen_.back().find(std::to_string(ports_["SipPort"])), std::string::npos) << seen_.back();
  EXPECT_EQ(p->Wait(), 255);
  while (auto line = p->ReadLine(Process::kStdout, 2s)) seen_.push_back(Message(*line));
  EXPECT_GT(Position("end wait for sipCalls stop; shutdown SipUA"), Position("SIPCallsManager.Start"));
}

// Registered in Consul, then a side table is missing: one deregistration, then status 1.
TEST_F(AppProcessTest, FatalStartAfterRegistrationDeregistersOnce) {
  fakes::FakeConsulAgent agent;
  Set(text_, "Enabled", "true");
  Set(text_, "AgentHTTPADDR", agent.Address());
  testutil::TempDir empty{"app-no-tables"};
  auto p = Start({"-config", WriteConfig(), "-cf", empty.path().string()});
  ASSERT_TRUE(WaitFor(*p, "failed to load list of payloads, error: "));
  EXPECT_EQ(p->Wait(), 1);
  std::string id;
  int deregistrations = 0;
  for (const auto& r : agent.Requests()) {
    if (r.path == "/v1/agent/service/register") id = nlohmann::json::parse(r.body)["ID"];
    deregistrations += r.path.starts_with("/v1/agent/service/deregister/");
  }
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(deregistrations, 1);
  EXPECT_EQ(agent.Requests().back().path, "/v1/agent/service/deregister/" + id);
  EXPECT_FALSE(agent.InCatalog(id));
}

TEST_F(AppProcessTest, BusyGrpcPortEndsTheProcess) {
  BusyPort busy;
  Set(text_, "  Port", "  Port: " + std::to_string(busy.port), true);
  auto p = StartServer();
  ASSERT_TRUE(WaitFor(*p, "failed to start grpc server: "));
  EXPECT_EQ(p->Wait(), 1);
}

}  // namespace
}  // namespace app
