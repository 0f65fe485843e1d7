// The saved fuzz corpus replayed through the fuzz entries in every build, and the sample
// datagrams of the codec tests kept among its seeds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/sipua/media/rtp/packet.h"
#include "pkg/sipua/media/rtp/rtcp.h"
#include "pkg/sipua/media/rtp/test_datagrams.h"
#include "test/util/files.h"

extern "C" int RtpFuzzOne(const uint8_t* data, size_t size);
extern "C" int RtcpFuzzOne(const uint8_t* data, size_t size);

namespace sipua::media::rtp {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

fs::path CorpusDir(const std::string& name) { return testutil::SourcePath("pkg/sipua/media/rtp/fuzz/corpus/" + name); }

// The corpus's files, or only its seeds (the sample datagrams).
std::vector<Bytes> ReadCorpus(const std::string& name, bool seeds_only = false) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(CorpusDir(name))) {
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

// The seeds every corpus must hold; RTP_WRITE_SEEDS=1 writes the missing ones.
void CheckSeeds(const std::string& name, const std::vector<Bytes>& seeds) {
  const bool write = std::getenv("RTP_WRITE_SEEDS") != nullptr;
  for (const auto& seed : seeds) {
    const fs::path path = CorpusDir(name) / SeedName(seed);
    if (write && !fs::exists(path)) {
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(seed.data()),
                                                 static_cast<std::streamsize>(seed.size()));
    }
    EXPECT_TRUE(fs::exists(path)) << path;
  }
}

TEST(CorpusTest, SamplesAreSeeds) {
  std::vector<Bytes> rtp_seeds, rtcp_seeds;
  for (const auto& p : testing::RtpSamples()) rtp_seeds.push_back(*Marshal(p));
  for (const auto& s : testing::RtcpSamples()) rtcp_seeds.push_back(*rtcp::MarshalCompound(s));
  CheckSeeds("rtp", rtp_seeds);
  CheckSeeds("rtcp", rtcp_seeds);
}

TEST(CorpusTest, ReplayRtp) {
  const auto corpus = ReadCorpus("rtp");
  ASSERT_FALSE(corpus.empty());
  for (const auto& input : corpus) RtpFuzzOne(input.data(), input.size());
}

TEST(CorpusTest, ReplayRtcp) {
  const auto corpus = ReadCorpus("rtcp");
  ASSERT_FALSE(corpus.empty());
  for (const auto& input : corpus) RtcpFuzzOne(input.data(), input.size());
}

// Every cut of every seed, so the bounds checks see each short form without a fuzzer.
TEST(CorpusTest, EveryPrefixOfEverySeed) {
  for (const auto& name : {"rtp", "rtcp"}) {
    for (const auto& input : ReadCorpus(name, true)) {
      for (std::size_t n = 0; n <= input.size(); ++n) {
        if (std::string(name) == "rtp") RtpFuzzOne(input.data(), n);
        else RtcpFuzzOne(input.data(), n);
      }
    }
  }
}

}  // namespace
}  // namespace sipua::media::rtp
