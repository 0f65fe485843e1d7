#include "pkg/sipstack/util/rand.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>

#include <gtest/gtest.h>

#include "pkg/sipstack/util/self_ip.h"

namespace sipstack::util {
namespace {

TEST(RandStringTest, LengthsAndAlphabet) {
  for (std::size_t n : {0u, 1u, 10u, 32u, 100u}) {
    SCOPED_TRACE(n);
    std::string s = RandString(n);
    ASSERT_EQ(s.size(), n);
    for (char c : s) EXPECT_NE(kRandAlphabet.find(c), std::string_view::npos) << c;
  }
  EXPECT_EQ(kRandAlphabet.size(), 62u);
  EXPECT_EQ(kRandAlphabet[0], '0');
  EXPECT_EQ(kRandAlphabet[10], 'a');
  EXPECT_EQ(kRandAlphabet[36], 'A');
  EXPECT_EQ(kRandAlphabet[61], 'Z');
}

TEST(RandStringTest, DistinctValues) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(RandString(32));
  EXPECT_EQ(seen.size(), 1000u);
}

// `byte % 62` over raw bytes would give each of the first eight characters 5/256 and the others
// 4/256: a chi-square near 3000 on this sample. Uniform draws stay far below the bound (the
// 1e-9 tail of chi-square with 61 degrees of freedom is about 150).
TEST(RandStringTest, NoModuloBias) {
  constexpr std::size_t kDraws = 62 * 10000;
  std::array<std::size_t, 256> counts{};
  std::string s = RandString(kDraws);
  for (char c : s) ++counts[static_cast<unsigned char>(c)];
  const double expected = kDraws / 62.0;
  double chi2 = 0;
  for (char c : kRandAlphabet) {
    double d = static_cast<double>(counts[static_cast<unsigned char>(c)]) - expected;
    chi2 += d * d / expected;
  }
  EXPECT_LT(chi2, 150.0);
}

// Random bytes are drawn from the kernel in pages per thread; a forked child must not hand
// out the same bytes as its parent.
TEST(RandStringTest, ForkedChildDrawsItsOwn) {
  RandString(8);  // the pool of this thread now holds bytes
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string s = RandString(32);
    ssize_t n = ::write(fds[1], s.data(), s.size());
    ::_exit(n == 32 ? 0 : 1);
  }
  ::close(fds[1]);
  std::string mine = RandString(32);
  std::string child(32, '\0');
  ssize_t got = 0;
  while (got < 32) {
    ssize_t n = ::read(fds[0], child.data() + got, static_cast<std::size_t>(32 - got));
    if (n <= 0) break;
    got += n;
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(got, 32);
  EXPECT_NE(child, mine);
}

TEST(NewUUIDv4Test, VersionFourTextForm) {
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewUUIDv4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t at = 0; at < id.size(); ++at) {
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        ASSERT_EQ(id[at], '-') << id;
      } else {
        ASSERT_NE(std::string_view("0123456789abcdef").find(id[at]), std::string_view::npos) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;  // the version
    ASSERT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;  // the variant
    variants.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(variants.size(), 4u);  // the two free bits of the variant digit are random
}

TEST(ResolveSelfIPTest, AddressOrNetworkError) {
  auto ip = ResolveSelfIP();
  if (!ip) {
    EXPECT_EQ(ip.error().Text(), "server not connected to any network");
    return;
  }
  EXPECT_NE((*ip)[0], 127);
}

}  // namespace
}  // namespace sipstack::util
