#include "common/line_reader.h"
#include "common/testing/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pellomar {
namespace {

namespace fs = std::filesystem;

struct Read {
  std::vector<std::string> lines;
  std::optional<std::string> error;
};

Read readAll(const std::string& content, std::size_t max_line, std::vector<char>& buf) {
  const testing::TempDir tmp("pellomar-lines");
  const int fd = ::open(tmp.Write("lines", content).c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  LineReader r(fd, max_line, buf);
  Read out;
  while (true) {
    auto line = r.Next();
    if (!line) {
      out.error = line.error().Message();
      break;
    }
    if (!*line) break;
    out.lines.emplace_back(**line);
    EXPECT_EQ(r.LineNumber(), out.lines.size());
  }
  return out;
}

TEST(LineReaderTest, SplitsLines) {
  struct Case {
    std::string content;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"x\r", {"x"}},
      {"mid\rdle\n", {"mid\rdle"}},
  };
  std::vector<char> buf;
  for (const auto& c : cases) {
    Read r = readAll(c.content, 1000, buf);
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(r.lines, c.lines) << c.content;
  }
}

TEST(LineReaderTest, LinesAcrossBlocksAndLimits) {
  std::vector<char> buf;
  // Lines that straddle the block boundary come back whole.
  std::string big(LineReader::kBlockSize - 3, 'x');
  std::string content = big + "\n" + std::string(LineReader::kBlockSize + 10, 'y') + "\nend";
  Read r = readAll(content, 4 * LineReader::kBlockSize, buf);
  ASSERT_FALSE(r.error.has_value());
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0], big);
  EXPECT_EQ(r.lines[1].size(), LineReader::kBlockSize + 10);
  EXPECT_EQ(r.lines[2], "end");

  // A line of max bytes or more fails, the carriage return counted.
  struct Case {
    std::string content;
    bool fails;
    std::size_t lines_before;
  };
  const Case cases[] = {
      {"ok\n" + std::string(9, 'a') + "\n", false, 2},
      {"ok\n" + std::string(10, 'a') + "\n", true, 1},
      {"ok\n" + std::string(9, 'a') + "\r\n", true, 1},
      {"ok\n" + std::string(25, 'a'), true, 1},
  };
  for (const auto& c : cases) {
    Read rr = readAll(c.content, 10, buf);
    EXPECT_EQ(rr.error.has_value(), c.fails) << c.content;
    if (c.fails) {
      EXPECT_EQ(*rr.error, "line too long");
    }
    EXPECT_EQ(rr.lines.size(), c.lines_before);
  }
}

// Told to, the reader passes over a line of max bytes or more and goes on
// with the next: a NUL-filled stretch left by a crash costs one line, not
// the rest of the file.
TEST(LineReaderTest, OverlongLinesArePassedOverWhenAsked) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
    std::size_t skipped;
    std::size_t first_skipped;     // its line number
    std::int64_t open_start;       // where an unended one began, else -1
  };
  const std::string big(25, 'a');
  const std::string nuls(3 * LineReader::kBlockSize, '\0');  // longer than a read
  const Case cases[] = {
      {"between two lines", "ok\n" + big + "\nnext\n", {"ok", "next"}, 1, 2, -1},
      {"exactly the limit", "ok\n" + std::string(10, 'a') + "\nnext", {"ok", "next"}, 1, 2, -1},
      {"the carriage return counts", std::string(9, 'a') + "\r\nnext\n", {"next"}, 1, 1, -1},
      {"across reads", nuls + "\nnext\n" + nuls + "\nlast\n", {"next", "last"}, 2, 1, -1},
      {"at the end without a newline", "ok\n" + nuls, {"ok"}, 1, 2, 3},
      {"just under the limit is read", "ok\n" + std::string(9, 'a') + "\n", {"ok", std::string(9, 'a')}, 0, 0, -1},
  };
  std::vector<char> buf;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir tmp("pellomar-lines");
    auto f = file::OpenRegular(tmp.Write("lines", c.content));
    ASSERT_TRUE(f);
    LineReader r(std::move(*f), 10, buf);
    r.SkipOverlong();
    std::vector<std::string> got;
    std::vector<std::size_t> numbers;
    while (true) {
      auto line = r.Next();
      ASSERT_TRUE(line) << line.error().Message();
      if (!*line) break;
      got.emplace_back(**line);
      numbers.push_back(r.LineNumber());
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(r.Skipped(), c.skipped);
    if (c.skipped > 0) {
      EXPECT_EQ(r.FirstSkipped(), c.first_skipped);
    }
    EXPECT_EQ(r.SkippedOpenStart(), c.open_start);
    EXPECT_EQ(r.Offset(), static_cast<std::int64_t>(c.content.size()));
    // Line numbers count the lines passed over.
    if (!numbers.empty()) {
      EXPECT_EQ(numbers.back(), c.lines.size() + c.skipped - (c.open_start >= 0 ? 1 : 0));
    }
  }
}

// A reader's buffer is what a worker holds between logs: it stays one block
// while each line leaves a quarter block beside it, and grows for a longer one.
TEST(LineReaderTest, BufferGrowsOnlyForALongLine) {
  const std::size_t block = LineReader::kBlockSize;
  std::string content;
  for (std::size_t n : {block / 2, block * 3 / 5, block / 3, block * 2 / 3, std::size_t{10}}) {
    content += std::string(n, 'a') + "\n";
  }
  std::vector<char> buf;
  Read r = readAll(content + content, 4 * block, buf);
  ASSERT_FALSE(r.error.has_value());
  EXPECT_EQ(r.lines.size(), 10u);
  EXPECT_EQ(buf.size(), block);

  r = readAll(content + std::string(block * 5 / 4, 'b') + "\n" + content, 4 * block, buf);
  ASSERT_FALSE(r.error.has_value());
  ASSERT_EQ(r.lines.size(), 11u);
  EXPECT_EQ(r.lines[5].size(), block * 5 / 4);
  EXPECT_GT(buf.size(), block);
}

TEST(LineReaderTest, ByteOrderMarkBeforeTheFirstLineIsSkipped) {
  std::vector<char> buf;
  EXPECT_EQ(readAll("\xEF\xBB\xBF{\"a\":1}\n{}\n", 100, buf).lines, (std::vector<std::string>{"{\"a\":1}", "{}"}));
  EXPECT_EQ(readAll("\xEF\xBB\xBF", 100, buf).lines, (std::vector<std::string>{}));
  // Only at the very start.
  EXPECT_EQ(readAll("a\n\xEF\xBB\xBF"
                    "b",
                    100, buf)
                .lines,
            (std::vector<std::string>{"a",
                                      "\xEF\xBB\xBF"
                                      "b"}));
}

TEST(LineReaderTest, AnOpenedFileIsReadUpToItsSizeAtOpening) {
  const testing::TempDir tmp("pellomar-grow");
  const std::string p = tmp.Join("log");
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "one\ntwo\n", 8), 8);
  auto f = file::OpenRegular(p);
  ASSERT_TRUE(f);
  // The log grows after it was opened: the new line is not read this time.
  ASSERT_EQ(::write(fd, "three\n", 6), 6);
  ::close(fd);
  std::vector<char> buf;
  LineReader r(std::move(*f), 100, buf);
  std::vector<std::string> lines;
  while (true) {
    auto line = r.Next();
    ASSERT_TRUE(line);
    if (!*line) break;
    lines.emplace_back(**line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

// A log cut short while it is read (a tool rewriting it) ends the reading
// where the file now ends: the lines read stand, nothing fails, and the
// reader never waits for the bytes the size at opening promised.
TEST(LineReaderTest, AFileCutShortUnderTheReaderEndsWhereItNowEnds) {
  const testing::TempDir tmp("pellomar-cut");
  std::string content;
  std::vector<std::string> want;
  while (content.size() < 3 * LineReader::kBlockSize) {
    want.push_back("line " + std::to_string(want.size()) + " " + std::string(90, 'x'));
    content += want.back() + "\n";
  }
  const std::string p = tmp.Write("log", content);
  auto f = file::OpenRegular(p);
  ASSERT_TRUE(f);
  std::vector<char> buf;
  LineReader r(std::move(*f), 1000, buf);
  std::vector<std::string> lines;
  auto first = r.Next();
  ASSERT_TRUE(first && *first);
  lines.emplace_back(**first);
  ASSERT_EQ(::truncate(p.c_str(), 100), 0);
  while (true) {
    auto line = r.Next();
    ASSERT_TRUE(line) << line.error().Message();
    if (!*line) break;
    lines.emplace_back(**line);
  }
  // The first block was read before the cut; its last line is cut where the block ends.
  ASSERT_GT(lines.size(), 1u);
  ASSERT_LT(lines.size(), want.size());
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], want[i]) << i;
  EXPECT_TRUE(want[lines.size() - 1].starts_with(lines.back()));
  EXPECT_FALSE(r.LastLineEnded());
  std::size_t bytes = lines.size() - 1;  // the "\n" of every line but the cut one
  for (const std::string& l : lines) bytes += l.size();
  EXPECT_EQ(r.Offset(), static_cast<std::int64_t>(bytes));
}

// A reading may go on from the end of any line it returned, and then
// gives the lines and offsets that followed; a mark is no mark there.
TEST(LineReaderTest, GoesOnFromTheEndOfALine) {
  struct Seen {
    std::string line;
    std::int64_t offset;
    bool ended;
    bool operator==(const Seen&) const = default;
  };
  const testing::TempDir tmp("pellomar-resume");
  auto readFrom = [&](const std::string& p, std::int64_t from, std::vector<char>& buf) {
    auto f = file::OpenRegular(p);
    EXPECT_TRUE(f);
    LineReader r(std::move(*f), from, 4 * LineReader::kBlockSize, buf);
    std::vector<Seen> out;
    while (true) {
      auto line = r.Next();
      EXPECT_TRUE(line);
      if (!line || !*line) break;
      out.push_back({std::string(**line), r.Offset(), r.LastLineEnded()});
    }
    return out;
  };
  const std::string block(LineReader::kBlockSize - 2, 'x');
  const std::string cases[] = {
      "a\nbb\r\nccc",
      "a\n\nb\n",
      "\xEF\xBB\xBF"
      "a\n\xEF\xBB\xBF"
      "b\n",
      block + "\n" + block + "\n" + block + "\ntail",
  };
  std::vector<char> buf;
  int n = 0;
  for (const std::string& c : cases) {
    const std::string p = tmp.Write("log" + std::to_string(n++), c);
    const std::vector<Seen> all = readFrom(p, 0, buf);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().offset, static_cast<std::int64_t>(c.size()));
    EXPECT_EQ(all.back().ended, c.ends_with('\n'));
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (!all[i].ended) continue;
      const std::vector<Seen> rest(all.begin() + static_cast<std::ptrdiff_t>(i) + 1, all.end());
      EXPECT_EQ(readFrom(p, all[i].offset, buf), rest) << "case " << n - 1 << " from line " << i + 1;
    }
  }
  // A start past the end is an error, not an empty file.
  auto f = file::OpenRegular(tmp.Write("short", "ab\n"));
  ASSERT_TRUE(f);
  LineReader r(std::move(*f), 4, 100, buf);
  EXPECT_FALSE(r.Next());
}

TEST(LineReaderTest, BufferGrowsOnlyWithTheData) {
  std::vector<char> buf;
  Read r = readAll("short\n", std::size_t{200} << 20, buf);
  EXPECT_EQ(r.lines.size(), 1u);
  EXPECT_LT(buf.size(), std::size_t{4} << 20) << "the limit must not be allocated";
}

TEST(LineReaderTest, ReadErrorIsReported) {
  const testing::TempDir tmp("pellomar-dir");
  int fd = ::open(tmp.Path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<char> buf;
  LineReader r(fd, 100, buf);
  auto line = r.Next();
  EXPECT_FALSE(line);
  EXPECT_FALSE(r.Next()) << "errors repeat";
}

}  // namespace
}  // namespace pellomar
