#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/file.h"
#include "common/path.h"
#include "common/strings.h"
#include "limits/internal.h"
#include "limits/limits.h"

namespace pellomar::limits {

namespace {

struct Counts {
  Instant today;
  Instant week;
  std::int64_t sessions_today = 0;
  std::int64_t sessions_week = 0;

  void add(const struct stat& st) {
    Instant mtime = Instant::FromUnix(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec), 0);
    if (mtime > week) ++sessions_week;
    if (mtime > today) ++sessions_today;
  }
};

bool isRollout(std::string_view name) { return HasSuffix(name, ".jsonl"); }

// Counts the rollouts below the open folder `fd`.
// Each entry is stat-ed at most once, never followed when it is a link, and
// only when its type is unknown or it may be a rollout; folders that cannot
// be listed are skipped.
Status walk(file::UniqueFd fd, const Context& ctx, Counts& c) {
  DIR* d = ::fdopendir(fd.Get());
  if (d == nullptr) return {};
  fd.Release();  // the listing owns it now
  Status result;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    bool known = e->d_type != DT_UNKNOWN;
    if (known && !is_dir && !isRollout(name)) continue;
    if (!is_dir) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
      if (!is_dir) {
        if (isRollout(name)) c.add(st);
        continue;
      }
    }
    if (ctx.Done()) {
      result = Fail(*ctx.Err());
      break;
    }
    file::UniqueFd sub(::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.Valid()) continue;
    if (auto st = walk(std::move(sub), ctx, c); !st) {
      result = st;
      break;
    }
  }
  ::closedir(d);
  return result;
}

class CodexChecker final : public internal::LocalChecker {
 public:
  using LocalChecker::LocalChecker;

  std::string Name() const override { return "codex"; }

  Result<ProviderLimits> Check(const Context& ctx) override {
    const std::string dir = path::Join({data_dir_, "sessions"});
    // A file where a folder is expected counts as missing here too.
    if (const int err = file::StatError(dir); err == ENOENT || err == ENOTDIR) {
      return Fail(NotFoundError(fmt::sprintf("Codex sessions directory not found at %s", dir)));
    }
    const Instant now = clock_->Now().Local();
    const internal::DayBounds b = internal::LocalDayBounds(now);
    Counts c{b.today, b.week};
    // The root is followed when it is a link; nothing below it is.
    if (file::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); fd.Valid()) {
      if (auto w = walk(std::move(fd), ctx, c); !w) return Fail(Wrap("walking codex sessions", w.error()));
    }
    return result(Activity{.SessionsToday = c.sessions_today, .SessionsWeek = c.sessions_week}, now);
  }
};

}  // namespace

std::shared_ptr<Checker> NewCodexChecker(std::string data_dir, std::string plan, std::shared_ptr<const Clock> clock) {
  return std::make_shared<CodexChecker>(std::move(data_dir), std::move(plan), std::move(clock));
}

}  // namespace pellomar::limits
