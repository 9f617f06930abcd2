// The rate limits' token buckets, shared by every copy of the service.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/log.h"
#include "db/db.h"
#include "db/devices.h"

namespace pellomar::db {

namespace {

// A bucket is the instant it is full again (see migration 026): a take is
// allowed while that is at most (burst - 1) / rate seconds ahead, and moves
// it 1 / rate seconds on from the later of itself and now(). The later of
// the two, because a statement that waited for the row's lock may carry an
// earlier now() than the one that held it. A refused take writes nothing.
// The takes of a batch ($1 keys, $2 rates, $3 bursts, one of each per take,
// no key twice) in the order of their keys, so that two batches lock the
// rows they share in one order. A take allowed returns its key.
constexpr std::string_view kTake =
    "WITH v AS (SELECT * FROM unnest($1::text[], $2::float8[], $3::float8[]) AS v(k, rate, burst)) "
    "INSERT INTO rate_limit_buckets AS b (bucket_key, full_at) "
    "SELECT k, now() + interval '1 second' / rate FROM v "
    "ON CONFLICT (bucket_key) DO UPDATE "
    "SET full_at = greatest(b.full_at, now()) + interval '1 second' / "
    "(SELECT rate FROM v WHERE v.k = EXCLUDED.bucket_key) "
    "WHERE b.full_at <= now() + interval '1 second' * "
    "(SELECT (burst - 1) / rate FROM v WHERE v.k = EXCLUDED.bucket_key) "
    "RETURNING b.bucket_key, b.xmax = 0";  // a row made, not updated

// The buckets over the bound that are full soonest go: the least that a
// bucket dropped (a full one, as a missing row is) can change. Rows a take
// holds are left to the next trim.
constexpr std::string_view kTrim =
    "DELETE FROM rate_limit_buckets b USING ("
    "SELECT bucket_key FROM rate_limit_buckets ORDER BY full_at "
    "LIMIT greatest(0, (SELECT count(*) FROM rate_limit_buckets) - $1) "
    "FOR UPDATE SKIP LOCKED) o "
    "WHERE b.bucket_key = o.bucket_key";

// A double as the shortest text that reads back as it, for an array literal.
void AppendShortestDouble(std::string& out, double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, ec == std::errc() ? end : buf);
}

}  // namespace

Result<bool> DB::TakeToken(const Context& ctx, std::string_view key, double rate, double burst) const {
  if (!(rate > 0) || !std::isfinite(rate) || !(burst >= 1) || !std::isfinite(burst)) {
    return Fail(Error("taking a rate-limit token: invalid rate or burst", ErrorKind::kInvalidInput));
  }
  auto sp = span(ctx, "TakeToken");
  auto took = std::make_shared<bool>(false);
  auto st = token_takes_->Store(sp.ctx(), {std::string(key), rate, burst, took});
  if (!st) return Fail(Wrap("taking a rate-limit token", st.error()));
  return *took;
}

Status DB::takeTokens(const Context& ctx, std::span<const TokenTake* const> takes) const {
  std::vector<const TokenTake*> sorted(takes.begin(), takes.end());
  std::ranges::sort(sorted, [](const TokenTake* x, const TokenTake* y) { return x->key < y->key; });
  std::string keys = "{", rates = "{", bursts = "{";
  for (const TokenTake* t : sorted) {
    if (keys.size() > 1) {
      keys.push_back(',');
      rates.push_back(',');
      bursts.push_back(',');
    }
    AppendArrayText(keys, t->key);
    AppendShortestDouble(rates, t->rate);
    AppendShortestDouble(bursts, t->burst);
    *t->took = false;
  }
  keys.push_back('}');
  rates.push_back('}');
  bursts.push_back('}');
  auto rows = query(ctx, kTake, pg::Params().Text(keys).Text(rates).Text(bursts));
  if (!rows) return Fail(rows.error());
  std::unordered_map<std::string_view, const TokenTake*> by_key;
  for (const TokenTake* t : sorted) by_key.emplace(t->key, t);
  std::int64_t made = 0;
  for (int i = 0; i < rows->Count(); ++i) {
    auto it = by_key.find(rows->Text(i, 0));
    if (it == by_key.end()) continue;
    *it->second->took = true;
    made += rows->Bool(i, 1).value_or(false);
  }
  // Trimmed once a hundredth of the bound is new, so that the count and the
  // sort of the table are rare next to the takes.
  const std::int64_t every = std::max<std::int64_t>(1, max_buckets_ / 100);
  if (made > 0 && buckets_made_.fetch_add(made) + made >= every) {
    buckets_made_ = 0;
    if (auto trimmed = query(ctx, kTrim, pg::Params().Int(max_buckets_)); !trimmed) {
      log::Warn("trimming rate-limit buckets failed", {{"error", trimmed.error()}});
    }
  }
  return {};
}

Result<std::int64_t> DB::SweepBuckets(const Context& ctx, Duration idle) const {
  auto sp = span(ctx, "SweepBuckets");
  auto rows = query(sp.ctx(), "DELETE FROM rate_limit_buckets WHERE full_at < now() - make_interval(secs => $1)",
                    pg::Params().Double(idle.Seconds()));
  if (!rows) return Fail(Wrap("sweeping rate-limit buckets", rows.error()));
  return rows->Affected();
}

}  // namespace pellomar::db
