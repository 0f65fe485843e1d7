#pragma once
// The outputs of the service logger. Each gets every entry as one whole line (line end
// included) in one call, and keeps lines whole when many threads write at once.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"

namespace logger {

class Writer {
 public:
  virtual ~Writer() = default;
  // One entry. An error is reported by the logger on standard error; the other outputs still
  // get the entry.
  virtual common::Result<void> Write(std::string_view line) = 0;
};

// A file descriptor the process already has open (standard output): each line in one
// write(2), continued only when the kernel took part of it. A line of at most PIPE_BUF bytes
// is taken whole by one write(2) to a pipe, a file or a terminal, so such lines go out side
// by side; a longer one, which the kernel may take in parts, is written alone.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  common::Result<void> Write(std::string_view line) override;

 private:
  int fd_;
  std::shared_mutex mu_;  // shared: lines of at most PIPE_BUF bytes; exclusive: longer ones
};

// A connected UDP socket: each line is one datagram. A receiver that is not listening makes
// the kernel refuse a later send ("connection refused"); the datagram is lost and the error
// is reported, and the writer goes on.
class UdpWriter : public Writer {
 public:
  // `address` is "host:port" ("[v6]:port" for an IPv6 literal).
  static common::Result<std::unique_ptr<UdpWriter>> Dial(std::string_view address);
  ~UdpWriter() override;
  common::Result<void> Write(std::string_view line) override;

 private:
  UdpWriter(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
  int fd_;
  std::string peer_;  // for the error text
};

// Appends to a file. Its folder is made (mode 0755) when missing; the file is opened for
// appending (made with mode 0644); when it has gone from its path (removed or moved away) it
// is made and opened again before the next line.
class FileWriter : public Writer {
 public:
  ~FileWriter() override;
  common::Result<void> Write(std::string_view line) override;

 private:
  friend common::Result<std::unique_ptr<FileWriter>> NewFileWriter(std::string path);
  FileWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  common::Result<void> ReopenIfGone();
  std::string path_;
  int fd_;
  std::mutex mu_;
};

common::Result<std::unique_ptr<FileWriter>> NewFileWriter(std::string path);

// Keeps every line in memory; for tests of components that log.
class MemoryWriter : public Writer {
 public:
  common::Result<void> Write(std::string_view line) override;
  // The lines so far, each with its line end.
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace logger
