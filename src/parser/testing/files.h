// Helpers shared by the readers' tests: the temporary folder every module's
// tests use, and a copy of a folder tree.
#pragma once

#include <string>

#include "common/testing/temp_dir.h"

namespace pellomar::parser::testing {

using TempDir = pellomar::testing::TempDir;

// Copies a folder tree (for the real data, which must not be edited).
void CopyTree(const std::string& from, const std::string& to);

}  // namespace pellomar::parser::testing
