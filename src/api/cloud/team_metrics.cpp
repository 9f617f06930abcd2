// The metrics push and the budget check it starts.
#include <fmt/printf.h>

#include <nlohmann/json.hpp>

#include <cmath>

#include "api/cloud/answers.h"
#include "api/cloud/auth.h"
#include "api/cloud/spend.h"
#include "api/cloud/team.h"
#include "common/log.h"
#include "common/saturate.h"
#include "common/strings.h"
#include "common/task.h"
#include "team/snapshot.h"

namespace pellomar::api::cloud {

namespace {

constexpr std::string_view kBudgetThreshold = "budget_threshold";
constexpr auto kCheckDeadline = std::chrono::seconds(30);

}  // namespace

void TeamHandler::ReceiveMetrics(http::ResponseWriter& w, http::ServerRequest& r) const {
  const Claims* c = ClaimsOf(r);
  if (c == nullptr) return WriteCloudError(w, 401, "unauthorized");
  // A quota per account, all its sync keys together (it may make any number
  // of them), in the buckets every copy shares; taken before the body is
  // read: nothing of a refused push is stored. A quota that cannot be read
  // refuses the push as a store failure does.
  const db::DB& buckets = d_.buckets != nullptr ? *d_.buckets : *d_.db;
  auto took = TakeSharedToken(r.ctx, buckets, "push", c->UserID.String(), d_.settings->push);
  if (!took) {
    log::Error("push quota check failed", {{"error", took.error()}});
    return WriteCloudError(w, 500, "failed to store metrics");
  }
  if (!*took) return WriteCloudError(w, 429, "too many pushes, please try again later");
  auto body = r.Body();
  if (!body) return WriteCloudError(w, 400, "invalid metrics payload");
  auto payload = team::DecodeSnapshot(*body);
  if (!payload) return WriteCloudError(w, 400, "invalid metrics payload");
  // Stored re-encoded: keys the record does not know are dropped.
  auto doc = team::EncodeSnapshot(*payload);
  if (!doc) return WriteCloudError(w, 400, "invalid metrics payload");
  const db::UserID user = c->UserID;
  // The worker goes back while the snapshot waits for its batch: the pushes
  // waiting together, not the workers, then set how many are written at once.
  if (auto done = r.Defer()) {
    return d_.db->StoreMetricsSnapshotAsync(
        r.ctx, user, payload->DeviceID, *doc, [this, user, done = std::move(done)](const Status& st) {
          stored(user, st);
          done([ok = st.has_value()](http::ResponseWriter& out) { writeStored(out, ok); });
        });
  }
  auto st = d_.db->StoreMetricsSnapshot(r.ctx, user, payload->DeviceID, *doc);
  stored(user, st);
  writeStored(w, st.has_value());
}

void TeamHandler::stored(const db::UserID& user, const Status& st) const {
  if (!st) return log::Error("failed to store metrics", {{"error", st.error()}});
  if (!budget_workers_->TrySubmit([this, user] { CheckBudgetAlerts(user); })) {
    checks_skipped_.fetch_add(1);
  }
}

void TeamHandler::writeStored(http::ResponseWriter& w, bool ok) {
  if (!ok) return WriteCloudError(w, 500, "failed to store metrics");
  WriteCloudStatus(w, 201, "status", "synced");
}

void TeamHandler::CheckBudgetAlerts(const db::UserID& user) const {
  checks_run_.fetch_add(1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kCheckDeadline);
  auto teams = d_.db->GetUserTeamIDs(ctx, user);
  if (teams) {
    for (const auto& team : *teams) {
      // One check of a team at a time, so that the log test and the log
      // write of a pair are not interleaved with another check's. A busy
      // team is left to its running check, never waited for: a wait would
      // hold a worker that other teams' checks need.
      auto turn = team_checks_->TryBegin(team.String());
      if (!turn) {
        if (hooks_.deferred) hooks_.deferred(team);
        continue;
      }
      auto began = std::chrono::steady_clock::now();
      runTeamCheck(ctx, team);
      // A run asked for meanwhile stands for a later push: its own deadline.
      // It waits out the gap, so that a team whose members push all the
      // time is checked about once a gap, not back to back: each check reads
      // the team's whole month.
      while (turn.Again()) {
        waitGap(began + d_.check_gap);
        began = std::chrono::steady_clock::now();
        auto [again, stop] = WithTimeout(Context::Background(), kCheckDeadline);
        runTeamCheck(again, team);
        stop();
      }
    }
  }
  cancel();
}

void TeamHandler::runTeamCheck(const Context& ctx, const db::TeamID& team) const {
  if (hooks_.before) hooks_.before(team);
  checkTeam(ctx, team);
}

void TeamHandler::checkTeam(const Context& ctx, const db::TeamID& team) const {
  auto budget = d_.db->GetTeamBudget(ctx, team);
  if (!budget || !budget->MonthlyBudget || !(*budget->MonthlyBudget > 0)) return;
  const double monthly = *budget->MonthlyBudget;
  const Instant now = d_.clock->Now();
  const Instant month_start = LocalMonthStart(now);
  // Both ends included: the store's bound is exclusive and keeps microseconds.
  const Instant bounds[] = {month_start, now.Add(std::chrono::microseconds(1))};
  auto days = d_.db->GetTeamDailyCosts(ctx, team, bounds, db::DayFigures::kEnds);
  if (!days) return;
  const double spend = SpendOf(*days);
  if (!(spend > 0)) return;
  auto rules = d_.db->GetEnabledTeamAlerts(ctx, team, kBudgetThreshold);
  if (!rules || rules->empty()) return;
  const double pct_exact = std::trunc(SatMulF(SatDivF(spend, monthly), 100));
  const int pct = pct_exact > 1e9 ? 1000000000 : static_cast<int>(pct_exact);
  if (!budget->AlertThresholds) return;
  for (const int threshold : *budget->AlertThresholds) {
    if (threshold > pct) continue;
    for (const auto& rule : *rules) {
      // The log is read from the same local month start as the spend.
      auto fired = d_.db->HasAlertFiredSince(ctx, team, rule.ID, kBudgetThreshold, threshold, month_start);
      if (!fired || *fired) continue;
      auto t = d_.db->GetTeam(ctx, team);
      const std::string name = t ? t->Name : "your team";
      const std::string message =
          fmt::sprintf("Budget Alert: %s has reached %d%% of its $%.0f monthly budget ($%.2f spent). Threshold: %d%%.",
                       name, pct, monthly, spend, threshold);
      if (auto st = d_.dispatcher->Dispatch(ctx, "Pellomar Budget Alert", message, rule); !st) {
        log::Warn("failed to dispatch budget alert", {{"team_id", team.String()},
                                                      {"alert_id", rule.ID.String()},
                                                      {"threshold", threshold},
                                                      {"error", st.error()}});
        continue;
      }
      if (auto st = d_.db->LogAlertFired(ctx, team, rule.ID, kBudgetThreshold, threshold, message); !st) {
        log::Warn("failed to log alert", {{"error", st.error()}});
      }
      log::Info("budget alert dispatched",
                {{"team_id", team.String()}, {"threshold", threshold}, {"spend_pct", pct}, {"channel", rule.Channel}});
    }
  }
}

}  // namespace pellomar::api::cloud
