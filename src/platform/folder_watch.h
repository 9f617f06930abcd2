// Folders the kernel watches for us, so that a refresh with nothing changed
// examines no file. A folder is vouched for while nothing happened in it
// (an entry added, removed, renamed, written or its metadata changed) since
// it was last examined; whatever the watch cannot vouch for is examined as
// before. Only Linux has one (inotify); elsewhere NewFolderWatch gives none.
#pragma once

#include <memory>
#include <string>

namespace pellomar::platform {

class FolderWatch {
 public:
  virtual ~FolderWatch() = default;

  // Takes in what the kernel reported since the last call; begins a round.
  // A lost report (the kernel's queue overflowed) vouches for no folder.
  virtual void Drain() = 0;
  // True when `dir` is watched and nothing happened in it since it was last
  // examined before this round's Drain.
  virtual bool Vouches(const std::string& dir) const = 0;
  // Called before `dir` (its entries or its files) is examined: changes from
  // now on are reported. A folder that cannot be watched (watch limits, a
  // network file system) is never vouched for.
  virtual void Examine(const std::string& dir) = 0;
  // `dir` is still in use this round.
  virtual void Keep(const std::string& dir) = 0;
  // Stops watching the folders neither examined nor kept this round.
  virtual void Prune() = 0;
};

// What a watch reports on.
enum class WatchFor {
  kFilesToo,    // the folder's entries and its files' writes and metadata
  kEntriesOnly  // the folder's entries (added, removed, renamed) and its own metadata
};

// The system's watch; null where there is none or it cannot start.
std::unique_ptr<FolderWatch> NewFolderWatch(WatchFor what = WatchFor::kFilesToo);

namespace internal {
// Makes the next Drain of a watch from NewFolderWatch behave as when the
// kernel's queue overflowed, which tests cannot make the kernel do. False
// for any other watch.
bool LoseNextReports(FolderWatch& watch);
}  // namespace internal

}  // namespace pellomar::platform
