// Project names and folders of Claude Code logs. Claude Code names the folder
// under "projects" after the project's absolute path with every "/" written
// as "-"; since a "-" inside a folder name looks the same, the decoding tries
// the possible splits against the folders that exist.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/folder_watch.h"

namespace pellomar::parser {

struct ProjectInfo {
  std::string name;  // short, human-readable
  std::string path;  // the folder on disk, or empty
};

// The project of a log from its place below the data folder; computed once per file.
ProjectInfo deriveProject(std::string_view data_dir, std::string_view log_path);
// The readable name, from the folder name's text alone.
std::string humanizeProjectPath(std::string_view folder_name);
// The project's folder, or empty when no split names an existing folder.
std::string decodeProjectPath(std::string_view folder_name);
// Depth-first, shortest segment first; segments of at most four parts. A
// folder that failed from one part on is not searched again from there.
std::string resolvePathGreedy(const std::string& base, const std::vector<std::string_view>& parts);

// deriveProject with the results kept per project folder, for the many logs
// of one read. Not thread-safe; the returned references stay valid.
//
// With a folder watch the results are kept from reading to reading: a
// project is derived again only where a folder whose entries decided it may
// have changed since (a result that went through a link, or a name with "."
// or "..", is derived at every reading). BeginReading takes in the watch's
// reports, EndReading forgets the projects not asked for since.
class ProjectCache {
 public:
  ProjectCache() = default;
  explicit ProjectCache(std::unique_ptr<platform::FolderWatch> watch) : watch_(std::move(watch)) {}

  const ProjectInfo& Get(std::string_view data_dir, std::string_view log_path);
  void BeginReading();
  void EndReading();

 private:
  struct Entry {
    ProjectInfo info;
    std::vector<std::string> looked_in;  // the folders whose entries decided it
    bool watchable = true;
    std::uint64_t round = 0;  // the reading it was last asked for in
  };
  bool stillHolds(Entry& e);

  // Looked up by a view: no key is made for a project already kept.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::unique_ptr<platform::FolderWatch> watch_;
  std::uint64_t round_ = 0;
  std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> by_key_;
  std::string key_;  // the key being looked up
};

}  // namespace pellomar::parser
