// What reading each log produced, kept between readings so that a refresh
// reads only the logs that changed. A part is kept under its file's key
// (device, inode, size, modification and status-change times); a file whose
// key is the same is not read again, one that is gone drops its part. The
// reader then merges the kept parts every time, so its result is exactly
// what a full read gives.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/path.h"
#include "common/saturate.h"
#include "common/time.h"
#include "parser/driver.h"
#include "platform/folder_watch.h"

namespace pellomar::parser {

struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  // The status-change time: no user call can set it, so a file rewritten in
  // place and given its old modification time back still shows a new key.
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileKey&, const FileKey&) = default;
};

// The key of the file at `path` now; none when it cannot be examined.
std::optional<FileKey> StatFileKey(const std::string& path);
// The keys of many files, examined in parallel (an unchanged refresh is
// mostly these calls).
std::vector<std::optional<FileKey>> StatFileKeys(const std::vector<ReadItem>& items);

// A key taken ahead of its use, for a path kept from the last reading.
struct ProbedKey {
  bool done = false;
  std::optional<FileKey> key;
};
struct KeyProbe {
  const std::string* path;
  ProbedKey* out;
  // The key kept from the last reading, taken as it stands when a watch
  // vouches for it; null when it must be examined.
  const FileKey* kept = nullptr;
  // For a kept folder: the watch of its cache. Null for a file, whose
  // folder's watch vouches for it.
  platform::FolderWatch* folder_watch = nullptr;
};
// Examines every probe's path, in parallel: a refresh examines all the files
// and folders it kept in one pass instead of one pass (and one set of
// threads) for each kind. A probe that one of `caches` vouches for is not
// examined.
class FolderCache;
void ProbeKeys(const std::vector<KeyProbe>& probes, const std::vector<const FolderCache*>& caches = {});

// How many files and folders the kept readers examined (stat or listing)
// since the program started: the seam where tests see that a refresh with
// nothing changed touches no file.
std::uint64_t FilesExamined();

// False while a change to the file could still leave its key as it is: file
// times move in coarse ticks, so a write in the tick of the last change (or
// within the second, where the file system keeps whole seconds) may not show.
// Such a part is used once and read again next time.
bool KeyIsSettled(const FileKey& key, Instant now);

// Folder listings kept between readings: adding, removing or renaming an
// entry changes its folder's times, so a folder whose key is unchanged and
// settled is not listed again. Where the system can watch folders, the
// folders walked (and the root's parent) are watched, and what the watch
// vouches for is not examined at all: no listing and no stat of the folder
// or of the kept files in it. The walk stays the fallback for every folder
// the watch cannot vouch for.
class FolderCache {
 public:
  // With the system's folder watch, when there is one.
  FolderCache();
  // With `watch` (none: every folder is examined).
  explicit FolderCache(std::unique_ptr<platform::FolderWatch> watch);

  // What path::Walk(root, visit) visits, and fails alike. Folders not
  // reached are forgotten.
  Status Walk(const std::string& root, Instant now, const std::function<path::WalkAction(const path::WalkEntry&)>& visit);
  // After this reading's probes: true when a Walk of `root` now would reuse
  // every listing it reaches, none listed afresh, so that a visit that
  // decides by the entries alone would see what it saw at the last Walk of
  // `root`; it is then taken as walked (the watch keeps its folders), with
  // no visit. False changes nothing.
  bool WalkUnchanged(const std::string& root);
  // The kept folders, to be examined before the next Walk, which then takes
  // their keys from the probes.
  void AddProbes(std::vector<KeyProbe>& probes);
  // Takes in the watch's reports: the first step of a reading.
  void BeginReading();
  // Whether `p` is there (as a folder when `dir`), like path::IsDir and
  // path::Exists, without a stat while its folder's watch vouches for it.
  bool Exists(const std::string& p, bool dir);

  // True when the watch vouches that the kept key of `file` holds.
  bool VouchesForFile(const std::string& file) const;
  // True when it vouches so for every file of `folder`: a folder kept as
  // listed (which holds no link).
  bool VouchesForKeptFolder(const std::string& folder) const;

 private:
  struct Listing {
    FileKey key;
    std::vector<std::pair<std::string, bool>> entries;
    ProbedKey probe;
  };
  bool enter(const std::string& dir, const std::function<path::WalkAction(const path::WalkEntry&)>& visit);

  std::unique_ptr<platform::FolderWatch> watch_;
  bool system_watch_ = true;  // the system's watch is still to be made
  bool began_ = false;        // BeginReading ran for this reading
  // AddProbes ran and no walk kept the listings since: the watch's reports
  // were taken in by a reading that kept none of them.
  bool probed_unwalked_ = false;
  bool vouch_ = false;  // this reading may take what the watch vouches for
  std::unordered_map<std::string, Listing> kept_;
  std::unordered_map<std::string, Listing> next_;  // during a walk: the folders reached
  // Paths asked of Exists, with what they were.
  struct Seen {
    bool there = false;
    bool dir = false;  // a folder, or a link to one
    bool link = false;
  };
  std::unordered_map<std::string, Seen> exists_;
  std::optional<bool> root_is_dir_;  // the last walk's root
  std::string root_;                 // the last walk's root, when it kept every folder it reached
  bool listing_fresh_ = false;       // during a walk: a folder was listed and not kept
  Status failed_;                    // during a walk: a listing failed for lack of resources
  Instant now_;
};

// path::Walk through `folders` when the reader keeps them; without, with the
// folders listed ahead (path::WalkListedAhead).
Status WalkFolders(FolderCache* folders, const std::string& root, Instant now,
                 const std::function<path::WalkAction(const path::WalkEntry&)>& visit);

// What a reader that keeps its parts is given.
struct KeptReadOptions {
  // Tells which parts are settled (KeyIsSettled).
  std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  // Called on the worker before each log is read: the seam where tests
  // change a file between its examination and its reading.
  std::function<void(const std::string& path)> before_read;
};

// Increasing numbers that name a reader's results: equal numbers, equal
// results. Zero names none.
class ResultVersion {
 public:
  std::uint64_t Current() const { return current_; }
  void Changed() { ++current_; }

 private:
  std::uint64_t current_ = 1;
};

// One kept part per log path. Not thread-safe: its reader locks around a
// whole reading.
template <typename Part>
class FileParts {
 public:
  struct Entry {
    FileKey key;
    bool settled = false;
    Part part;
    ProbedKey probe;
    std::uint64_t listed_in = 0;  // the last Sync that listed it
  };

  // What one Sync changed. `dropped` holds the parts that were replaced or
  // whose files are gone; `read` points at the parts read this time (valid
  // until the next Sync).
  struct Changes {
    bool any = false;
    std::vector<Part> dropped;
    std::vector<const Part*> read;
  };

  // Brings the parts up to date with `items` (in discovery order): reads,
  // through the driver, the items without a settled part under their current
  // key and those `reread(path, part)` asks for, and drops the parts of paths
  // no longer listed. A failing item is logged by the driver and keeps no
  // part. A cancelled reading changes nothing.
  // make_worker() returns a callable Result<Part>(const Context&, const ReadItem&),
  // or one that also takes the item's kept part (const Part*, null when it
  // has none), to go on from where that reading ended; the kept part stays
  // as it is until the reading is done.
  template <typename MakeWorker, typename Reread>
  Result<Changes> Sync(const Context& ctx, const std::vector<ReadItem>& items, const ReadPass& pass, Instant now,
                       MakeWorker make_worker, Reread reread) {
    // One look-up per item: its kept entry, if any.
    std::vector<Node*> at(items.size(), nullptr);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto it = kept_.find(items[i].path); it != kept_.end()) at[i] = &*it;
    }
    const std::vector<std::optional<FileKey>> keys = keysOf(items, at);
    std::vector<ReadItem> to_read;
    std::vector<std::size_t> where;
    std::int64_t to_read_bytes = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Node* n = at[i];
      if (n != nullptr && keys[i] && n->second.settled && n->second.key == *keys[i] &&
          !reread(n->first, n->second.part)) {
        continue;
      }
      to_read.push_back({items[i].path, keys[i] ? keys[i]->size : 0});
      to_read_bytes += to_read.back().size;
      where.push_back(i);
    }
    using Indexed = std::pair<std::size_t, Part>;
    // Nothing to read needs no check of the context.
    Result<std::vector<Indexed>> read = std::vector<Indexed>{};
    ReadPass run = pass;
    // A refresh mostly reads a few small logs: the calling thread reads them
    // sooner than new threads could start.
    if (to_read_bytes < kOneWorkerBytes) run.max_workers = 1;
    if (!to_read.empty())
      read = ReadItems<Indexed>(ctx, to_read, run, [&make_worker, &at, &where, this] {
        return [work = make_worker(), &at, &where, this](const Context& c, const ReadItem& item,
                                                         std::size_t k) mutable -> Result<Indexed> {
          if (before_read_) before_read_(item.path);
          auto part = [&] {
            if constexpr (std::is_invocable_v<decltype(work)&, const Context&, const ReadItem&, const Part*>) {
              const Node* n = at[where[k]];
              return work(c, item, n != nullptr ? &n->second.part : nullptr);
            } else {
              return work(c, item);
            }
          }();
          if (!part) return Fail(part.error());
          return Indexed(k, std::move(*part));
        };
      });
    if (!read) return Fail(read.error());

    Changes ch;
    for (std::size_t i : where) {
      if (at[i] == nullptr) continue;
      auto node = kept_.extract(items[i].path);
      if (node) ch.dropped.push_back(std::move(node.mapped().part));
      at[i] = nullptr;
    }
    for (auto& [k, part] : *read) {
      const std::size_t i = where[k];
      // Without a key the part serves this reading only.
      Entry e{keys[i].value_or(FileKey{}), keys[i].has_value() && KeyIsSettled(*keys[i], now), std::move(part)};
      auto [it, fresh] = kept_.insert_or_assign(items[i].path, std::move(e));
      at[i] = &*it;
      ch.read.push_back(&it->second.part);
    }
    // What is no longer listed is dropped.
    ++syncs_;
    std::vector<Node*> order;
    order.reserve(items.size());
    for (Node* n : at) {
      if (n == nullptr) continue;
      n->second.listed_in = syncs_;
      order.push_back(n);
    }
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (it->second.listed_in == syncs_) {
        ++it;
        continue;
      }
      ch.dropped.push_back(std::move(it->second.part));
      it = kept_.erase(it);
    }
    // The old order is compared only when no entry went, so that none of
    // its pointers is stale.
    ch.any = !ch.read.empty() || !ch.dropped.empty() || order != order_;
    order_ = std::move(order);
    probed_unsynced_ = false;
    return ch;
  }

  // The kept parts in the order of the last Sync's items.
  template <typename Visit>
  void ForEach(Visit visit) {
    for (Node* n : order_) visit(n->second.part);
  }

  void SetBeforeRead(std::function<void(const std::string&)> f) { before_read_ = std::move(f); }

  // The kept parts' files, to be examined before the next Sync, which then
  // takes their keys from the probes.
  void AddProbes(std::vector<KeyProbe>& probes) {
    // A part not settled is read again whatever its key: only a settled
    // one's key may be vouched for, and only when the last probes were
    // followed by a Sync: the watch's reports since were taken in by a
    // reading that did not keep the keys they concerned.
    const bool vouch = !probed_unsynced_;
    probed_unsynced_ = true;
    for (auto& [path, e] : kept_) probes.push_back({&path, &e.probe, vouch && e.settled ? &e.key : nullptr});
  }

 private:
  // The items' keys: probed ones as probed, the others examined now.
  using Node = typename std::unordered_map<std::string, Entry>::value_type;
  // Below this many bytes to read, one worker reads them.
  static constexpr std::int64_t kOneWorkerBytes = std::int64_t{1} << 20;

  std::vector<std::optional<FileKey>> keysOf(const std::vector<ReadItem>& items, const std::vector<Node*>& at) {
    std::vector<std::optional<FileKey>> keys(items.size());
    std::vector<ReadItem> rest;
    std::vector<std::size_t> rest_at;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (at[i] != nullptr && at[i]->second.probe.done) {
        keys[i] = at[i]->second.probe.key;
      } else {
        rest.push_back({items[i].path});
        rest_at.push_back(i);
      }
    }
    // A probe serves one Sync only.
    for (auto& [path, e] : kept_) e.probe = {};
    if (rest.empty()) return keys;
    std::vector<std::optional<FileKey>> more = StatFileKeys(rest);
    for (std::size_t k = 0; k < rest.size(); ++k) keys[rest_at[k]] = more[k];
    return keys;
  }

  std::function<void(const std::string&)> before_read_;
  bool probed_unsynced_ = false;  // AddProbes ran, no Sync completed since
  std::unordered_map<std::string, Entry> kept_;
  std::uint64_t syncs_ = 0;
  // The kept entries in order (a map's elements stay where they are).
  std::vector<Node*> order_;
};

// Examines, in one pass, the folders and the parts' files kept from the
// last reading, before the walk and the Syncs that take their keys.
// The folder caches' watches vouch for the files in the folders they watch.
template <typename... Kept>
void ProbeKept(Kept&... kept) {
  std::vector<KeyProbe> probes;
  std::vector<const FolderCache*> caches;
  auto add = [&](auto& k) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(k)>, FolderCache>) {
      k.BeginReading();
      caches.push_back(&k);
    }
    k.AddProbes(probes);
  };
  (add(kept), ...);
  ProbeKeys(probes, caches);
}

}  // namespace pellomar::parser
