#include "bench/own_db.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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
  std::unique_ptr<OwnDatabase> own(new OwnDatabase());
  own->admin_ = std::move(*admin);
  const std::string name = "pellomar_" + std::string(command) + "_bench_" + std::to_string(::getpid());
  if (auto r = own->admin_->GetPool().Exec(ctx, "CREATE DATABASE \"" + name + "\""); !r) {
    return Fail(Wrap("creating the bench database", r.error()));
  }
  own->name_ = name;  // from here on the destructor drops it
  auto conn = db::pg::ConnStringWithDatabase(url, name);
  if (!conn) return Fail(conn.error());
  auto store = db::DB::NewDB(ctx, *conn);
  if (!store) return Fail(store.error());
  own->store_ = std::move(*store);
  if (auto st = own->store_->RunMigrations(ctx); !st) return Fail(st.error());
  return own;
}

OwnDatabase::~OwnDatabase() {
  store_.reset();
  if (name_.empty()) return;
  if (auto r = admin_->GetPool().Exec(Context::Background(), "DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
      !r) {
    std::fprintf(stderr, "dropping the bench database: %s\n", r.error().Message().c_str());
  }
}

}  // namespace pellomar::bench
