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
// The least wait before a copy looks again at a team whose turn another
// holds.
constexpr auto kTurnPoll = std::chrono::milliseconds(10);
// The bound of what a delivery leaves in the store (its claim given back,
// its log entry).
constexpr auto kRecordDeadline = std::chrono::seconds(10);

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
  cancel();
  if (!teams) return;
  for (const auto& team : *teams) {
    // One worker per team in this copy: a push that finds the team's check
    // running or waiting here leaves its ask to it, never waits itself (a
    // wait would hold a worker that other teams' checks need).
    auto turn = team_checks_->TryBegin(team.String());
    if (!turn) {
      if (hooks_.deferred) hooks_.deferred(team);
      continue;
    }
    do {
      checkWhenDue(turn, team);
    } while (turn.Again());
  }
}

void TeamHandler::checkWhenDue(KeyedLocks::Turn& turn, const db::TeamID& team) const {
  // How long this copy waits, at most, for a check of the team to begin.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kCheckDeadline);
  const std::chrono::microseconds gap = d_.check_gap;
  // The latest start as first seen, after the asks' snapshots were stored: a
  // later one is a check that read them. None: no check yet then.
  bool looked = false;
  std::optional<std::int64_t> seen;
  for (;;) {
    // A handler that goes checks what waits at once, when the turn is free.
    const bool last = closing();
    // Asks from before this look are served by what it finds.
    const bool asked = turn.TakeAsked();
    auto check_turn = d_.db->TryTakeCheckTurn(ctx, team);
    if (!check_turn) break;
    const bool held = check_turn->has_value();
    auto gate = held ? d_.db->OpenCheckGate(ctx, team, last ? std::chrono::microseconds(0) : gap)
                     : d_.db->ReadCheckGate(ctx, team, gap);
    if (!gate) break;
    if (gate->opened) {
      auto [check_ctx, stop] = WithTimeout(Context::Background(), kCheckDeadline);
      runTeamCheck(check_ctx, team);
      stop();
      break;
    }
    if (last) break;
    check_turn->reset();  // not held while this copy waits
    const bool began = looked && gate->checked_at && (!seen || *gate->checked_at > *seen);
    // A check began since the last look; asks that came meanwhile may be
    // older than it or not, so they wait for the next.
    if (began && !asked) break;
    if (!looked || began) {
      looked = true;
      seen = gate->checked_at;
    }
    // To the gap's end; a turn held past it (a slow check) is looked at
    // again soon.
    std::chrono::microseconds wait = std::min(gate->wait, gap);
    if (!held) wait = std::max<std::chrono::microseconds>(wait, kTurnPoll);
    if (hooks_.wait) {
      hooks_.wait(team, wait);
    } else {
      waitGap(std::chrono::steady_clock::now() + wait);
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
      // Claimed before it is sent, for the same local month as the spend:
      // of all copies that check, one delivers.
      auto claimed = d_.db->ClaimAlert(ctx, team, rule.ID, kBudgetThreshold, threshold, month_start);
      if (!claimed || !*claimed) continue;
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
        // Given back, so that a later check tries again: also when the
        // check's deadline is what failed it.
        auto [record, stop] = WithTimeout(Context::Background(), kRecordDeadline);
        auto back = d_.db->ReleaseAlertClaim(record, team, rule.ID, kBudgetThreshold, threshold, month_start);
        stop();
        if (!back) {
          log::Warn("failed to release alert claim", {{"team_id", team.String()},
                                                      {"alert_id", rule.ID.String()},
                                                      {"threshold", threshold},
                                                      {"error", back.error()}});
        }
        continue;
      }
      // Sent is sent: logged even when the check's deadline has passed.
      auto [record, stop] = WithTimeout(Context::Background(), kRecordDeadline);
      if (auto st = d_.db->LogAlertFired(record, team, rule.ID, kBudgetThreshold, threshold, message); !st) {
        log::Warn("failed to log alert", {{"error", st.error()}});
      }
      stop();
      log::Info("budget alert dispatched",
                {{"team_id", team.String()}, {"threshold", threshold}, {"spend_pct", pct}, {"channel", rule.Channel}});
    }
  }
}

}  // namespace pellomar::api::cloud
