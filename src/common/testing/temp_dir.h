// A temporary folder for tests: a fresh 0700 folder under the system's
// temporary folder, removed with everything in it when the object goes.
#pragma once

#include <string>
#include <string_view>

namespace pellomar::testing {

class TempDir {
 public:
  // The folder's name is `prefix`, `separator` and six random letters or
  // digits, so that a leftover one says whose it is. Throws when no folder
  // can be made: a test cannot go on without it.
  explicit TempDir(std::string_view prefix = "pellomar-test", std::string_view separator = "-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // The path of `rel` below the folder; nothing is made.
  std::string Join(std::string_view rel) const;
  // Writes `content` to `rel` below the folder, creating parent folders;
  // returns the file's path. Throws when the write fails.
  std::string Write(std::string_view rel, std::string_view content) const;
  // Creates `rel` and its parents below the folder; returns its path.
  std::string Mkdir(std::string_view rel) const;

 private:
  std::string path_;
};

}  // namespace pellomar::testing
