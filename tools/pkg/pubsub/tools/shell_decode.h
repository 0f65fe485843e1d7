#pragma once
// Test helper: undoes the compact text form with the coreutils and gzip commands, which are
// independent of our code (`base64 -d`, then `gzip -dc` when the text was compressed).

#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace pubsub::tools::testing {

// The output of `command` (given the path of a file that holds `input`).
inline std::string RunOnFile(const std::string& input, const std::string& command_before_path,
                             const std::string& command_after_path) {
  char path[] = "/tmp/encode_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  std::string command = command_before_path + path + command_after_path;
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  unlink(path);
  return out;
}

inline std::string ShellDecode(const std::string& encoded, bool gunzip) {
  return RunOnFile(encoded, "base64 -d ", gunzip ? " | gzip -dc" : "");
}

// The reverse: the bytes gzip-compressed by the gzip command and put in Base64 by base64.
inline std::string ShellEncode(const std::string& bytes) { return RunOnFile(bytes, "gzip -c ", " | base64 -w0"); }

}  // namespace pubsub::tools::testing
