// Replays every saved fuzz input (the seed corpus and what the fuzzers found) through the
// fuzz targets, so that each build, with or without clang, runs them under its sanitizers.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pkg/sipstack/sip/parser/fuzz/fuzz_targets.h"
#include "test/util/files.h"

namespace sipstack::sip::parser::fuzz {
namespace {

void Replay(const std::string& target, int (*fn)(const uint8_t*, size_t)) {
  const std::filesystem::path dir = testutil::SourcePath("pkg/sipstack/sip/parser/fuzz/corpus/" + target);
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string bytes = testutil::ReadFile(entry.path());
    SCOPED_TRACE(entry.path().string());
    fn(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++files;
  }
  EXPECT_GT(files, 0);
}

TEST(FuzzCorpus, Datagram) { Replay("datagram", Datagram); }
TEST(FuzzCorpus, Stream) { Replay("stream", Stream); }
TEST(FuzzCorpus, Header) { Replay("header", HeaderLine); }
TEST(FuzzCorpus, Uri) { Replay("uri", UriText); }

}  // namespace
}  // namespace sipstack::sip::parser::fuzz
