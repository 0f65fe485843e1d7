#pragma once
// Tests only: golden files, a scratch folder, and an independent YAML reader (python3's).

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "test/util/files.h"

namespace database::localstorage {

// The scratch folder, whole-file reads and writes of every test.
inline std::string ReadText(const std::filesystem::path& path) { return testutil::ReadFile(path); }
inline void WriteText(const std::filesystem::path& path, const std::string& text) { testutil::WriteFile(path, text); }

inline std::string Golden(const std::string& name) {
  const std::string path = testutil::SourcePath("internal/services/database/localstorage/testdata/" + name);
  const std::string text = ReadText(path);
  EXPECT_FALSE(text.empty()) << "missing golden file " << path;
  return text;
}

class TempDir : public testutil::TempDir {
 public:
  TempDir() : testutil::TempDir("storage-test") {}
  explicit TempDir(const std::filesystem::path& base) : testutil::TempDir("storage-test", base) {}
};

inline std::string HexOf(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// The hexadecimal bytes of each trunk's name as python3's YAML reader sees it, one per line
// ("NOT-TEXT" where it reads something else); empty when python3 or its yaml module is missing.
inline std::string PythonYamlNames(const std::string& yaml) {
  TempDir dir;
  const std::string file = dir.File("trunks.yaml");
  WriteText(file, yaml);
  const std::string script =
      "import sys, yaml\n"
      "for t in yaml.safe_load(open(sys.argv[1], encoding='utf-8'))['trunks']:\n"
      "    n = t['name']\n"
      "    print(n.encode('utf-8').hex() if isinstance(n, str) else 'NOT-TEXT ' + repr(n))\n";
  WriteText(dir.File("names.py"), script);
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    const std::string command = std::string(python) + " " + dir.File("names.py") + " " + file + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) continue;
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (::pclose(pipe) == 0 && !out.empty()) return out;
  }
  return "";
}

}  // namespace database::localstorage
