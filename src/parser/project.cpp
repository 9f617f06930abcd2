#include "parser/project.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <set>

#include "common/path.h"
#include "common/strings.h"

namespace pellomar::parser {

std::string humanizeProjectPath(std::string_view name) {
  if (name.starts_with('-')) name.remove_prefix(1);
  static constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
      {"-code-mw-", "mw"},  {"-code-", "code"}, {"-projects-", "projects"},
      {"-repos-", "repos"}, {"-src-", "src"},   {"-home-", "home"},
  };
  for (const auto& [marker, word] : kMarkers) {
    auto pos = name.rfind(marker);
    if (pos == std::string_view::npos) continue;
    std::string_view rest = name.substr(pos + marker.size());
    return std::string(rest.empty() ? word : rest);
  }
  auto parts = Split(name, "-");
  if (parts.size() < 3) return std::string(name);
  return std::string(parts[parts.size() - 2]) + "-" + std::string(parts.back());
}

namespace {

// A folder as the file system knows it, whatever links led to it.
struct FolderID {
  dev_t dev;
  ino_t ino;
  std::size_t pos;  // the parts still to resolve start here
  friend auto operator<=>(const FolderID&, const FolderID&) = default;
};

// How the decoding examines a path: ::stat, or a stat that notes what it
// depended on.
using StatFn = int (*)(const std::string& p, struct stat& st, void* with);

int plainStat(const std::string& p, struct stat& st, void* /*with*/) { return ::stat(p.c_str(), &st); }

// Links can make many splits reach the same folder at the same part; once
// that has failed it fails again, so each (folder, part) is searched once
// and the work stays linear in the parts. Successes return at once.
std::string resolveFrom(const std::string& base, const std::vector<std::string_view>& parts, std::size_t pos,
                        std::set<FolderID>& failed, StatFn stat_fn, void* with) {
  if (pos == parts.size()) return base;
  std::size_t limit = std::min<std::size_t>(4, parts.size() - pos);
  std::string segment;
  for (std::size_t i = 1; i <= limit; ++i) {
    if (i > 1) segment += '-';
    segment += parts[pos + i - 1];
    // An empty segment (from "--") leaves the base itself.
    std::string candidate = segment.empty() ? base : path::Join({base, segment});
    struct stat st {};
    if (stat_fn(candidate, st, with) != 0 || !S_ISDIR(st.st_mode)) continue;
    FolderID id{st.st_dev, st.st_ino, pos + i};
    if (failed.contains(id)) continue;
    std::string found = resolveFrom(candidate, parts, pos + i, failed, stat_fn, with);
    if (!found.empty()) return found;
    failed.insert(id);
  }
  return "";
}

std::string decodeWith(std::string_view name, StatFn stat_fn, void* with) {
  if (name.starts_with('-')) name.remove_prefix(1);
  if (name.empty()) return "";
  if (auto pos = name.find("--claude-worktrees"); pos != std::string_view::npos) {
    name = name.substr(0, pos);
  }
  std::string direct = "/" + ReplaceAll(name, "-", "/");
  struct stat st {};
  if (stat_fn(direct, st, with) == 0 && S_ISDIR(st.st_mode)) return direct;
  std::set<FolderID> failed;
  return resolveFrom("/", Split(name, "-"), 0, failed, stat_fn, with);
}

// What a decoding examined, for a watch to vouch for: the folders looked in
// on the way to each path. A path whose way holds a link (whose target may
// change where no watch sees it) or a "." or ".." is not watchable.
struct Looked {
  platform::FolderWatch* watch;
  std::vector<std::string> folders;
  bool watchable = true;

  void lookIn(const std::string& dir) {
    if (std::find(folders.begin(), folders.end(), dir) != folders.end()) return;
    watch->Examine(dir);  // before the look, so that no change falls between
    folders.push_back(dir);
  }
};

// As ::stat, one element of the way at a time (lstat), each folder looked
// in watched first.
int watchedStat(const std::string& p, struct stat& st, void* with) {
  auto& looked = *static_cast<Looked*>(with);
  if (!looked.watchable || p.empty() || p.front() != '/') {
    looked.watchable = false;
    return ::stat(p.c_str(), &st);
  }
  std::string at = "/";
  std::size_t from = 1;
  if (::lstat("/", &st) != 0) return -1;
  while (from < p.size()) {
    std::size_t end = p.find('/', from);
    if (end == std::string::npos) end = p.size();
    const std::string_view part = std::string_view(p).substr(from, end - from);
    from = end + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") {
      looked.watchable = false;
      return ::stat(p.c_str(), &st);
    }
    // Only a folder leads on (as for ::stat, which fails with ENOTDIR).
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    looked.lookIn(at);
    if (at.size() > 1) at += '/';
    at += part;
    if (::lstat(at.c_str(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      looked.watchable = false;
      return ::stat(p.c_str(), &st);
    }
  }
  return 0;
}

}  // namespace

std::string resolvePathGreedy(const std::string& base, const std::vector<std::string_view>& parts) {
  std::set<FolderID> failed;
  return resolveFrom(base, parts, 0, failed, plainStat, nullptr);
}

std::string decodeProjectPath(std::string_view name) { return decodeWith(name, plainStat, nullptr); }

namespace {

// The folder name a log's project comes from, or nothing when the log does
// not lie below "projects".
std::optional<std::string> projectFolder(std::string_view data_dir, std::string_view log_path, bool* relative) {
  auto rel = path::Rel(data_dir, log_path);
  *relative = rel.has_value();
  if (!rel) return std::nullopt;
  auto parts = Split(*rel, "/");
  if (parts.size() >= 2 && parts[0] == "projects") return std::string(parts[1]);
  return std::nullopt;
}

}  // namespace

ProjectInfo deriveProject(std::string_view data_dir, std::string_view log_path) {
  bool relative = false;
  auto folder = projectFolder(data_dir, log_path, &relative);
  if (!relative) return {};
  if (folder) return {humanizeProjectPath(*folder), decodeProjectPath(*folder)};
  return {path::Base(log_path), ""};
}

void ProjectCache::BeginReading() {
  ++round_;
  if (watch_ != nullptr) watch_->Drain();
}

void ProjectCache::EndReading() {
  if (watch_ == nullptr) return;
  for (auto it = by_key_.begin(); it != by_key_.end();) {
    it = it->second.round == round_ ? std::next(it) : by_key_.erase(it);
  }
  watch_->Prune();
}

bool ProjectCache::stillHolds(Entry& e) {
  if (!e.watchable) return false;
  for (const std::string& dir : e.looked_in) {
    if (!watch_->Vouches(dir)) return false;
  }
  for (const std::string& dir : e.looked_in) watch_->Keep(dir);
  return true;
}

const ProjectInfo& ProjectCache::Get(std::string_view data_dir, std::string_view log_path) {
  std::optional<std::string> owned;
  std::optional<std::string_view> folder;
  // The walk gives clean paths below the data folder: the folder name is
  // then the element after "projects/", without the cost of Rel per log.
  // (A clean path's part up to a "/" is clean too.)
  if (!data_dir.empty() && log_path.size() > data_dir.size() + 1 && log_path.starts_with(data_dir) &&
      log_path[data_dir.size()] == '/' && path::IsClean(log_path)) {
    const std::string_view rel = log_path.substr(data_dir.size() + 1);
    const std::size_t slash = rel.find('/');
    if (slash != std::string_view::npos && rel.substr(0, slash) == "projects") {
      const std::string_view rest = rel.substr(slash + 1);
      folder = rest.substr(0, rest.find('/'));
    }
  } else {
    bool relative = false;
    owned = projectFolder(data_dir, log_path, &relative);
    if (owned) folder = *owned;
  }
  // Logs outside "projects" are named after themselves: key them by path.
  key_.assign(folder ? "d:" : "f:");
  key_.append(folder ? *folder : log_path);
  auto it = by_key_.find(std::string_view(key_));
  const bool fresh = it == by_key_.end();
  if (fresh) it = by_key_.emplace(key_, Entry{}).first;
  Entry& e = it->second;
  if (watch_ == nullptr) {
    if (fresh) e.info = deriveProject(data_dir, log_path);
    return e.info;
  }
  // Asked once per reading: what it gave stands for the rest of the reading.
  if (!fresh && e.round == round_) return e.info;
  e.round = round_;
  if (!fresh && stillHolds(e)) return e.info;
  if (!folder) {
    e.info = deriveProject(data_dir, log_path);  // from the path alone
    e.looked_in.clear();
    e.watchable = true;
    return e.info;
  }
  Looked looked{watch_.get(), {}};
  e.info = {humanizeProjectPath(*folder), decodeWith(*folder, watchedStat, &looked)};
  e.looked_in = std::move(looked.folders);
  e.watchable = looked.watchable;
  return e.info;
}

}  // namespace pellomar::parser
