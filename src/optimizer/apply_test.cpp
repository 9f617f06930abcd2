// Applying snippets over every state a target file can be in: the bytes, the
// mode and the inode afterwards, and what stays untouched outside.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/error.h"
#include "common/strings.h"
#include "common/testing/child.h"
#include "common/testing/status.h"
#include "common/testing/temp_dir.h"
#include "optimizer/optimizer.h"

namespace pellomar::optimizer {
namespace {

namespace fs = std::filesystem;

using pellomar::testing::TempDir;

// The stream is a temporary, so it is flushed and closed before the function returns and a
// following chmod or apply sees the full bytes. An existing file is truncated.
void writeFile(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// A file that cannot be opened reads as an empty string, the same as an empty file, so absence has
// to be checked through the file system instead.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Snippets keep the order of the list, which lets the tests match results to targets by index.
Optimization rec(std::string id, const std::vector<std::pair<std::string, std::string>>& snippets,
                 bool autoApply = true) {
  Optimization o{.ID = std::move(id), .AutoApplyable = autoApply};
  for (auto& [target, content] : snippets) {
    o.ConfigSnippets.push_back({.TargetFile = target, .Content = content, .Description = "d"});
  }
  return o;
}

// Only the first line, "# Context Management", decides whether the snippet counts as present. It
// also occurs inside "## Context Management Notes", starting at the second "#", and one row relies
// on that.
const std::string kSnippet = "# Context Management\n- Start a new session for each distinct task";
// Initialised at namespace scope from kSnippet, so it must stay below it.
const Optimization kBloat = rec("context-bloat-01", {{"CLAUDE.md", kSnippet}});

// What one snippet should give. An empty error demands an empty message; otherwise the text need
// only occur somewhere in it, because real messages carry the temporary path.
struct Outcome {
  bool applied;
  std::string error;  // held by the result's error
};

// Rows fill this aggregate by position and leave the tail to the defaults, so a field inserted or
// moved here shifts the meaning of every row that reaches it.
struct ApplyCase {
  std::string name;
  // Prepares the project folder "proj" under the root; `outside` is a
  // folder beside the root holding secret.md.
  std::function<void(const fs::path& proj, const fs::path& outside)> setup;
  Optimization opt = kBloat;
  // One entry per snippet, in snippet order; left empty when refusal is set, since a refused call
  // returns no results.
  std::vector<Outcome> want;
  std::string file = "CLAUDE.md";    // checked afterwards, relative to proj
  std::optional<std::string> bytes;  // its content; absent: it must not exist
  mode_t mode = 0644;                // checked when bytes are given
  std::string project = "proj";
  std::string refusal;  // the error, when the call refuses
};

TEST(Apply, FileStates) {
  const auto none = [](const fs::path&, const fs::path&) {};
  // The appended bytes for a file that is missing, empty or ends in a newline: a separating
  // newline, the snippet, a closing newline. Text without a final newline gets one more first, so
  // "old" becomes "old\n" followed by this string.
  const std::string added = "\n" + kSnippet + "\n";
  // The FIFO and folder rows get past the read-only open, which is non-blocking and so does not
  // wait for a writer; the file type check after it is what refuses them. In the missing project
  // folder row the path passes the lexical check, and the failure then shows up per snippet
  // instead of refusing the call.
  const std::vector<ApplyCase> cases = {
      {"missing file is created", none, kBloat, {{true, ""}}, "CLAUDE.md", added},
      {"empty file", [](auto& p, auto&) { writeFile(p / "CLAUDE.md", ""); }, kBloat, {{true, ""}}, "CLAUDE.md", added},
      {"no final newline",
       [](auto& p, auto&) { writeFile(p / "CLAUDE.md", "old"); },
       kBloat,
       {{true, ""}},
       "CLAUDE.md",
       "old\n" + added},
      {"final newline kept, mode kept",
       [](auto& p, auto&) {
         writeFile(p / "CLAUDE.md", "old\n");
         // A mode other than the one a new file would get, so the row shows that appending leaves
         // the permissions alone.
         fs::permissions(p / "CLAUDE.md", fs::perms(0600));
       },
       kBloat,
       {{true, ""}},
       "CLAUDE.md",
       "old\n" + added,
       0600},
      {"present as a substring",
       [](auto& p, auto&) { writeFile(p / "CLAUDE.md", "## Context Management Notes\n"); },
       kBloat,
       {{false, "snippet already present"}},
       "CLAUDE.md",
       "## Context Management Notes\n"},
      {"missing folder is not created",
       none,
       rec("cursor-rules-file", {{".cursor/rules/project.mdc", "---\nx: 1\n---"}}),
       {
           {false, "open "},
       },
       ".cursor",
       std::nullopt},
      {"final link out of the root",
       [](auto& p, auto& out) { fs::create_symlink(out / "secret.md", p / "CLAUDE.md"); },
       kBloat,
       {{false, "outside the working folder"}}},
      {"dangling final link",
       [](auto& p, auto& out) { fs::create_symlink(out / "nothing.md", p / "CLAUDE.md"); },
       kBloat,
       {{false, "No such file or directory"}}},
      {"linked folder out of the root",
       [](auto& p, auto& out) { fs::create_directory_symlink(out, p / ".github"); },
       rec("copilot-instructions", {{".github/secret.md", "# Project Instructions for Copilot"}}),
       {{false, "outside the working folder"}},
       "sub",
       std::nullopt},
      {"link inside the root is followed",
       [](auto& p, auto&) {
         writeFile(p / "real.md", "kept\n");
         // The relative target resolves against proj. The first open refuses the link, its
         // resolved path is found under the root, and real.md is opened there, so the row checks
         // real.md and not the link.
         fs::create_symlink("real.md", p / "CLAUDE.md");
       },
       kBloat,
       {{true, ""}},
       "real.md",
       "kept\n" + added},
      {"FIFO",
       [](auto& p, auto&) { ASSERT_EQ(::mkfifo((p / "CLAUDE.md").c_str(), 0644), 0); },
       kBloat,
       {{false, "not a regular file"}}},
      {"folder in place of the file",
       [](auto& p, auto&) { fs::create_directory(p / "CLAUDE.md"); },
       kBloat,
       {{false, "not a regular file"}}},
      {"target climbing out",
       none,
       rec("x", {{"../escape.md", "# X"}, {"/etc/passwd", "# Y"}}),
       {{false, "must stay inside the project folder"}, {false, "must stay inside the project folder"}},
       "../escape.md",
       std::nullopt},
      {"project folder outside",
       none,
       kBloat,
       {},
       "CLAUDE.md",
       std::nullopt,
       0644,
       "../outside",
       "project folder ../outside is outside the working folder"},
      {"project folder linked outside",
       [](auto& p, auto& out) { fs::create_directory_symlink(out, p / "link"); },
       kBloat,
       {},
       "link/CLAUDE.md",
       std::nullopt,
       0644,
       "proj/link",
       "project folder proj/link is outside the working folder"},
      {"missing project folder",
       none,
       kBloat,
       {{false, "No such file or directory"}},
       "CLAUDE.md",
       std::nullopt,
       0644,
       "proj/gone"},
      {"not auto-applyable",
       none,
       rec("session-length-01", {{"CLAUDE.md", "# X"}}, false),
       {},
       "CLAUDE.md",
       std::nullopt,
       0644,
       "proj",
       "optimization session-length-01 is not auto-applyable"},
      {"auto-applyable without snippets",
       none,
       rec("empty-01", {}),
       {},
       "CLAUDE.md",
       std::nullopt,
       0644,
       "proj",
       "optimization empty-01 is not auto-applyable"},
      {"two snippets, the second failing",
       [](auto& p, auto&) { fs::create_directory(p / ".aiderignore"); },
       rec("aider-cache-prompts",
           {{".aider.conf.yml", "cache-prompts: true\nmap-refresh: auto"}, {".aiderignore", "node_modules/\ndist/"}}),
       {{true, ""}, {false, "not a regular file"}},
       ".aider.conf.yml",
       "\ncache-prompts: true\nmap-refresh: auto\n"},
  };

  // Fixes the mode of created files whatever the caller's mask: 0644 with 022 cleared stays 0644,
  // the default the rows expect. The mask belongs to the whole process, hence the restore after
  // the loop.
  const mode_t oldMask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path root = fs::path(tmp.Path()) / "root";
    // A sibling of root, so the project "../outside" names a real folder that resolves but fails
    // the root check.
    const fs::path outside = fs::path(tmp.Path()) / "outside";
    const fs::path proj = root / "proj";
    fs::create_directories(proj);
    fs::create_directories(outside);
    writeFile(outside / "secret.md", "keep\n");
    c.setup(proj, outside);
    struct stat before {};
    // lstat rather than stat, so that a dangling link put there by setup counts as existing.
    const bool existed = ::lstat((proj / c.file).c_str(), &before) == 0;

    auto got = ApplyOptimization(root.string(), c.project, c.opt);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.refusal);
      EXPECT_TRUE(Is(got.error(), ErrorKind::kInvalidInput));
    } else {
      ASSERT_OK(got);
      // Must be fatal, because the loop below indexes the results by the expected size.
      ASSERT_EQ(got->size(), c.want.size());
      for (std::size_t i = 0; i < c.want.size(); ++i) {
        EXPECT_EQ((*got)[i].OptimizationID, c.opt.ID);
        EXPECT_EQ((*got)[i].TargetFile, c.opt.ConfigSnippets[i].TargetFile);
        EXPECT_EQ((*got)[i].Applied, c.want[i].applied);
        // The empty expectation is handled apart, since a substring test for it would accept any
        // message.
        EXPECT_TRUE(c.want[i].error.empty() ? (*got)[i].Error.empty() : Contains((*got)[i].Error, c.want[i].error))
            << (*got)[i].Error;
      }
    }

    const fs::path checked = proj / c.file;
    if (c.bytes) {
      EXPECT_EQ(readFile(checked), *c.bytes);
      struct stat after {};
      ASSERT_EQ(::stat(checked.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode & 0777, c.mode);
      if (existed) {
        // The same inode means the text was appended in place and not swapped in as a new file.
        EXPECT_EQ(after.st_ino, before.st_ino);
      }
    } else if (!existed) {
      // symlink_status does not follow links, so even a dangling link left at this path would fail
      // the check.
      EXPECT_FALSE(fs::exists(fs::symlink_status(checked)));
    }
    // Nothing outside the root was touched.
    EXPECT_EQ(readFile(outside / "secret.md"), "keep\n");
    // secret.md is the only entry setup leaves there; a second one would mean a file was created
    // through a link, such as nothing.md in the dangling row.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  }
  ::umask(oldMask);
}

// The second recommendation shares its first line with the first but has a longer body. It is
// still reported as present and nothing is merged, so "- b" never reaches the file.
TEST(Apply, TwiceReportsPresentAndSharedFirstLines) {
  TempDir tmp;
  const std::string& root = tmp.Path();
  ASSERT_TRUE(ApplyOptimization(root, "", rec("tool-overuse-read", {{"CLAUDE.md", "# File Reading Efficiency\n- a"}}))
                  .value()[0]
                  .Applied);
  const std::string first = readFile(fs::path(tmp.Path()) / "CLAUDE.md");
  auto again = ApplyOptimization(root, "",
                                 rec("context-utilization-01", {{"CLAUDE.md", "# File Reading Efficiency\n- a\n- b"}}));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)[0].Error, "snippet already present");
  EXPECT_EQ(readFile(fs::path(tmp.Path()) / "CLAUDE.md"), first);
}

TEST(Apply, WorkingFolderIsTheDefaultRoot) {
  TempDir tmp;
  const fs::path cwd = fs::current_path();
  // Below the current folder the project would be accepted and the refusal expected here could not
  // occur.
  if (tmp.Path().starts_with(cwd.string() + "/")) GTEST_SKIP() << "temporary folder under the working folder";
  auto got = ApplyOptimization(tmp.Path(), kBloat);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "project folder " + tmp.Path() + " is outside the working folder");
  EXPECT_FALSE(fs::exists(fs::path(tmp.Path()) / "CLAUDE.md"));
}

TEST(Apply, ReadOnlyFileForAnUnprivilegedUser) {
  TempDir tmp;
  // The child running as another user must be able to pass through the folder; otherwise the
  // failure would come from the folder and not from the file's mode.
  fs::permissions(tmp.Path(), fs::perms(0755));
  const fs::path file = fs::path(tmp.Path()) / "CLAUDE.md";
  writeFile(file, "old\n");
  // Still readable by all, so the read and the presence test succeed and it is the open for
  // appending that is denied.
  fs::permissions(file, fs::perms(0444));
  // Root writes anyway, so the row runs as nobody in a child.
  auto asNobody = [&] {
    // The group goes first, because after setuid the process may no longer change it. Exit code 3
    // tells a failed switch from a wrong result, which gives 1.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
    auto got = ApplyOptimization(tmp.Path(), "", kBloat);
    const bool ok = got.has_value() && got->size() == 1 && !(*got)[0].Applied &&
                    Contains((*got)[0].Error, "Permission denied") && HasPrefix((*got)[0].Error, "open ");
    return ok ? 0 : 1;
  };
  const int status = pellomar::testing::Child::Fork(asNobody).Wait();
  ASSERT_NE(status, -1);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(file), "old\n");
}

TEST(Apply, EightThreadsOnOneFile) {
  TempDir tmp;
  const std::string& root = tmp.Path();
  writeFile(fs::path(tmp.Path()) / "CLAUDE.md", "# Project\n");
  {
    // The threads join when this scope closes, so the read below comes after the last append.
    std::vector<std::jthread> threads;
    threads.reserve(8);
    // Keep the numbers to one digit: the presence test looks for the heading without its newline,
    // so "# Heading 1" would be found inside "# Heading 10" and never be added.
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&root, t] {
        const auto o = rec("r" + std::to_string(t), {{"CLAUDE.md", "# Heading " + std::to_string(t) + "\n- x"}});
        // Of the three rounds only the first appends; the later ones find the heading and leave
        // the file alone.
        for (int i = 0; i < 3; ++i) (void)ApplyOptimization(root, "", o);
      });
    }
  }
  const std::string text = readFile(fs::path(tmp.Path()) / "CLAUDE.md");
  EXPECT_TRUE(HasPrefix(text, "# Project\n"));
  for (int t = 0; t < 8; ++t) {
    const std::string line = "# Heading " + std::to_string(t) + "\n";
    const auto first = text.find(line);
    ASSERT_NE(first, std::string::npos) << t;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << t;
  }
  // Each block is 17 bytes and the initial text 10, so the total is 10 + 8 * 17 = 146. Lost,
  // doubled or stray bytes change it even when every heading is found once.
  EXPECT_EQ(text.size(), std::string("# Project\n").size() + 8 * std::string("\n# Heading 0\n- x\n").size());
}

}  // namespace
}  // namespace pellomar::optimizer
