// The metrics push and the budget check it starts.
#include <fmt/printf.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <set>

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
// How long an ask waits, at most, for a check of its team to begin.
constexpr auto kAskDeadline = std::chrono::seconds(30);
// A check's own reads; its turn's lease outlasts them, so that no two
// checks of a team overlap while their reads can still run.
constexpr auto kCheckDeadline = std::chrono::seconds(10);
constexpr auto kTurnLease = std::chrono::seconds(15);
// The least wait before a copy looks again at a team whose turn another
// holds.
constexpr auto kTurnPoll = std::chrono::milliseconds(10);
// One alert's delivery, mail or webhook: what a team whose webhook hangs
// costs a try.
constexpr auto kDeliveryDeadline = std::chrono::seconds(5);
// The bound of what a delivery leaves in the store (its claim, given back,
// its log entry).
constexpr auto kRecordDeadline = std::chrono::seconds(10);
// A claim this old with no log entry lost its holder mid-delivery (a copy
// killed, or one whose giving back failed): the claim, the delivery and
// its entry take at most kRecordDeadline + kDeliveryDeadline + kRecordDeadline.
constexpr auto kAbandonedClaim = std::chrono::minutes(1);
static_assert(kAbandonedClaim > 2 * kRecordDeadline + kDeliveryDeadline);

}  // namespace

void TeamHandler::ReceiveMetrics(server::ResponseWriter& w, server::ServerRequest& r) const {
  const Claims* c = ClaimsOf(r);
  if (c == nullptr) return WriteCloudError(w, 401, "unauthorized");
  // A quota per account, all its sync keys together (it may make any number
  // of them), in the buckets every copy shares; taken before the body is
  // read: nothing of a refused push is stored. A quota that cannot be read
  // refuses the push as a store failure does.
  const db::DB& buckets = d_.buckets != nullptr ? *d_.buckets : *d_.db;
  auto took = TakeSharedToken(r.ctx, buckets, "push", c->UserID.String(), d_.settings->push);
  if (!took) {
    if (StoreUnavailable(took.error())) return WriteStoreUnavailable(w, "push quota check", took.error());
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
          done([st](server::ResponseWriter& out) { writeStored(out, st); });
        });
  }
  auto st = d_.db->StoreMetricsSnapshot(r.ctx, user, payload->DeviceID, *doc);
  stored(user, st);
  writeStored(w, st);
}

void TeamHandler::stored(const db::UserID& user, const Status& st) const {
  if (!st) {
    // An outage is logged as it is answered, not once per push.
    if (!StoreUnavailable(st.error())) log::Error("failed to store metrics", {{"error", st.error()}});
    return;
  }
  // Waits in line for a worker when all are busy (each team's asks then
  // fold into its one check that runs or waits); dropped only past the
  // line's bound.
  if (!budget_workers_->Submit([this, user] { CheckBudgetAlerts(user); })) {
    checks_skipped_.fetch_add(1);
  }
}

void TeamHandler::writeStored(server::ResponseWriter& w, const Status& st) {
  if (!st && StoreUnavailable(st.error())) return WriteStoreUnavailable(w, "storing metrics", st.error());
  if (!st) return WriteCloudError(w, 500, "failed to store metrics");
  WriteCloudStatus(w, 201, "status", "synced");
}

void TeamHandler::CheckBudgetAlerts(const db::UserID& user) const {
  checks_run_.fetch_add(1);
  auto [ctx, cancel] = WithTimeout(stopping_.ctx, kCheckDeadline);
  auto teams = d_.db->GetUserTeamIDs(ctx, user);
  cancel();
  if (!teams) return;
  for (const auto& team : *teams) {
    // One worker per team in this copy: a push that finds the team's check
    // running or waiting here leaves its ask to it, never waits itself (a
    // wait would hold a worker that other teams' checks need).
    auto slot = team_checks_->TryBegin(team.String());
    if (!slot) {
      if (hooks_.deferred) hooks_.deferred(team);
      continue;
    }
    do {
      checkWhenDue(slot, team);
    } while (slot.Again());
  }
}

AskStep AskCourse::After(const GateLook& look) {
  if (look.opened) return AskStep::kCheck;
  if (look.closing) return AskStep::kLeave;
  // A check began since the first look; asks that came meanwhile may be
  // older than it or not, so they wait for the next.
  const bool began = looked_ && look.checked_at && (!seen_ || *look.checked_at > *seen_);
  if (began && !look.asked) return AskStep::kServed;
  if (!looked_ || began) {
    looked_ = true;
    seen_ = look.checked_at;
  }
  return AskStep::kWait;
}

void TeamHandler::checkWhenDue(KeyedLocks::Turn& slot, const db::TeamID& team) const {
  auto [ctx, cancel] = WithTimeout(stopping_.ctx, kAskDeadline);
  const std::chrono::microseconds gap = d_.check_gap;
  AskCourse course;
  for (;;) {
    // A handler that goes checks what waits at once, when the turn is free.
    const bool closing_now = closing();
    // Asks from before this look are served by what it finds.
    const bool asked = slot.TakeAsked();
    // The turn and the gate in one statement, which holds no connection
    // after it: a check never holds one while it asks the pool for another.
    auto gate = d_.db->TryOpenCheck(ctx, team, closing_now ? std::chrono::microseconds(0) : gap, kTurnLease);
    if (!gate) {
      if (!ctx.Done()) log::Warn("budget check turn failed", {{"team_id", team.String()}, {"error", gate.error()}});
      break;
    }
    const AskStep step = course.After(
        {.opened = gate->opened, .closing = closing_now, .asked = asked, .checked_at = gate->checked_at});
    if (step == AskStep::kCheck) {
      {
        auto [check_ctx, stop] = WithTimeout(stopping_.ctx, kCheckDeadline);
        runTeamCheck(check_ctx, team);
        stop();
      }
      // Given back at once, so that the next check need not wait out the
      // lease; a turn not given back runs out by itself.
      auto [record, stop] = recordContext();
      if (auto st = d_.db->EndCheckTurn(record, team, *gate->turn_until); !st) {
        log::Warn("failed to end budget check turn", {{"team_id", team.String()}, {"error", st.error()}});
      }
      stop();
      break;
    }
    if (step != AskStep::kWait) break;
    // To the gap's end; a turn held past it (a slow check) is looked at
    // again soon.
    const std::chrono::microseconds wait = std::max<std::chrono::microseconds>(std::min(gate->wait, gap), kTurnPoll);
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

WithCancelResult TeamHandler::recordContext() const {
  auto until = std::chrono::steady_clock::now() + kRecordDeadline;
  {
    MutexLock lock(closing_mu_);
    if (stop_deadline_ && *stop_deadline_ < until) until = *stop_deadline_;
  }
  return WithDeadline(Context::Background(), until);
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
  std::optional<std::string> name;
  std::vector<Delivery> batch;
  for (const int threshold : *budget->AlertThresholds) {
    if (threshold > pct) continue;
    if (!name) {
      auto t = d_.db->GetTeam(ctx, team);
      name = t ? t->Name : "your team";
    }
    const std::string message =
        fmt::sprintf("Budget Alert: %s has reached %d%% of its $%.0f monthly budget ($%.2f spent). Threshold: %d%%.",
                     *name, pct, monthly, spend, threshold);
    for (const auto& rule : *rules) batch.push_back({rule, threshold, message});
  }
  if (batch.empty()) return;
  // On the team's own delivery worker: a slow webhook holds that, not this
  // check's worker. A batch that waits for the team's last one is replaced
  // by this newer one.
  if (!delivery_workers_->Submit(team.String(), [this, team, month_start, batch = std::move(batch)] {
        deliver(team, month_start, batch);
      })) {
    log::Warn("budget alerts dropped: too many teams' deliveries wait", {{"team_id", team.String()}});
  }
}

void TeamHandler::deliver(const db::TeamID& team, const Instant& month_start,
                          const std::vector<Delivery>& batch) const {
  std::set<std::string> failed;
  for (const Delivery& d : batch) {
    // A stop out of time claims nothing more.
    if (stopping_.ctx.Done()) return;
    if (failed.contains(d.rule.ID.String())) continue;
    // Claimed before it is sent, for the same local month as the spend: of
    // all copies that check, one delivers.
    bool claimed = false;
    {
      auto [claim_ctx, stop] = WithTimeout(stopping_.ctx, kRecordDeadline);
      auto got = d_.db->ClaimAlert(claim_ctx, team, d.rule.ID, kBudgetThreshold, d.threshold, month_start,
                                   kAbandonedClaim);
      stop();
      claimed = got && *got;
    }
    if (!claimed) continue;
    auto [send_ctx, stop] = WithTimeout(stopping_.ctx, kDeliveryDeadline);
    auto sent = d_.dispatcher->Dispatch(send_ctx, "Pellomar Budget Alert", d.message, d.rule);
    const bool timed_out = send_ctx.Done();
    stop();
    if (!sent) {
      log::Warn("failed to dispatch budget alert", {{"team_id", team.String()},
                                                    {"alert_id", d.rule.ID.String()},
                                                    {"threshold", d.threshold},
                                                    {"error", sent.error()}});
      // A rule whose delivery took all its time leaves its other
      // thresholds to a later check too: its channel would hold them as
      // long. One that answered with a failure is quick to try again.
      if (timed_out) failed.insert(d.rule.ID.String());
      // Given back, so that a later check tries again; one not given back
      // is taken again once abandoned.
      auto [record, stop_record] = recordContext();
      auto back = d_.db->ReleaseAlertClaim(record, team, d.rule.ID, kBudgetThreshold, d.threshold, month_start);
      stop_record();
      if (!back) {
        log::Warn("failed to release alert claim", {{"team_id", team.String()},
                                                    {"alert_id", d.rule.ID.String()},
                                                    {"threshold", d.threshold},
                                                    {"error", back.error()}});
      }
      continue;
    }
    // Sent is sent: logged even when a stop cancelled the rest.
    auto [record, stop_record] = recordContext();
    if (auto st = d_.db->LogAlertFired(record, team, d.rule.ID, kBudgetThreshold, d.threshold, d.message); !st) {
      log::Warn("failed to log alert", {{"error", st.error()}});
    }
    stop_record();
    log::Info("budget alert dispatched", {{"team_id", team.String()},
                                          {"threshold", d.threshold},
                                          {"channel", d.rule.Channel}});
  }
}

}  // namespace pellomar::api::cloud
