// Writing a recommendation's snippets into a project. The project folder
// comes from a request, so every file is reached through a folder that
// resolves under the working folder, the last component is opened without
// following links, and the old text is never rewritten: only the separator
// and the snippet are appended.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/file.h"
#include "common/mutex.h"
#include "common/path.h"
#include "common/strings.h"
#include "optimizer/optimizer.h"

namespace pellomar::optimizer {

namespace {

// Two applications that meet on one file must not interleave between the
// test and the append.
Mutex gApplyMutex;

// The path with every link resolved; a failure reads "<what>: <reason>".
Result<std::string> realPath(const std::string& p, const std::string& what) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return Fail(file::ErrnoError(what, errno));
  std::string out(r);
  std::free(r);
  return out;
}

bool under(const std::string& root, const std::string& p) {
  if (root == "/") return HasPrefix(p, "/");
  return p == root || HasPrefix(p, root + "/");
}

bool safeTarget(std::string_view target) {
  if (target.empty() || path::IsAbs(target)) return false;
  for (auto part : Split(target, "/")) {
    if (part == "..") return false;
  }
  return true;
}

// An open folder (resolved under the root) and a name in it.
struct Place {
  file::UniqueFd dir;
  std::string name;
};

Result<Place> openPlace(const std::string& root, const std::string& filePath, const std::string& shown) {
  auto dir = realPath(path::Dir(filePath), "open " + shown);
  if (!dir) return Fail(dir.error());
  if (!under(root, *dir)) return Fail(Error("open " + shown + ": folder is outside the working folder"));
  file::UniqueFd fd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return Fail(file::ErrnoError("open " + shown, errno));
  return Place{std::move(fd), path::Base(filePath)};
}

constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Appends one snippet; the error says why it was not applied.
Status applySnippet(const std::string& root, const std::string& project, const ConfigSnippet& s) REQUIRES(gApplyMutex) {
  const std::string shown = path::Join({project, s.TargetFile});
  if (!safeTarget(s.TargetFile))
    return Fail(Error("open " + shown + ": target file must stay inside the project folder"));
  auto place = openPlace(root, shown, shown);
  if (!place) return Fail(place.error());

  file::UniqueFd fd(::openat(place->dir.Get(), place->name.c_str(), kReadFlags));
  bool missing = false;
  if (!fd.Valid() && errno == ELOOP) {
    // A final link is followed only to an existing regular file under the root.
    auto linked = realPath(shown, "open " + shown);
    if (!linked) return Fail(linked.error());
    if (!under(root, *linked)) return Fail(Error("open " + shown + ": link leads outside the working folder"));
    place = openPlace(root, *linked, shown);
    if (!place) return Fail(place.error());
    fd = file::UniqueFd(::openat(place->dir.Get(), place->name.c_str(), kReadFlags));
    if (!fd.Valid()) return Fail(file::ErrnoError("open " + shown, errno));
  } else if (!fd.Valid() && errno == ENOENT) {
    missing = true;
  } else if (!fd.Valid()) {
    return Fail(file::ErrnoError("open " + shown, errno));
  }

  std::string text;
  struct stat st {};
  if (!missing) {
    if (::fstat(fd.Get(), &st) != 0) return Fail(file::ErrnoError("stat " + shown, errno));
    if (!S_ISREG(st.st_mode)) return Fail(Error("open " + shown + ": not a regular file"));
    if (st.st_size > file::kDefaultReadCap) return Fail(Error("read " + shown + ": file too large"));
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd.Get(), text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(file::ErrnoError("read " + shown, errno));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }

  const std::string_view content = s.Content;
  const std::string_view firstLine = content.substr(0, content.find('\n'));
  if (Contains(text, firstLine)) return Fail(Error("snippet already present"));

  std::string add;
  if (!text.empty() && text.back() != '\n') add += '\n';
  add += '\n';
  add += content;
  add += '\n';

  file::UniqueFd out;
  off_t before = 0;
  if (missing) {
    // The umask applies; no folder is made.
    out = file::UniqueFd(
        ::openat(place->dir.Get(), place->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.Valid()) return Fail(file::ErrnoError("open " + shown, errno));
  } else {
    // O_NONBLOCK: a FIFO swapped in since the read must not hang the request.
    out = file::UniqueFd(
        ::openat(place->dir.Get(), place->name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!out.Valid()) return Fail(file::ErrnoError("open " + shown, errno));
    struct stat now {};
    if (::fstat(out.Get(), &now) != 0) return Fail(file::ErrnoError("stat " + shown, errno));
    if (!S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      return Fail(Error("open " + shown + ": file replaced while applying"));
    }
    before = now.st_size;
  }
  std::string_view rest = add;
  while (!rest.empty()) {
    const ssize_t n = ::write(out.Get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      // Leave the file as it was: drop a partial append, or the file we made.
      if (missing) {
        (void)::unlinkat(place->dir.Get(), place->name.c_str(), 0);
      } else {
        (void)::ftruncate(out.Get(), before);
      }
      return Fail(file::ErrnoError("write " + shown, err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::vector<AutoApplyResult>> ApplyOptimization(const std::string& root, const std::string& projectDir,
                                                       const Optimization& opt) {
  if (!opt.AutoApplyable || opt.ConfigSnippets.empty()) {
    return Fail(InvalidInputError(sprintf("optimization %s is not auto-applyable", opt.ID)));
  }
  const std::string rootName = root.empty() ? "." : root;
  auto rootReal = realPath(rootName, "realpath " + rootName);
  if (!rootReal) return Fail(Wrap("resolving the working folder", rootReal.error()));
  const std::string proj = path::IsAbs(projectDir) ? path::Clean(projectDir) : path::Join({*rootReal, projectDir});
  // A folder that does not resolve is checked lexically; its snippets then
  // fail one by one with the system's reason.
  auto projReal = realPath(proj, "realpath " + proj);
  const std::string& base = projReal ? *projReal : proj;
  if (!under(*rootReal, base)) {
    return Fail(InvalidInputError(sprintf("project folder %s is outside the working folder", projectDir)));
  }

  std::vector<AutoApplyResult> results;
  results.reserve(opt.ConfigSnippets.size());
  for (const auto& s : opt.ConfigSnippets) {
    Status applied;
    {
      MutexLock lock(gApplyMutex);
      applied = applySnippet(*rootReal, base, s);
    }
    results.push_back({.OptimizationID = opt.ID,
                       .TargetFile = s.TargetFile,
                       .Applied = applied.has_value(),
                       .Error = applied ? std::string() : applied.error().Message()});
  }
  return results;
}

Result<std::vector<AutoApplyResult>> ApplyOptimization(const std::string& projectDir, const Optimization& opt) {
  return ApplyOptimization(".", projectDir, opt);
}

}  // namespace pellomar::optimizer
