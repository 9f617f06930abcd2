/*
 * Copies a folder tree into a target that is created if absent, replacing files already there.
 */
#include "parser/testing/files.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace pellomar::parser::testing {

void CopyTree(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

}  // namespace pellomar::parser::testing
