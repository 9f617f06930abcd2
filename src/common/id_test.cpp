#include "common/id.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace pellomar {
namespace {

TEST(CanonicalUUID, Table) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: invalid
  };
  const Case cases[] = {
      {"0A1B2C3D-4E5F-6a7b-8c9d-aabbccddeeff", "0a1b2c3d-4e5f-6a7b-8c9d-aabbccddeeff"},
      {"0a1b2c3d4e5f6a7b8c9daabbccddeeff", nullptr},      // no hyphens
      {"0a1b2c3d-4e5f-6a7b-8c9d-aabbccddeefg", nullptr},  // not hex
      {"0a1b2c3d-4e5f-6a7b-8c9d_aabbccddeeff", nullptr},  // wrong separator
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = CanonicalUUID(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), ErrorKind::kInvalidInput));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Id, NilEqualityAndHash) {
  EXPECT_TRUE(UserID().IsNil());
  EXPECT_EQ(UserID().String(), "00000000-0000-0000-0000-000000000000");
  auto a = UserID::Parse("AAAAAAAA-0000-0000-0000-000000000001");
  auto b = UserID::Parse("aaaaaaaa-0000-0000-0000-000000000001");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  std::unordered_set<UserID> set{*a, *b, UserID()};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace pellomar
