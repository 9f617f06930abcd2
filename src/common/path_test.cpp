/*
 * Checks the text helpers against tables of inputs and the walks against real trees in temporary
 * folders. Most walk tests loop over kWalkers, so Walk and WalkListedAhead must meet the same
 * expectations. Log capture makes the warnings testable, and one test uses up the file descriptors
 * to force a listing to fail. The last test runs both walks on a wide tree and compares their
 * visits and warnings as one stream.
 */
#include "common/path.h"
#include "common/testing/descriptors.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace pellomar::path {
namespace {

// Among the cases are a ".." that stops at the root, leading ".." that a relative path keeps, and
// a path that cancels out to ".".
TEST(PathTest, CleanIsLexical) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},  {"a/b/../c", "a/c"}, {"/../a", "/a"},         {"a//b/./", "a/b"}, {"../../x", "../../x"},
      {"/", "/"}, {"a/..", "."},       {"/home//x", "/home/x"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

// IsClean never says true where Clean would change the path, and says true
// for the paths a walk gives.
TEST(PathTest, IsCleanOnlyWhereCleanKeepsThePath) {
  // The last two cases are names that merely begin with dots; elements are compared whole, so they
  // are clean.
  const std::pair<const char*, bool> cases[] = {
      {"/", true},       {"/home/x/.claude/projects/a/b.jsonl", true},
      {"a/b", true},     {"a", true},
      {"", false},       {"/a/", false},
      {"/a//b", false},  {"a/./b", false},
      {"a/../b", false}, {"/..", false},
      {"//", false},     {".", false},
      {"../a", false},   {"/a/b/..", false},
      {"/a/.b", true},   {"/a/..b", true},
  };
  for (auto [in, want] : cases) {
    EXPECT_EQ(IsClean(in), want) << in;
    // Tested in one direction only, as Clean also leaves "." and "../a" unchanged while IsClean
    // says false for them.
    if (IsClean(in)) {
      EXPECT_EQ(Clean(in), in) << in;
    }
  }
}

// The empty part in the first Join must not leave a double slash, and the dot in "x.d/y" belongs
// to the folder, so there is no extension.
TEST(PathTest, JoinBaseDirExt) {
  EXPECT_EQ(Join({"/a", "b", "", "c.jsonl"}), "/a/b/c.jsonl");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Base("/a/b/c.jsonl"), "c.jsonl");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Dir("/a/b/c"), "/a/b");
  EXPECT_EQ(Dir("c"), ".");
  EXPECT_EQ(Ext("x/y.tar.gz"), ".gz");
  EXPECT_EQ(Ext("x.d/y"), "");
}

TEST(PathTest, RelativePaths) {
  struct Case {
    const char* base;
    const char* target;
    const char* want;  // nullptr: no relative path
  };
  // The three failures are an absolute path against a relative one, the reverse, and a base that
  // starts above the target with "..".
  const Case cases[] = {
      {"/data/.claude", "/data/.claude/projects/p/s.jsonl", "projects/p/s.jsonl"},
      {"/data/.claude", "/data/.claude", "."},
      {"/a/b", "/a/c/d", "../c/d"},
      {"/a", "rel/x", nullptr},
      {"a", "/abs", nullptr},
      {"../x", "y", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Rel(c.base, c.target);
    if (c.want == nullptr) {
      EXPECT_FALSE(r) << c.base << " " << c.target;
    } else {
      // ASSERT rather than EXPECT, since the next line reads the result and must not run on a
      // failure.
      ASSERT_TRUE(r) << c.base << " " << c.target;
      EXPECT_EQ(*r, c.want);
    }
  }
}

using Walker = Status (*)(const std::string&, const std::function<WalkAction(const WalkEntry&)>&);
// The name goes into SCOPED_TRACE, so a failure tells which walk it came from.
const std::pair<const char*, Walker> kWalkers[] = {{"Walk", Walk}, {"WalkListedAhead", WalkListedAhead}};

TEST(PathTest, WalkVisitsInByteOrderAndSkipsOnRequest) {
  namespace fs = std::filesystem;
  const pellomar::testing::TempDir tmp("pellomar-walk");
  const std::string& root = tmp.Path();
  for (const char* d : {"b", "a/z", "a/B", "skip/inner"}) fs::create_directories(fs::path(root) / d);
  for (const char* f : {"b/2.txt", "a/z/1.txt", "a/B/0.txt", "skip/inner/x.txt", "c.txt"}) {
    // The stream is a temporary, so the file is written and closed by the end of the statement,
    // before a walk starts.
    std::ofstream(fs::path(root) / f) << "x";
  }
  // Points at a folder that has contents, so following it would show up as extra entries below
  // "link".
  fs::create_symlink(root + "/a", root + "/link");  // reported, not followed
  for (const auto& [walker, walk] : kWalkers) {
    SCOPED_TRACE(walker);
    std::vector<std::string> seen;
    EXPECT_TRUE(walk(root, [&](const WalkEntry& e) {
      if (e.path == root) return WalkAction::kContinue;
      // Removes the temporary root, whose path differs from run to run. The result is read
      // unchecked because a path below the root always has a relative form.
      seen.push_back(*Rel(root, e.path));
      // The folder itself is still recorded before it is skipped, so "skip" is expected below but
      // "skip/inner" is not.
      return e.name == "skip" ? WalkAction::kSkipDir : WalkAction::kContinue;
    }));
    // "a/B" comes before "a/z" because capitals have lower byte values, and "c.txt" comes after
    // "b/2.txt" because a folder is finished before its next sibling.
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/B", "a/B/0.txt", "a/z", "a/z/1.txt", "b", "b/2.txt", "c.txt",
                                              "link", "skip"}));
    std::vector<std::string> none;
    // A missing root counts as success, with no visit at all, not even for the root.
    EXPECT_TRUE(walk(root + "/missing", [&](const WalkEntry& e) {
      none.push_back(e.path);
      return WalkAction::kContinue;
    }));
    EXPECT_TRUE(none.empty());
    std::vector<std::string> via_link;
    EXPECT_TRUE(walk(root + "/link", [&](const WalkEntry& e) {
      via_link.push_back(e.name);
      return WalkAction::kContinue;
    }));
    // The first name is the root's own, taken from the link and not from the folder it points to.
    EXPECT_EQ(via_link, (std::vector<std::string>{"link", "B", "0.txt", "z", "1.txt"})) << "a linked root is walked";
  }
  EXPECT_TRUE(IsDir(root + "/a"));
  EXPECT_FALSE(IsDir(root + "/c.txt"));
  EXPECT_TRUE(IsRegularFile(root + "/c.txt"));
}

TEST(PathTest, WalkSkipsWhatIsNeitherFileNorFolderWithAWarning) {
  namespace fs = std::filesystem;
  const pellomar::testing::TempDir tmp("pellomar-walk");
  const std::string& root = tmp.Path();
  std::ofstream(root + "/a.jsonl") << "{}";
  // Opening a FIFO that has no writer would block a reader, which is why the walk must leave it
  // out.
  ASSERT_EQ(::mkfifo((root + "/fifo.jsonl").c_str(), 0600), 0);
  // The link's target is a device, so this covers the check made through the link, not just the
  // entry's own type.
  fs::create_symlink("/dev/zero", root + "/zero.jsonl");
  fs::create_symlink(root + "/missing", root + "/dangling.jsonl");  // fails where it is opened
  for (const auto& [walker, walk] : kWalkers) {
    SCOPED_TRACE(walker);
    // Created inside the loop so that the second walk is not judged on the first one's warnings.
    log::ScopedCapture cap;
    std::vector<std::string> seen;
    EXPECT_TRUE(walk(root, [&](const WalkEntry& e) {
      if (e.path != root) seen.push_back(e.name);
      return WalkAction::kContinue;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"a.jsonl", "dangling.jsonl"}));
    std::vector<std::string> skipped;
    for (const auto& w : cap.Handler().Find("skipping file that is not a regular file"))
      skipped.push_back(Base(w.Get("path")));
    // Entries are sorted by the listing, but warnings come in the order the folder was read, which
    // is not fixed.
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, (std::vector<std::string>{"fifo.jsonl", "zero.jsonl"}));
  }
}

// A folder that cannot be listed for want of descriptors is not an
// unreadable folder: the walk fails instead of leaving it out unsaid, and
// an unreadable one is still skipped with its warning.
TEST(PathTest, AWalkOutOfDescriptorsFails) {
  if (!pellomar::testing::NoDescriptorsLeft::Usable()) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  namespace fs = std::filesystem;
  const pellomar::testing::TempDir tmp("pellomar-walk");
  const std::string& root = tmp.Path();
  fs::create_directories(root + "/a/b");
  std::ofstream(root + "/a/b/x.jsonl") << "{}";
  for (const auto& [walker, walk] : kWalkers) {
    SCOPED_TRACE(walker);
    log::ScopedCapture cap;
    std::vector<std::string> seen;
    // Declared outside the block so that it outlives `none`: the checks and the second walk below
    // run with descriptors available again.
    Status walked;
    {
      const pellomar::testing::NoDescriptorsLeft none;
      walked = walk(root, [&](const WalkEntry& e) {
        seen.push_back(e.name);
        return WalkAction::kContinue;
      });
    }
    // Stops the test here, as the next line reads the error, which a successful walk would not
    // have.
    ASSERT_FALSE(walked);
    EXPECT_TRUE(Is(walked.error(), ErrorKind::kExhausted)) << walked.error().Message();
    EXPECT_TRUE(cap.Handler().Find("skipping unreadable folder").empty());
    // The same tree walks without failure once descriptors are back, so the failure came from
    // their lack and not from the folders.
    EXPECT_TRUE(walk(root, [&](const WalkEntry&) { return WalkAction::kContinue; }));
  }
  if (::geteuid() != 0) {
    // Root reads every folder whatever its mode.
    fs::permissions(root + "/a", fs::perms::none);
    for (const auto& [walker, walk] : kWalkers) {
      SCOPED_TRACE(walker);
      log::ScopedCapture cap;
      EXPECT_TRUE(walk(root, [&](const WalkEntry&) { return WalkAction::kContinue; }));
      // Just one warning: "a" is named by the root's listing but can't be opened, so "b" inside it
      // is never reached.
      EXPECT_EQ(cap.Handler().Find("skipping unreadable folder").size(), 1u);
    }
    // Gives the owner access again, without which the folder could not be opened and emptied.
    fs::permissions(root + "/a", fs::perms::owner_all);
  }
}

// Wide enough that the folders are listed on several threads: the same
// visits, in the same order, and each warning said where a walk says it.
TEST(PathTest, AWalkListedAheadVisitsAndWarnsAsAWalkDoes) {
  namespace fs = std::filesystem;
  const pellomar::testing::TempDir tmp("pellomar-walk");
  const std::string& root = tmp.Path();
  // Gives levels of 1, 60, 60 and 60 folders: the root, then the "d", "sub" and "deeper" folders.
  for (int i = 0; i < 60; ++i) {
    const std::string d = root + "/d" + std::to_string(i);
    fs::create_directories(d + "/sub/deeper");
    std::ofstream(d + "/a.jsonl") << "{}";
    std::ofstream(d + "/sub/deeper/b.jsonl") << "{}";
    // Nine folders get a FIFO, for 0, 7 and so on up to 56. Each holds just one, so the order in
    // which a folder is read can't change the order of the warnings.
    if (i % 7 == 0) {
      ASSERT_EQ(::mkfifo((d + "/sub/fifo.jsonl").c_str(), 0600), 0);
    }
  }
  // Visits and warnings in one stream, each warning where it was said.
  auto events = [&](Walker walk, int stop_after) {
    log::ScopedCapture cap;
    std::vector<std::string> out;
    std::size_t said = 0;
    int visits = 0;
    const Status walked = walk(root, [&](const WalkEntry& e) {
      // Warnings that are new since the last visit go in ahead of this one, which records between
      // which two visits each was said.
      const auto warnings = cap.Handler().Entries();
      for (; said < warnings.size(); ++said) {
        out.push_back("warning " + warnings[said].message + ": " + *Rel(root, warnings[said].Get("path")));
      }
      out.push_back(*Rel(root, e.path));
      // The count is at least 1 when compared, so a `stop_after` of 0 never stops the walk.
      if (++visits == stop_after) return WalkAction::kStop;
      // WalkListedAhead lists "d3" all the same, so this checks that its contents still stay out
      // of the visits.
      return e.name == "d3" ? WalkAction::kSkipDir : WalkAction::kContinue;
    });
    EXPECT_TRUE(walked);
    return out;
  };
  // Stopping at visit 150 checks that warnings kept for folders not yet reached remain unsaid.
  for (int stop_after : {0, 150}) {
    SCOPED_TRACE(stop_after);
    const std::vector<std::string> want = events(Walk, stop_after);
    EXPECT_EQ(events(WalkListedAhead, stop_after), want);
    // The full walk makes 301 visits less the 4 inside "d3", and 9 warnings bring that to 306
    // events.
    EXPECT_GE(want.size(), stop_after == 0 ? 300u : 150u);
    // Two streams that both lacked warnings would also be equal, so one known warning is looked
    // for.
    EXPECT_NE(
        std::find(want.begin(), want.end(), "warning skipping file that is not a regular file: d0/sub/fifo.jsonl"),
        want.end());
  }
}

}  // namespace
}  // namespace pellomar::path
