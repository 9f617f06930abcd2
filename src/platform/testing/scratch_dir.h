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

#include "common/testing/temp_dir.h"

namespace pellomar::platform::testing {

// The tests' temporary folder, with executable scripts.
class ScratchDir : public pellomar::testing::TempDir {
 public:
  ScratchDir() : TempDir("pellomar-proc") {}

  using TempDir::Write;
  std::string Write(std::string_view rel, std::string_view content, bool executable) const {
    std::string p = TempDir::Write(rel, content);
    if (executable) ::chmod(p.c_str(), 0755);
    return p;
  }

  // A bash script that runs `body`.
  std::string Script(std::string_view rel, std::string_view body) const {
    return Write(rel, "#!/bin/bash\n" + std::string(body) + "\n", true);
  }
};

// Lines of an `ls -l /proc/PID/fd` listing for descriptors other than 0, 1
// and 2 whose target is not allowed.
template <typename Allowed>
std::vector<std::string> ExtraDescriptors(const std::string& listing, Allowed allowed) {
  std::vector<std::string> extra;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    auto space = line.rfind(' ', arrow - 1);
    std::string fd = line.substr(space + 1, arrow - space - 1);
    if (fd != "0" && fd != "1" && fd != "2" && !allowed(line.substr(arrow + 4))) extra.push_back(line);
  }
  return extra;
}

}  // namespace pellomar::platform::testing
