// Path helpers with lexical semantics ("/" separated, no file-system access),
// and a directory walk in lexical order that skips what it cannot read.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace pellomar::path {

// Shortest equivalent path: "." and ".." resolved lexically, repeated "/"
// folded, no trailing "/" (except the root). "" becomes ".".
std::string Clean(std::string_view p);
// True only when Clean would give p back unchanged, without building the
// result: no empty, "." or ".." element and no trailing "/". Relative paths
// that Clean keeps as they are but that hold those elements (".", "../a")
// give false.
bool IsClean(std::string_view p);
// Joins non-empty elements with "/" and cleans; all empty gives "".
std::string Join(std::initializer_list<std::string_view> parts);
std::string Join(const std::vector<std::string>& parts);
// Last element after cleaning ("/" for the root, "." for empty).
std::string Base(std::string_view p);
// Everything but the last element, cleaned.
std::string Dir(std::string_view p);
// Extension of the last element, with its dot ("" when none).
std::string Ext(std::string_view p);
bool IsAbs(std::string_view p);
// A path that joined to base gives target, lexically; fails when none can be
// formed (one absolute and one relative, or target above base's "..").
Result<std::string> Rel(std::string_view base, std::string_view target);
// Elements of a cleaned path ("/a/b" gives {"a","b"}).
std::vector<std::string> SplitElements(std::string_view p);

// True when p exists and is a folder (symlinks followed); any failure is false.
bool IsDir(const std::string& p);
bool IsRegularFile(const std::string& p);
bool Exists(const std::string& p);

struct WalkEntry {
  std::string path;  // root joined with the relative names
  std::string name;  // last element
  bool is_dir = false;
};

enum class WalkAction { kContinue, kSkipDir, kStop };

// Visits root and everything below it, depth first, each folder's entries in
// byte order of their names. A linked root is followed; links below it are
// reported, never followed. FIFOs, sockets, devices and links to them are
// skipped with a warning. A folder that cannot be listed is skipped with its
// subtree and a warning. The walk fails (kExhausted) only when a folder
// could not be listed for lack of descriptors or memory: it stops there, as
// what it left out says nothing of the folders.
Status Walk(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& visit);

// Walk, with every folder below root listed ahead, a level at a time, on
// every core: the visits, and the warnings, come as Walk gives them. For a
// visit that enters every folder (a reader's full read), as a folder it
// skips is listed all the same: a tree of many small folders is mostly
// system calls.
Status WalkListedAhead(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& visit);

// One folder's entries as Walk lists them: names with "is a folder", in byte
// order, the same entries skipped with the same warnings.
struct FolderEntries {
  std::vector<std::pair<std::string, bool>> entries;
  bool listed = true;  // false: unreadable, skipped with a warning
  int error = 0;       // the errno of a listing that failed
  // False when a second listing could differ with the folder unchanged: a
  // link's kind follows its target, and skipped entries warn every time.
  bool same_next_time = true;
};
FolderEntries ListFolder(const std::string& dir);
// Fails (kExhausted) when the listing failed for lack of descriptors or
// memory; such a failure is not warned of as an unreadable folder.
Status Exhausted(const FolderEntries& listing, const std::string& dir);

// Walk's visits of one listed folder; `enter` walks a sub-folder and gives
// false when the walk must stop (as this does).
bool VisitFolder(
    const std::string& dir, const std::vector<std::pair<std::string, bool>>& entries,
    const std::function<WalkAction(const WalkEntry&)>& visit,
    const std::function<bool(const std::string&, const std::function<WalkAction(const WalkEntry&)>&)>& enter);

}  // namespace pellomar::path
