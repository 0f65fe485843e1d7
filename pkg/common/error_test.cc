/*
 * Checks that an error wrapped twice keeps its kind while each new context goes in front of the
 * text, and that a success carries its value.
 */
#include "pkg/common/error.h"

#include <gtest/gtest.h>

namespace common {
namespace {

enum class TestKind { kNone, kBroken };

Result<int> Parse(bool ok) {
  if (!ok) return Fail(TestKind::kBroken, "broken input");
  return 7;
}

TEST(Error, WrapKeepsKindAndJoinsTexts) {
  auto r = Parse(false);
  ASSERT_FALSE(r);
  Error wrapped = r.error().Wrap("read").Wrap("load");
  EXPECT_EQ(wrapped.Text(), "load: read: broken input");
  EXPECT_TRUE(wrapped.Is(TestKind::kBroken));
  EXPECT_EQ(*Parse(true), 7);
}

}  // namespace
}  // namespace common
