/*
 * Checks the usage limits of all providers at once and shares one list of results between callers.
 * CheckAll answers from memory while the list is fresh; otherwise it runs the checkers through
 * runOne, swaps the new list in under the write lock and then saves it to disk. LoadDiskCache
 * fills the same pair, cached_ and cached_at_, from that file, and NewAggregator calls it before
 * handing the object out, so a restart can be answered without a check.
 */
#include <cmath>

#include "common/json_read.h"
#include "common/log.h"
#include "common/parallel.h"
#include "common/path.h"
#include "limits/cache.h"
#include "limits/internal.h"

namespace pellomar::limits {

namespace {

// Served only when made at or before now: a time ahead of the clock (the
// clock was set back) would otherwise freeze the cache.
bool youngerThan(const Instant& at, const Instant& now, Duration age) { return at <= now && now.Sub(at) < age; }

}  // namespace

// The member order in the class matters: cache_path_ is declared before cache_dir_, so it is built
// while the cache_dir parameter still holds its text.
Aggregator::Aggregator(std::vector<std::shared_ptr<Checker>> checkers, std::string plan, std::string cache_dir,
                       std::shared_ptr<const Clock> clock)
    : checkers_(std::move(checkers)),
      plan_(std::move(plan)),
      cache_path_(cache_dir.empty() ? "" : path::Join({cache_dir, "limits-cache.json"})),
      cache_dir_(std::move(cache_dir)),
      clock_(internal::OrSystemClock(std::move(clock))) {}

ProviderLimits Aggregator::runOne(Checker& checker, const Context& ctx) const {
  // Starts as a failure, so a checker that throws leaves this text as its error, while the
  // exception's own text goes to the log alone.
  Result<ProviderLimits> r = Fail("unexpected failure");
  try {
    r = checker.Check(ctx);
  } catch (const std::exception& e) {
    log::Error("usage limit check failed unexpectedly", {{"checker", checker.Name()}, {"error", e.what()}});
  } catch (...) {
    log::Error("usage limit check failed unexpectedly", {{"checker", checker.Name()}});
  }
  if (r) return std::move(*r);
  ProviderLimits failed;
  failed.Provider = checker.Name();
  failed.Plan = plan_;
  failed.Error = r.error().Message();
  failed.FetchedAt = clock_->Now().Local();
  return failed;
}

LimitsList Aggregator::CheckAll(const Context& /*ctx*/) {
  {
    // The lock is not held during the checks: callers that find the list stale together each run
    // them, and the last to finish sets the cache.
    ReaderLock lock(mu_);
    if (cached_ && youngerThan(cached_at_, clock_->Now(), kCacheTTL)) return cached_;
  }
  // The result is shared with every caller for two minutes, so it must not
  // depend on the one caller that happened to find the cache stale.
  auto [check_ctx, cancel] = WithTimeout(Context::Background(), kCheckDeadline.Chrono());
  // Sized up front so that each worker writes its own slot, which needs no lock and keeps checker
  // order.
  std::vector<ProviderLimits> results(checkers_.size());
  // Every checker at once: each mostly waits on its provider. runOne keeps
  // a checker's failure to its own entry.
  const auto workers = static_cast<unsigned>(checkers_.size());
  if (auto st = ParallelForEach(checkers_.size(), {.max_workers = workers},
                                [&](std::size_t i) { results[i] = runOne(*checkers_[i], check_ctx); });
      !st) {
    log::Error("usage limit checks failed unexpectedly", {{"error", st.error()}});
  }
  cancel();
  auto list = std::make_shared<const std::vector<ProviderLimits>>(std::move(results));
  // Taken after the checks, so a slow check of 20 seconds does not shorten the time the list is
  // served.
  const Instant at = clock_->Now().Local();
  {
    WriterLock lock(mu_);
    cached_ = list;
    cached_at_ = at;
  }
  // Outside the lock, so readers do not wait for the disk.
  saveDiskCache(*list, at);
  return list;
}

void Aggregator::saveDiskCache(const std::vector<ProviderLimits>& results, const Instant& at) const {
  if (cache_path_.empty()) return;
  JsonWriter w;
  w.BeginObject().Key("results");
  WriteJson(w, results);
  w.Field("cachedAt", at).EndObject();
  (void)internal::WriteCacheFile(cache_dir_, cache_path_, w.Finish());
}

void Aggregator::LoadDiskCache() {
  if (cache_path_.empty()) return;
  auto doc = internal::ReadCacheFile(cache_path_);
  if (!doc || !doc->is_object()) return;
  std::string at_text;
  if (jsonread::GetString(*doc, "cachedAt", &at_text) != jsonread::Field::kOk) return;
  auto at = ParseRFC3339(at_text);
  const Instant now = clock_->Now();
  // The added nanosecond turns the strict comparison into an inclusive one: a file exactly 600 s
  // old still loads.
  if (!at || !youngerThan(*at, now, kDiskCacheMaxAge + kNanosecond)) return;
  const nlohmann::json* items = nullptr;
  if (jsonread::GetValue(*doc, "results", &items) != jsonread::Field::kOk || !items->is_array()) return;
  std::vector<ProviderLimits> results;
  for (const nlohmann::json& item : *items) {
    auto p = internal::DecodeProviderLimits(item);
    // One bad entry rejects the whole file, as a shorter list would no longer match the checkers.
    if (!p) return;
    results.push_back(std::move(*p));
  }
  {
    WriterLock lock(mu_);
    cached_ = std::make_shared<const std::vector<ProviderLimits>>(std::move(results));
    // The file's time, not the load time: a list 60 s old is served for another 60 s.
    cached_at_ = *at;
  }
  Duration age = now.Sub(*at);
  log::Info("loaded usage limits from disk cache",
            {{"age", Duration(std::chrono::seconds(std::llround(age.Seconds())))}});
}

std::unique_ptr<Aggregator> NewAggregator(std::vector<std::shared_ptr<Checker>> checkers, std::string plan,
                                          std::string cache_dir, std::shared_ptr<const Clock> clock) {
  auto a = std::make_unique<Aggregator>(std::move(checkers), std::move(plan), std::move(cache_dir), std::move(clock));
  a->LoadDiskCache();
  return a;
}

}  // namespace pellomar::limits
