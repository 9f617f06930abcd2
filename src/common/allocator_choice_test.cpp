#include "common/allocator_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellomar::allocator {
namespace {

TEST(AllocatorChoiceTest, HugePagesOnlyForTheTeamServiceAlone) {
  const struct {
    std::vector<std::string> env;
    bool service;
  } cases[] = {
      {{}, false},
      {{"DATABASE_URL=postgresql://db/x", "JWT_SECRET=s"}, true},
      {{"HOME=/h", "JWT_SECRET=s", "DATABASE_URL=postgresql://db/x"}, true},
      {{"DATABASE_URL=postgresql://db/x", "JWT_SECRET="}, false},
      {{"DATABASE_URL=", "JWT_SECRET=s"}, false},
      {{"DATABASE_URL=postgresql://db/x"}, false},
      // Both faces (dev): the local face's readers run in it.
      {{"DATABASE_URL=postgresql://db/x", "JWT_SECRET=s", "PELLOMAR_DEV=true"}, false},
      {{"DATABASE_URL=postgresql://db/x", "JWT_SECRET=s", "PELLOMAR_DEV=TRUE"}, true},
      // The first of a repeated name counts, as getenv finds it.
      {{"JWT_SECRET=", "JWT_SECRET=s", "DATABASE_URL=postgresql://db/x"}, false},
      // A longer name is another variable.
      {{"DATABASE_URL_X=postgresql://db/x", "JWT_SECRET=s"}, false},
  };
  for (const auto& c : cases) {
    std::vector<char*> envp;
    std::vector<std::string> held = c.env;
    for (auto& e : held) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(ServesTeamsAlone(envp.data()), c.service) << ::testing::PrintToString(c.env);
  }
  EXPECT_FALSE(ServesTeamsAlone(nullptr));
}

}  // namespace
}  // namespace pellomar::allocator
