/*
 * Gives a bench a throwaway PostgreSQL database and fills it with accounts. An admin handle on the
 * server in DATABASE_URL creates the database, a second handle opens and migrates it, and the
 * destructor closes the second before the first drops what was made. OnOwnDatabase holds that
 * object around the bench's callback, so the destructor runs after a normal return and after a
 * standard exception alike.
 */
#include "bench/own_db.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "api/cloud/sync_keys.h"

namespace pellomar::bench {

Result<std::unique_ptr<OwnDatabase>> OwnDatabase::Create(std::string_view command) {
  const char* url = std::getenv("DATABASE_URL");
  if (url == nullptr || *url == '\0') return Fail("DATABASE_URL is not set");
  const Context ctx = Context::Background();
  db::DBOptions small;
  small.pool.max_conns = 1;
  small.pool.min_conns = 0;
  auto admin = db::DB::NewDB(ctx, url, small);
  if (!admin) return Fail(admin.error());
  // make_unique cannot reach the private constructor.
  std::unique_ptr<OwnDatabase> own(new OwnDatabase());
  own->admin_ = std::move(*admin);
  // The process id keeps benches running at once apart: command `load` in process 4242 makes
  // pellomar_load_bench_4242.
  const std::string name = "pellomar_" + std::string(command) + "_bench_" + std::to_string(::getpid());
  if (auto r = own->admin_->GetPool().Exec(ctx, "CREATE DATABASE \"" + name + "\""); !r) {
    return Fail(Wrap("creating the bench database", r.error()));
  }
  own->name_ = name;  // from here on the destructor drops it
  auto conn = db::pg::ConnStringWithDatabase(url, name);
  if (!conn) return Fail(conn.error());
  own->conn_ = *conn;
  auto store = db::DB::NewDB(ctx, *conn);
  if (!store) return Fail(store.error());
  own->store_ = std::move(*store);
  if (auto st = own->store_->RunMigrations(ctx); !st) return Fail(st.error());
  return own;
}

OwnDatabase::~OwnDatabase() {
  store_.reset();
  // The name is set once CREATE DATABASE has succeeded, so an empty one means there is nothing to
  // drop.
  if (name_.empty()) return;
  // PELLOMAR_BENCH_KEEP_DB keeps the data for reading it again by hand.
  if (const char* keep = std::getenv("PELLOMAR_BENCH_KEEP_DB"); keep != nullptr && *keep != '\0') {
    std::fprintf(stderr, "kept the bench database %s\n", name_.c_str());
    return;
  }
  // Sent through admin_, as PostgreSQL does not drop the database a session is connected to; FORCE
  // ends sessions still open on it, such as those of handles made from Conn().
  if (auto r = admin_->GetPool().Exec(Context::Background(), "DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
      !r) {
    std::fprintf(stderr, "dropping the bench database: %s\n", r.error().Message().c_str());
  }
}

Result<SeededTeam> SeedTeam(db::DB& store, int members, std::string_view prefix, const std::string& password_hash) {
  const Context ctx = Context::Background();
  SeededTeam out;
  for (int i = 0; i < members; ++i) {
    const std::string n = std::to_string(i);
    auto u = store.CreateUser(ctx, std::string(prefix) + n + "@bench.example", password_hash, "Member " + n);
    if (!u) return Fail(u.error());
    out.users.push_back(*u);
  }
  // Takes users[0] as the owner, so members must be at least 1.
  auto team = store.CreateTeam(ctx, "Bench", out.users[0].ID);
  if (!team) return Fail(team.error());
  out.team = team->ID;
  const Instant expires = SystemClock().Now().AddDate(1, 0, 0);
  for (int i = 0; i < members; ++i) {
    if (i > 0) {
      if (auto st = store.AddTeamMemberByUserID(ctx, out.team, out.users[i].ID); !st) return Fail(st.error());
    }
    auto key = api::cloud::GenerateSyncKeyString();
    if (!key) return Fail(key.error());
    // The store is given the key's hash and its first 12 characters; the full key goes into
    // bearers, at the same index as its user.
    if (auto made =
            store.CreateSyncKey(ctx, out.users[i].ID, api::cloud::HashSyncKey(*key), key->substr(0, 12), expires);
        !made) {
      return Fail(made.error());
    }
    out.bearers.push_back("Bearer " + *key);
  }
  return out;
}

int OnOwnDatabase(std::string_view command, const std::function<int(db::DB&)>& run) {
  auto own = OwnDatabase::Create(command);
  if (!own) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(command.size()), command.data(), own.error().Message().c_str());
    return 1;
  }
  try {
    return run((*own)->Store());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(command.size()), command.data(), e.what());
    return 1;
  }
}

}  // namespace pellomar::bench
