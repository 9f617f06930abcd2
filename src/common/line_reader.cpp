#include "common/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file.h"

namespace pellomar {

namespace {

thread_local int plain_reads = 0;
constexpr std::string_view kShrank = "file shrank while read";
// A long line is searched in steps, so that a file cut short is noticed
// before the whole rest of its mapping is touched.
constexpr std::size_t kScanStep = 64 << 10;
// A mapping is populated this much at a time, and the pages of a window
// read before are given back: a log costs the process two windows at most.
constexpr std::size_t kWindow = 1 << 20;

}  // namespace

LineReader::LineReader(int fd, std::size_t max_line, std::vector<char>& buffer)
    : fd_(fd), max_line_(max_line), buf_(buffer) {}

LineReader::LineReader(file::OpenFile f, std::size_t max_line, std::vector<char>& buffer, std::size_t map_at_least)
    : fd_(f.Release()), max_line_(max_line), buf_(buffer), remaining_(f.Size()) {
  if (plain_reads > 0 || remaining_ <= 0 || static_cast<std::uint64_t>(remaining_) < map_at_least) return;
  size_ = static_cast<std::size_t>(remaining_);
  map_.emplace(fd_.Get(), size_);
  if (map_->Data() == nullptr) {
    map_.reset();
    return;
  }
  // A page is far more than the padding, so Readable() - kPadding is past
  // the last page's start.
  in_place_ = std::min(size_, map_->Readable() - kPadding);
  if (size_ >= 3 && std::memcmp(map_->Data(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
  first_ = false;
}

LineReader::~LineReader() = default;

bool LineReader::ShrankWhileRead(const Error& err) {
  const Error* e = &err;
  while (e->Cause() != nullptr) e = e->Cause();
  return e->OwnKind() == ErrorKind::kUnavailable && e->Message() == kShrank;
}

LineReader::PlainReads::PlainReads() { ++plain_reads; }
LineReader::PlainReads::~PlainReads() { --plain_reads; }

Status LineReader::fill() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Grow only as far as the data needs: one block beyond what is held, or
  // what is left of a file of known size (a small log needs no whole block).
  std::size_t block = kBlockSize;
  if (remaining_ >= 0 && static_cast<std::uint64_t>(remaining_) < block) block = static_cast<std::size_t>(remaining_);
  std::size_t want = end_ + block + kPadding;
  if (buf_.size() < want) buf_.resize(std::max(want, std::min(buf_.size() * 2, max_line_ + kBlockSize + kPadding)));
  std::size_t room = buf_.size() - end_ - kPadding;
  if (remaining_ >= 0 && static_cast<std::uint64_t>(remaining_) < room) room = static_cast<std::size_t>(remaining_);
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
    if (first_ && (end_ >= 3 || eof_ || line_no_ > 0)) {
      first_ = false;
      if (line_no_ == 0 && end_ >= 3 && std::memcmp(buf_.data(), "\xEF\xBB\xBF", 3) == 0) begin_ = 3;
    }
    return {};
  }
}

Result<std::optional<std::string_view>> LineReader::nextMapped() {
  auto fail = [&](Error e) -> Result<std::optional<std::string_view>> {
    error_ = e;
    return Fail(std::move(e));
  };
  const char* base = map_->Data();
  while (pos_ + scan_ < in_place_) {
    const std::size_t from = pos_ + scan_;
    const std::size_t n = std::min(kScanStep, in_place_ - from);
    if (from + n > ready_) {
      map_->DropBelow(pos_);
      map_->Populate(ready_, from + n + kWindow - ready_);
      ready_ = from + n + kWindow;
    }
    const void* nl = std::memchr(base + from, '\n', n);
    if (map_->Cut()) return fail(Error(std::string(kShrank), ErrorKind::kUnavailable));
    if (nl == nullptr) {
      scan_ += n;
      if (scan_ >= max_line_) return fail(Error("line too long"));
      continue;
    }
    const std::size_t at = static_cast<const char*>(nl) - base;
    std::size_t len = at - pos_;
    if (len >= max_line_) return fail(Error("line too long"));
    if (len > 0 && base[at - 1] == '\r') --len;
    const std::string_view line(base + pos_, len);
    pos_ = at + 1;
    scan_ = 0;
    ++line_no_;
    return std::optional<std::string_view>(line);
  }
  // What is left is the last line, without its "\n".
  eof_ = true;
  remaining_ = 0;
  const std::size_t n = size_ - pos_;
  if (in_place_ == size_) {
    // Its padding fits in the mapping.
    in_place_ = 0;
    if (n == 0) return std::optional<std::string_view>();
    if (n >= max_line_) return fail(Error("line too long"));
    const std::size_t len = base[size_ - 1] == '\r' ? n - 1 : n;
    pos_ = size_;
    ++line_no_;
    return std::optional<std::string_view>(std::string_view(base + size_ - n, len));
  }
  // The mapping ends less than kPadding bytes after the last lines: a copy.
  if (buf_.size() < n + kPadding) buf_.resize(n + kPadding);
  std::memcpy(buf_.data(), base + pos_, n);
  if (map_->Cut()) return fail(Error(std::string(kShrank), ErrorKind::kUnavailable));
  begin_ = 0;
  end_ = n;
  pos_ = size_;
  in_place_ = 0;
  return std::optional<std::string_view>();
}

Result<std::optional<std::string_view>> LineReader::Next() {
  if (error_) return Fail(*error_);
  auto fail = [&](Error e) -> Result<std::optional<std::string_view>> {
    error_ = e;
    return Fail(std::move(e));
  };
  if (map_) {
    if (map_->Cut()) return fail(Error(std::string(kShrank), ErrorKind::kUnavailable));
    if (in_place_ != 0) {
      // No line: the rest, if any, is in the buffer now.
      auto got = nextMapped();
      if (!got || got->has_value()) return got;
    }
  }
  while (true) {
    const char* base = buf_.data();
    if (begin_ + scan_ < end_) {
      const void* nl = std::memchr(base + begin_ + scan_, '\n', end_ - begin_ - scan_);
      if (nl != nullptr) {
        std::size_t pos = static_cast<const char*>(nl) - base;
        std::size_t len = pos - begin_;
        if (len >= max_line_) return fail(Error("line too long"));
        if (len > 0 && base[pos - 1] == '\r') --len;
        std::string_view line(base + begin_, len);
        begin_ = pos + 1;
        scan_ = 0;
        ++line_no_;
        return std::optional<std::string_view>(line);
      }
      scan_ = end_ - begin_;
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
      return std::optional<std::string_view>(line);
    }
    if (auto st = fill(); !st) return fail(st.error());
  }
}

}  // namespace pellomar
