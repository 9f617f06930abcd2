/*
 * Resolves slash-separated paths as plain text and walks folder trees on disk. The text helpers
 * build on Clean: Join, Dir, SplitElements and Rel pass their input through it, so they share its
 * rules for "." and "..". Both walks visit the root first, then hand each folder's sorted entries
 * to VisitFolder, which calls back to enter sub-folders. Walk lists a folder when it reaches it,
 * while WalkListedAhead lists the tree level by level into a map before it visits anything below
 * the root. Either way `false` travels up the recursion to stop the walk, and a separate Status
 * tells a failure from a stop the visitor asked for.
 */
#include "common/path.h"

#include "common/file.h"
#include "common/log.h"
#include "common/parallel.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <unordered_map>

namespace pellomar::path {

// Keeps a stack of elements: a name is pushed, and ".." pops the name before it. "a/b/../c" pushes
// a and b, pops b, pushes c and gives "a/c". The stack holds views into `p`, so nothing is copied
// until the result is built.
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." already on the stack must stay, or "../../x" would cancel itself out to "x".
      if (!out.empty() && out.back() != "..") {
        // With nothing left to pop, a relative path keeps its "..", while a rooted one drops it,
        // as the root has no parent: "/../a" gives "/a".
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string res = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) res += '/';
    res += out[k];
  }
  // Happens when a relative path cancels out entirely, such as "a/..".
  if (res.empty()) return ".";
  return res;
}

bool IsClean(std::string_view p) {
  if (p.empty() || (p.size() > 1 && p.back() == '/')) return false;
  // A leading "/" is stepped over so that it doesn't count as an empty element. The bound is `<=`
  // because `i` ends at size + 1 after the last element; for "/" alone the loop runs once, with an
  // empty element that the test below lets through.
  for (std::size_t i = p.front() == '/' ? 1 : 0; i <= p.size();) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    const std::string_view elem = p.substr(i, j - i);
    if ((elem.empty() && p != "/") || elem == "." || elem == "..") return false;
    i = j + 1;
  }
  return true;
}

// A later part that starts with "/" does not restart the path: "a" and "/b" join to "a//b", which
// Clean folds to "a/b".
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // Checked before Clean, which would turn the empty string into ".".
  if (joined.empty()) return "";
  return Clean(joined);
}

std::string Join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) return "";
  return Clean(joined);
}

// One character is left when the trailing slashes go, so "///" ends up as "/" and is answered as
// the root.
std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto pos = p.rfind('/');
  if (pos != std::string_view::npos) p.remove_prefix(pos + 1);
  return std::string(p);
}

std::string Dir(std::string_view p) {
  auto pos = p.rfind('/');
  if (pos == std::string_view::npos) return ".";
  // The slash is kept in the cut so that "/c" gives "/"; without it Clean would get an empty
  // string and answer ".".
  return Clean(p.substr(0, pos + 1));
}

// Scans back from the end, so the last dot wins, and a slash ends the search before a dot in a
// folder's name can count. A name such as ".profile" is all extension.
std::string Ext(std::string_view p) {
  for (std::size_t i = p.size(); i > 0; --i) {
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

std::vector<std::string> SplitElements(std::string_view p) {
  std::string c = Clean(p);
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < c.size()) {
    while (i < c.size() && c[i] == '/') ++i;
    std::size_t j = i;
    while (j < c.size() && c[j] != '/') ++j;
    if (j > i) {
      std::string e = c.substr(i, j - i);
      // Clean gives "." for an empty path, so "", "." and "/" all yield an empty list.
      if (e != ".") out.push_back(std::move(e));
    }
    i = j;
  }
  return out;
}

// Drops the elements both paths share, climbs one ".." for each one left in the base, then
// descends into what is left of the target. From "/a/b" to "/a/c/d" the shared part is "a", so one
// ".." and then "c/d" give "../c/d".
Result<std::string> Rel(std::string_view base, std::string_view target) {
  std::string b = Clean(base), t = Clean(target);
  if (b == t) return std::string(".");
  // Must come before the split, since SplitElements loses the leading "/" and "/a" would then
  // match "a".
  if (IsAbs(b) != IsAbs(t)) {
    return Fail("Rel: can't make " + std::string(target) + " relative to " + std::string(base));
  }
  auto be = SplitElements(b), te = SplitElements(t);
  std::size_t k = 0;
  while (k < be.size() && k < te.size() && be[k] == te[k]) ++k;
  for (std::size_t i = k; i < be.size(); ++i) {
    // Climbing back out of a ".." would need the name of the folder it left, which the text alone
    // doesn't hold.
    if (be[i] == "..") {
      return Fail("Rel: can't make " + std::string(target) + " relative to " + std::string(base));
    }
  }
  std::vector<std::string> parts;
  for (std::size_t i = k; i < be.size(); ++i) parts.emplace_back("..");
  for (std::size_t i = k; i < te.size(); ++i) parts.push_back(te[i]);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? std::string(".") : out;
}

bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Exists(const std::string& p) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling link exists here, though IsDir and IsRegularFile
  // say false for it.
  return ::lstat(p.c_str(), &st) == 0;
}

namespace {

// kOther becomes a false "is a folder" flag in the listing, so a link to a folder is reported but
// not entered.
enum class EntryKind { kFolder, kOther, kSkip };

// What an entry is for the walk: folders are entered; regular files and links
// (followed only when a reader opens them, so a dangling one fails there) are
// reported; FIFOs, sockets and devices are skipped, as are links to them:
// opening one could block or read forever.
EntryKind kindOf(const std::string& full, unsigned char d_type) {
  struct stat st {};
  switch (d_type) {
    case DT_DIR: return EntryKind::kFolder;
    case DT_REG: return EntryKind::kOther;
    case DT_LNK:
      if (::stat(full.c_str(), &st) != 0) return EntryKind::kOther;
      return (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) ? EntryKind::kOther : EntryKind::kSkip;
    // Some file systems leave the type out of the directory entry. lstat is used so that a link is
    // still seen as a link; the call it then makes with DT_LNK cannot come back to this case.
    case DT_UNKNOWN:
      if (::lstat(full.c_str(), &st) != 0) return EntryKind::kOther;
      if (S_ISDIR(st.st_mode)) return EntryKind::kFolder;
      if (S_ISLNK(st.st_mode)) return kindOf(full, DT_LNK);
      return S_ISREG(st.st_mode) ? EntryKind::kOther : EntryKind::kSkip;
    default: return EntryKind::kSkip;
  }
}

// A warning of a listing, said when its folder is visited.
struct Warning {
  // Points at a string literal in listFolder, so it needs no owner; the other two are copies, as a
  // kept warning outlives the listing.
  const char* message;
  std::string path;
  std::string error;  // empty: none
};

void say(const Warning& w) {
  if (w.error.empty()) {
    log::Warn(w.message, {{"path", w.path}});
  } else {
    log::Warn(w.message, {{"path", w.path}, {"error", w.error}});
  }
}

// ListFolder, its warnings said at once or, with `later`, kept there.
FolderEntries listFolder(const std::string& dir, std::vector<Warning>* later) {
  auto warn = [later](Warning w) {
    if (later != nullptr) {
      later->push_back(std::move(w));
    } else {
      say(w);
    }
  };
  FolderEntries out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // Saved at once, before another library call can change errno.
    out.error = errno;
    // Out of descriptors or memory, the folder is not at fault: the walk
    // fails instead.
    if (!file::IsExhaustion(out.error)) warn({"skipping unreadable folder", dir, std::strerror(out.error)});
    out.listed = false;
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The root already ends in a slash, so adding one would give "//name".
    std::string full = (dir == "/" ? "/" : dir + "/") + std::string(name);
    // Once false it stays false for the whole listing.
    out.same_next_time = out.same_next_time && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN;
    EntryKind kind = kindOf(full, e->d_type);
    if (kind == EntryKind::kSkip) {
      warn({"skipping file that is not a regular file", std::move(full), {}});
      out.same_next_time = false;
      continue;
    }
    out.entries.emplace_back(std::string(name), kind == EntryKind::kFolder);
  }
  ::closedir(d);
  // readdir promises no order. Names are unique within a folder, so the flag in the pair never
  // decides a comparison.
  std::sort(out.entries.begin(), out.entries.end());
  return out;
}

// Returns false when the walk must stop: the visit said so, or a folder
// could not be listed for lack of descriptors or memory (then in `failed`).
bool walkDir(const std::string& dir, const std::function<WalkAction(const WalkEntry&)>& visit, Status& failed) {
  FolderEntries listing = ListFolder(dir);
  // An unreadable folder passes this test with no entries, so the walk goes on after it. On
  // failure the callers return at once, so `failed` is not overwritten by a later folder.
  if (failed = Exhausted(listing, dir); !failed) return false;
  return VisitFolder(dir, listing.entries, visit,
                     [&failed](const std::string& d, const auto& v) { return walkDir(d, v, failed); });
}

}  // namespace

FolderEntries ListFolder(const std::string& dir) { return listFolder(dir, nullptr); }

Status Exhausted(const FolderEntries& listing, const std::string& dir) {
  if (listing.listed || !file::IsExhaustion(listing.error)) return {};
  return Fail(file::ErrnoError("listing " + dir, listing.error));
}

// An entry is visited before its contents, and a sub-folder is finished before the next entry,
// which makes the walk depth first. kSkipDir on something that is not a folder has no effect.
bool VisitFolder(
    const std::string& dir, const std::vector<std::pair<std::string, bool>>& entries,
    const std::function<WalkAction(const WalkEntry&)>& visit,
    const std::function<bool(const std::string&, const std::function<WalkAction(const WalkEntry&)>&)>& enter) {
  for (const auto& [name, is_dir] : entries) {
    std::string p = dir == "/" ? std::string() : dir;
    p += '/';
    p += name;
    WalkEntry we{std::move(p), name, is_dir};
    WalkAction a = visit(we);
    if (a == WalkAction::kStop) return false;
    if (is_dir && a != WalkAction::kSkipDir) {
      if (!enter(we.path, visit)) return false;
    }
  }
  return true;
}

Status WalkListedAhead(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& visit) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return {};
  WalkEntry top{root, Base(root), S_ISDIR(st.st_mode)};
  // A root that is skipped, stopped at or not a folder ends the walk as a success, before anything
  // is listed.
  if (visit(top) != WalkAction::kContinue || !top.is_dir) return {};
  struct Listed {
    FolderEntries entries;
    std::vector<Warning> warnings;
  };
  std::unordered_map<std::string, Listed> listed;
  // Below a few dozen folders a thread costs more than it saves.
  constexpr std::size_t kFoldersPerWorker = 16;
  for (std::vector<std::string> level{root}; !level.empty();) {
    // Sized up front so that each worker writes to its own slot and no lock is needed.
    std::vector<Listed> got(level.size());
    // A listing that failed (no memory) is missing: its folder is listed
    // again when it is visited.
    (void)ParallelForEach(level.size(), {.items_per_worker = kFoldersPerWorker},
                          [&](std::size_t i) { got[i].entries = listFolder(level[i], &got[i].warnings); });
    std::vector<std::string> next;
    for (std::size_t i = 0; i < level.size(); ++i) {
      // Fails before any folder below the root has been visited, whereas Walk may have made many
      // visits by then.
      if (auto st = Exhausted(got[i].entries, level[i]); !st) return st;
      for (const auto& [name, is_dir] : got[i].entries.entries) {
        // Must build the same string as VisitFolder does, because that path is the key `enter`
        // looks up.
        if (is_dir) next.push_back((level[i] == "/" ? std::string() : level[i]) + "/" + name);
      }
      // The moves come last, as the check and the child paths above still read both values.
      listed.insert_or_assign(std::move(level[i]), std::move(got[i]));
    }
    level = std::move(next);
  }
  Status failed;
  // Named as a std::function so that it can hand itself to VisitFolder for the sub-folders.
  std::function<bool(const std::string&, const std::function<WalkAction(const WalkEntry&)>&)> enter =
      [&](const std::string& dir, const std::function<WalkAction(const WalkEntry&)>& v) {
        auto it = listed.find(dir);
        if (it == listed.end()) return walkDir(dir, v, failed);
        // Said on entering, after the folder's own visit and before those of its entries, which is
        // where Walk says them.
        for (const Warning& w : it->second.warnings) say(w);
        return VisitFolder(dir, it->second.entries.entries, v, enter);
      };
  // The result is dropped because false may just mean the visitor stopped; `failed` holds an
  // actual failure.
  enter(root, visit);
  return failed;
}

Status Walk(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& visit) {
  // The root is followed when it is a link (a data folder kept elsewhere by a
  // dotfile manager); links below it are not, so the walk cannot loop.
  struct stat st {};
  // A missing root is an empty walk, not an error: success without a visit.
  if (::stat(root.c_str(), &st) != 0) return {};
  WalkEntry top{root, Base(root), S_ISDIR(st.st_mode)};
  WalkAction a = visit(top);
  if (a != WalkAction::kContinue || !top.is_dir) return {};
  Status failed;
  walkDir(root, visit, failed);
  return failed;
}

}  // namespace pellomar::path
