#include "common/error.h"

#include <gtest/gtest.h>

namespace pellomar {
namespace {

TEST(ErrorTest, WrapChainsMessagesAndKeepsKinds) {
  Error base = NotFoundError("no such file");
  Error wrapped = Wrap("parsing sessions", Wrap("opening file", base));
  EXPECT_EQ(wrapped.Message(), "parsing sessions: opening file: no such file");
  EXPECT_TRUE(Is(wrapped, ErrorKind::kNotFound));
  EXPECT_FALSE(Is(wrapped, ErrorKind::kConflict));
  EXPECT_EQ(wrapped.OwnKind(), ErrorKind::kUnknown);
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "opening file: no such file");
}

TEST(ErrorTest, ContextErrorsHaveTheirTexts) {
  EXPECT_EQ(CancelledError().Message(), "context canceled");
  EXPECT_EQ(DeadlineExceededError().Message(), "context deadline exceeded");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto ok = []() -> Result<int> { return 7; }();
  auto bad = []() -> Result<int> { return Fail("nope"); }();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "nope");
}

}  // namespace
}  // namespace pellomar
