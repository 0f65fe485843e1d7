#pragma once
// Test helper: undoes the compact text form with the coreutils and gzip commands, which are
// independent of our code (`base64 -d`, then `gzip -dc` when the text was compressed).

#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace pubsub::tools::testing {

inline std::string ShellDecode(const std::string& encoded, bool gunzip) {
  char path[] = "/tmp/encode_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, encoded.data(), encoded.size()), static_cast<ssize_t>(encoded.size()));
  close(fd);
  std::string command = std::string("base64 -d ") + path + (gunzip ? " | gzip -dc" : "");
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  unlink(path);
  return out;
}

// The reverse: the bytes gzip-compressed by the gzip command and put in Base64 by base64.
inline std::string ShellEncode(const std::string& bytes) {
  char path[] = "/tmp/encode_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  std::string command = std::string("gzip -c ") + path + " | base64 -w0";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  unlink(path);
  return out;
}

}  // namespace pubsub::tools::testing
