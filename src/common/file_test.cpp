#include "common/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace pellomar::file {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / "pellomar-file-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(FileTest, ReadAllMissingIsNotFound) {
  auto r = ReadAll(dir_ + "/nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrorKind::kNotFound));
}

TEST_F(FileTest, WriteAtomicReplacesWithExactMode) {
  std::string p = dir_ + "/config.json";
  ASSERT_TRUE(WriteFile(p, "old", 0644));
  ::chmod(p.c_str(), 0666);
  ASSERT_TRUE(WriteAtomic(p, "new content", 0600));
  EXPECT_EQ(*ReadAll(p), "new content");
  EXPECT_EQ(modeOf(p), 0600u);
  // No temporary file is left behind.
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++n;
  EXPECT_EQ(n, 1);
}

TEST_F(FileTest, WriteAtomicFailureLeavesOldFile) {
  std::string p = dir_ + "/sub";
  fs::create_directories(p);  // a folder in the way: rename fails
  EXPECT_FALSE(WriteAtomic(p, "x", 0600));
  EXPECT_TRUE(fs::is_directory(p));
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++n;
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(WriteAtomic(dir_ + "/missing-dir/x", "x", 0600));
}

TEST_F(FileTest, MakeDirsCreatesParentsWithMode) {
  std::string p = dir_ + "/a/b/c";
  ASSERT_TRUE(MakeDirs(p, 0700));
  EXPECT_EQ(modeOf(p), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  ASSERT_TRUE(MakeDirs(p, 0700));  // already there
  ASSERT_TRUE(WriteFile(dir_ + "/f", "x", 0600));
  EXPECT_FALSE(MakeDirs(dir_ + "/f/g", 0700));
}

}  // namespace
}  // namespace pellomar::file
