// The saved fuzz corpus replayed through the fuzz entry in every build, with the codec tests'
// datagrams (the worked example and the encoder's table) among its seeds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/rfcbfcp/test_datagrams.h"
#include "test/util/files.h"

extern "C" int BfcpFuzzOne(const uint8_t* data, size_t size);

namespace rfcbfcp {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

fs::path CorpusDir() { return testutil::SourcePath("pkg/rfcbfcp/fuzz/corpus"); }

std::vector<Bytes> ReadCorpus(bool seeds_only) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(CorpusDir())) {
    if (!seeds_only || entry.path().filename().string().starts_with("seed-")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<Bytes> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// A seed's file name: the FNV-1a hash of its bytes.
std::string SeedName(const Bytes& bytes) {
  std::uint64_t h = 1469598103934665603ULL;
  for (auto b : bytes) h = (h ^ b) * 1099511628211ULL;
  return fmt::format("seed-{:016x}", h);
}

// BFCP_WRITE_SEEDS=1 writes the missing seeds.
TEST(BfcpCorpusTest, SamplesAreSeeds) {
  const bool write = std::getenv("BFCP_WRITE_SEEDS") != nullptr;
  for (const auto& sample : testing::EncodeSamples()) {
    const fs::path path = CorpusDir() / SeedName(sample.bytes);
    if (write && !fs::exists(path)) {
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(sample.bytes.data()), static_cast<std::streamsize>(sample.bytes.size()));
    }
    EXPECT_TRUE(fs::exists(path)) << sample.name << ": " << path;
  }
}

TEST(BfcpCorpusTest, Replay) {
  const auto corpus = ReadCorpus(false);
  ASSERT_FALSE(corpus.empty());
  for (const auto& input : corpus) BfcpFuzzOne(input.data(), input.size());
}

// Every cut of every seed, so the bounds checks see each short form without a fuzzer.
TEST(BfcpCorpusTest, EveryPrefixOfEverySeed) {
  for (const auto& input : ReadCorpus(true)) {
    for (std::size_t n = 0; n <= input.size(); ++n) BfcpFuzzOne(input.data(), n);
  }
}

}  // namespace
}  // namespace rfcbfcp
