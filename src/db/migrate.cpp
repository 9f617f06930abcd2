// Applying the carried migration scripts.
#include <algorithm>
#include <charconv>
#include <vector>

#include "common/log.h"
#include "common/strings.h"
#include "db/db.h"
#include "db/devices.h"
#include "db/months.h"
#include "db/tx.h"

namespace pellomar::db {

namespace {

// Any fixed number serves; it only has to differ from other users of
// advisory locks on the same database.
constexpr std::int64_t kMigrationLockKey = 0x70656c6c6f6d6172;  // "pellomar"

// The version that the leading digits spell when the name starts with
// digits and an underscore.
std::optional<std::string_view> versionPrefix(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
  if (i == 0 || i >= name.size() || name[i] != '_') return std::nullopt;
  return name.substr(0, i);
}

// A statement whose rows are not needed.
Status step(const Context& ctx, Pool::Lease& lease, std::string_view sql, const pg::Params& params = {}) {
  auto out = OnLease(ctx, lease, sql, params);
  if (!out) return Fail(out.error());
  return {};
}

}  // namespace

Status DB::RunMigrations(const Context& ctx, const MigrationSettings& settings) const {
  return RunMigrations(ctx, EmbeddedMigrations(), settings);
}

Status DB::RunMigrations(const Context& ctx, std::span<const MigrationFile> files,
                         const MigrationSettings& settings) const {
  // One connection for the whole run. Every step that reads or writes the
  // schema takes the migration lock inside its own transaction, so the lock
  // ends with the transaction: through a transaction-mode pooler a lock of
  // the session would stay on whichever server connection took it.
  auto lease = pool_->Acquire(ctx);
  if (!lease) return Fail(Wrap("acquiring migration lock", lease.error()));
  const auto lockStep = [&]() -> Status {
    if (auto st = step(ctx, *lease, "SELECT pg_advisory_xact_lock($1)", pg::Params().Int(kMigrationLockKey)); !st) {
      return Fail(Wrap("acquiring migration lock", st.error()));
    }
    return {};
  };
  auto table = InTransaction(ctx, *lease, "creating schema_migrations table", "creating schema_migrations table",
                             [&]() -> Status {
                               if (auto st = lockStep(); !st) return st;
                               if (auto st = step(ctx, *lease,
                                                  "CREATE TABLE IF NOT EXISTS schema_migrations ("
                                                  "version INT PRIMARY KEY, applied_at TIMESTAMPTZ DEFAULT now())");
                                   !st) {
                                 return Fail(Wrap("creating schema_migrations table", st.error()));
                               }
                               return {};
                             });
  if (!table) return table;
  std::vector<MigrationFile> sorted(files.begin(), files.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // Our local days of the last two years and the next few: scripts that
  // sort stored rows into days read them, as the readers count days so.
  std::vector<Instant> local_days;
  const Instant today = StartOfLocalDay(clock_->Now());
  for (int k = -2 * 366; k <= 3; ++k) local_days.push_back(AddLocalDays(today, k));
  const std::string local_days_text = TimeArray(local_days);
  // And the local months that hold those days.
  const std::string local_months_text = TimeArray(LocalMonthBounds(local_days.front(), local_days.back()));

  for (const auto& f : sorted) {
    const std::string name(f.name);
    auto digits = versionPrefix(f.name);
    if (!digits) {
      log::Warn("skipping migration with no version prefix", {{"file", name}});
      continue;
    }
    std::int64_t version = 0;
    auto [p, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), version);
    if (ec != std::errc() || version > 2147483647) {
      return Fail(Wrap(sprintf("checking migration version %s", std::string(*digits)), Error("version out of range")));
    }
    // The script and its record commit together, so a failure between the
    // two cannot leave a script applied but unrecorded.
    const std::string exec_phrase = sprintf("executing migration %s", name);
    const std::string record_phrase = sprintf("recording migration %s", name);
    bool ran = false;
    auto applied = InTransaction(ctx, *lease, exec_phrase, record_phrase, [&]() -> Status {
      // Under the lock, another copy has either applied it or not begun.
      if (auto st = lockStep(); !st) return st;
      auto exists = OnLease(ctx, *lease, "SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE version = $1)",
                            pg::Params().Int(version));
      if (!exists) return Fail(Wrap(sprintf("checking migration version %d", version), exists.error()));
      if (exists->Count() == 1 && exists->Text(0, 0) == "t") return {};
      ran = true;
      // The deployment settings live only as long as this transaction.
      auto st = step(ctx, *lease,
                     "SELECT set_config('pellomar.seed_password_hash', $1, true), "
                     "set_config('pellomar.monitor_role', $2, true), "
                     "set_config('pellomar.monitor_password', $3, true), "
                     "set_config('pellomar.local_days', $4, true), "
                     "set_config('pellomar.local_months', $5, true)",
                     pg::Params()
                         .Text(settings.seed_password_hash.value_or(""))
                         .Text(settings.monitor_role.value_or(""))
                         .Text(settings.monitor_password.value_or(""))
                         .Text(local_days_text)
                         .Text(local_months_text));
      if (!st) return Fail(Wrap(exec_phrase, st.error()));
      // The whole script as one command over the simple query protocol.
      auto script = pg::ExecScript(ctx, lease->get(), f.text);
      if (script.broken) lease->MarkBroken();
      if (!script.rows) return Fail(Wrap(exec_phrase, script.rows.error()));
      if (auto rec =
              step(ctx, *lease, "INSERT INTO schema_migrations (version) VALUES ($1)", pg::Params().Int(version));
          !rec) {
        return Fail(Wrap(record_phrase, rec.error()));
      }
      return {};
    });
    if (!applied) return applied;
    if (!ran) {
      log::Debug("migration already applied", {{"file", name}, {"version", version}});
      continue;
    }
    log::Info("applied migration", {{"file", name}, {"version", version}});
  }
  return {};
}

}  // namespace pellomar::db
