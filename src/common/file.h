// Whole-file reads and writes with explicit permissions. Every file we own is
// replaced atomically: a temporary file in the same folder, fsync, rename.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/error.h"

namespace pellomar::file {

// The whole file. A missing file gives an error of kind kNotFound.
Result<std::string> ReadAll(const std::string& path);

// Creates the folder and missing parents with `mode` (existing ones keep theirs).
Status MakeDirs(const std::string& dir, mode_t mode);

// Writes data to a temporary file (created with `mode`) beside `path`, syncs
// it and renames it over `path`. The result has exactly `mode`, also when the
// old file had wider permissions. On failure the old file is untouched and
// the temporary one removed.
Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode);

// Plain write that creates the file with `mode` or truncates an existing one
// (which keeps its permissions); for files that are not ours to replace.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// "error text: <strerror>" for errno.
Error ErrnoError(std::string_view what, int err);

}  // namespace pellomar::file
