#pragma once
// Tests only: golden files, a scratch folder, and an independent YAML reader (python3's).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace database::localstorage {

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string Golden(const std::string& name) {
  const char* root = std::getenv("SIP_SOURCE_DIR");
  const std::filesystem::path dir =
      std::filesystem::path(root != nullptr ? root : ".") / "internal/services/database/localstorage/testdata";
  const std::string text = ReadText(dir / name);
  EXPECT_FALSE(text.empty()) << "missing golden file " << (dir / name);
  return text;
}

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  explicit TempDir(const std::filesystem::path& base) {
    std::string pattern = (base / "storage-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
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
