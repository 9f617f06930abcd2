// Helpers shared by the readers' tests: a temporary folder tree that is
// removed at the end of the test, and small file writers.
#pragma once

#include <string>
#include <string_view>

namespace pellomar::parser::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Writes `content` to `rel` below the folder, creating parent folders.
  std::string Write(std::string_view rel, std::string_view content) const;
  std::string Mkdir(std::string_view rel) const;

 private:
  std::string path_;
};

// Copies a folder tree (for the real data, which must not be edited).
void CopyTree(const std::string& from, const std::string& to);

}  // namespace pellomar::parser::testing
