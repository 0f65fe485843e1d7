/*
 * Loads a folder's files into byte vectors and stores seeds under names derived from their
 * content. Presence is therefore checked by name alone, without reading the stored file. HexBytes
 * stands apart and turns text into bytes in memory.
 */
#include "test/util/corpus.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace testutil {

namespace fs = std::filesystem;

std::vector<CorpusBytes> ReadCorpus(const fs::path& dir, bool seeds_only) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!seeds_only || entry.path().filename().string().starts_with("seed-")) files.push_back(entry.path());
  }
  // directory_iterator promises no order, so sorting is what makes the replay order repeatable.
  std::sort(files.begin(), files.end());
  std::vector<CorpusBytes> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

std::string SeedName(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 1469598103934665603ULL;
  for (auto b : bytes) h = (h ^ b) * 1099511628211ULL;
  return fmt::format("seed-{:016x}", h);
}

bool HasSeed(const fs::path& dir, std::span<const std::uint8_t> seed, bool write) {
  const fs::path path = dir / SeedName(seed);
  if (write && !fs::exists(path)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
  }
  return fs::exists(path);
}

CorpusBytes HexBytes(std::string_view text) {
  CorpusBytes out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    // high is -1 while no digit is pending. "80 6" holds 8, pushes 0x80, then holds 6, which is
    // dropped at the end for want of a partner. Skipped characters leave high alone, so "8 0" also
    // gives 0x80.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

}  // namespace testutil
