#include "common/line_reader.h"
#include "common/testing/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace pellomar {
namespace {

namespace fs = std::filesystem;

struct Read {
  std::vector<std::string> lines;
  std::optional<std::string> error;
};

// How a file is read: a descriptor of unknown size (read()), an opened file
// too small to map, or a mapped one.
enum class Way { kDescriptor, kOpened, kMapped };
constexpr Way kWays[] = {Way::kDescriptor, Way::kOpened, Way::kMapped};

// Every line must be followed by kPadding readable bytes: one in the buffer
// must leave them in the buffer (the sanitizer sees the rest of a mapping).
void expectPadded(std::string_view line, const std::vector<char>& buf) {
  const char* b = buf.data();
  if (line.data() >= b && line.data() < b + buf.size()) {
    EXPECT_LE(line.data() + line.size() + LineReader::kPadding, b + buf.size());
  }
}

Read readAll(const std::string& content, std::size_t max_line, std::vector<char>& buf, Way way = Way::kDescriptor) {
  const testing::TempDir tmp("pellomar-lines");
  const std::string p = tmp.Write("lines", content);
  std::optional<LineReader> r;
  if (way == Way::kDescriptor) {
    const int fd = ::open(p.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    r.emplace(fd, max_line, buf);
  } else {
    auto f = file::OpenRegular(p);
    EXPECT_TRUE(f);
    r.emplace(std::move(*f), max_line, buf, way == Way::kMapped ? 0 : content.size() + 1);
  }
  Read out;
  while (true) {
    auto line = r->Next();
    if (!line) {
      out.error = line.error().Message();
      break;
    }
    if (!*line) break;
    expectPadded(**line, buf);
    out.lines.emplace_back(**line);
    EXPECT_EQ(r->LineNumber(), out.lines.size());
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
  for (const Way way : kWays) {
    for (const auto& c : cases) {
      Read r = readAll(c.content, 1000, buf, way);
      EXPECT_FALSE(r.error.has_value());
      EXPECT_EQ(r.lines, c.lines) << c.content;
    }
  }
}

TEST(LineReaderTest, AMappedFileEndingNearAPageEndGivesItsLastLinesPadded) {
  // Files that end just before, at and after a page's end, with and without
  // a last "\n": the last lines then have no padding left in the mapping.
  const std::size_t page = file::PageSize();
  std::vector<char> buf;
  for (const std::size_t size : {page - 1, page, page + 1, 2 * page - LineReader::kPadding, 2 * page - 3}) {
    for (const bool newline : {false, true}) {
      std::string content;
      std::vector<std::string> want;
      while (content.size() + 40 < size) {
        want.push_back(std::string(30, static_cast<char>('a' + want.size() % 26)));
        content += want.back() + "\n";
      }
      want.push_back(std::string(size - content.size() - (newline ? 1 : 0), 'z'));
      content += want.back() + (newline ? "\n" : "");
      if (want.back().empty() && newline) want.pop_back();
      SCOPED_TRACE(::testing::Message() << size << (newline ? " ending in a newline" : ""));
      for (const Way way : kWays) {
        Read r = readAll(content, 1000, buf, way);
        EXPECT_FALSE(r.error.has_value()) << *r.error;
        EXPECT_EQ(r.lines, want);
      }
    }
  }
}

TEST(LineReaderTest, LinesAcrossBlocksAndLimits) {
  std::vector<char> buf;
  // Lines that straddle the block boundary come back whole.
  std::string big(LineReader::kBlockSize - 3, 'x');
  std::string content = big + "\n" + std::string(LineReader::kBlockSize + 10, 'y') + "\nend";
  for (const Way way : kWays) {
    Read r = readAll(content, 4 * LineReader::kBlockSize, buf, way);
    ASSERT_FALSE(r.error.has_value());
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[0], big);
    EXPECT_EQ(r.lines[1].size(), LineReader::kBlockSize + 10);
    EXPECT_EQ(r.lines[2], "end");
  }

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
  for (const Way way : kWays) {
    for (const auto& c : cases) {
      Read rr = readAll(c.content, 10, buf, way);
      EXPECT_EQ(rr.error.has_value(), c.fails) << c.content;
      if (c.fails) {
        EXPECT_EQ(*rr.error, "line too long");
      }
      EXPECT_EQ(rr.lines.size(), c.lines_before);
    }
  }
}

TEST(LineReaderTest, ByteOrderMarkBeforeTheFirstLineIsSkipped) {
  std::vector<char> buf;
  for (const Way way : kWays) {
    EXPECT_EQ(readAll("\xEF\xBB\xBF{\"a\":1}\n{}\n", 100, buf, way).lines,
              (std::vector<std::string>{"{\"a\":1}", "{}"}));
    EXPECT_EQ(readAll("\xEF\xBB\xBF", 100, buf, way).lines, (std::vector<std::string>{}));
    // Only at the very start.
    EXPECT_EQ(readAll("a\n\xEF\xBB\xBF"
                      "b",
                      100, buf, way)
                  .lines,
              (std::vector<std::string>{"a",
                                        "\xEF\xBB\xBF"
                                        "b"}));
  }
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

TEST(LineReaderTest, BufferGrowsOnlyWithTheData) {
  std::vector<char> buf;
  Read r = readAll("short\n", std::size_t{200} << 20, buf);
  EXPECT_EQ(r.lines.size(), 1u);
  EXPECT_LT(buf.size(), std::size_t{4} << 20) << "the limit must not be allocated";
}

// Writes `n` numbered lines of 100 bytes.
std::string writeLines(const testing::TempDir& tmp, std::size_t n) {
  std::string content;
  for (std::size_t i = 0; i < n; ++i) {
    std::string line = std::to_string(i);
    line.resize(99, '.');
    content += line + "\n";
  }
  return tmp.Write("log", content);
}

TEST(LineReaderTest, AFileCutShortWhileMappedFailsTheReadAndDoesNotEndTheProcess) {
  const testing::TempDir tmp("pellomar-cut");
  constexpr std::size_t kLines = 40000;  // 4 MB, far more than one page
  struct Case {
    const char* name;
    off_t cut_to;
    bool touch_held_line;  // the caller reads the line it holds after the cut
  };
  const Case cases[] = {
      {"to nothing", 0, false},
      {"to nothing, the held line read after", 0, true},
      {"within a page", 123457, false},
      {"to a page's end", static_cast<off_t>(file::PageSize() * 30), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = writeLines(tmp, kLines);
    auto f = file::OpenRegular(p);
    ASSERT_TRUE(f);
    std::vector<char> buf;
    LineReader r(std::move(*f), 1000, buf);
    std::optional<Error> failed;
    std::size_t lines = 0;
    while (true) {
      auto line = r.Next();
      if (!line) {
        failed = line.error();
        break;
      }
      if (!*line) break;
      ++lines;
      std::string_view held = **line;
      if (lines == 10) {
        ASSERT_EQ(held.substr(0, 2), "9.");
        ASSERT_EQ(::truncate(p.c_str(), c.cut_to), 0);
        if (c.touch_held_line) {
          // Its bytes are the file's or stand-ins; reading them is safe.
          std::size_t sum = 0;
          for (const char ch : held) sum += static_cast<unsigned char>(ch);
          EXPECT_GT(sum, 0u);
        }
      }
    }
    ASSERT_TRUE(failed) << "read " << lines << " lines of a file cut to " << c.cut_to;
    EXPECT_TRUE(LineReader::ShrankWhileRead(*failed)) << failed->Message();
    EXPECT_TRUE(LineReader::ShrankWhileRead(Wrap("scanning file", *failed))) << "found through its wrappers";
    EXPECT_LT(lines, kLines);
    EXPECT_FALSE(r.Next()) << "errors repeat";
  }
  EXPECT_FALSE(LineReader::ShrankWhileRead(Error("line too long")));
}

TEST(LineReaderTest, PlainReadsReadLargeFilesIntoTheBuffer) {
  const testing::TempDir tmp("pellomar-plain");
  const std::string p = writeLines(tmp, 2000);
  for (const bool plain : {false, true}) {
    std::optional<LineReader::PlainReads> scope;
    if (plain) scope.emplace();
    auto f = file::OpenRegular(p);
    ASSERT_TRUE(f);
    std::vector<char> buf;
    LineReader r(std::move(*f), 1000, buf);
    auto line = r.Next();
    ASSERT_TRUE(line && *line);
    const bool in_buffer = (*line)->data() >= buf.data() && (*line)->data() < buf.data() + buf.size();
    EXPECT_EQ(in_buffer, plain);
    std::size_t n = 1;
    while (true) {
      auto next = r.Next();
      ASSERT_TRUE(next);
      if (!*next) break;
      ++n;
    }
    EXPECT_EQ(n, 2000u);
  }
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
