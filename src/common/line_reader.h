// Reads a file line by line in large blocks. A line ends at "\n"; a "\r"
// directly before it is dropped; the last line needs no "\n". Lines are
// views into the reader's buffer, valid until the next call, and are followed
// by at least kPadding readable bytes (simdjson parses them in place).
// The maximum line length is a limit, not an allocation: the buffer grows
// only as far as the longest line read. A UTF-8 byte-order mark before the
// first line is skipped (editors on Windows write one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file.h"

namespace pellomar {

class LineReader {
 public:
  static constexpr std::size_t kPadding = 64;
  static constexpr std::size_t kBlockSize = 128 << 10;

  // Takes ownership of the open descriptor (closed by the destructor).
  // `buffer` is reused storage (may be empty); it is only borrowed.
  LineReader(int fd, std::size_t max_line, std::vector<char>& buffer);
  // Reads no further than the size the file had when it was opened, so a
  // log that grows while it is read ends where it ended then.
  LineReader(file::OpenFile f, std::size_t max_line, std::vector<char>& buffer);
  // The same from byte `from` on, where an earlier reading stopped at the
  // end of a line: no byte-order mark is looked for there.
  LineReader(file::OpenFile f, std::int64_t from, std::size_t max_line, std::vector<char>& buffer);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, std::nullopt at the end of the file, or an error: a line
  // of max_line bytes or more ("line too long", the "\r" before its "\n"
  // counted), or a read failure. After an error every call repeats it.
  Result<std::optional<std::string_view>> Next();

  // From now on a line of max_line bytes or more is passed over instead of
  // failing the reading (a file left NUL-filled by a crash is one such
  // line): its bytes are read but not kept, and it counts as a line.
  void SkipOverlong() { skip_overlong_ = true; }
  // The lines passed over so far, and the line number of the first.
  std::size_t Skipped() const { return skipped_; }
  std::size_t FirstSkipped() const { return first_skipped_; }
  // Where the last line passed over began, when the file ended within it
  // (no "\n" after it); -1 otherwise.
  std::int64_t SkippedOpenStart() const { return skipped_open_start_; }

  // 1-based number of the line last returned.
  std::size_t LineNumber() const { return line_no_; }
  // The file's bytes up to the end of the line last returned, its "\n"
  // included (from the file's start, whatever `from` was).
  std::int64_t Offset() const { return base_ + static_cast<std::int64_t>(begin_); }
  // False when the line last returned was a last line without "\n".
  bool LastLineEnded() const { return last_ended_; }
  int Fd() const { return fd_.Get(); }

 private:
  Status fill();
  file::UniqueFd fd_;
  std::size_t max_line_;
  std::vector<char>& buf_;
  std::size_t begin_ = 0;  // start of unread data in buf_
  std::size_t end_ = 0;    // end of valid data in buf_
  std::size_t scan_ = 0;   // bytes from begin_ already searched for "\n"
  bool eof_ = false;
  bool first_ = true;
  std::int64_t remaining_ = -1;  // bytes still to read; -1 when unbounded
  std::size_t line_no_ = 0;
  std::int64_t base_ = 0;  // the file offset of buf_[0]
  bool last_ended_ = true;
  bool skip_overlong_ = false;
  bool skipping_ = false;  // within a line passed over
  std::int64_t skip_start_ = 0;
  std::int64_t skipped_open_start_ = -1;
  std::size_t skipped_ = 0;
  std::size_t first_skipped_ = 0;
  std::optional<Error> error_;
};

}  // namespace pellomar
