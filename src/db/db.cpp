/*
 * Sets up the store over its connection pool and holds what its operations share: opening and
 * proving a connection, tracing spans, running a statement, and the health and schema checks.
 * Snapshot writes and token takes go through two batchers that call back into the store with a
 * group of items at once. Ping and the schema check each come in a blocking and a callback form;
 * both forms use the same SQL and the same functions to read the answer, so they can't drift
 * apart.
 */
#include "db/db.h"

#include <algorithm>
#include <optional>
#include <string>

#include "common/log.h"
#include "db/tx.h"

namespace pellomar::db {

namespace {

// Snapshot batches written at once, and the most snapshots in one: a few
// statements at once keep the server's cores busy without the contention of
// one insert per caller.
constexpr int kSnapshotLanes = 4;
constexpr std::size_t kSnapshotBatch = 64;
// Token takes: short statements, each of which once held a connection per
// take; two lanes keep one batch gathering while another is written.
constexpr int kTokenLanes = 2;
constexpr std::size_t kTokenBatch = 512;

}  // namespace

MigrationSettings MigrationSettings::FromVariables(const std::map<std::string, std::string, std::less<>>& vars) {
  // A variable set to an empty string counts as unset.
  auto get = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  MigrationSettings s;
  s.seed_password_hash = get("PELLOMAR_SEED_PASSWORD_HASH");
  s.monitor_role = get("PELLOMAR_MONITOR_ROLE");
  s.monitor_password = get("PELLOMAR_MONITOR_PASSWORD");
  return s;
}

// A bucket limit of zero or below is raised to 1.
DB::DB(std::unique_ptr<Pool> pool, DBOptions options)
    : pool_(std::move(pool)),
      tracer_(std::move(options.tracer)),
      clock_(std::move(options.clock)),
      max_buckets_(std::max<std::int64_t>(1, options.max_buckets)) {
  // Filled in here so that the rest of the class can use the tracer and the clock without null
  // checks.
  if (!tracer_) tracer_ = std::make_shared<NoopTracer>();
  if (!clock_) clock_ = std::make_shared<SystemClock>();
  // The callbacks hold this object's address, so it must stay where it is while the batchers live.
  // The key joins user and device, giving snapshots of one device the same key.
  snapshot_writes_ = std::make_unique<Batches<SnapshotWrite>>(
      [this](const Context& ctx, std::span<const SnapshotWrite* const> writes) { return storeSnapshots(ctx, writes); },
      [](const SnapshotWrite& w) { return w.user.String() + '/' + w.device; }, kSnapshotLanes, kSnapshotBatch);
  token_takes_ = std::make_unique<Batches<TokenTake>>(
      [this](const Context& ctx, std::span<const TokenTake* const> takes) { return takeTokens(ctx, takes); },
      [](const TokenTake& t) { return t.key; }, kTokenLanes, kTokenBatch);
}

// Runs before the members are destroyed, so the pool is closed while the batchers still exist.
DB::~DB() { pool_->Close(); }

// Takes a connection and runs a statement before handing the store out, so a wrong address or an
// unreachable server fails here and not at the first real query.
Result<std::unique_ptr<DB>> DB::NewDB(const Context& ctx, std::string_view conn, DBOptions options) {
  auto settings = pg::ParseConnString(conn);
  if (!settings) return Fail(Wrap("parsing database URL", settings.error()));
  // The pool settings are ours alone: ParseConnString dropped any the text held.
  settings->named_statements = !options.pool.transaction_pooler;
  // Reads options.pool before the next line moves the options away.
  auto pool = std::make_unique<Pool>(std::move(*settings), options.pool);
  std::unique_ptr<DB> db(new DB(std::move(pool), std::move(options)));
  auto lease = db->pool_->Acquire(ctx);
  if (!lease) {
    db->pool_->Close();
    return Fail(Wrap("pinging database", lease.error()));
  }
  // On failure the lease is emptied first, so that the connection is given back before the pool
  // closes.
  if (auto one = OnLease(ctx, *lease, "SELECT 1"); !one) {
    *lease = Pool::Lease();
    db->pool_->Close();
    return Fail(Wrap("pinging database", one.error()));
  }
  log::Info("connected to database");
  return db;
}

ScopedSpan DB::span(const Context& ctx, std::string_view operation) const {
  return StartDBSpan(*tracer_, ctx, operation);
}

// Opens no span of its own; callers pass the context of theirs.
Result<pg::Rows> DB::query(const Context& ctx, std::string_view sql, const pg::Params& params) const {
  return pool_->Exec(ctx, sql, params);
}

namespace {

constexpr std::string_view kPing = "SELECT 1";

// Wants exactly one row with a readable integer, but does not compare its value.
Status pingAnswer(const Result<pg::Rows>& rows) {
  if (!rows) return Fail(rows.error());
  if (rows->Count() != 1) return Fail(NoRowsError());
  auto one = rows->Int(0, 0);
  if (!one) return Fail(one.error());
  return {};
}

}  // namespace

Status DB::Ping(const Context& ctx) const {
  auto sp = span(ctx, "Ping");
  return pingAnswer(query(sp.ctx(), kPing));
}

void DB::PingAsync(const Context& ctx, Reactor& reactor, std::function<void(Status)> done) const {
  // Shared because the span must outlive this function, and a std::function can hold only
  // callables that can be copied.
  auto sp = std::make_shared<ScopedSpan>(span(ctx, "Ping"));
  pool_->ExecAsync(sp->ctx(), reactor, std::string(kPing), {},
                   [sp, done = std::move(done)](Result<pg::Rows> rows) mutable {
                     // Ends the span before calling back, so the caller's own work is not timed as
                     // part of the ping.
                     sp.reset();
                     done(pingAnswer(rows));
                   });
}

namespace {

// to_regclass gives NULL for an unknown table where naming it directly would be an error, so a
// fresh database answers false.
constexpr std::string_view kHasMigrations = "SELECT to_regclass('schema_migrations') IS NOT NULL";
// Gives the lowest carried version that the table lacks: carrying {1,2,3} with 1 and 3 recorded
// gives 2. It fails if the table does not exist, so it must run after the check above.
constexpr std::string_view kFirstMissing =
    "SELECT v FROM unnest($1::int[]) v "
    "WHERE NOT EXISTS (SELECT 1 FROM schema_migrations m WHERE m.version = v) ORDER BY v LIMIT 1";

// The version a script's leading digits spell, as the runner reads it.
std::optional<std::int64_t> scriptVersion(std::string_view name) {
  // Reads at most nine digits, which keeps the number within the int[] of the query.
  // "0012_users.sql" gives 12; a name without leading digits, or without an underscore right after
  // them, gives nothing.
  std::size_t i = 0;
  std::int64_t v = 0;
  while (i < name.size() && i < 9 && name[i] >= '0' && name[i] <= '9') v = v * 10 + (name[i++] - '0');
  if (i == 0 || i >= name.size() || name[i] != '_') return std::nullopt;
  return v;
}

// The carried scripts' versions as an SQL array, "{1,2,3}".
std::string carriedVersions() {
  std::string out = "{";
  for (const auto& f : EmbeddedMigrations()) {
    auto v = scriptVersion(f.name);
    // A script without a version is left out, so it can't be reported as missing.
    if (!v) continue;
    if (out.size() > 1) out += ',';
    out += std::to_string(*v);
  }
  return out + "}";
}

// An empty string means the table is there and the check may go on; other text is itself the final
// answer.
Result<std::string> hasMigrationsAnswer(const Result<pg::Rows>& rows) {
  if (!rows) return Fail(Wrap("reading the schema", rows.error()));
  auto has = rows->Count() == 1 ? rows->Bool(0, 0) : Result<bool>(false);
  if (!has) return Fail(Wrap("reading the schema", has.error()));
  return *has ? std::string() : std::string("schema_migrations (never migrated)");
}

Result<std::string> firstMissingAnswer(const Result<pg::Rows>& rows) {
  if (!rows) return Fail(Wrap("reading the schema", rows.error()));
  // No row means every carried version is recorded.
  if (rows->Count() == 0) return std::string();
  auto v = rows->Int(0, 0);
  if (!v) return Fail(Wrap("reading the schema", v.error()));
  // Turns the number back into the script's name, keeping the bare number in case no name matches.
  for (const auto& f : EmbeddedMigrations()) {
    if (scriptVersion(f.name) == *v) return std::string(f.name);
  }
  return std::to_string(*v);
}

}  // namespace

Result<std::string> DB::MissingSchema(const Context& ctx) const {
  auto sp = span(ctx, "MissingSchema");
  auto table = hasMigrationsAnswer(query(sp.ctx(), kHasMigrations));
  // Stops on an error or on a missing table; only an empty answer leads to the second query.
  if (!table || !table->empty()) return table;
  return firstMissingAnswer(query(sp.ctx(), kFirstMissing, pg::Params().Text(carriedVersions())));
}

// Runs the second statement from inside the first one's callback. The store and the reactor are
// held by address, so both must outlive the two statements, and each path calls done once.
void DB::MissingSchemaAsync(const Context& ctx, Reactor& reactor, std::function<void(Result<std::string>)> done) const {
  auto sp = std::make_shared<ScopedSpan>(span(ctx, "MissingSchema"));
  pool_->ExecAsync(sp->ctx(), reactor, std::string(kHasMigrations), {},
                   [this, sp, &reactor, done = std::move(done)](Result<pg::Rows> rows) mutable {
                     auto table = hasMigrationsAnswer(rows);
                     if (!table || !table->empty()) {
                       sp.reset();
                       return done(std::move(table));
                     }
                     // The span stays open across both statements, and done moves on into the
                     // inner callback.
                     pool_->ExecAsync(sp->ctx(), reactor, std::string(kFirstMissing),
                                      pg::Params().Text(carriedVersions()),
                                      [sp, done = std::move(done)](Result<pg::Rows> missing) mutable {
                                        sp.reset();
                                        done(firstMissingAnswer(missing));
                                      });
                   });
}

}  // namespace pellomar::db
