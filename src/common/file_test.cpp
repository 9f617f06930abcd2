#include "common/file.h"
#include "common/testing/descriptors.h"
#include "common/testing/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace pellomar::file {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  const pellomar::testing::TempDir tmp_{"pellomar-file"};
  const std::string dir_ = tmp_.Path();
};

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The owner closes exactly once, wherever the descriptor has moved to, and a
// close leaves errno as the failed call before it set it.
TEST_F(FileTest, UniqueFdClosesOnceAndKeepsErrno) {
  int raw = -1;
  {
    UniqueFd a(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(a.Valid());
    raw = a.Get();
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(isOpen(raw));
    errno = ENOENT;
    c.Reset(::open((dir_ + "/missing").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(c.Valid());
    EXPECT_FALSE(isOpen(raw));
  }
  UniqueFd d(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  raw = d.Release();
  EXPECT_FALSE(d.Valid());
  EXPECT_TRUE(isOpen(raw));
  // Close reports: a held descriptor closes once, and an empty owner has
  // nothing to report.
  UniqueFd e(raw);
  EXPECT_TRUE(e.Close());
  EXPECT_FALSE(e.Valid());
  EXPECT_FALSE(isOpen(raw));
  EXPECT_TRUE(e.Close());
}

// Missing means that nothing is there, not that the path cannot be looked at.
TEST_F(FileTest, MissingOnlyWhenNothingIsThere) {
  ASSERT_TRUE(WriteFile(dir_ + "/file", "x", 0600));
  fs::create_symlink(dir_ + "/gone", dir_ + "/dangling");
  struct Case {
    std::string path;
    bool missing;
    int err;
  };
  const Case cases[] = {
      {dir_ + "/nope", true, ENOENT},
      {dir_ + "/dangling", true, ENOENT},  // links are followed
      {dir_ + "/file", false, 0},
      {dir_, false, 0},
      {dir_ + "/file/below", false, ENOTDIR},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Missing(c.path), c.missing) << c.path;
    EXPECT_EQ(StatError(c.path), c.err) << c.path;
  }
}

TEST_F(FileTest, ReadAllMissingIsNotFound) {
  auto r = ReadAll(dir_ + "/nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrorKind::kNotFound));
}

// Nothing we read may block in open() or read without end.
TEST_F(FileTest, OnlyRegularFilesAreOpened) {
  const std::string fifo = dir_ + "/x.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ + "/zero");
  fs::create_symlink("/dev/urandom", dir_ + "/random");
  fs::create_directory(dir_ + "/folder");
  struct Case {
    std::string path;
    bool regular;
  };
  ASSERT_TRUE(WriteFile(dir_ + "/plain", "12345", 0600));
  fs::create_symlink(dir_ + "/plain", dir_ + "/link");
  for (const Case& c : std::vector<Case>{{fifo, false},
                                         {dir_ + "/zero", false},
                                         {dir_ + "/random", false},
                                         {dir_ + "/folder", false},
                                         {dir_ + "/plain", true},
                                         {dir_ + "/link", true}}) {
    SCOPED_TRACE(c.path);
    auto f = OpenRegular(c.path);
    ASSERT_EQ(f.has_value(), c.regular);
    if (c.regular) {
      EXPECT_EQ(f->Size(), 5);
      EXPECT_EQ(*ReadAll(c.path), "12345");
    } else {
      EXPECT_TRUE(Is(f.error(), ErrorKind::kInvalidInput));
      EXPECT_NE(f.error().Message().find("not a regular file"), std::string::npos) << f.error().Message();
      EXPECT_FALSE(ReadAll(c.path));
    }
  }
}

// A lack of descriptors or memory is told apart from a fault of the file:
// the readers fail their reading on it instead of leaving the file out.
TEST_F(FileTest, OutOfDescriptorsIsExhaustionNotAFaultOfTheFile) {
  struct Case {
    int err;
    ErrorKind kind;
  };
  for (const Case& c : {Case{EMFILE, ErrorKind::kExhausted}, Case{ENFILE, ErrorKind::kExhausted},
                        Case{ENOMEM, ErrorKind::kExhausted}, Case{ENOENT, ErrorKind::kNotFound},
                        Case{EACCES, ErrorKind::kUnknown}, Case{EIO, ErrorKind::kUnknown}}) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(ErrnoError("open x", c.err).OwnKind(), c.kind);
    EXPECT_EQ(IsExhaustion(c.err), c.kind == ErrorKind::kExhausted);
  }
  if (!pellomar::testing::NoDescriptorsLeft::Usable()) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  ASSERT_TRUE(WriteFile(dir_ + "/plain", "12345", 0600));
  {
    const pellomar::testing::NoDescriptorsLeft none;
    auto f = OpenRegular(dir_ + "/plain");
    ASSERT_FALSE(f);
    EXPECT_TRUE(Is(f.error(), ErrorKind::kExhausted)) << f.error().Message();
    auto all = ReadAll(dir_ + "/plain");
    ASSERT_FALSE(all);
    EXPECT_TRUE(Is(all.error(), ErrorKind::kExhausted));
  }
  EXPECT_EQ(*ReadAll(dir_ + "/plain"), "12345") << "the descriptors are back";
}

TEST_F(FileTest, ReadAllStopsAtItsCap) {
  const std::string p = dir_ + "/big";
  ASSERT_TRUE(WriteFile(p, std::string(1000, 'a'), 0600));
  EXPECT_EQ(ReadAll(p, 1000)->size(), 1000u);
  auto r = ReadAll(p, 999);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("file larger than 999 bytes"), std::string::npos) << r.error().Message();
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
