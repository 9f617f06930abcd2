/*
 * Runs single statements on a leased connection and marks the lease broken when the connection can
 * no longer be relied on.
 */
#include "db/tx.h"

#include <chrono>

namespace pellomar::db {

Result<pg::Rows> OnLease(const Context& ctx, Pool::Lease& lease, std::string_view sql, const pg::Params& params) {
  auto out = pg::Exec(ctx, lease.get(), sql, params);
  if (out.broken) lease.MarkBroken();
  return std::move(out.rows);
}

void Cleanup(Pool::Lease& lease, std::string_view sql, const pg::Params& params) {
  // A broken lease is dropped anyway, which ends its transaction and locks.
  if (lease.Broken()) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto out = pg::Exec(ctx, lease.get(), sql, params);
  cancel();
  if (out.broken || !out.rows) lease.MarkBroken();
}

}  // namespace pellomar::db
