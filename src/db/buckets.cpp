// The rate limits' token buckets, shared by every copy of the service.
#include <algorithm>
#include <cmath>

#include "common/log.h"
#include "db/db.h"

namespace pellomar::db {

namespace {

// A bucket is the instant it is full again (see migration 026): a take is
// allowed while that is at most (burst - 1) / rate seconds ahead, and moves
// it 1 / rate seconds on from the later of itself and now(). The later of
// the two, because a statement that waited for the row's lock may carry an
// earlier now() than the one that held it. A refused take writes nothing.
constexpr std::string_view kTake =
    "INSERT INTO rate_limit_buckets AS b (bucket_key, full_at) "
    "VALUES ($1, now() + interval '1 second' / $2::float8) "
    "ON CONFLICT (bucket_key) DO UPDATE "
    "SET full_at = greatest(b.full_at, now()) + interval '1 second' / $2::float8 "
    "WHERE b.full_at <= now() + interval '1 second' * (($3::float8 - 1) / $2::float8) "
    "RETURNING b.xmax = 0";  // a row made, not updated

// The buckets over the bound that are full soonest go: the least that a
// bucket dropped (a full one, as a missing row is) can change. Rows a take
// holds are left to the next trim.
constexpr std::string_view kTrim =
    "DELETE FROM rate_limit_buckets b USING ("
    "SELECT bucket_key FROM rate_limit_buckets ORDER BY full_at "
    "LIMIT greatest(0, (SELECT count(*) FROM rate_limit_buckets) - $1) "
    "FOR UPDATE SKIP LOCKED) o "
    "WHERE b.bucket_key = o.bucket_key";

}  // namespace

Result<bool> DB::TakeToken(const Context& ctx, std::string_view key, double rate, double burst) const {
  if (!(rate > 0) || !std::isfinite(rate) || !(burst >= 1) || !std::isfinite(burst)) {
    return Fail(Error("taking a rate-limit token: invalid rate or burst", ErrorKind::kInvalidInput));
  }
  auto sp = span(ctx, "TakeToken");
  auto rows = query(sp.ctx(), kTake, pg::Params().Text(key).Double(rate).Double(burst));
  if (!rows) return Fail(Wrap("taking a rate-limit token", rows.error()));
  if (rows->Count() != 1) return false;
  // Trimmed once a hundredth of the bound is new, so that the count and the
  // sort of the table are rare next to the takes.
  const std::int64_t every = std::max<std::int64_t>(1, max_buckets_ / 100);
  if (rows->Bool(0, 0).value_or(false) && buckets_made_.fetch_add(1) + 1 >= every) {
    buckets_made_ = 0;
    if (auto trimmed = query(sp.ctx(), kTrim, pg::Params().Int(max_buckets_)); !trimmed) {
      log::Warn("trimming rate-limit buckets failed", {{"error", trimmed.error()}});
    }
  }
  return true;
}

Result<std::int64_t> DB::SweepBuckets(const Context& ctx, Duration idle) const {
  auto sp = span(ctx, "SweepBuckets");
  auto rows = query(sp.ctx(), "DELETE FROM rate_limit_buckets WHERE full_at < now() - make_interval(secs => $1)",
                    pg::Params().Double(idle.Seconds()));
  if (!rows) return Fail(Wrap("sweeping rate-limit buckets", rows.error()));
  return rows->Affected();
}

}  // namespace pellomar::db
