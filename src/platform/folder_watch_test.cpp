#include "platform/folder_watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/testing/temp_dir.h"

namespace pellomar::platform {
namespace {

namespace fs = std::filesystem;
using pellomar::testing::TempDir;

// What a watched folder's watch says after each kind of change in it: a
// watch of the entries only keeps vouching through a file's writes and
// metadata.
TEST(FolderWatchTest, AChangeEndsTheVouchingUntilExaminedAgain) {
  const struct {
    const char* name;
    void (*apply)(const std::string& dir);
    bool ends_entries_watch;
  } kChanges[] = {
      {"a file added", [](const std::string& d) { std::ofstream(d + "/new.jsonl") << "x"; }, true},
      {"a file appended to", [](const std::string& d) { std::ofstream(d + "/log.jsonl", std::ios::app) << "y"; },
       false},
      {"a file removed", [](const std::string& d) { fs::remove(d + "/log.jsonl"); }, true},
      {"a file renamed", [](const std::string& d) { fs::rename(d + "/log.jsonl", d + "/moved.jsonl"); }, true},
      {"times set",
       [](const std::string& d) {
         fs::last_write_time(d + "/log.jsonl", fs::file_time_type::clock::now() - std::chrono::hours(1));
       },
       false},
      {"a folder made", [](const std::string& d) { fs::create_directory(d + "/sub"); }, true},
      {"the folder's own mode changed",
       [](const std::string& d) {
         fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
       },
       true},
  };
  for (const WatchFor what : {WatchFor::kFilesToo, WatchFor::kEntriesOnly}) {
    for (const auto& c : kChanges) {
      SCOPED_TRACE(std::string(c.name) + (what == WatchFor::kEntriesOnly ? ", entries only" : ""));
      auto watch = NewFolderWatch(what);
      if (watch == nullptr) GTEST_SKIP() << "no folder watch on this system";
      TempDir dir("pellomar-watch");
      const std::string d = dir.Join("f");
      dir.Write("f/log.jsonl", "line\n");
      EXPECT_FALSE(watch->Vouches(d)) << "never examined";
      watch->Examine(d);
      EXPECT_FALSE(watch->Vouches(d)) << "examined in this round";
      watch->Drain();
      EXPECT_TRUE(watch->Vouches(d));
      c.apply(d);
      watch->Drain();
      const bool ends = what == WatchFor::kFilesToo || c.ends_entries_watch;
      EXPECT_EQ(watch->Vouches(d), !ends);
      watch->Examine(d);
      watch->Drain();
      EXPECT_TRUE(watch->Vouches(d));
    }
  }
}

// A folder moved: neither it nor those below it are vouched for at their
// old paths, though the same folders are watched at the new ones; lost
// reports vouch for nothing; folders not kept are no longer watched.
TEST(FolderWatchTest, MovesLostReportsAndPruning) {
  auto watch = NewFolderWatch();
  if (watch == nullptr) GTEST_SKIP() << "no folder watch on this system";
  TempDir dir("pellomar-watch");
  dir.Write("top/a/b/log.jsonl", "1");
  const std::string top = dir.Join("top"), a = dir.Join("top/a"), b = dir.Join("top/a/b");
  for (const auto& p : {top, a, b}) watch->Examine(p);
  watch->Drain();
  for (const auto& p : {top, a, b}) EXPECT_TRUE(watch->Vouches(p)) << p;

  fs::rename(a, dir.Join("top/z"));
  watch->Drain();
  for (const auto& p : {top, a, b}) EXPECT_FALSE(watch->Vouches(p)) << p;
  const std::string z = dir.Join("top/z"), zb = dir.Join("top/z/b");
  for (const auto& p : {top, z, zb}) watch->Examine(p);
  watch->Drain();
  for (const auto& p : {top, z, zb}) EXPECT_TRUE(watch->Vouches(p)) << p;
  // A new folder where the moved one was is not the watched one.
  dir.Write("top/a/b/other.jsonl", "2");
  watch->Drain();
  EXPECT_FALSE(watch->Vouches(b));

  ASSERT_TRUE(internal::LoseNextReports(*watch));
  watch->Drain();
  for (const auto& p : {top, z, zb}) EXPECT_FALSE(watch->Vouches(p)) << p;

  for (const auto& p : {top, z, zb}) watch->Examine(p);
  watch->Drain();
  watch->Keep(top);
  watch->Prune();
  watch->Drain();
  EXPECT_TRUE(watch->Vouches(top));
  EXPECT_FALSE(watch->Vouches(z)) << "no longer watched";
}

}  // namespace
}  // namespace pellomar::platform
