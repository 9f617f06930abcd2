#include "parser/file_parts.h"

#include <sys/stat.h>

#include <algorithm>

namespace pellomar::parser {

namespace {

std::int64_t nanos(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
}

// Linux stamps file times from its coarse clock, one tick (at most 10 ms)
// apart; the margin leaves room for a tick and a late stat.
constexpr std::int64_t kTickMarginNs = 100'000'000;
constexpr std::int64_t kWholeSecondMarginNs = 2'000'000'000;

}  // namespace

std::optional<FileKey> StatFileKey(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileKey{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim)};
}

bool KeyIsSettled(const FileKey& key, Instant now) {
  const bool whole_seconds = key.mtime_ns % 1000000000 == 0 && key.ctime_ns % 1000000000 == 0;
  const std::int64_t margin = whole_seconds ? kWholeSecondMarginNs : kTickMarginNs;
  // A time ahead of the clock (a clock set back) is never settled.
  return std::max(key.mtime_ns, key.ctime_ns) < SatSub(now.UnixNano(), margin);
}

}  // namespace pellomar::parser
