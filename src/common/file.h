// Whole-file reads and writes with explicit permissions. Every file we own is
// replaced atomically: a temporary file in the same folder, fsync, rename.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace pellomar::file {

// Owns a descriptor and closes it when it goes; -1 holds none. The close
// keeps errno, so a failed open's reason survives the owner it was put in.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Hands the descriptor over; the caller closes it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor, if any, and holds `fd`.
  void Reset(int fd = -1);
  // Closes the held descriptor and says whether the close succeeded, errno
  // set when not: a write the kernel could not finish can show only here.
  [[nodiscard]] bool Close();

 private:
  int fd_ = -1;
};

// An open descriptor of a regular file, with its size, device, inode and
// status-change time when it was opened. Owns the descriptor.
class OpenFile {
 public:
  OpenFile(int fd, std::int64_t size, dev_t dev, ino_t ino, std::int64_t ctime_ns = 0)
      : fd_(fd), size_(size), dev_(dev), ino_(ino), ctime_ns_(ctime_ns) {}
  OpenFile(OpenFile&& o) noexcept = default;
  OpenFile& operator=(OpenFile&&) = delete;
  OpenFile(const OpenFile&) = delete;

  int Fd() const { return fd_.Get(); }
  // Hands the descriptor over; the caller closes it.
  int Release() { return fd_.Release(); }
  std::int64_t Size() const { return size_; }
  dev_t Device() const { return dev_; }
  ino_t Inode() const { return ino_; }
  // Nanoseconds since the epoch; every write, truncation or change of the
  // file's attributes moves it, and no call can set it back.
  std::int64_t ChangeTime() const { return ctime_ns_; }

 private:
  UniqueFd fd_;
  std::int64_t size_;
  dev_t dev_;
  ino_t ino_;
  std::int64_t ctime_ns_;
};

// Opens a file for reading only when it is a regular file. The open never
// blocks (a FIFO named like a log would hang it) and nothing is inherited by
// children. A missing file gives kNotFound; a FIFO, socket or device gives
// kInvalidInput ("not a regular file"); no descriptor or memory left gives
// kExhausted, which says nothing about the file.
Result<OpenFile> OpenRegular(const std::string& path);

// The errno of a failed stat of the path (links followed), 0 when it succeeds.
int StatError(const std::string& path);

// True when nothing is at the path: its stat fails with ENOENT. Any other
// failure (no permission, a file where a folder is expected) is not missing.
inline bool Missing(const std::string& path) { return StatError(path) == ENOENT; }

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

// "error text: <strerror>" for errno: of kind kNotFound for ENOENT, and
// kExhausted for a lack of descriptors or memory (EMFILE, ENFILE, ENOMEM).
Error ErrnoError(std::string_view what, int err);

// True for the errno of a call that failed for lack of descriptors or memory.
bool IsExhaustion(int err);

}  // namespace pellomar::file
