#pragma once
// Files for tests: paths into the source tree, whole-file reads and writes, and scratch
// folders that go away with everything in them.

#include <filesystem>
#include <string>
#include <string_view>

namespace testutil {

// The path of a file of the source tree, given from the tree's root
// ("pkg/flatsdp/testdata/corpus"). CTest hands tests the root in SIP_SOURCE_DIR; a test run by
// hand from the root finds its files too.
std::string SourcePath(std::string_view relative);

// The whole content of a file, bytes as they are; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Replaces the file's content with `text`; throws std::runtime_error when it cannot.
void WriteFile(const std::filesystem::path& path, std::string_view text);

// A new folder of its own under the system's temporary folder (or under `base`), removed with
// everything in it when the object goes. Throws std::runtime_error when it cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "sip-test");
  TempDir(std::string_view prefix, const std::filesystem::path& base);
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string File(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace testutil
