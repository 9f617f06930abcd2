#include "common/lazy_library.h"

#include <gtest/gtest.h>

namespace pellomar {
namespace {

TEST(LazyLibraryTest, OpensAtTheFirstCallAndTypesTheFunction) {
  static LazyLibrary libm("libm.so.6");
  using Cos = double (*)(double);
  auto cos = libm.Get<Cos>("cos");
  ASSERT_NE(cos, nullptr);
  EXPECT_DOUBLE_EQ(cos(0.0), 1.0);
  // The second look-up finds the library open.
  EXPECT_EQ(libm.Get<Cos>("cos"), cos);
}

// As the loader would at the start: the process ends, naming what is missing.
TEST(LazyLibraryTest, AMissingLibraryOrFunctionEndsTheProcessNamingIt) {
  EXPECT_EXIT(
      {
        static LazyLibrary none("libpellomar-none.so.1");
        none.Function("f");
      },
      ::testing::ExitedWithCode(127), "cannot load libpellomar-none.so.1");
  EXPECT_EXIT(
      {
        static LazyLibrary libm("libm.so.6");
        libm.Function("pellomar_no_such_function");
      },
      ::testing::ExitedWithCode(127), "cannot load pellomar_no_such_function");
}

}  // namespace
}  // namespace pellomar
