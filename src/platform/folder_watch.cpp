#include "platform/folder_watch.h"

#ifdef __linux__
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/file.h"
#endif

namespace pellomar::platform {

#ifdef __linux__

namespace {

// What changes a folder's entries or its files' keys. Writes through a
// shared mapping report nothing; the logs are appended with write().
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose changes may come from another machine, which the
// kernel never reports here.
bool remote(const std::string& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return true;
  switch (static_cast<std::uint32_t>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE (sshfs and the like)
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x73757245:  // Coda
    case 0x01021997:  // 9P (virtual machines' shared folders)
    case 0x47504653:  // GPFS
    case 0x0BD00BD0:  // Lustre
      return true;
    default: return false;
  }
}

// Only what changes the entries, or the folder itself.
constexpr std::uint32_t kEntriesMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class InotifyWatch final : public FolderWatch {
 public:
  InotifyWatch(file::UniqueFd fd, WatchFor what)
      : fd_(std::move(fd)), entries_only_(what == WatchFor::kEntriesOnly) {}
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;

  void Drain() override {
    ++round_;
    if (lose_next_) {
      lose_next_ = false;
      take(-1, IN_Q_OVERFLOW, {});
    }
    alignas(inotify_event) std::array<char, 16384> buf;
    for (;;) {
      const ssize_t n = ::read(fd_.Get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EAGAIN: all taken in
      for (ssize_t at = 0; at < n;) {
        inotify_event ev{};
        std::memcpy(&ev, buf.data() + at, sizeof ev);
        const char* name = buf.data() + at + sizeof(inotify_event);
        take(ev.wd, ev.mask, ev.len > 0 ? std::string_view(name, ::strnlen(name, ev.len)) : std::string_view());
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
      }
    }
  }

  bool Vouches(const std::string& dir) const override {
    auto p = by_path_.find(dir);
    if (p == by_path_.end()) return false;
    auto w = by_wd_.find(p->second);
    return w != by_wd_.end() && w->second.path == dir && !w->second.dirty && w->second.examined != round_;
  }

  void Examine(const std::string& dir) override {
    const int wd = remote(dir) ? -1 : ::inotify_add_watch(fd_.Get(), dir.c_str(), entries_only_ ? kEntriesMask : kMask);
    if (auto p = by_path_.find(dir); p != by_path_.end() && p->second != wd) {
      // Another folder was here before (or the watch failed): forget it.
      drop(p->second);
    }
    if (wd < 0) return;
    auto [w, fresh] = by_wd_.try_emplace(wd);
    // The same folder reached by a new path (it was renamed): its old path
    // is vouched for no more.
    if (!fresh && w->second.path != dir) {
      if (auto old = by_path_.find(w->second.path); old != by_path_.end() && old->second == wd) by_path_.erase(old);
    }
    w->second = {dir, false, round_, round_};
    by_path_[dir] = wd;
  }

  void Keep(const std::string& dir) override {
    auto p = by_path_.find(dir);
    if (p == by_path_.end()) return;
    if (auto w = by_wd_.find(p->second); w != by_wd_.end()) w->second.kept = round_;
  }

  void Prune() override {
    std::vector<int> gone;
    for (const auto& [wd, w] : by_wd_) {
      if (w.kept != round_ && w.examined != round_) gone.push_back(wd);
    }
    for (int wd : gone) drop(wd);
  }

  void LoseNext() { lose_next_ = true; }

 private:
  struct Watched {
    std::string path;
    bool dirty = false;
    std::uint64_t examined = 0;  // the round it was last examined in
    std::uint64_t kept = 0;      // the round it was last in use
  };

  void take(int wd, std::uint32_t mask, std::string_view name) {
    if ((mask & IN_Q_OVERFLOW) != 0) {
      // Reports were lost: nothing is vouched for until examined again.
      for (auto& [w, watched] : by_wd_) watched.dirty = true;
      return;
    }
    auto w = by_wd_.find(wd);
    if (w == by_wd_.end()) return;
    // A file's metadata is no entry's change.
    if (entries_only_ && (mask & IN_ATTRIB) != 0 && !name.empty()) return;
    w->second.dirty = true;
    // A sub-folder added, removed or moved: the watches at and below its
    // path may watch another folder now (a moved folder's watches move with
    // it), so they vouch no more.
    if ((mask & IN_ISDIR) != 0 && !name.empty()) {
      std::string sub = w->second.path;
      sub += '/';
      sub += name;
      dropBelow(sub);
    }
    // The folder itself went (or moved, or its file system did): the path
    // no longer names what is watched, nor do those below it.
    if ((mask & IN_IGNORED) != 0) {
      if (auto again = by_wd_.find(wd); again != by_wd_.end()) forget(again);
    } else if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
      if (auto again = by_wd_.find(wd); again != by_wd_.end()) dropBelow(std::string(again->second.path));
    }
  }

  void dropBelow(const std::string& top) {
    std::vector<int> gone;
    for (const auto& [path, wd] : by_path_) {
      if (path == top || (path.size() > top.size() && path.starts_with(top) && path[top.size()] == '/')) {
        gone.push_back(wd);
      }
    }
    for (int wd : gone) drop(wd);
  }

  void forget(std::unordered_map<int, Watched>::iterator w) {
    if (auto p = by_path_.find(w->second.path); p != by_path_.end() && p->second == w->first) by_path_.erase(p);
    by_wd_.erase(w);
  }

  void drop(int wd) {
    auto w = by_wd_.find(wd);
    if (w == by_wd_.end()) return;
    ::inotify_rm_watch(fd_.Get(), wd);
    forget(w);
  }

  file::UniqueFd fd_;
  bool entries_only_;
  std::uint64_t round_ = 0;
  bool lose_next_ = false;
  std::unordered_map<int, Watched> by_wd_;
  std::unordered_map<std::string, int> by_path_;
};

}  // namespace

std::unique_ptr<FolderWatch> NewFolderWatch(WatchFor what) {
  file::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.Valid()) return nullptr;
  return std::make_unique<InotifyWatch>(std::move(fd), what);
}

namespace internal {

bool LoseNextReports(FolderWatch& watch) {
  auto* w = dynamic_cast<InotifyWatch*>(&watch);
  if (w == nullptr) return false;
  w->LoseNext();
  return true;
}

}  // namespace internal

#else

std::unique_ptr<FolderWatch> NewFolderWatch(WatchFor /*what*/) { return nullptr; }

namespace internal {
bool LoseNextReports(FolderWatch& /*watch*/) { return false; }
}  // namespace internal

#endif

}  // namespace pellomar::platform
