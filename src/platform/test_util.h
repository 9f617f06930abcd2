// Scratch folders and executable scripts for the tests that run children
// (this module's and the git reader's).
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pellomar::platform::testing {

// Owns a fresh folder under the system's temporary path and deletes it with its contents on
// destruction. Copying is off because two owners would delete the same folder.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp overwrites the six X in place, so it needs this writable string, which then holds
    // the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "pellomar-proc-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path_; }
  // An absolute rel replaces the folder instead of being appended, as path's operator/ defines.
  std::string Join(std::string_view rel) const { return (std::filesystem::path(path_) / rel).string(); }

  std::string Write(std::string_view rel, std::string_view content, bool executable = false) const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    {
      // The inner scope closes the file before it is made executable: Linux refuses to run a file
      // still open for writing.
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
      if (!out) throw std::runtime_error("write failed: " + p.string());
    }
    if (executable) ::chmod(p.c_str(), 0755);
    return p.string();
  }

  // A bash script that runs `body`.
  std::string Script(std::string_view rel, std::string_view body) const {
    return Write(rel, "#!/bin/bash\n" + std::string(body) + "\n", true);
  }

 private:
  std::string path_;
};

// Lines of an `ls -l /proc/PID/fd` listing for descriptors other than 0, 1
// and 2 whose target is not allowed.
template <typename Allowed>
std::vector<std::string> ExtraDescriptors(const std::string& listing, Allowed allowed) {
  std::vector<std::string> extra;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    auto arrow = line.find(" -> ");
    // Skips lines without a link target, such as the leading "total 0".
    if (arrow == std::string::npos) continue;
    // In "... 10:00 3 -> /tmp/x" this finds the space before the 3, so fd is "3" and the target
    // starts four characters after the arrow's leading space.
    auto space = line.rfind(' ', arrow - 1);
    std::string fd = line.substr(space + 1, arrow - space - 1);
    if (fd != "0" && fd != "1" && fd != "2" && !allowed(line.substr(arrow + 4))) extra.push_back(line);
  }
  return extra;
}

}  // namespace pellomar::platform::testing
