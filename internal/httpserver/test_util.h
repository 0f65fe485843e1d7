#pragma once
// Test helpers for the HTTP listeners: curl as the real client, and a raw TCP client for what
// curl cannot do (send half a request, hold a connection idle).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "test/tools/process/process.h"

namespace httpserver::testing {

struct CurlResult {
  int exit = -1;
  std::string out;  // everything curl wrote on standard output
};

// Runs curl with `args` (after "-s"); its standard output whole.
inline CurlResult Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-s", "--max-time", "30"});
  auto p = testproc::Process::Start(args, {.pipe_stdout = true, .pipe_stderr = false, .log = ""});
  CurlResult r;
  if (!p) return r;
  while (auto line = p->ReadLine(testproc::Process::kStdout)) r.out += *line + "\n";
  r.exit = p->Wait();
  return r;
}

// A blocking TCP client to 127.0.0.1.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // What arrives until the server closes the connection; std::nullopt when it is still open
  // after `guard`.
  std::optional<std::string> ReadUntilClosed(std::chrono::milliseconds guard = std::chrono::seconds(20)) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + guard;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return got;
      got.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // What arrives until `part` was seen (or the connection closed, or `guard` passed).
  std::string ReadUntil(const std::string& part, std::chrono::milliseconds guard = std::chrono::seconds(20)) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (got.find(part) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[4096];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace httpserver::testing
