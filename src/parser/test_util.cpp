/*
 * Gives a test its own folder from construction to destruction, with helpers that fill it and one
 * that copies a whole tree. Setup failures throw, whereas the destructor collects errors in a
 * local code and drops them.
 */
#include "parser/test_util.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace pellomar::parser::testing {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "pellomar-test-XXXXXX").string();
  // mkdtemp creates the folder and replaces the X characters in place, so it needs a writable
  // buffer, and tmpl then holds the real name.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave unreadable folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(std::string_view rel, std::string_view content) const {
  // rel must be relative: joining an absolute path would discard path_.
  fs::path p = fs::path(path_) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("write failed: " + p.string());
  return p.string();
}

std::string TempDir::Mkdir(std::string_view rel) const {
  fs::path p = fs::path(path_) / rel;
  fs::create_directories(p);
  return p.string();
}

void CopyTree(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

}  // namespace pellomar::parser::testing
