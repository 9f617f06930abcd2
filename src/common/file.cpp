#include "common/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include "common/path.h"

namespace pellomar::file {

Error ErrnoError(std::string_view what, int err) {
  ErrorKind kind = (err == ENOENT) ? ErrorKind::kNotFound : ErrorKind::kUnknown;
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

int StatError(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

std::size_t PageSize() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

namespace {

// This thread's live mappings; a SIGBUS is raised on the thread whose access
// faulted, and only the thread that made a mapping reads it.
thread_local Mapping::Guard* live_guards = nullptr;
struct sigaction previous_bus {};
std::once_flag bus_installed;

void onBus(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  auto* at = static_cast<char*>(info->si_addr);
  const std::size_t page = PageSize();
  for (Mapping::Guard* g = live_guards; g != nullptr; g = g->next) {
    auto* begin = static_cast<char*>(g->begin);
    if (at < begin || at >= begin + g->length) continue;
    char* cut = begin + static_cast<std::size_t>(at - begin) / page * page;
    if (::mmap(cut, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      std::memset(cut, '"', page);
      g->cut = 1;
      errno = saved;
      return;
    }
    break;
  }
  errno = saved;
  // Not a page of ours: what was there before us.
  if ((previous_bus.sa_flags & SA_SIGINFO) != 0 && previous_bus.sa_sigaction != nullptr) {
    previous_bus.sa_sigaction(sig, info, context);
    return;
  }
  if (previous_bus.sa_handler != SIG_DFL && previous_bus.sa_handler != SIG_IGN) {
    previous_bus.sa_handler(sig);
    return;
  }
  // The default action: the access faults again and ends the process.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGBUS, &dfl, nullptr);
}

void installBusHandler() {
  std::call_once(bus_installed, [] {
    (void)PageSize();
    struct sigaction sa {};
    sa.sa_sigaction = onBus;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &previous_bus);
  });
}

}  // namespace

Mapping::Mapping(int fd, std::size_t size) {
  if (size == 0) return;
  installBusHandler();
  const std::size_t page = PageSize();
  const std::size_t readable = (size + page - 1) / page * page;
  void* p = ::mmap(nullptr, readable + page, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return;
  (void)::madvise(p, readable + page, MADV_SEQUENTIAL);
  readable_ = readable;
  guard_.begin = p;
  guard_.length = readable + page;
  guard_.next = live_guards;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  live_guards = &guard_;
}

Mapping::~Mapping() {
  if (guard_.begin == nullptr) return;
  for (Guard** g = &live_guards; *g != nullptr; g = &(*g)->next) {
    if (*g == &guard_) {
      *g = guard_.next;
      break;
    }
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  ::munmap(guard_.begin, guard_.length);
}

void Mapping::DropBelow(std::size_t offset) {
  const std::size_t page = PageSize();
  const std::size_t below = std::min(offset, readable_) / page * page;
  if (guard_.begin == nullptr || below <= dropped_) return;
  (void)::madvise(static_cast<char*>(guard_.begin) + dropped_, below - dropped_, MADV_DONTNEED);
  dropped_ = below;
}

void Mapping::Populate(std::size_t offset, std::size_t length) {
  if (guard_.begin == nullptr || offset >= readable_) return;
  const std::size_t page = PageSize();
  const std::size_t from = offset / page * page;
  const std::size_t to = std::min(readable_, offset + length);
#ifdef MADV_POPULATE_READ
  // A page cut off meanwhile fails the call (EFAULT), raising nothing.
  (void)::madvise(static_cast<char*>(guard_.begin) + from, to - from, MADV_POPULATE_READ);
#else
  (void)from;
  (void)to;
#endif
}

Result<OpenFile> OpenRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  OpenFile f(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(InvalidInputError("open " + path + ": not a regular file"));
  // Reads of a regular file never block anyway; clear the flag so that a
  // network file system does not report EAGAIN.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return OpenFile(f.Release(), static_cast<std::int64_t>(st.st_size));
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
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = path::Join({dir, "." + path::Base(path) + ".tmp" + std::to_string(rng() % 1000000000)});
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return Fail(ErrnoError("create " + tmp, errno));
  }
  if (fd < 0) return Fail("create temporary file for " + path + ": too many attempts");
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // The umask may have narrowed the creation mode; set it exactly.
  if (::fchmod(fd, mode) != 0) return fail(ErrnoError("chmod " + tmp, errno));
  if (auto st = writeAll(fd, data, tmp); !st) return fail(st.error());
  if (::fsync(fd) != 0) return fail(ErrnoError("sync " + tmp, errno));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("close " + tmp, errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("rename " + tmp, e));
  }
  return {};
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  if (auto st = writeAll(fd, data, path); !st) {
    ::close(fd);
    return st;
  }
  if (::close(fd) != 0) return Fail(ErrnoError("close " + path, errno));
  return {};
}

}  // namespace pellomar::file
