/*
 * Checks the folder's whole life on the real file system: its name and mode, the files and folders
 * made in it, and its removal. The removal test locks folders inside the tree and links to one
 * outside, then checks that the first are gone and the second is untouched.
 */
#include "common/testing/temp_dir.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace pellomar::testing {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TempDirTest, FreshPrivateFolderWithItsPrefixUnderTheTemporaryFolder) {
  TempDir a("pellomar-tempdir");
  TempDir b("pellomar-tempdir");
  EXPECT_NE(a.Path(), b.Path());
  EXPECT_EQ(fs::path(a.Path()).parent_path(), fs::temp_directory_path());
  // rfind from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(fs::path(a.Path()).filename().string().rfind("pellomar-tempdir-", 0), 0U);
  struct stat st {};
  ASSERT_EQ(::stat(a.Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  EXPECT_TRUE(fs::is_empty(a.Path()));
}

TEST(TempDirTest, WriteAndMkdirMakeParentsAndReturnThePath) {
  TempDir tmp;
  // The explicit length of 7 keeps the embedded zero byte, which a plain C string would end at.
  const std::string file = tmp.Write("a/b/c.txt", std::string("one\0two", 7));
  EXPECT_EQ(file, tmp.Path() + "/a/b/c.txt");
  EXPECT_EQ(readFile(file), std::string("one\0two", 7));
  EXPECT_EQ(tmp.Write("a/b/c.txt", "x"), file);  // truncates
  EXPECT_EQ(readFile(file), "x");

  const std::string dir = tmp.Mkdir("d/e");
  EXPECT_EQ(dir, tmp.Path() + "/d/e");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(tmp.Join("d/e"), dir);
}

TEST(TempDirTest, RemovesEverythingEvenFoldersLeftLocked) {
  std::string path;
  std::string outside = fs::temp_directory_path() / "pellomar-tempdir-outside-XXXXXX";
  ASSERT_NE(::mkdtemp(outside.data()), nullptr);
  // Without owner write, a chmod through the link would show: adding owner_all to 0500 gives 0700.
  ASSERT_EQ(::chmod(outside.c_str(), 0500), 0);
  {
    TempDir tmp;
    path = tmp.Path();
    tmp.Write("locked/deep/f", "x");
    tmp.Write("unwritable/f", "x");
    // The inner folder is locked first, because its path can no longer be resolved once the outer
    // one has mode 0.
    ASSERT_EQ(::chmod((path + "/locked/deep").c_str(), 0), 0);
    ASSERT_EQ(::chmod((path + "/locked").c_str(), 0), 0);
    ASSERT_EQ(::chmod((path + "/unwritable").c_str(), 0500), 0);
    // A link to a folder outside: removed, never followed.
    fs::create_directory_symlink(outside, path + "/link");
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_directory(outside));
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0500U);
  // The linked folder belongs to no TempDir, so the test removes it itself.
  fs::remove_all(outside);
}

}  // namespace
}  // namespace pellomar::testing
