/*
 * Pins down which default folders an environment leads to and which readers those folders bring.
 * The first test compares path strings for made-up environments, none of which has to exist. The
 * other two create folders under a temporary home, run DefaultDataDirs and ReadersOf on it as one
 * chain, and compare the reader names in the order ReadersOf adds them.
 */
#include "parser/default_dirs.h"

#include <gtest/gtest.h>

#include "parser/testing/files.h"

namespace pellomar::parser {
namespace {

using testing::TempDir;

TEST(DefaultDirs, FoldersOfEachEnvironment) {
  struct Case {
    const char* name;
    platform::UserEnvironment env;
    const char* home;     // the four command-line tools' base; "" for none
    const char* appdata;  // the three editors' base; "" for none
  };
  const Case cases[] = {
      {"home only", {.home = "/home/dev"}, "/home/dev", "/home/dev/.config"},
      {"no HOME: the account's home", {.account_home = "/var/dev"}, "/var/dev", "/var/dev/.config"},
      {"HOME wins over the account",
       {.home = "/home/dev", .account_home = "/var/dev"},
       "/home/dev",
       "/home/dev/.config"},
      {"XDG_CONFIG_HOME", {.home = "/home/dev", .xdg_config_home = "/xdg"}, "/home/dev", "/xdg"},
      {"APPDATA wins over XDG_CONFIG_HOME",
       {.home = "/home/dev", .appdata = "/win/AppData/Roaming", .xdg_config_home = "/xdg"},
       "/home/dev",
       "/win/AppData/Roaming"},
      {"APPDATA without a home", {.appdata = "/win/AppData/Roaming"}, "", "/win/AppData/Roaming"},
      {"nothing known", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DataDirs d = DefaultDataDirs(c.env);
    // An empty base stays empty, as in DefaultDataDirs, so "nothing known" expects "" and not
    // "/.claude". A base of "/home/dev" gives "/home/dev/.claude".
    auto under = [](const std::string& base, const char* name) { return base.empty() ? base : base + "/" + name; };
    EXPECT_EQ(d.claude, under(c.home, ".claude"));
    EXPECT_EQ(d.codex, under(c.home, ".codex"));
    EXPECT_EQ(d.cursor, under(c.home, ".cursor"));
    EXPECT_EQ(d.aider, under(c.home, ".aider"));
    // VS Code, then its Insiders build.
    const std::vector<std::string> editors =
        *c.appdata == '\0' ? std::vector<std::string>{}
                           : std::vector<std::string>{under(c.appdata, "Code"), under(c.appdata, "Code - Insiders")};
    EXPECT_EQ(d.cline, editors);
    EXPECT_EQ(d.cline_cli, under(c.home, ".cline/data"));
    EXPECT_EQ(d.copilot, editors);
    EXPECT_EQ(d.windsurf, under(c.appdata, "Windsurf"));
  }
}

TEST(DefaultDirs, ReadersOfTheFoldersThatExist) {
  TempDir home;
  home.Mkdir(".codex");
  // With only a home set, the application-data folder is .config below it, so this one folder
  // brings both Copilot and Cline, though .cline/data is absent.
  home.Mkdir(".config/Code");
  std::vector<std::string> names;
  for (const auto& r : ReadersOf(DefaultDataDirs({.home = home.Path()}))) names.push_back(r->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"claude", "openai-codex", "copilot", "cline"}))
      << "Claude Code even without its folder";
  EXPECT_TRUE(ReadersOf(DefaultDataDirs({})).empty()) << "no folder relative to the working one";
}

// Copilot and Cline are read from any one of their folders.
TEST(DefaultDirs, ReadersOfAnyOfTheirFolders) {
  struct Case {
    const char* folder;
    std::vector<std::string> readers;
  };
  // Each folder stands alone in a fresh home. The Insiders folder is enough for both Copilot and
  // Cline, .cline/data only for Cline, and a bare .cline for neither, since the check is on its
  // data folder.
  const Case cases[] = {
      {".config/Code - Insiders", {"claude", "copilot", "cline"}},
      {".cline/data", {"claude", "cline"}},
      {".cline", {"claude"}},
  };
  for (const Case& c : cases) {
    TempDir home;
    home.Mkdir(c.folder);
    std::vector<std::string> names;
    for (const auto& r : ReadersOf(DefaultDataDirs({.home = home.Path()}))) names.push_back(r->Name());
    EXPECT_EQ(names, c.readers) << c.folder;
  }
}

}  // namespace
}  // namespace pellomar::parser
