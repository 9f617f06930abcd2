#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "common/path.h"

namespace pellomar::file {

bool IsExhaustion(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

Error ErrnoError(std::string_view what, int err) {
  ErrorKind kind = ErrorKind::kUnknown;
  if (err == ENOENT) kind = ErrorKind::kNotFound;
  if (IsExhaustion(err)) kind = ErrorKind::kExhausted;
  return Error(std::string(what) + ": " + std::strerror(err), kind);
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) {
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

bool UniqueFd::Close() { return fd_ < 0 || ::close(std::exchange(fd_, -1)) == 0; }

int StatError(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

Result<OpenFile> OpenRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  UniqueFd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(InvalidInputError("open " + path + ": not a regular file"));
  // Reads of a regular file never block anyway; clear the flag so that a
  // network file system does not report EAGAIN.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const std::int64_t ctime_ns =
      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  return OpenFile(f.Release(), static_cast<std::int64_t>(st.st_size), st.st_dev, st.st_ino, ctime_ns);
}

Result<std::string> ReadAll(const std::string& path, std::int64_t cap) {
  auto f = OpenRegular(path);
  if (!f) return Fail(f.error());
  if (f->Size() > cap) {
    return Fail(Error("read " + path + ": file larger than " + std::to_string(cap) + " bytes"));
  }
  // Read no further than the size seen at open: a log that grows meanwhile
  // is read as it was.
  std::string out;
  // Room past the end for the padding a JSON parser reads (64 bytes for
  // simdjson): a caller that grows the text into it moves nothing.
  constexpr std::size_t kSlack = 64;
  out.reserve(static_cast<std::size_t>(f->Size()) + kSlack);
  out.resize(static_cast<std::size_t>(f->Size()));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(f->Fd(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path, errno));
    }
    if (n == 0) break;  // truncated while read
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

Status MakeDirs(const std::string& dir, mode_t mode) {
  std::string clean = path::Clean(dir);
  if (path::IsDir(clean)) return {};
  std::string parent = path::Dir(clean);
  if (parent != clean && !path::IsDir(parent)) {
    if (auto st = MakeDirs(parent, mode); !st) return st;
  }
  if (::mkdir(clean.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("mkdir " + clean, errno));
  }
  return {};
}

namespace {

Status writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + name, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = path::Dir(path);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd.Valid(); ++attempt) {
    tmp = path::Join({dir, "." + path::Base(path) + ".tmp" + std::to_string(rng() % 1000000000)});
    fd.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.Valid() && errno != EEXIST) return Fail(ErrnoError("create " + tmp, errno));
  }
  if (!fd.Valid()) return Fail("create temporary file for " + path + ": too many attempts");
  auto fail = [&](Error e) -> Status {
    fd.Reset();
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // The umask may have narrowed the creation mode; set it exactly.
  if (::fchmod(fd.Get(), mode) != 0) return fail(ErrnoError("chmod " + tmp, errno));
  if (auto st = writeAll(fd.Get(), data, tmp); !st) return fail(st.error());
  if (::fsync(fd.Get()) != 0) return fail(ErrnoError("sync " + tmp, errno));
  if (!fd.Close()) return fail(ErrnoError("close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("rename " + tmp, e));
  }
  return {};
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.Valid()) return Fail(ErrnoError("open " + path, errno));
  if (auto st = writeAll(fd.Get(), data, path); !st) return st;
  if (!fd.Close()) return Fail(ErrnoError("close " + path, errno));
  return {};
}

}  // namespace pellomar::file
