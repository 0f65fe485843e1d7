/*
 * Replaces a file in one step, by preparing the new content under a temporary name and renaming it
 * over the target. The writer and the clean-up share the helpers that work out the target, its
 * folder and the temporary name, so both look in the same place for the same pattern. Permissions,
 * content and flush all come before the rename, so a failure in any of them leaves the target
 * untouched.
 */
#include "internal/services/database/localstorage/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>


namespace database::localstorage {
namespace {

// The step's name comes first in the text, and UpdateRights looks for a leading "open " to word
// its log line.
std::unexpected<common::Error> SystemError(std::string_view op, const std::string& path, int err) {
  return common::Fail(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Close reports the error a delayed write may only show here.
  int Close() {
    const int rc = ::close(fd_);
    // Keeps the destructor from closing the same number again, which by then could belong to
    // another file.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string Target(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  }
  return path;
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string TempPrefix(const std::string& target) { return "." + BaseName(target) + ".tmp-"; }

std::string Folder(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

common::Result<void> WriteFileAtomically(const std::string& path, std::string_view text,
                                         mode_t new_file_mode) {
  if (path.empty()) return SystemError("open", path, ENOENT);
  const std::string target = Target(path);
  const std::string folder = Folder(target);
  mode_t mode = new_file_mode;
  if (struct stat st{}; ::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // It sits in the target's folder because rename cannot cross file systems; mkstemp replaces the
  // six X's in place.
  std::string temp = fmt::format("{}/{}XXXXXX", folder, TempPrefix(target));
  Fd fd(::mkstemp(temp.data()));
  if (fd.get() < 0) return SystemError("open", path, errno);
  const auto fail = [&](std::string_view op) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return SystemError(op, path, err);
  };
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod");
  // One write may take only part of the text, so the loop continues from what was written, and
  // EINTR only means trying again.
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    written += static_cast<std::size_t>(n);
  }
  // Without this flush, a crash after the rename could leave the target's name on content that
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return fail("write");
  if (fd.Close() != 0) return fail("close");
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("rename");
  // The rename is durable only once the folder's own entry list reached the disk.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

// Call it only while nobody is writing `path`, since a temporary file still in use matches as
// well. For users.yaml the prefix is ".users.yaml.tmp-", 16 characters, so only names of 22 are
// removed.
void RemoveStaleTempFiles(const std::string& path) {
  if (path.empty()) return;
  const std::string target = Target(path);
  const std::string prefix = TempPrefix(target);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(Folder(target), ec)) {
    const std::string name = entry.path().filename().string();
    // mkstemp's six characters follow the prefix.
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace database::localstorage
