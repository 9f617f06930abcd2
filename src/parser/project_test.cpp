#include "parser/project.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/strings.h"
#include "common/testing/temp_dir.h"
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

// A watched cache kept over readings answers each reading as deriving
// afresh would, whatever changed in the folders a project's name stands for
// (a link among them is followed as it points now).
TEST(ProjectTest, AWatchedCacheFollowsTheFolders) {
  auto watch = platform::NewFolderWatch(platform::WatchFor::kEntriesOnly);
  if (watch == nullptr) GTEST_SKIP() << "no folder watch on this system";
  const pellomar::testing::TempDir dir("pellomar-projects");
  namespace fs = std::filesystem;
  fs::create_directories(dir.Join("c"));
  fs::create_directories(dir.Join("d/x"));
  fs::create_directories(dir.Join("e/x"));
  fs::create_symlink(dir.Join("d"), dir.Join("lnk"));
  auto nameOf = [](const std::string& p) { return "-" + ReplaceAll(p.substr(1), "/", "-"); };
  const std::string data = dir.Join("data");
  std::vector<std::string> logs;
  for (const char* p : {"a/b", "c", "lnk/x", "lnk/y", "f/g-h"}) {
    logs.push_back(data + "/projects/" + nameOf(dir.Join(p)) + "/s.jsonl");
  }
  logs.push_back(data + "/history.jsonl");
  const struct {
    const char* name;
    std::function<void()> apply;
  } kSteps[] = {
      {"nothing", [] {}},
      {"a folder appears", [&] { fs::create_directories(dir.Join("a/b")); }},
      {"a folder goes", [&] { fs::remove(dir.Join("c")); }},
      {"a parent is renamed", [&] { fs::rename(dir.Join("a"), dir.Join("a2")); }},
      {"a link points elsewhere",
       [&] {
         fs::remove(dir.Join("lnk"));
         fs::create_symlink(dir.Join("e"), dir.Join("lnk"));
       }},
      {"a folder appears below the link's target", [&] { fs::create_directories(dir.Join("e/y")); }},
      {"a folder named with the dash appears", [&] { fs::create_directories(dir.Join("f/g-h")); }},
      {"a file where a folder was",
       [&] {
         fs::remove_all(dir.Join("f"));
         std::ofstream(dir.Join("f")) << "x";
       }},
      {"the folder comes back", [&] { fs::create_directories(dir.Join("c")); }},
  };
  ProjectCache cache(std::move(watch));
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    step.apply();
    cache.BeginReading();
    for (const std::string& log : logs) {
      const ProjectInfo want = deriveProject(data, log);
      const ProjectInfo& got = cache.Get(data, log);
      EXPECT_EQ(got.name, want.name) << log;
      EXPECT_EQ(got.path, want.path) << log;
    }
    cache.EndReading();
  }
}

}  // namespace
}  // namespace pellomar::parser
