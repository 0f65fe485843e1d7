#pragma once
// Test helpers of the logger: capturing what the process writes on one of its descriptors,
// and a receiving UDP socket on a free loopback port.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pkg/logger/writer.h"

namespace logger::testing {

// Sends descriptor `fd` (1 or 2) into a temporary file until Take() or destruction.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    char path[] = "/tmp/logger_capture_XXXXXX";
    file_ = ::mkstemp(path);
    path_ = path;
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~FdCapture() { Restore(); }

  // Restores the descriptor and gives what was written to it.
  std::string Take() {
    Restore();
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(file_);
    saved_ = -1;
  }
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string path_;
};

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A UDP socket bound to 127.0.0.1 on a port the kernel chose.
class UdpReceiver {
 public:
  UdpReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    timeval tv{.tv_sec = 10, .tv_usec = 0};  // a bound on a lost datagram, not a timing check
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpReceiver() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // One datagram, or empty after the bound.
  std::string Receive() {
    std::string buf(70000, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An output that keeps every line for the test to read (NewLoggerTo({recorder}, level)), and
// lets it wait for a line written by another thread.
class LineRecorder : public Writer {
 public:
  common::Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
    written_.notify_all();
    return {};
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool Contains(std::string_view part) const { return Text().find(part) != std::string::npos; }
  // The lines holding `part`.
  int Count(std::string_view part) const { return CountIn(Text(), part); }
  // Waits until a line holding `part` was written; false when `limit` passed first.
  bool WaitFor(std::string_view part, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return written_.wait_for(lock, limit, [&] { return text_.find(part) != std::string::npos; });
  }
  // Waits until `n` lines holding `part` were written (the n-th of a repeated event); false
  // when `limit` passed first.
  bool WaitForCount(std::string_view part, int n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return written_.wait_for(lock, limit, [&] { return CountIn(text_, part) >= n; });
  }

 private:
  static int CountIn(const std::string& text, std::string_view part) {
    int n = 0;
    for (const auto& line : SplitLines(text)) n += line.find(part) != std::string::npos;
    return n;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable written_;
  std::string text_;
};

}  // namespace logger::testing
