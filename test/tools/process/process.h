#pragma once
// Test helper: runs a peer program (SIPp, tshark, dnsmasq, sipprobe) as a child process,
// reads its output line by line, and stops it by its own pid. Every wait is bounded; a child
// still running when its Process is destroyed is killed and reaped.
//
//   auto uas = Process::Start({"sipp", "-sf", scenario, ...}, {.log = dir + "/uas.log"});
//   EXPECT_EQ(uas->Wait(), 0);

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test/tools/process/ports.h"

extern char** environ;

namespace testproc {

struct Output {
  bool pipe_stdout = false;  // read with ReadLine(kStdout)
  bool pipe_stderr = false;  // read with ReadLine(kStderr)
  std::string log;           // what is not piped goes here (appended); empty: /dev/null
  bool pipe_stdin = false;   // write with WriteLine; else standard input is /dev/null
};

class Process {
 public:
  enum Stream { kStdout = 0, kStderr = 1 };

  // argv[0] is looked up on PATH. Null when the program cannot be started.
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv, const Output& output = {}) {
    auto p = std::unique_ptr<Process>(new Process());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string sink = output.log.empty() ? "/dev/null" : output.log;
    int pipes[2][2] = {{-1, -1}, {-1, -1}};
    const bool piped[2] = {output.pipe_stdout, output.pipe_stderr};
    for (int s = 0; s < 2; ++s) {
      if (piped[s]) {
        if (pipe(pipes[s]) != 0) return nullptr;
        posix_spawn_file_actions_adddup2(&actions, pipes[s][1], s + 1);
        posix_spawn_file_actions_addclose(&actions, pipes[s][0]);
      } else {
        posix_spawn_file_actions_addopen(&actions, s + 1, sink.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      }
    }
    int in_pipe[2] = {-1, -1};
    if (output.pipe_stdin) {
      if (pipe(in_pipe) != 0) return nullptr;
      posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
      posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A process group of its own, so that what the child forks (Kamailio's workers) goes with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = posix_spawnp(&p->pid_, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    for (int s = 0; s < 2; ++s) {
      if (!piped[s]) continue;
      close(pipes[s][1]);
      p->fds_[s] = pipes[s][0];
    }
    if (output.pipe_stdin) {
      close(in_pipe[0]);
      p->stdin_fd_ = in_pipe[1];
    }
    if (rc != 0 || p->pid_ <= 0) {
      p->status_ = -1;  // nothing to stop or reap
      return nullptr;
    }
    return p;
  }

  ~Process() {
    // Only ever a real child's own group, while the child is not reaped (its pid cannot have
    // been given to another process then): kill(-1) or kill(0) would reach far more than it.
    if (!status_ && pid_ > 0) {
      kill(-pid_, SIGKILL);
      Wait();
    }
    for (int fd : fds_)
      if (fd >= 0) close(fd);
    CloseStdin();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const {
    if (!status_ && pid_ > 0) kill(pid_, sig);
  }

  // The next line of a piped stream (without its line end); std::nullopt at its end or when
  // nothing comes within `guard`.
  std::optional<std::string> ReadLine(Stream stream, std::chrono::milliseconds guard = std::chrono::seconds(30)) {
    std::string& buf = bufs_[stream];
    const auto deadline = std::chrono::steady_clock::now() + guard;
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fds_[stream] < 0) return std::nullopt;
      pollfd p{fds_[stream], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = read(fds_[stream], chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Writes `line` and a line feed to the child's standard input (pipe_stdin); false when the
  // child no longer reads it.
  bool WriteLine(std::string_view line) {
    if (stdin_fd_ < 0) return false;
    // A child that ended makes the write fail instead of ending the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    std::string text(line);
    text += '\n';
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(stdin_fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Ends the child's standard input: a child that reads until its end stops then.
  void CloseStdin() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
  }

  // Lines until one holds `part`; that line, or std::nullopt.
  std::optional<std::string> WaitForLine(Stream stream, std::string_view part,
                                         std::chrono::milliseconds guard = std::chrono::seconds(30)) {
    while (auto line = ReadLine(stream, guard)) {
      if (line->find(part) != std::string::npos) return line;
    }
    return std::nullopt;
  }

  // The exit status, or 128 + the signal that ended it. A child still running after `guard`
  // is told to stop (SIGTERM, so it may still write out its logs), killed a moment later if
  // it does not, and reaped: a hung peer fails its test with what it printed rather than
  // holding the test to its CTest timeout. GuardExpired() tells that it came to that.
  int Wait(std::chrono::milliseconds guard = kWaitGuard) {
    if (status_) return *status_;
    if (pid_ <= 0) return -1;
    if (!ExitsWithin(guard)) {
      guard_expired_ = true;
      kill(pid_, SIGTERM);
      if (!ExitsWithin(kStopGrace)) kill(-pid_, SIGKILL);  // the group: what it forked too
    }
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return *status_;
  }
  bool GuardExpired() const { return guard_expired_; }

  // Longer than any peer of a test runs; well inside the CTest timeouts.
  static constexpr std::chrono::milliseconds kWaitGuard = std::chrono::seconds(90);

 private:
  static constexpr std::chrono::milliseconds kStopGrace = std::chrono::seconds(2);

  Process() = default;

  // Whether the child ends within `guard` (it is left unreaped, for waitpid to collect).
  bool ExitsWithin(std::chrono::milliseconds guard) const {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (fd < 0) return true;  // no process descriptor: the plain wait follows
    const auto deadline = std::chrono::steady_clock::now() + guard;
    bool ended = false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      ended = ready > 0;
      break;
    }
    close(fd);
    return ended;
  }

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  int stdin_fd_ = -1;
  std::string bufs_[2];
  std::optional<int> status_;
  bool guard_expired_ = false;
};

}  // namespace testproc
