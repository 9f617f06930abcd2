// Whole-file reads and writes with explicit permissions. Every file we own is
// replaced atomically: a temporary file in the same folder, fsync, rename.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pellomar::file {

// An open descriptor of a regular file and its size when it was opened.
// Owns the descriptor.
class OpenFile {
 public:
  OpenFile(int fd, std::int64_t size) : fd_(fd), size_(size) {}
  ~OpenFile();
  OpenFile(OpenFile&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
  OpenFile& operator=(OpenFile&&) = delete;
  OpenFile(const OpenFile&) = delete;

  int Fd() const { return fd_; }
  // Hands the descriptor over; the caller closes it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  std::int64_t Size() const { return size_; }

 private:
  int fd_;
  std::int64_t size_;
};

// Opens a file for reading only when it is a regular file. The open never
// blocks (a FIFO named like a log would hang it) and nothing is inherited by
// children. A missing file gives kNotFound; a FIFO, socket or device gives
// kInvalidInput ("not a regular file").
Result<OpenFile> OpenRegular(const std::string& path);

// Files we read whole are small; a link to /dev/zero must not grow memory.
inline constexpr std::int64_t kDefaultReadCap = 256LL << 20;

// The whole file, up to the size it had when opened. A missing file gives
// kNotFound; a file that is not regular, or larger than `cap` bytes, fails.
Result<std::string> ReadAll(const std::string& path, std::int64_t cap = kDefaultReadCap);

// Creates the folder and missing parents with `mode` (existing ones keep theirs).
Status MakeDirs(const std::string& dir, mode_t mode);

// Writes data to a temporary file (created with `mode`) beside `path`, syncs
// it and renames it over `path`. The result has exactly `mode`, also when the
// old file had wider permissions. On failure the old file is untouched and
// the temporary one removed.
Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode);

// Plain write that creates the file with `mode` or truncates an existing one
// (which keeps its permissions); for files that are not ours to replace.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// "error text: <strerror>" for errno.
Error ErrnoError(std::string_view what, int err);

}  // namespace pellomar::file
