#include "parser/project.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/strings.h"
#include "parser/testing/files.h"

namespace pellomar::parser {
namespace {

TEST(ProjectTest, HumanizedNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"-home-alice-code-myapp", "myapp"},
      {"-Users-bob-projects-web-shop", "web-shop"},
      {"-home-a-code-b-src-c", "b-src-c"},
      {"-home-a-src-b-code-c", "c"},
      {"-srv-code-mw-billing", "billing"},
      {"-data-home-jo-app", "jo-app"},
      {"-home-carol-notes", "carol-notes"},
      {"-var-www", "var-www"},
      {"-home-gina-code-mw-", "mw"},
      {"-", ""},
      {"-home-erin-code-app--claude-worktrees-feat", "app--claude-worktrees-feat"},
      {"-home-marco-projects-spotter-worktrees-spotter-4te", "spotter-worktrees-spotter-4te"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(humanizeProjectPath(in), want) << in;
}

TEST(ProjectTest, DecodingProbesTheFileSystem) {
  testing::TempDir d;
  d.Mkdir("home/alice/my-app");
  d.Mkdir("home/erin/code/app");
  d.Mkdir("home/x");
  d.Mkdir("a/b-c-d-e");
  d.Mkdir("f/g-h-i-j-k");
  // Folder names are absolute paths with "/" written as "-"; root the fixture in the temp folder.
  std::string root = d.Path().substr(1);
  std::string enc = "-" + ReplaceAll(root, "/", "-");
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {enc + "-home-alice-my-app", d.Path() + "/home/alice/my-app"},
      {enc + "-home-erin-code-app--claude-worktrees-feat", d.Path() + "/home/erin/code/app"},
      {enc + "-home-nobody-here", ""},
      {enc + "-a-b-c-d-e", d.Path() + "/a/b-c-d-e"},  // four parts: the longest segment tried
      {enc + "-f-g-h-i-j-k", ""},                     // five parts are never tried
      {"", ""},
      {"-", ""},
  };
  for (const auto& c : cases) {
    std::string got = decodeProjectPath(c.name);
    EXPECT_EQ(got, c.want) << c.name;
    if (!got.empty()) {
      EXPECT_EQ(got[0], '/');
    }
  }
}

// Links that lead back to their own folder (a cloned repository can carry
// such) make every split of a long name a folder; the search must still be
// linear in the parts.
TEST(ProjectTest, ManyPartsWithLinksBackToTheFolder) {
  testing::TempDir d;
  std::string loop = d.Mkdir("loop");
  for (const char* name : {"a", "a-a", "a-a-a", "a-a-a-a"}) {
    std::filesystem::create_symlink(".", loop + "/" + name);
  }
  d.Mkdir("loop/a-end");
  std::string steps;  // "/a" 39 times
  for (int i = 0; i < 39; ++i) steps += "/a";
  std::vector<std::string_view> parts(40, "a");
  EXPECT_EQ(resolvePathGreedy(loop, parts), loop + steps + "/a") << "shortest segments first";
  parts.emplace_back("missing");
  EXPECT_EQ(resolvePathGreedy(loop, parts), "") << "no split ends in an existing folder";
  parts.back() = "end";
  // Only the last "a" joined with "end" names a folder: the search backs out of the last step.
  EXPECT_EQ(resolvePathGreedy(loop, parts), loop + steps + "/a-end");
}

TEST(ProjectTest, DerivedFromTheLogsPlace) {
  struct Case {
    std::string data, log, name;
  };
  const Case cases[] = {
      {"/d/.claude", "/d/.claude/projects/-home-alice-code-myapp/s.jsonl", "myapp"},
      {"/d/.claude", "/d/.claude/projects/-home-alice-code-myapp/s/subagents/agent-x.jsonl", "myapp"},
      {"/d/.claude", "/d/.claude/projects/-var-www.jsonl", "var-www.jsonl"},
      {"/d/.claude", "/d/.claude/history.jsonl", "history.jsonl"},
      {"/d/.claude", "relative/x.jsonl", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(deriveProject(c.data, c.log).name, c.name) << c.log;
}

// The cache takes a short way for the clean paths a walk gives; every path,
// clean or not, still gets what deriveProject gives.
TEST(ProjectTest, TheCacheGivesWhatDerivingGives) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/.claude", "/d/.claude/projects/-home-alice-code-myapp/s.jsonl"},
      {"/d/.claude", "/d/.claude/projects/-home-alice-code-myapp/t.jsonl"},
      {"/d/.claude", "/d/.claude/projects/-home-alice-code-myapp2/s.jsonl"},
      {"/d/.claude", "/d/.claude/projects/-home-bob-code-web/s/subagents/agent-x.jsonl"},
      {"/d/.claude", "/d/.claude/projects/-var-www.jsonl"},
      {"/d/.claude", "/d/.claude/history.jsonl"},
      {"/d/.claude", "/d/.claude/projects"},
      {"/d/.claude/", "/d/.claude/projects/-home-carol-code-api/s.jsonl"},
      {"/d/x/../.claude", "/d/.claude/projects/-home-dan-code-cli/s.jsonl"},
      {"/d/.claude", "/d/.claude//projects/-home-erin-code-ui/s.jsonl"},
      {"/d/.claude", "/d/.claude/projects/../projects/-home-fay-code-db/s.jsonl"},
      {"/d/.claude", "/d/.claude/projects/./-home-gus-code-ml/s.jsonl"},
      {"/d/.claude", "/d/.claude/projects/-home-hal-code-x/../s.jsonl"},
      {"/d/.claude", "/d/.claudex/projects/-home-ivy-code-x/s.jsonl"},
      {"d/.claude", "d/.claude/projects/-home-jo-code-y/s.jsonl"},
      {"/d/.claude", "relative/x.jsonl"},
      {"/", "/projects/-home-kim-code-z/s.jsonl"},
      // Not below the data folder, then below it: the first must not stand
      // for the folder's project.
      {"", "/projects/-home-lou-code-z/s.jsonl"},
      {"/d/.claude", "/d/.claude/projects/-home-lou-code-z/s.jsonl"},
      {"/d/a/..", "/d/a/../projects/-home-max-code-z/s.jsonl"},
  };
  ProjectCache cache;
  for (auto [data, log] : cases) {
    const ProjectInfo want = deriveProject(data, log);
    const ProjectInfo& got = cache.Get(data, log);
    EXPECT_EQ(got.name, want.name) << data << " " << log;
    EXPECT_EQ(got.path, want.path) << data << " " << log;
  }
}

}  // namespace
}  // namespace pellomar::parser
