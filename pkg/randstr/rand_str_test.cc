/*
 * Checks the random draws by their properties, as the time-based seed makes the values differ from
 * run to run.
 */
#include "pkg/randstr/rand_str.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace randstr {
namespace {

TEST(RandStringRunes, LengthsAndAlphabet) {
  for (std::size_t n : {0u, 1u, 10u, 1000u}) {
    SCOPED_TRACE(n);
    std::string s = RandStringRunes(n);
    EXPECT_EQ(s.size(), n);
    for (char c : s) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << c;
  }
}

TEST(RandStringRunes, EveryLetterTurnsUpAndTextsDiffer) {
  std::set<char> seen;
  // With 20000 draws each of the 52 letters is expected about 385 times, so a missing one is no
  // matter of chance.
  for (char c : RandStringRunes(20000)) seen.insert(c);
  EXPECT_EQ(seen.size(), 52u);
  EXPECT_NE(RandStringRunes(32), RandStringRunes(32));
}

TEST(RandStringRunes, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> out(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&out, i] {
      for (int k = 0; k < 200; ++k) out[i] = RandStringRunes(16);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(out.begin(), out.end()).size(), out.size());
}

TEST(RandIntBelow, StaysBelowTheBoundAndReachesBothEnds) {
  // A bound of 1 can only give 0; 2208940914 lies above the signed 32-bit range.
  for (int64_t n : {int64_t{1}, int64_t{2}, int64_t{7}, int64_t{2208940914}}) {
    SCOPED_TRACE(n);
    for (int i = 0; i < 1000; ++i) {
      const int64_t v = RandIntBelow(n);
      ASSERT_GE(v, 0);
      ASSERT_LT(v, n);
    }
  }
  std::set<int64_t> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(RandIntBelow(7));
  EXPECT_EQ(seen, (std::set<int64_t>{0, 1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace randstr
