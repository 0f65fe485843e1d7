// The saved fuzz corpus replayed through the fuzz entries in every build, and the sample
// datagrams of the codec tests kept among its seeds.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/sipua/media/rtp/packet.h"
#include "pkg/sipua/media/rtp/rtcp.h"
#include "pkg/sipua/media/rtp/test_datagrams.h"
#include "test/util/corpus.h"
#include "test/util/files.h"

extern "C" int RtpFuzzOne(const uint8_t* data, size_t size);
extern "C" int RtcpFuzzOne(const uint8_t* data, size_t size);

namespace sipua::media::rtp {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

fs::path CorpusDir(const std::string& name) { return testutil::SourcePath("pkg/sipua/media/rtp/fuzz/corpus/" + name); }

std::vector<Bytes> ReadCorpus(const std::string& name, bool seeds_only = false) {
  return testutil::ReadCorpus(CorpusDir(name), seeds_only);
}

// The seeds every corpus must hold; RTP_WRITE_SEEDS=1 writes the missing ones.
void CheckSeeds(const std::string& name, const std::vector<Bytes>& seeds) {
  const bool write = std::getenv("RTP_WRITE_SEEDS") != nullptr;
  for (const auto& seed : seeds) EXPECT_TRUE(testutil::HasSeed(CorpusDir(name), seed, write)) << testutil::SeedName(seed);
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
