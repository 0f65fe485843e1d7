// Real traffic: SIPp's built-in caller places 20 calls (INVITE, ACK, BYE) against a small
// answering harness on 127.0.0.1 that parses every datagram with the datagram parser and
// answers with the message factories. All calls must complete (sipp exits with 0).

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
#include <map>
#include <string>
#include <thread>

#include "pkg/sipstack/sip/factories.h"
#include "pkg/sipstack/sip/parser/message_check.h"
#include "pkg/sipstack/sip/parser/message_parser.h"
#include "pkg/sipstack/sip/request.h"
#include "pkg/sipstack/sip/response.h"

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

// A port free right now, for sipp's own sockets.
uint16_t FreePort() {
  uint16_t port = 0;
  int fd = BoundUdp(&port);
  close(fd);
  return port;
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
      if (!msg || !CheckMessage(**msg)) {
        ++refused_;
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
      } else if (req->Method() == "BYE") {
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
  std::thread thread_;
};

TEST(SippCalls, TwentyCallsComplete) {
  if (std::system("command -v sipp >/dev/null 2>&1") != 0) GTEST_SKIP() << "sipp is not installed";
  uint16_t port = 0;
  const int fd = BoundUdp(&port);
  ASSERT_GE(fd, 0);
  Answerer answerer(fd);

  const auto dir = std::filesystem::temp_directory_path() / ("sipp-parser-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string cmd = "cd " + dir.string() + " && sipp 127.0.0.1:" + std::to_string(port) +
                          " -sn uac -m 20 -r 10 -d 50 -i 127.0.0.1 -p " + std::to_string(FreePort()) + " -mp " +
                          std::to_string(FreePort()) + " -nostdin -timeout 60s -timeout_error -recv_timeout 10000" +
                          " >sipp.out 2>&1";
  const int status = std::system(cmd.c_str());
  const bool exited = WIFEXITED(status);
  const int code = exited ? WEXITSTATUS(status) : -1;
  if (code != 0) {
    std::system(("tail -n 40 " + (dir / "sipp.out").string()).c_str());
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(code, 0);
  auto counts = answerer.Counts();
  EXPECT_EQ(counts["INVITE"], 20);
  EXPECT_EQ(counts["ACK"], 20);
  EXPECT_EQ(counts["BYE"], 20);
  EXPECT_EQ(answerer.Refused(), 0);
}

}  // namespace
}  // namespace sipstack::sip::parser
