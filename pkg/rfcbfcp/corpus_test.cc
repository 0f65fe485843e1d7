// The saved fuzz corpus replayed through the fuzz entry in every build, with the codec tests'
// datagrams (the worked example and the encoder's table) among its seeds.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "pkg/rfcbfcp/test_datagrams.h"
#include "test/util/corpus.h"
#include "test/util/files.h"

extern "C" int BfcpFuzzOne(const uint8_t* data, size_t size);

namespace rfcbfcp {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

fs::path CorpusDir() { return testutil::SourcePath("pkg/rfcbfcp/fuzz/corpus"); }

// BFCP_WRITE_SEEDS=1 writes the missing seeds.
TEST(BfcpCorpusTest, SamplesAreSeeds) {
  const bool write = std::getenv("BFCP_WRITE_SEEDS") != nullptr;
  for (const auto& sample : testing::EncodeSamples()) {
    EXPECT_TRUE(testutil::HasSeed(CorpusDir(), sample.bytes, write)) << sample.name;
  }
}

TEST(BfcpCorpusTest, Replay) {
  const auto corpus = testutil::ReadCorpus(CorpusDir());
  ASSERT_FALSE(corpus.empty());
  for (const auto& input : corpus) BfcpFuzzOne(input.data(), input.size());
}

// Every cut of every seed, so the bounds checks see each short form without a fuzzer.
TEST(BfcpCorpusTest, EveryPrefixOfEverySeed) {
  for (const auto& input : testutil::ReadCorpus(CorpusDir(), true)) {
    for (std::size_t n = 0; n <= input.size(); ++n) BfcpFuzzOne(input.data(), n);
  }
}

}  // namespace
}  // namespace rfcbfcp
