// Real traffic: SIPp against a small answering harness on 127.0.0.1 that parses every datagram
// with the datagram parser, checks it with CheckMessage and answers with the message
// factories. SIPp's built-in caller places 20 calls (INVITE, ACK, BYE), which must all
// complete (sipp exits with 0); a scenario of broken requests must have each refused with
// the error that names its fault.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/parser/message_check.h"
#include "pkg/sipstack/sip/parser/message_parser.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/response.h"
#include "test/tools/process/ports.h"

namespace sipstack::sip::parser {
namespace {

int BoundUdp(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

class Answerer {
 public:
  explicit Answerer(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~Answerer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::map<std::string, int> Counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }
  int Refused() const { return refused_; }
  // The texts of the refusals, in order.
  std::vector<std::string> Refusals() {
    std::lock_guard lock(mu_);
    return refusals_;
  }

 private:
  void Run() {
    PacketParser parser;
    std::string buf(65535, '\0');
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto msg = parser.ParseMessage(std::string_view(buf.data(), static_cast<size_t>(n)));
      const auto checked = msg ? CheckMessage(**msg) : common::Result<void>(std::unexpected(msg.error()));
      if (!checked) {
        ++refused_;
        {
          std::lock_guard lock(mu_);
          refusals_.push_back(checked.error().Text());
        }
        // A request that the parser made is answered (RFC 3261 8.2); one it refused has no
        // Via to answer to.
        if (auto req = msg ? AsRequest(*msg) : nullptr; req && !req->IsAck()) {
          Send(NewResponseFromRequest("", *req, 400, "Bad Request", ""), from);
        }
        continue;
      }
      auto req = AsRequest(*msg);
      if (!req) continue;
      {
        std::lock_guard lock(mu_);
        ++counts_[req->Method()];
      }
      if (req->IsInvite()) {
        Send(NewResponseFromRequest("", *req, 100, "Trying", ""), from);
        auto ok = NewResponseFromRequest("", *req, 200, "OK", "");
        ok->To()->params.emplace().Add("tag", "answerer" + std::to_string(++tags_));
        Send(ok, from);
      } else if (req->Method() == "BYE" || req->Method() == "OPTIONS") {
        Send(NewResponseFromRequest("", *req, 200, "OK", ""), from);
      }
    }
  }
  void Send(const ResponsePtr& resp, const sockaddr_in& to) {
    const std::string text = resp->String();
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  int tags_ = 0;
  std::mutex mu_;
  std::map<std::string, int> counts_;
  std::vector<std::string> refusals_;
  std::thread thread_;
};

// Runs sipp against 127.0.0.1:`port` with `args` in a directory of its own; returns its exit
// code, with the tail of its output on failure.
int RunSipp(uint16_t port, const std::string& args, const std::string& scenario = {}) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("sipp-parser-" + std::to_string(getpid()) + "-" + std::to_string(port));
  std::filesystem::create_directories(dir);
  std::string scenario_arg;
  if (!scenario.empty()) {
    std::ofstream(dir / "scenario.xml") << scenario;
    scenario_arg = " -sf scenario.xml";
  }
  const std::string cmd = "cd " + dir.string() + " && sipp 127.0.0.1:" + std::to_string(port) + scenario_arg + " " +
                          args + " -i 127.0.0.1 -p " + std::to_string(testproc::FreeUdpPort()) + " -mp " +
                          std::to_string(testproc::FreeUdpPort()) + " -nostdin -timeout 60s -timeout_error -recv_timeout 10000" +
                          " >sipp.out 2>&1";
  const int status = std::system(cmd.c_str());
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0) {
    std::system(("tail -n 40 " + (dir / "sipp.out").string()).c_str());
  }
  std::filesystem::remove_all(dir);
  return code;
}

TEST(SippCalls, TwentyCallsComplete) {
  if (std::system("command -v sipp >/dev/null 2>&1") != 0) GTEST_SKIP() << "sipp is not installed";
  uint16_t port = 0;
  const int fd = BoundUdp(&port);
  ASSERT_GE(fd, 0);
  Answerer answerer(fd);

  const int code = RunSipp(port, "-sn uac -m 20 -r 10 -d 50");
  EXPECT_EQ(code, 0);
  auto counts = answerer.Counts();
  EXPECT_EQ(counts["INVITE"], 20);
  EXPECT_EQ(counts["ACK"], 20);
  EXPECT_EQ(counts["BYE"], 20);
  EXPECT_EQ(answerer.Refused(), 0);
}

// A REGISTER whose Contact has no closing '>' must not read as a query of the bindings: it is
// answered 400. An INVITE whose top Via is broken is refused whole, though a good Via follows
// (a response would go to the wrong hop). The OPTIONS after them is answered, so the answerer
// has read both before sipp ends.
TEST(SippCalls, BrokenRequestsAreRefused) {
  if (std::system("command -v sipp >/dev/null 2>&1") != 0) GTEST_SKIP() << "sipp is not installed";
  uint16_t port = 0;
  const int fd = BoundUdp(&port);
  ASSERT_GE(fd, 0);
  Answerer answerer(fd);
  const std::string head =
      "      From: <sip:alice@[local_ip]>;tag=[call_number]\n"
      "      To: <sip:alice@[remote_ip]>\n"
      "      Call-ID: [call_id]\n";
  const std::string scenario =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
      "<scenario name=\"broken requests\">\n"
      "  <send><![CDATA[\n"
      "      REGISTER sip:[remote_ip]:[remote_port] SIP/2.0\n"
      "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n" +
      head +
      "      CSeq: 1 REGISTER\n"
      "      Contact: <sip:alice@192.0.2.1\n"
      "      Max-Forwards: 70\n"
      "      Content-Length: 0\n\n"
      "  ]]></send>\n"
      "  <recv response=\"400\"/>\n"
      "  <send><![CDATA[\n"
      "      INVITE sip:room@[remote_ip]:[remote_port] SIP/2.0\n"
      "      Via: SIP/2.0/UDP\n"
      "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n" +
      head +
      "      CSeq: 2 INVITE\n"
      "      Contact: <sip:alice@[local_ip]:[local_port]>\n"
      "      Max-Forwards: 70\n"
      "      Content-Length: 0\n\n"
      "  ]]></send>\n"
      "  <send><![CDATA[\n"
      "      OPTIONS sip:[remote_ip]:[remote_port] SIP/2.0\n"
      "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n" +
      head +
      "      CSeq: 3 OPTIONS\n"
      "      Max-Forwards: 70\n"
      "      Content-Length: 0\n\n"
      "  ]]></send>\n"
      "  <recv response=\"200\"/>\n"
      "</scenario>\n";
  EXPECT_EQ(RunSipp(port, "-m 1 -nr", scenario), 0);
  const auto refusals = answerer.Refusals();
  ASSERT_EQ(refusals.size(), 2U) << ::testing::PrintToString(refusals);
  // CheckMessage's text, then the dump of the message.
  const std::string contact =
      "MalformedMessageError: malformed Contact header 'Contact: <sip:alice@192.0.2.1': '<' without closing '>' in "
      "address <sip:alice@192.0.2.1\nMessage dump:\nREGISTER ";
  EXPECT_EQ(refusals[0].substr(0, contact.size()), contact);
  EXPECT_EQ(refusals[1],
            "MalformedMessageError: malformed header 'Via: SIP/2.0/UDP': expected whitespace after sent-protocol part "
            "in via header 'SIP/2.0/UDP'");
  EXPECT_EQ(answerer.Counts()["OPTIONS"], 1);
}

}  // namespace
}  // namespace sipstack::sip::parser
