/*
 * Carries finished log lines to a descriptor, a UDP peer, a file or memory. Stream outputs share
 * one loop that writes until the kernel has taken each byte, and they hold a lock so the parts of
 * two lines can't mix. The UDP output resolves and connects once, then sends without a lock. The
 * file output checks its path before each line and opens the file again through the same helper
 * that opened it first, missing folders included. Failures come back as results whose text names
 * the target.
 */
#include "tools/pkg/logger/writer.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "pkg/common/text/text.h"

namespace logger {
namespace {

std::string ErrnoText(int err) { return std::error_code(err, std::system_category()).message(); }

// Empty data succeeds without a system call. `what` is the prefix of the error text.
common::Result<void> WriteAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted write took nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return common::Fail(std::string(what) + ": " + ErrnoText(errno));
    }
    // After a short write only the rest remains: if 4 of 10 bytes were taken, the next pass offers
    // the last 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Makes `dir` and its missing parents with mode 0755: the log folder is readable by all but
// writable only by its owner.
common::Result<void> MakeFolders(const std::string& dir) {
  // A bare file name has no folder part, so there is nothing to make.
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return common::Fail("mkdir " + dir + ": " + ErrnoText(ENOTDIR));
  }
  if (errno != ENOENT) return common::Fail("stat " + dir + ": " + ErrnoText(errno));
  const size_t cut = dir.find_last_of('/');
  // Parents come first, because mkdir makes one level only. "/var/log/app" recurses to "/var/log",
  // then "/var", whose only slash is at 0 and ends the recursion.
  if (cut != std::string::npos && cut > 0) {
    if (auto parent = MakeFolders(dir.substr(0, cut)); !parent) return parent;
  }
  // EEXIST counts as success: another thread or process may make the folder between the stat above
  // and this call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return common::Fail("mkdir " + dir + ": " + ErrnoText(errno));
  }
  return {};
}

// "app.log" gives "", "/app.log" gives "/", and "/var/log/app.log" gives "/var/log".
std::string FolderOf(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return "";
  if (cut == 0) return "/";
  return path.substr(0, cut);
}

common::Result<int> OpenForAppend(const std::string& path) {
  if (auto folders = MakeFolders(FolderOf(path)); !folders) return std::unexpected(folders.error());
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return common::Fail("open " + path + ": " + ErrnoText(errno));
  return fd;
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port", "[v6]:port" or ":port".
common::Result<HostPort> SplitHostPort(std::string_view address) {
  const auto fail = [&](std::string_view why) {
    return common::Fail("address " + std::string(address) + ": " + std::string(why));
  };
  // The last colon separates the port, so "[::1]:514" splits into "[::1]" and "514". Without
  // brackets, "::1:514" leaves the host "::1", which still holds a colon and is refused below.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // Once this passes, the host has both brackets and so at least two characters, which keeps
    // size() - 2 below from wrapping.
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  if (!common::text::ParseInt(port, 1, 65535)) return fail("invalid port");
  return HostPort{std::string(host), std::string(port)};
}

}  // namespace

common::Result<void> FdWriter::Write(std::string_view line) {
  if (line.size() <= PIPE_BUF) {
    std::shared_lock lock(mu_);
    return WriteAll(fd_, line, "write /dev/stdout");
  }
  // The exclusive lock waits for the short writes in progress and holds off new ones, so nothing
  // lands between the parts of a long line.
  std::unique_lock lock(mu_);
  return WriteAll(fd_, line, "write /dev/stdout");
}

common::Result<std::unique_ptr<UdpWriter>> UdpWriter::Dial(std::string_view address) {
  auto parts = SplitHostPort(address);
  if (!parts) return std::unexpected(parts.error().Wrap("dial udp"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // With a null host and no AI_PASSIVE flag the lookup gives the loopback address, so ":514" means
  // port 514 on this machine.
  const int rc = ::getaddrinfo(parts->host.empty() ? nullptr : parts->host.c_str(), parts->port.c_str(), &hints, &found);
  if (rc != 0) {
    return common::Fail("dial udp " + std::string(address) + ": lookup " + parts->host + ": " + ::gai_strerror(rc));
  }
  std::string last_error = "no address";
  // Addresses are tried in the resolver's order and the first that connects wins; if none does,
  // the error of the last attempt is reported. Connecting a datagram socket sends nothing, so
  // success doesn't show that the peer is listening.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = ErrnoText(errno);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last_error = ErrnoText(errno);
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(found);
    return std::unique_ptr<UdpWriter>(new UdpWriter(fd, std::string(address)));
  }
  ::freeaddrinfo(found);
  return common::Fail("dial udp " + std::string(address) + ": " + last_error);
}

UdpWriter::~UdpWriter() { ::close(fd_); }

common::Result<void> UdpWriter::Write(std::string_view line) {
  // One datagram per entry; a datagram socket needs no lock to keep entries apart.
  for (;;) {
    const ssize_t n = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
    // A datagram is sent whole or not at all, so there is no remainder to loop over.
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return common::Fail("write udp " + peer_ + ": " + ErrnoText(errno));
  }
}

common::Result<std::unique_ptr<FileWriter>> NewFileWriter(std::string path) {
  auto fd = OpenForAppend(path);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<FileWriter>(new FileWriter(std::move(path), *fd));
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Call with mu_ held, since it replaces fd_. The check goes by path because an open descriptor
// still accepts writes after its file is removed, and those lines would be lost from view.
common::Result<void> FileWriter::ReopenIfGone() {
  struct stat st {};
  if (fd_ >= 0 && ::stat(path_.c_str(), &st) == 0) return {};
  if (fd_ >= 0 && errno != ENOENT) return {};  // can't tell; keep writing where we were
  if (fd_ >= 0) ::close(fd_);
  // Cleared before the open: if that fails, the destructor won't close the old number a second
  // time, and the next Write tries to open again.
  fd_ = -1;
  auto fd = OpenForAppend(path_);
  if (!fd) return std::unexpected(fd.error());
  fd_ = *fd;
  return {};
}

common::Result<void> FileWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (auto reopened = ReopenIfGone(); !reopened) return reopened;
  return WriteAll(fd_, line, "write " + path_);
}

common::Result<void> MemoryWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
  return {};
}

// Returns a copy made under the lock, so a test can walk it while other threads go on writing.
std::vector<std::string> MemoryWriter::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void MemoryWriter::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace logger
