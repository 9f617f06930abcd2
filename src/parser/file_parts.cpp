#include "parser/file_parts.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <unordered_map>

#include "common/parallel.h"

namespace pellomar::parser {

namespace {

// Below a few hundred files a thread costs more than it saves.
constexpr std::size_t kStatsPerWorker = 256;

std::int64_t nanos(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
}

// Linux stamps file times from its coarse clock, one tick (at most 10 ms)
// apart; the margin leaves room for a tick and a late stat.
constexpr std::int64_t kTickMarginNs = 100'000'000;
constexpr std::int64_t kWholeSecondMarginNs = 2'000'000'000;

std::atomic<std::uint64_t> examined{0};

void countExamined() { examined.fetch_add(1, std::memory_order_relaxed); }

// The folder a path lies in, as the walk joined it.
std::string_view folderView(std::string_view p) {
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string folderOf(const std::string& p) { return std::string(folderView(p)); }

}  // namespace

std::uint64_t FilesExamined() { return examined.load(std::memory_order_relaxed); }

std::optional<FileKey> StatFileKey(const std::string& path) {
  countExamined();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileKey{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim)};
}

std::vector<std::optional<FileKey>> StatFileKeys(const std::vector<ReadItem>& items) {
  std::vector<std::optional<FileKey>> keys(items.size());
  // A stat that failed leaves no key: the file is then read again, never
  // taken as unchanged, so the status has nothing to add.
  (void)ParallelForEach(items.size(), {.items_per_worker = kStatsPerWorker},
                        [&](std::size_t i) { keys[i] = StatFileKey(items[i].path); });
  return keys;
}

void ProbeKeys(const std::vector<KeyProbe>& probes, const std::vector<const FolderCache*>& caches) {
  // The files of one kept folder share its answer, asked once.
  std::unordered_map<std::string_view, bool> kept_folders;
  auto vouched = [&](const KeyProbe& p) {
    // A folder is vouched for by its own watch, a file by its folder's.
    if (p.folder_watch != nullptr) return p.folder_watch->Vouches(*p.path);
    auto [it, fresh] = kept_folders.try_emplace(folderView(*p.path), false);
    if (fresh) {
      const std::string folder(it->first);
      it->second = std::any_of(caches.begin(), caches.end(),
                               [&](const FolderCache* c) { return c->VouchesForKeptFolder(folder); });
    }
    return it->second ||
           std::any_of(caches.begin(), caches.end(), [&](const FolderCache* c) { return c->VouchesForFile(*p.path); });
  };
  std::vector<const KeyProbe*> rest;
  rest.reserve(probes.size());
  for (const KeyProbe& p : probes) {
    if (p.kept != nullptr && vouched(p)) {
      p.out->key = *p.kept;
      p.out->done = true;
    } else {
      rest.push_back(&p);
    }
  }
  // Watched before they are examined, so that no change falls between.
  for (const KeyProbe* p : rest) {
    if (p->folder_watch != nullptr) p->folder_watch->Examine(*p->path);
  }
  // A probe not done is examined again by its Sync.
  (void)ParallelForEach(rest.size(), {.items_per_worker = kStatsPerWorker}, [&](std::size_t i) {
    rest[i]->out->key = StatFileKey(*rest[i]->path);
    rest[i]->out->done = true;
  });
}

bool KeyIsSettled(const FileKey& key, Instant now) {
  const bool whole_seconds = key.mtime_ns % 1000000000 == 0 && key.ctime_ns % 1000000000 == 0;
  const std::int64_t margin = whole_seconds ? kWholeSecondMarginNs : kTickMarginNs;
  // A time ahead of the clock (a clock set back) is never settled.
  return std::max(key.mtime_ns, key.ctime_ns) < SatSub(now.UnixNano(), margin);
}

FolderCache::FolderCache() = default;

FolderCache::FolderCache(std::unique_ptr<platform::FolderWatch> watch)
    : watch_(std::move(watch)), system_watch_(false) {}

void FolderCache::BeginReading() {
  // Made at the first reading that keeps folders: a full read keeps none.
  if (system_watch_) {
    watch_ = platform::NewFolderWatch();
    system_watch_ = false;
  }
  if (watch_ != nullptr) watch_->Drain();
  began_ = true;
}

bool FolderCache::Exists(const std::string& p, bool dir) {
  const std::string folder = folderOf(p);
  auto it = exists_.find(p);
  if (watch_ != nullptr && it != exists_.end() && watch_->Vouches(folder)) {
    watch_->Keep(folder);
  } else {
    if (watch_ != nullptr) watch_->Examine(folder);
    countExamined();
    // As path::Exists (a link counts) and path::IsDir (a link is followed).
    struct stat st {};
    Seen seen;
    if (::lstat(p.c_str(), &st) == 0) {
      seen.there = true;
      seen.link = S_ISLNK(st.st_mode);
      seen.dir = S_ISDIR(st.st_mode);
      if (seen.link) seen.dir = ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    it = exists_.insert_or_assign(p, seen).first;
  }
  return it->second.there && (!dir || it->second.dir);
}

bool FolderCache::VouchesForKeptFolder(const std::string& folder) const {
  return watch_ != nullptr && vouch_ && watch_->Vouches(folder) && kept_.contains(folder);
}

bool FolderCache::VouchesForFile(const std::string& file) const {
  if (watch_ == nullptr || !vouch_) return false;
  // A link's target may change where no watch sees it: only a folder kept
  // as listed (which holds no link) or a file seen not to be one.
  const std::string folder = folderOf(file);
  if (!watch_->Vouches(folder)) return false;
  if (kept_.contains(folder)) return true;
  auto it = exists_.find(file);
  return it != exists_.end() && it->second.there && !it->second.link;
}

Status FolderCache::Walk(const std::string& root, Instant now,
                         const std::function<path::WalkAction(const path::WalkEntry&)>& visit) {
  if (!began_) {
    // No probes came first: nothing kept is taken on the watch's word.
    BeginReading();
    vouch_ = false;
  }
  began_ = false;
  root_.clear();
  // The root as path::Walk takes it: followed when it is a link. Its
  // folder's watch sees it replaced or removed, its own watch sees it go.
  const std::string parent = folderOf(root);
  bool is_dir = false;
  if (watch_ != nullptr && vouch_ && root_is_dir_ && watch_->Vouches(parent) && watch_->Vouches(root)) {
    watch_->Keep(parent);
    is_dir = *root_is_dir_;
  } else {
    if (watch_ != nullptr) watch_->Examine(parent);
    countExamined();
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      kept_.clear();
      root_is_dir_.reset();
      if (watch_ != nullptr) watch_->Prune();
      return {};
    }
    is_dir = S_ISDIR(st.st_mode);
    root_is_dir_ = is_dir;
  }
  path::WalkEntry top{root, path::Base(root), is_dir};
  if (visit(top) != path::WalkAction::kContinue || !top.is_dir) {
    for (auto& [dir, listing] : kept_) listing.probe = {};  // a probe serves one walk only
    return {};
  }
  now_ = now;
  next_.clear();
  listing_fresh_ = false;
  failed_ = {};
  const bool whole = enter(root, visit);
  // A walk stopped short keeps the folders it reached: the rest are listed
  // again next time.
  kept_ = std::move(next_);
  next_.clear();
  probed_unwalked_ = false;
  if (whole && !listing_fresh_) root_ = root;
  if (watch_ != nullptr) watch_->Prune();
  return std::exchange(failed_, Status{});
}

bool FolderCache::WalkUnchanged(const std::string& root) {
  // The root as Walk takes it, on the watch's word alone; then every kept
  // folder, the last walk's whole tree, as its probe found it.
  if (!began_ || !vouch_ || watch_ == nullptr || root_.empty() || root_ != root || root_is_dir_ != true) return false;
  const std::string parent = folderOf(root);
  if (!watch_->Vouches(parent) || !watch_->Vouches(root)) return false;
  for (const auto& [dir, listing] : kept_) {
    if (!listing.probe.done || !listing.probe.key || !(*listing.probe.key == listing.key)) return false;
  }
  began_ = false;
  watch_->Keep(parent);
  for (auto& [dir, listing] : kept_) {
    watch_->Keep(dir);
    listing.probe = {};
  }
  probed_unwalked_ = false;
  watch_->Prune();
  return true;
}

void FolderCache::AddProbes(std::vector<KeyProbe>& probes) {
  vouch_ = !probed_unwalked_;
  probed_unwalked_ = true;
  for (auto& [dir, listing] : kept_) {
    probes.push_back({&dir, &listing.probe, vouch_ ? &listing.key : nullptr, watch_.get()});
  }
}

Status WalkFolders(FolderCache* folders, const std::string& root, Instant now,
                   const std::function<path::WalkAction(const path::WalkEntry&)>& visit) {
  if (folders != nullptr) return folders->Walk(root, now, visit);
  // A full read enters every folder.
  return path::WalkListedAhead(root, visit);
}

bool FolderCache::enter(const std::string& dir, const std::function<path::WalkAction(const path::WalkEntry&)>& visit) {
  auto it = kept_.find(dir);
  const bool probed = it != kept_.end() && it->second.probe.done;
  if (watch_ != nullptr) {
    // A probed folder was watched (or vouched for) before its probe.
    if (!probed) watch_->Examine(dir);
    watch_->Keep(dir);
  }
  const std::optional<FileKey> key = probed ? it->second.probe.key : StatFileKey(dir);
  const std::vector<std::pair<std::string, bool>>* entries = nullptr;
  path::FolderEntries listed;
  if (key && it != kept_.end() && it->second.key == *key) {
    // The node moves whole: no copy of the path or the listing.
    auto node = kept_.extract(it);
    node.mapped().probe = {};
    entries = &next_.insert(std::move(node)).position->second.entries;
  } else {
    countExamined();
    listed = path::ListFolder(dir);
    if (failed_ = path::Exhausted(listed, dir); !failed_) return false;
    if (listed.listed && listed.same_next_time && key && KeyIsSettled(*key, now_)) {
      entries = &next_.insert_or_assign(dir, Listing{*key, std::move(listed.entries)}).first->second.entries;
    } else {
      entries = &listed.entries;
      listing_fresh_ = true;
    }
  }
  return path::VisitFolder(dir, *entries, visit, [this](const std::string& d, const auto& v) { return enter(d, v); });
}

}  // namespace pellomar::parser
