#include "parser/file_parts.h"

#include <sys/stat.h>

#include <algorithm>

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

}  // namespace

std::optional<FileKey> StatFileKey(const std::string& path) {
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

void ProbeKeys(const std::vector<KeyProbe>& probes) {
  // A probe not done is examined again by its Sync.
  (void)ParallelForEach(probes.size(), {.items_per_worker = kStatsPerWorker}, [&](std::size_t i) {
    probes[i].out->key = StatFileKey(*probes[i].path);
    probes[i].out->done = true;
  });
}

bool KeyIsSettled(const FileKey& key, Instant now) {
  const bool whole_seconds = key.mtime_ns % 1000000000 == 0 && key.ctime_ns % 1000000000 == 0;
  const std::int64_t margin = whole_seconds ? kWholeSecondMarginNs : kTickMarginNs;
  // A time ahead of the clock (a clock set back) is never settled.
  return std::max(key.mtime_ns, key.ctime_ns) < SatSub(now.UnixNano(), margin);
}

void FolderCache::Walk(const std::string& root, Instant now,
                       const std::function<path::WalkAction(const path::WalkEntry&)>& visit) {
  // The root as path::Walk takes it: followed when it is a link.
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    kept_.clear();
    return;
  }
  path::WalkEntry top{root, path::Base(root), S_ISDIR(st.st_mode)};
  if (visit(top) != path::WalkAction::kContinue || !top.is_dir) {
    for (auto& [dir, listing] : kept_) listing.probe = {};  // a probe serves one walk only
    return;
  }
  now_ = now;
  next_.clear();
  enter(root, visit);
  kept_ = std::move(next_);
  next_.clear();
}

void FolderCache::AddProbes(std::vector<KeyProbe>& probes) {
  for (auto& [dir, listing] : kept_) probes.push_back({&dir, &listing.probe});
}

void WalkFolders(FolderCache* folders, const std::string& root, Instant now,
                 const std::function<path::WalkAction(const path::WalkEntry&)>& visit) {
  if (folders != nullptr) {
    folders->Walk(root, now, visit);
  } else {
    path::Walk(root, visit);
  }
}

bool FolderCache::enter(const std::string& dir, const std::function<path::WalkAction(const path::WalkEntry&)>& visit) {
  auto it = kept_.find(dir);
  const bool probed = it != kept_.end() && it->second.probe.done;
  const std::optional<FileKey> key = probed ? it->second.probe.key : StatFileKey(dir);
  const std::vector<std::pair<std::string, bool>>* entries = nullptr;
  path::FolderEntries listed;
  if (key && it != kept_.end() && it->second.key == *key) {
    // The node moves whole: no copy of the path or the listing.
    auto node = kept_.extract(it);
    node.mapped().probe = {};
    entries = &next_.insert(std::move(node)).position->second.entries;
  } else {
    listed = path::ListFolder(dir);
    if (listed.listed && listed.same_next_time && key && KeyIsSettled(*key, now_)) {
      entries = &next_.insert_or_assign(dir, Listing{*key, std::move(listed.entries)}).first->second.entries;
    } else {
      entries = &listed.entries;
    }
  }
  return path::VisitFolder(dir, *entries, visit, [this](const std::string& d, const auto& v) { return enter(d, v); });
}

}  // namespace pellomar::parser
