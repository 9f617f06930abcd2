// Statements on one leased connection, and transactions over them.
#pragma once

#include <string_view>
#include <type_traits>

#include "common/context.h"
#include "common/error.h"
#include "db/pg.h"
#include "db/pool.h"

namespace pellomar::db {

// One statement on a leased connection; a broken connection is not reused.
Result<pg::Rows> OnLease(const Context& ctx, Pool::Lease& lease, std::string_view sql, const pg::Params& params = {});

// A clean-up statement (ROLLBACK, an unlock) that runs even when the
// caller's context has ended, under a short bound of its own, so that no
// transaction or lock stays behind on a connection that goes back to the
// pool. When it fails the connection is dropped instead, which ends both.
void Cleanup(Pool::Lease& lease, std::string_view sql, const pg::Params& params = {});

// BEGIN, `work` (returning a Result or a Status), COMMIT; any failure rolls
// back. A failed BEGIN wraps under begin_phrase, a failed COMMIT under
// commit_phrase; the work's own errors come back as they are.
template <typename Work, typename R = std::invoke_result_t<Work&>>
R InTransaction(const Context& ctx, Pool::Lease& lease, std::string_view begin_phrase, std::string_view commit_phrase,
                Work work) {
  if (auto b = OnLease(ctx, lease, "BEGIN"); !b) return Fail(Wrap(begin_phrase, b.error()));
  R r = work();
  if (!r) {
    Cleanup(lease, "ROLLBACK");
    return r;
  }
  if (auto c = OnLease(ctx, lease, "COMMIT"); !c) {
    Cleanup(lease, "ROLLBACK");
    return Fail(Wrap(commit_phrase, c.error()));
  }
  return r;
}

}  // namespace pellomar::db
