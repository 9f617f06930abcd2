#include "parser/default_dirs.h"

#include <gtest/gtest.h>

#include "parser/sqlite_test_util.h"
#include "platform/appdata.h"

namespace pellomar::parser {
namespace {

using testing::ScopedEnv;

TEST(DefaultDirs, HomeFolders) {
  ScopedEnv home("HOME", "/home/dev");
  EXPECT_EQ(DefaultDataDir(), "/home/dev/.claude");
  EXPECT_EQ(DefaultCodexDir(), "/home/dev/.codex");
  EXPECT_EQ(DefaultCursorDir(), "/home/dev/.cursor");
  EXPECT_EQ(DefaultAiderDir(), "/home/dev/.aider");
}

TEST(DefaultDirs, ApplicationDataFolders) {
  struct Case {
    const char* appdata;
    const char* xdg;
    const char* want;  // the application-data folder
  };
  const Case cases[] = {
      {"/win/AppData/Roaming", "/xdg", "/win/AppData/Roaming"},
      {"", "/xdg", "/xdg"},
      {nullptr, "/xdg", "/xdg"},
      {nullptr, "", "/home/dev/.config"},
      {nullptr, nullptr, "/home/dev/.config"},
  };
  ScopedEnv home("HOME", "/home/dev");
  for (const Case& c : cases) {
    ScopedEnv appdata("APPDATA", c.appdata);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    std::string want = c.want;
    EXPECT_EQ(platform::AppDataDir(), want);
    EXPECT_EQ(DefaultCopilotDir(), want + "/Code");
    EXPECT_EQ(DefaultClineDir(), want + "/Code");
    EXPECT_EQ(DefaultWindsurfDir(), want + "/Windsurf");
  }
}

}  // namespace
}  // namespace pellomar::parser
