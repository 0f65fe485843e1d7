// The fuzz entries of the router and the body binder over their corpus and random mutations
// of it, so that every build runs them (scripts/fuzz runs them under libFuzzer).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

// Replays seed files through the two entries, which return 0 or abort, so a broken property kills
// the test process instead of failing an expectation.
extern "C" int AdminRouterFuzzOne(const uint8_t* data, size_t size);
extern "C" int AdminBinderFuzzOne(const uint8_t* data, size_t size);

namespace {

void RunCorpus(const std::string& folder, int (*one)(const uint8_t*, size_t)) {
  const char* root = std::getenv("SIP_SOURCE_DIR");
  // Without the variable the path is relative to the working directory; a missing folder makes the
  // iterator throw, failing the test.
  const std::filesystem::path dir = std::filesystem::path(root ? root : ".") / "internal/httpserver/fuzz/corpus" / folder;
  // The fixed seed repeats the same number sequence on each run.
  std::mt19937 random(7);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string input = text.str();
    ++files;
    for (int round = 0; round < 2000; ++round) {
      one(reinterpret_cast<const uint8_t*>(input.data()), input.size());
      // Restarts from the seed file, so mutations stay within four edits of it.
      std::string mutated = input;
      const int edits = 1 + static_cast<int>(random() % 4);
      // Erasing can empty the string, and the modulo below needs a nonzero size.
      for (int e = 0; e < edits && !mutated.empty(); ++e) {
        const std::size_t at = random() % mutated.size();
        switch (random() % 3) {
          case 0: mutated[at] = static_cast<char>(random()); break;
          case 1: mutated.erase(at, 1); break;
          // Ten characters, indexes 0 to 9.
          default: mutated.insert(at, 1, "/:{}[]\"\\%*"[random() % 10]);
        }
      }
      one(reinterpret_cast<const uint8_t*>(mutated.data()), mutated.size());
    }
  }
  // An empty folder would otherwise pass without running anything.
  EXPECT_GT(files, 0);
}

TEST(AdminFuzz, RouterCorpus) { RunCorpus("router", AdminRouterFuzzOne); }
TEST(AdminFuzz, BinderCorpus) { RunCorpus("binder", AdminBinderFuzzOne); }

}  // namespace
