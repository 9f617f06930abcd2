#include "common/path.h"
#include "common/strings.h"
#include "limits/internal.h"
#include "limits/limits.h"
#include "parser/sqlite_util.h"

namespace pellomar::limits {

namespace {

Result<std::int64_t> countSince(const parser::sqlite::Db& db, std::int64_t since_ms) {
  auto stmt = db.Query("SELECT COUNT(*) FROM ai_code_hashes WHERE createdAt >= ?1");
  if (!stmt) return Fail(stmt.error());
  // An integer, so that SQLite compares numbers with numbers.
  if (auto st = stmt->BindInt64(1, since_ms); !st) return Fail(st.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(NoRowsError());
  return stmt->Int64(0).value_or(0);
}

class CursorChecker final : public internal::LocalChecker {
 public:
  using LocalChecker::LocalChecker;

  std::string Name() const override { return "cursor"; }

  Result<ProviderLimits> Check(const Context& ctx) override {
    const std::string db_path = path::Join({data_dir_, "ai-tracking", "ai-code-tracking.db"});
    if (!path::Exists(db_path)) {
      return Fail(NotFoundError(fmt::sprintf("Cursor tracking database not found at %s", db_path)));
    }
    // Read-only on the plain path; the connection closes at scope end.
    auto db = parser::sqlite::Db::OpenReadOnly(db_path, ctx);
    if (!db) return Fail(Wrap("opening cursor db", db.error()));
    const Instant now = clock_->Now().Local();
    const internal::DayBounds b = internal::LocalDayBounds(now);
    auto today = countSince(*db, b.today.UnixMilli());
    if (!today) return Fail(Wrap("querying today's requests", today.error()));
    auto week = countSince(*db, b.week.UnixMilli());
    if (!week) return Fail(Wrap("querying week's requests", week.error()));

    return result(Activity{.RequestsToday = *today, .RequestsWeek = *week}, now);
  }
};

}  // namespace

std::shared_ptr<Checker> NewCursorChecker(std::string data_dir, std::string plan, std::shared_ptr<const Clock> clock) {
  return std::make_shared<CursorChecker>(std::move(data_dir), std::move(plan), std::move(clock));
}

}  // namespace pellomar::limits
