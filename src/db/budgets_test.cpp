/*
 * Exercises the budget, project budget, alert rule and alert log calls of the store against a live
 * database. The fixture gives each test its own user and team, and the store calls are keyed by
 * that team. Tests write through the store and then read back, dropping to raw SQL where a stored
 * value must be seen as it lies in the table or where a state is awkward to reach through the
 * calls. The month test also sets the application's clock by hand, since the log is judged by that
 * clock and not by the time of the run.
 */
#include <cmath>

#include "common/strings.h"
#include "db/testing/test_db.h"

namespace pellomar::db {
namespace {

using testing::StoreTest;

class BudgetsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so it has to
    // be checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = NewUser("budget-owner-" + std::to_string(counter_) + "@example.com");
    team_ = NewTeam(owner_);
    // Advanced only after the address is built, so the next test in this process gets a different
    // one.
    ++counter_;
  }
  UserID owner_;
  TeamID team_;
  // Static because googletest builds a new fixture object for each test; a plain member would
  // start again at 0 and repeat the address.
  static inline int counter_ = 0;
};

TEST_F(BudgetsTest, UpsertKeepsOneRowAndReplacesItsValues) {
  // Read before any upsert: a team without a budget is an error of kind kNoRows, not an empty
  // record, and the kind survives the wrapping text.
  auto missing = db().GetTeamBudget(ctx(), team_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "getting team budget: no rows in result set");
  EXPECT_TRUE(Is(missing.error(), ErrorKind::kNoRows));

  auto first = db().UpsertTeamBudget(ctx(), team_, 500.0, 50.0, std::vector<int>{75, 90, 100});
  ASSERT_OK(first);
  EXPECT_EQ(first->MonthlyBudget, std::optional<double>(500.0));
  EXPECT_EQ(first->AlertThresholds, (Thresholds{std::vector<int>{75, 90, 100}}));

  // The second upsert passes no monthly amount and no thresholds, which shows that it replaces the
  // whole set of values and does not merge them. The ID and creation time must stay, while the
  // update time must move strictly forward.
  auto second = db().UpsertTeamBudget(ctx(), team_, std::nullopt, 12.345, std::nullopt);
  ASSERT_OK(second);
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  EXPECT_GT(second->UpdatedAt, first->UpdatedAt);
  EXPECT_FALSE(second->MonthlyBudget.has_value()) << "an absent amount replaces an earlier one";
  EXPECT_EQ(second->PerMemberBudget, std::optional<double>(12.35));
  EXPECT_FALSE(second->AlertThresholds.has_value()) << "absent thresholds are null, not the column default";

  auto got = db().GetTeamBudget(ctx(), team_);
  ASSERT_OK(got);
  EXPECT_EQ(got->PerMemberBudget, std::optional<double>(12.35));
  EXPECT_FALSE(got->AlertThresholds.has_value());
  // Tells a JSON null from an SQL NULL. Comparing an SQL NULL gives NULL, which bool_and ignores,
  // so the second column would come back NULL and not "t". The count proves that two upserts left
  // a single row.
  auto rows = db().GetPool().Exec(
      ctx(), "SELECT COUNT(*), bool_and(alert_thresholds = 'null'::jsonb) FROM team_budgets WHERE team_id = $1",
      pg::Params().Id(team_));
  ASSERT_OK(rows);
  EXPECT_EQ(rows->Text(0, 0), "1");
  EXPECT_EQ(rows->Text(0, 1), "t");
}

// Amounts keep two decimals, with halves going away from zero on both sides, and must stay below
// 100000000 in size. NaN and the infinities fail as well.
TEST_F(BudgetsTest, AmountsAreRoundedAndBounded) {
  struct Case {
    double amount;
    std::optional<double> stored;  // nullopt: the upsert fails
  };
  const Case cases[] = {
      {12.345, 12.35},
      {-12.345, -12.35},
      {0.004, 0.0},
      {99999999.99, 99999999.99},
      {100000000.0, std::nullopt},
      {-100000000.0, std::nullopt},
      {NAN, std::nullopt},
      {INFINITY, std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = db().UpsertTeamBudget(ctx(), team_, c.amount, std::nullopt, std::nullopt);
    // The amount goes in as the last of the three caps, so the project table is held to the same
    // rounding and limits as the team table.
    auto p = db().UpsertTeamProjectBudget(ctx(), team_, "proj", std::nullopt, std::nullopt, c.amount, std::nullopt);
    // Both upserts must fail together, each with its own prefix; only the prefix is compared
    // because the rest of the message comes from further down.
    if (!c.stored) {
      ASSERT_FALSE(b.has_value()) << c.amount;
      EXPECT_TRUE(HasPrefix(b.error().Message(), "upserting team budget: ")) << b.error().Message();
      ASSERT_FALSE(p.has_value()) << c.amount;
      EXPECT_TRUE(HasPrefix(p.error().Message(), "upserting team project budget: ")) << p.error().Message();
      continue;
    }
    ASSERT_OK(b);
    ASSERT_OK(p);
    EXPECT_EQ(b->MonthlyBudget, c.stored) << c.amount;
    auto list = db().GetTeamProjectBudgets(ctx(), team_);
    ASSERT_OK(list);
    // The loop reuses one project name, so the list stays at one row however many cases have
    // passed.
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].PellomarCap, c.stored) << c.amount;
  }
}

TEST_F(BudgetsTest, ProjectBudgetsByExactNameInTextOrder) {
  ASSERT_OK(db().UpsertTeamProjectBudget(ctx(), team_, "web", 100.0, 5.0, std::nullopt, std::vector<int>{50}));
  ASSERT_OK(db().UpsertTeamProjectBudget(ctx(), team_, "api", std::nullopt, std::nullopt, 1.5, std::nullopt));
  ASSERT_OK(db().UpsertTeamProjectBudget(ctx(), team_, "Web", 1.0, std::nullopt, std::nullopt, std::nullopt));
  // Writes "web" again: the cap goes from 100 to 200, the daily cap of 5 disappears, and the
  // thresholds become an empty list, which must read back as empty and not as absent.
  ASSERT_OK(db().UpsertTeamProjectBudget(ctx(), team_, "web", 200.0, std::nullopt, std::nullopt, std::vector<int>{}));

  auto list = db().GetTeamProjectBudgets(ctx(), team_);
  ASSERT_OK(list);
  std::vector<std::string> names;
  for (const auto& b : *list) names.push_back(b.ProjectName);
  // Upper case sorts first in byte order: 'W' is 0x57, 'a' is 0x61 and 'w' is 0x77. The indexes
  // used below rely on this order.
  EXPECT_EQ(names, (std::vector<std::string>{"Web", "api", "web"}));  // C collation: byte order
  const auto& web = (*list)[2];
  EXPECT_EQ(web.MonthlyCap, std::optional<double>(200.0));
  EXPECT_FALSE(web.DailyCap.has_value());
  EXPECT_EQ(web.AlertThresholds, (Thresholds{std::vector<int>{}}));
  EXPECT_FALSE((*list)[1].AlertThresholds.has_value());
  EXPECT_EQ((*list)[1].PellomarCap, std::optional<double>(1.5));

  // Neither "Web" nor "web" may match "WEB", and deleting nothing is reported as an error.
  auto wrong_case = db().DeleteTeamProjectBudget(ctx(), team_, "WEB");
  ASSERT_FALSE(wrong_case.has_value());
  EXPECT_EQ(wrong_case.error().Message(), "project budget not found");
  ASSERT_OK(db().DeleteTeamProjectBudget(ctx(), team_, "web"));
  // "Web" and "api" remain, so the delete took the exact name alone.
  EXPECT_EQ(db().GetTeamProjectBudgets(ctx(), team_)->size(), 2u);
  auto empty = db().GetTeamProjectBudgets(ctx(), NewTeam(owner_, "no budgets"));
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(BudgetsTest, AlertRulesStayWithinTheirTeam) {
  auto other_team = NewTeam(owner_, "other");
  // Mixes a string, an integer and a nested object. The integer 3 goes in as an integer and comes
  // back as the floating-point 3.0, so callers can't rely on the JSON number type they stored.
  AlertConfig config{{"url", "https://hooks.example/x"}, {"retries", 3}, {"nested", {{"a", true}}}};
  auto rule = db().CreateTeamAlert(ctx(), team_, "budget_threshold", "webhook", config, true);
  ASSERT_OK(rule);
  EXPECT_EQ(rule->TeamID, team_);
  ASSERT_TRUE(rule->Config.has_value());
  EXPECT_EQ(rule->Config->at("url"), "https://hooks.example/x");
  EXPECT_TRUE(rule->Config->at("retries").is_number_float()) << "numbers read back as double precision";
  EXPECT_EQ(rule->Config->at("retries").get<double>(), 3.0);
  EXPECT_TRUE(rule->Enabled);

  // The rule's ID is right but the team is not: the update and the delete must both find nothing,
  // since the ID alone gives no access to a rule.
  auto wrong_team = db().UpdateTeamAlert(ctx(), other_team, rule->ID, "x", "email", {}, false);
  ASSERT_FALSE(wrong_team.has_value());
  EXPECT_EQ(wrong_team.error().Message(), "alert not found");
  auto wrong_delete = db().DeleteTeamAlert(ctx(), other_team, rule->ID);
  ASSERT_FALSE(wrong_delete.has_value());
  EXPECT_EQ(wrong_delete.error().Message(), "alert not found");
  // Reads the rule through its own team to show that the refused calls changed nothing.
  auto still = db().GetTeamAlerts(ctx(), team_);
  ASSERT_OK(still);
  ASSERT_EQ(still->size(), 1u);
  EXPECT_EQ((*still)[0].Channel, "webhook");

  // An empty config replaces the old map and reads back as a present, empty map, unlike the absent
  // map of a stored JSON null.
  ASSERT_OK(db().UpdateTeamAlert(ctx(), team_, rule->ID, "budget_threshold", "email", {}, false));
  auto updated = db().GetTeamAlerts(ctx(), team_);
  ASSERT_OK(updated);
  EXPECT_EQ((*updated)[0].Channel, "email");
  EXPECT_EQ((*updated)[0].Config, std::optional<AlertConfig>(AlertConfig{}));
  EXPECT_FALSE((*updated)[0].Enabled);
  EXPECT_GT((*updated)[0].UpdatedAt, rule->UpdatedAt);

  ASSERT_OK(db().DeleteTeamAlert(ctx(), team_, rule->ID));
  EXPECT_TRUE(db().GetTeamAlerts(ctx(), team_)->empty());
}

TEST_F(BudgetsTest, EnabledRulesOfOneTypeNewestFirst) {
  auto older = db().CreateTeamAlert(ctx(), team_, "budget_threshold", "email", {}, true);
  auto newer = db().CreateTeamAlert(ctx(), team_, "budget_threshold", "webhook", {}, true);
  ASSERT_OK(older);
  ASSERT_OK(newer);
  ASSERT_OK(db().CreateTeamAlert(ctx(), team_, "budget_threshold", "email", {}, false));
  ASSERT_OK(db().CreateTeamAlert(ctx(), team_, "weekly_digest", "email", {}, true));
  auto null_enabled = db().CreateTeamAlert(ctx(), team_, "budget_threshold", "email", {}, true);
  ASSERT_OK(null_enabled);
  // A NULL flag, set here by SQL, must count as disabled in both reads: left out of the enabled
  // list and false in the full one.
  Sql("UPDATE team_alerts SET enabled = NULL WHERE id = $1", pg::Params().Id(null_enabled->ID));
  // Moves the first rule back an hour so that the order does not hang on two inserts made moments
  // apart.
  Sql("UPDATE team_alerts SET created_at = created_at - interval '1 hour' WHERE id = $1", pg::Params().Id(older->ID));
  // A stored JSON null leaves the map absent.
  Sql("UPDATE team_alerts SET config = 'null' WHERE id = $1", pg::Params().Id(newer->ID));

  auto enabled = db().GetEnabledTeamAlerts(ctx(), team_, "budget_threshold");
  ASSERT_OK(enabled);
  // Of the five rules, one is disabled, one has another type and one has a NULL flag, which leaves
  // two.
  ASSERT_EQ(enabled->size(), 2u);
  EXPECT_EQ((*enabled)[0].ID, newer->ID);
  EXPECT_FALSE((*enabled)[0].Config.has_value());
  EXPECT_EQ((*enabled)[1].ID, older->ID);
  auto all = db().GetTeamAlerts(ctx(), team_);
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), 5u);
  for (const auto& a : *all) {
    if (a.ID == null_enabled->ID) {
      EXPECT_FALSE(a.Enabled);
    }
  }
}

TEST_F(BudgetsTest, AlertLogCountsFromTheStartOfTheUTCMonth) {
  auto rule = db().CreateTeamAlert(ctx(), team_, "budget_threshold", "email", {}, true);
  ASSERT_OK(rule);
  // Returns a value, so it cannot use the ASSERT macros; an error is recorded as a failure and
  // then read as false.
  auto fired = [&](int pct) {
    auto r = db().HasAlertFiredThisMonth(ctx(), team_, rule->ID, "budget_threshold", pct);
    EXPECT_OK(r);
    return r.value_or(false);
  };
  // Puts the application's clock on the database's time, so that the month asked about is the one
  // the database is in.
  clock().Set(DbNow());
  EXPECT_FALSE(fired(75));
  ASSERT_OK(db().LogAlertFired(ctx(), team_, rule->ID, "budget_threshold", 75, "75% of budget reached"));
  EXPECT_TRUE(fired(75));
  // The log is kept per threshold: an entry at 75 does not silence 90.
  EXPECT_FALSE(fired(90));

  // Entries at the month's edges, judged by the application's clock.
  const Instant last_second = Instant::FromCivil(2026, 3, 31, 23, 59, 59, 0, 0);
  const Instant first_instant = Instant::FromCivil(2026, 4, 1, 0, 0, 0, 0, 0);
  // With the table emptied, the next call leaves a single entry, so the updates below need no
  // WHERE.
  Sql("DELETE FROM team_alert_log");
  ASSERT_OK(db().LogAlertFired(ctx(), team_, rule->ID, "budget_threshold", 90, "m"));
  Sql("UPDATE team_alert_log SET created_at = $1", pg::Params().Time(last_second));
  struct Case {
    Instant now;
    bool want;
  };
  // A local offset on the clock must not move the UTC month boundary.
  const Case cases[] = {
      {last_second, true},
      {first_instant, false},
      {first_instant.In(-5 * 3600), false},
      {Instant::FromCivil(2026, 3, 1, 0, 0, 0, 0, 0), true},
  };
  // The entry lies at 23:59:59 on 31 March. It counts at that second and also with the clock at 1
  // March, though it is then still ahead of the clock, but not from 1 April on. With the offset of
  // -5 hours the clock shows 19:00 on 31 March, yet in UTC it is already April, so the answer
  // stays false.
  for (const auto& c : cases) {
    clock().Set(c.now);
    EXPECT_EQ(fired(90), c.want) << FormatRFC3339(c.now);
  }
  Sql("UPDATE team_alert_log SET created_at = $1", pg::Params().Time(first_instant));
  clock().Set(first_instant.Add(kHour));
  EXPECT_TRUE(fired(90)) << "an entry at exactly 00:00 UTC on the first counts";

  // Deleting the rule takes its log; a new rule may fire again.
  ASSERT_OK(db().DeleteTeamAlert(ctx(), team_, rule->ID));
  // Counts the whole table, which held only this rule's entry.
  auto count = db().GetPool().Exec(ctx(), "SELECT COUNT(*) FROM team_alert_log");
  ASSERT_OK(count);
  EXPECT_EQ(count->Text(0, 0), "0");
  auto again = db().CreateTeamAlert(ctx(), team_, "budget_threshold", "email", {}, true);
  ASSERT_OK(again);
  EXPECT_NE(again->ID, rule->ID);
}

}  // namespace
}  // namespace pellomar::db
