#include "parser/file_parts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/path.h"
#include "common/testing/temp_dir.h"
#include "platform/folder_watch.h"

namespace pellomar::parser {
namespace {

namespace fs = std::filesystem;
using pellomar::testing::TempDir;

// Far ahead of every file: every listing is settled.
const Instant kLater = Instant::FromUnix(4102444800, 0, 0);

std::vector<std::string> walked(FolderCache& cache, const std::string& root) {
  ProbeKept(cache);
  std::vector<std::string> seen;
  EXPECT_TRUE(cache.Walk(root, kLater, [&](const path::WalkEntry& e) {
    seen.push_back(e.path);
    return path::WalkAction::kContinue;
  }));
  return seen;
}

std::vector<std::string> walkedPlain(const std::string& root) {
  std::vector<std::string> seen;
  EXPECT_TRUE(path::Walk(root, [&](const path::WalkEntry& e) {
    seen.push_back(e.path);
    return path::WalkAction::kContinue;
  }));
  return seen;
}

// Moves a folder's modification time on: a change within the file clock's
// tick of the folder's last listing leaves its key as it was, which only the
// settling rule catches, and these tests take every key as settled.
void touched(const std::string& folder) {
  static int n = 0;
  fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(1000) + std::chrono::seconds(++n));
}

// A cache with the system's watch over root/a/one, root/a/b/two and
// root/c/three.
class WatchedFolderCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto watch = platform::NewFolderWatch();
    if (watch == nullptr) GTEST_SKIP() << "no folder watch on this system";
    w_ = watch.get();
    dir_.Write("root/a/one.jsonl", "1");
    dir_.Write("root/a/b/two.jsonl", "2");
    dir_.Write("root/c/three.jsonl", "3");
    kept_.emplace(std::move(watch));
  }

  TempDir dir_{"pellomar-folders"};
  const std::string root_ = dir_.Join("root");
  platform::FolderWatch* w_ = nullptr;  // the cache's
  std::optional<FolderCache> kept_;
};

// Reports the watch lost (the kernel's queue overflowed) make the next walk
// examine every folder again, and it finds what a plain walk finds.
TEST_F(WatchedFolderCacheTest, LostReportsFallBackToTheWalk) {
  FolderCache& cache = *kept_;

  EXPECT_EQ(walked(cache, root_), walkedPlain(root_));
  std::uint64_t before = FilesExamined();
  EXPECT_EQ(walked(cache, root_), walkedPlain(root_));
  EXPECT_EQ(FilesExamined() - before, 0U) << "watched and unchanged: nothing examined";

  ASSERT_TRUE(platform::internal::LoseNextReports(*w_));
  before = FilesExamined();
  EXPECT_EQ(walked(cache, root_), walkedPlain(root_));
  // The root (its stat) and its four folders, each stat'ed again.
  EXPECT_EQ(FilesExamined() - before, 5U);

  // A change after the lost reports is seen by the watch again.
  dir_.Write("root/a/b/four.jsonl", "4");
  touched(dir_.Join("root/a/b"));
  EXPECT_EQ(walked(cache, root_), walkedPlain(root_));
  before = FilesExamined();
  EXPECT_EQ(walked(cache, root_), walkedPlain(root_));
  EXPECT_EQ(FilesExamined() - before, 0U);
}

// A walk is skipped only where it would visit what the last one visited:
// then the last visits are what a plain walk finds now.
TEST_F(WatchedFolderCacheTest, AWalkIsSkippedOnlyWhenEveryListingHolds) {
  FolderCache& cache = *kept_;
  std::vector<std::string> last;
  // One reading: the probes, then the walk unless it can be skipped.
  auto reading = [&](Instant now) {
    ProbeKept(cache);
    if (cache.WalkUnchanged(root_)) return true;
    last.clear();
    EXPECT_TRUE(cache.Walk(root_, now, [&](const path::WalkEntry& e) {
      last.push_back(e.path);
      return path::WalkAction::kContinue;
    }));
    return false;
  };
  const struct {
    const char* name;
    std::function<void()> change;
    bool skipped;
  } kSteps[] = {
      {"first reading", [] {}, false},
      {"nothing changed", [] {}, true},
      {"a log written", [&] { dir_.Write("root/a/b/two.jsonl", "22"); }, true},
      {"a log added deep down",
       [&] {
         dir_.Write("root/a/b/new.jsonl", "5");
         touched(dir_.Join("root/a/b"));
       },
       false},
      {"then nothing", [] {}, true},
      {"a folder removed",
       [&] {
         fs::remove_all(dir_.Join("root/c"));
         touched(root_);
       },
       false},
      {"a folder added",
       [&] {
         fs::create_directories(dir_.Join("root/d"));
         touched(root_);
       },
       false},
      {"reports lost", [&] { ASSERT_TRUE(platform::internal::LoseNextReports(*w_)); }, false},
      {"then nothing again", [] {}, true},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(reading(kLater), step.skipped);
    EXPECT_EQ(last, walkedPlain(root_));
  }
  // Listings too fresh to keep (a clock behind every file) are listed at
  // every walk: the walk after them is not skipped.
  dir_.Write("root/e/six.jsonl", "6");
  touched(root_);
  EXPECT_FALSE(reading(Instant::FromUnix(0, 0, 0)));
  EXPECT_FALSE(reading(kLater)) << "the folders listed afresh were not kept";
  EXPECT_TRUE(reading(kLater));
  EXPECT_EQ(last, walkedPlain(root_));
}

// Without a watch every kept folder is examined, as before.
TEST(FolderCacheTest, WithoutAWatchEveryFolderIsExamined) {
  TempDir dir("pellomar-folders");
  dir.Write("root/a/one.jsonl", "1");
  const std::string root = dir.Join("root");
  FolderCache cache(nullptr);
  walked(cache, root);
  const std::uint64_t before = FilesExamined();
  fs::remove(dir.Join("root/a/one.jsonl"));
  EXPECT_EQ(walked(cache, root), walkedPlain(root));
  EXPECT_GE(FilesExamined() - before, 2U);
}

}  // namespace
}  // namespace pellomar::parser
