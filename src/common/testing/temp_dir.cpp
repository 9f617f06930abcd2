/*
 * Makes a uniquely named folder, offers helpers that fill it, and deletes the whole tree on
 * destruction. The constructor and the helpers throw on failure, while the destructor collects
 * errors in error codes, since it must not throw. The helpers resolve their paths against path_,
 * which is set once the folder exists.
 */
#include "common/testing/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "common/path.h"

namespace fs = std::filesystem;

namespace pellomar::testing {

TempDir::TempDir(std::string_view prefix, std::string_view separator) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) throw std::runtime_error("no temporary folder: " + ec.message());
  // mkdtemp makes the folder 0700 with a name no other process holds.
  std::string tmpl = (base / (std::string(prefix).append(separator) + "XXXXXX")).string();
  // mkdtemp replaces the six X in place, so tmpl must be writable and afterwards holds the real
  // name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::generic_category().message(errno));
  }
  path_ = std::move(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests leave unreadable or unwritable folders behind; open them up first,
  // or remove_all cannot reach what is inside.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // The body runs before increment descends, so a locked folder is opened before it is read: first
  // "locked", then "locked/deep".
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code perm_ec;
    // is_directory follows links, so links are ruled out first; otherwise the chmod would reach a
    // folder outside the tree.
    if (!it->is_symlink(perm_ec) && it->is_directory(perm_ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, perm_ec);
    }
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view rel) const { return path::Join({path_, rel}); }

std::string TempDir::Write(std::string_view rel, std::string_view content) const {
  const fs::path p = fs::path(path_) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a late write error shows in the check below.
  out.close();
  if (!out) throw std::runtime_error("writing " + p.string() + " failed");
  return p.string();
}

std::string TempDir::Mkdir(std::string_view rel) const {
  const fs::path p = fs::path(path_) / rel;
  fs::create_directories(p);
  return p.string();
}

}  // namespace pellomar::testing
