/*
 * Next() hands out lines as views into a borrowed buffer and calls fill() when the unread bytes
 * hold no "\n". Those bytes lie in buf_ from begin_ to end_, and scan_ counts how many were
 * already searched. fill() moves them to the front, which is what ends the life of an earlier
 * view, makes room and reads once. A failure is kept in error_, so the reading cannot resume after
 * it.
 */
#include "common/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/file.h"

namespace pellomar {

LineReader::LineReader(int fd, std::size_t max_line, std::vector<char>& buffer)
    : fd_(fd), max_line_(max_line), buf_(buffer) {}

LineReader::LineReader(file::OpenFile f, std::size_t max_line, std::vector<char>& buffer)
    : fd_(f.Release()), max_line_(max_line), buf_(buffer), remaining_(f.Size()) {}

LineReader::LineReader(file::OpenFile f, std::int64_t from, std::size_t max_line, std::vector<char>& buffer)
    : fd_(f.Release()), max_line_(max_line), buf_(buffer), first_(false), remaining_(f.Size() - from), base_(from) {
  // A constructor cannot return a failure, so it is stored for the first Next() to report.
  if (from < 0 || from > f.Size()) {
    error_ = Error("start past the end of the file");
  } else if (::lseek(fd_.Get(), from, SEEK_SET) != from) {
    error_ = file::ErrnoError("seek", errno);
  }
}

LineReader::~LineReader() = default;

Status LineReader::fill() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    // Moves with the data, so Offset() is unchanged: begin_ 100 and base_ 0 become 0 and 100.
    // scan_ counts from begin_ and needs no change.
    base_ += static_cast<std::int64_t>(begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // A buffer is one block, a size the allocator gives without slack, and
  // doubles only for a line that leaves less than a quarter block to read
  // beside it: asking a whole block beyond every line that straddles a read
  // doubled each worker's buffer for nothing.
  if (buf_.size() < kBlockSize) buf_.resize(kBlockSize);
  // With up to 98240 unread bytes, a quarter block (32768) and the padding (64) still fit in one
  // block of 131072.
  const std::size_t want = end_ + kBlockSize / 4 + kPadding;
  if (buf_.size() < want) buf_.resize(std::max(want, std::min(buf_.size() * 2, max_line_ + kBlockSize + kPadding)));
  std::size_t room = buf_.size() - end_ - kPadding;
  if (remaining_ >= 0 && static_cast<std::uint64_t>(remaining_) < room) room = static_cast<std::size_t>(remaining_);
  // The buffer has room by now, so zero means that the bytes allowed at opening are used up.
  if (room == 0) {
    eof_ = true;
    return {};
  }
  while (true) {
    ssize_t n = ::read(fd_.Get(), buf_.data() + end_, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(file::ErrnoError("read", errno));
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<std::size_t>(n);
    if (remaining_ >= 0) remaining_ -= n;
    // A short read may bring fewer than three bytes, so the check for the mark waits for more,
    // unless the file ends or a line has already been taken.
    if (first_ && (end_ >= 3 || eof_ || line_no_ > 0)) {
      first_ = false;
      if (line_no_ == 0 && end_ >= 3 && std::memcmp(buf_.data(), "\xEF\xBB\xBF", 3) == 0) begin_ = 3;
    }
    return {};
  }
}

Result<std::optional<std::string_view>> LineReader::Next() {
  if (error_) return Fail(*error_);
  auto fail = [&](Error e) -> Result<std::optional<std::string_view>> {
    error_ = e;
    return Fail(std::move(e));
  };
  // The line that starts at begin_ is passed over.
  auto skip = [this] {
    skipping_ = true;
    // Must run while begin_ is still at the line's start; callers move it only afterwards.
    skip_start_ = Offset();
    if (skipped_++ == 0) first_skipped_ = line_no_ + 1;
    ++line_no_;
  };
  while (true) {
    // Taken anew on each turn, since fill() may reallocate the buffer.
    const char* base = buf_.data();
    if (skipping_) {
      // Nothing of the line is kept: its bytes go as they are searched.
      const void* nl = begin_ < end_ ? std::memchr(base + begin_, '\n', end_ - begin_) : nullptr;
      if (nl != nullptr) {
        begin_ = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
        skipping_ = false;
        scan_ = 0;
        continue;
      }
      // Dropping everything lets fill() reuse the whole buffer, so a skipped line of any length
      // does not make it grow.
      begin_ = end_;
      if (eof_) {
        skipping_ = false;
        skipped_open_start_ = skip_start_;
        return std::optional<std::string_view>();
      }
      if (auto st = fill(); !st) return fail(st.error());
      continue;
    }
    if (begin_ + scan_ < end_) {
      const void* nl = std::memchr(base + begin_ + scan_, '\n', end_ - begin_ - scan_);
      if (nl != nullptr) {
        std::size_t pos = static_cast<const char*>(nl) - base;
        // Still includes a "\r": with a limit of 10, nine letters and "\r\n" give 10, which is too
        // long.
        std::size_t len = pos - begin_;
        if (len >= max_line_ && skip_overlong_) {
          skip();
          continue;
        }
        if (len >= max_line_) return fail(Error("line too long"));
        if (len > 0 && base[pos - 1] == '\r') --len;
        std::string_view line(base + begin_, len);
        begin_ = pos + 1;
        scan_ = 0;
        ++line_no_;
        last_ended_ = true;
        return std::optional<std::string_view>(line);
      }
      scan_ = end_ - begin_;
    }
    // Checked before more is read, so that an endless line cannot grow the buffer far past the
    // limit.
    if (end_ - begin_ >= max_line_ && skip_overlong_) {
      skip();
      begin_ = end_;  // searched already: no "\n" in it
      continue;
    }
    if (end_ - begin_ >= max_line_) return fail(Error("line too long"));
    if (eof_) {
      if (begin_ == end_) return std::optional<std::string_view>();
      std::size_t len = end_ - begin_;
      if (base[end_ - 1] == '\r') --len;
      std::string_view line(base + begin_, len);
      begin_ = end_;
      scan_ = 0;
      ++line_no_;
      last_ended_ = false;
      return std::optional<std::string_view>(line);
    }
    if (auto st = fill(); !st) return fail(st.error());
  }
}

}  // namespace pellomar
