// The team views (team_views.cpp: dashboard, analytics, optimizations,
// waste, report, digest) and what every view shares, through the real route
// table on the real PostgreSQL store.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/cloud/spend.h"
#include "api/cloud/team_analytics.h"
#include "api/cloud/testing/team.h"
#include "common/testing/scoped_tz.h"
#include "team/snapshot.h"

namespace pellomar::api::cloud {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::BudgetTest;

// Views are asked for before and after two members push, so the same routes show the empty team,
// the sums over both newest documents and the refusal of a caller outside the team.
TEST_F(BudgetTest, ViewsOverNewestSnapshots) {
  const std::string team = budgetTeam("v");
  // ASSERT_EQ returns from the lambda alone, so a refused push is recorded as a failure while the
  // test itself runs on to the views.
  const auto push = [&](const Account& a, const json& doc) {
    ASSERT_EQ(call("POST", "/api/team/metrics", doc.dump(), syncKey(a)).status, 201);
  };
  const std::string base = "/api/team/" + team;
  // Asked before the first push: members without a snapshot are not counted, so memberCount is 0
  // although the team has two people, and a list with nothing in it is null rather than [].
  auto empty = call("GET", base + "/analytics", "", mate_.token);
  EXPECT_EQ(empty.doc["memberCount"], 0);
  EXPECT_TRUE(empty.doc["costByProject"].is_null());
  push(owner_, {{"estimatedCostUsd", 10},
                {"totalMessages", 4},
                {"cacheHitRate", 0.5},
                {"avgSessionDepth", 2},
                {"projectCosts", {{{"name", "web"}, {"cost", 10}, {"sessions", 1}, {"tokens", 5}}}},
                {"toolUsage", {{{"tool", "Read"}, {"count", 3}}}}});
  // The mate leaves out the cache hit rate, session depth and tools. Their project costs add up to
  // 6 against an estimated cost of 5, which tells apart the two sources a total could be built
  // from.
  push(mate_, {{"estimatedCostUsd", 5},
               {"projectCosts",
                {{{"name", "web"}, {"cost", 5}, {"sessions", 2}, {"tokens", 1}},
                 {{"name", "api"}, {"cost", 1}, {"sessions", 1}, {"tokens", 1}}}}});
  auto a = call("GET", base + "/analytics", "", mate_.token);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc["memberCount"], 2);
  // 10 + 5 from the estimated costs; adding the project costs instead would give 16.
  EXPECT_EQ(a.doc["totalCost"], 15);
  EXPECT_EQ(a.doc["avgCostPerMember"], 7.5);
  // Averaging over both members would give 0.25. The mate's document has no rate, so the owner's
  // 0.5 stands alone.
  EXPECT_EQ(a.doc["avgCacheHitRate"], 0.5) << "an idle member is not averaged";
  // Projects are joined by name across members: cost 10 + 5, sessions 1 + 2, tokens 5 + 1, two
  // members. At 15 it stands ahead of "api" at 1.
  EXPECT_EQ(a.doc["costByProject"][0],
            (json{{"name", "web"}, {"cost", 15}, {"sessions", 3}, {"tokens", 6}, {"members", 2}}));
  EXPECT_EQ(a.doc["costByProject"][1]["name"], "api");
  EXPECT_EQ(a.doc["topProjects"], a.doc["costByProject"]);
  EXPECT_EQ(a.doc["costByMember"][0]["email"], owner_.email);
  // The tool's members figure counts those who used it, here the owner alone, not the size of the
  // team.
  EXPECT_EQ(a.doc["toolUsage"][0], (json{{"tool", "Read"}, {"count", 3}, {"members", 1}}));

  auto dash = call("GET", base + "/dashboard", "", mate_.token);
  ASSERT_EQ(dash.status, 200) << dash.body;
  EXPECT_EQ(dash.doc["members"].size(), 2u);
  EXPECT_EQ(dash.doc["totalCost"], 15);
  EXPECT_EQ(call("GET", base + "/optimizations", "", mate_.token).status, 200);
  // The previews are POST routes, but this one only needs a member's token and the format in the
  // query. Each format has its own shape, told apart here by its keys.
  auto mail = call("POST", base + "/digest/preview?format=email", "", mate_.token);
  ASSERT_EQ(mail.status, 200) << mail.body;
  EXPECT_TRUE(mail.doc.contains("subject") && mail.doc.contains("body"));
  EXPECT_TRUE(call("POST", base + "/digest/preview?format=slack", "", mate_.token).doc.contains("blocks"));
  EXPECT_EQ(call("POST", base + "/digest/preview", "", mate_.token).status, 200);
  // Signed in but never joined to the team, so the token is valid and the refusal has to come from
  // the membership check in each view.
  auto stranger = signUp("viewer@t.example");
  for (const std::string route : {"/dashboard", "/optimizations", "/analytics"}) {
    EXPECT_EQ(call("GET", base + route, "", stranger.token).Error(), "not a team member") << route;
  }
  EXPECT_EQ(call("POST", base + "/digest/preview", "", stranger.token).Error(), "not a team member");
}

// The month-on-month change comes from stored history, while the project lists come from the
// newest document, so the test sets up both before it reads the report as JSON and as CSV.
TEST_F(BudgetTest, Report) {
  const std::string team = budgetTeam("r");
  // Last month rose by 10, this month by 5: -50 percent.
  storeSnapshot(owner_, 0, month_.Add(std::chrono::hours(-30)));
  // Snapshots hold running totals, so the zero stored before this one is the base for last month's
  // rise of 10. Repeating 10 just after the month starts adds nothing, and 15 - 10 leaves 5 for
  // this month: (5 - 10) / 10 is -50 percent.
  storeSnapshot(owner_, 10, month_.Add(std::chrono::hours(-2)));
  storeSnapshot(owner_, 10, month_.Add(std::chrono::hours(2)));
  storeSnapshot(owner_, 15, month_.Add(std::chrono::hours(20)));
  // The push repeats the total of 15, so it brings in the projects without moving the month's
  // rise. One name starts with an equals sign and the other holds a comma, the two cases in which
  // a CSV cell must differ from the plain name.
  ASSERT_EQ(call("POST", "/api/team/metrics",
                 json{{"estimatedCostUsd", 15},
                      {"projectCosts",
                       {{{"name", "=cmd|' /C calc'!A0"}, {"cost", 2}, {"sessions", 1}, {"tokens", 1}},
                        {{"name", "a,b"}, {"cost", 1}, {"sessions", 1}, {"tokens", 1}}}}}
                     .dump(),
                 syncKey(owner_))
                .status,
            201);
  const std::string path = "/api/team/" + team + "/report";
  auto a = call("GET", path, "", mate_.token);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc["momChange"], -50);
  EXPECT_EQ(a.doc["topSavings"], 0);
  // JSON gives the names just as they were pushed, the dearer project first (2 before 1). The
  // changes to cells belong to the CSV form.
  EXPECT_EQ(a.doc["topProjects"], (json{"=cmd|' /C calc'!A0", "a,b"}));
  EXPECT_EQ(a.doc["topSpenders"], json{owner_.email});
  EXPECT_TRUE(a.doc["topModels"].is_null());
  EXPECT_TRUE(call("GET", path + "?format=CSV", "", mate_.token).doc.is_object());

  auto w = call("GET", path + "?format=csv", "", mate_.token);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.HeaderValue("Content-Type"), "text/csv");
  EXPECT_EQ(w.HeaderValue("Content-Disposition"), "attachment; filename=pellomar-report.csv");
  const std::string csv = w.body;
  // The newlines on both sides pin a whole row, so a longer label or a figure with more digits
  // would not match.
  EXPECT_NE(csv.find("\nTotal Cost,15.00\n"), std::string::npos) << csv;
  // A spreadsheet takes a cell that starts with "=" for a formula; the apostrophe put before it
  // makes it plain text.
  EXPECT_NE(csv.find("\n'=cmd|' /C calc'!A0,2.00,1,1\n"), std::string::npos) << csv;
  // Without the quotes the comma in the name would split it into two cells and shift the figures
  // after it by one column.
  EXPECT_NE(csv.find("\n\"a,b\",1.00,1,1\n"), std::string::npos) << csv;
  // Rows end in a bare line feed, which the searches above rely on too.
  EXPECT_EQ(csv.find('\r'), std::string::npos);
}

// Only the first "format" value counts, decoded, in exact letter case.
TEST_F(BudgetTest, ReportAndDigestFormats) {
  const std::string team = budgetTeam("f");
  storeSnapshot(owner_, 1, month_.Add(std::chrono::hours(1)));
  const std::string report = "/api/team/" + team + "/report";
  struct ReportCase {
    std::string query;
    bool csv;
  };
  // "%63" decodes to "c", so "%63sv" is csv. A trailing space, a media type, an empty value or a
  // key in another letter case is no match, and an unmatched format falls back to JSON with status
  // 200 instead of an error.
  const std::vector<ReportCase> reports = {
      {"?format=csv", true},
      {"?format=%63sv", true},
      {"?format=csv&format=json", true},
      {"?format=json&format=csv", false},
      {"?format=CSV", false},
      {"?format=json", false},
      {"", false},
      {"?format=", false},
      {"?format", false},
      {"?format=csv%20", false},
      {"?format=text%2Fcsv", false},
      {"?Format=csv", false},
  };
  for (const auto& c : reports) {
    auto a = call("GET", report + c.query, "", mate_.token);
    EXPECT_EQ(a.status, 200) << c.query << ": " << a.body;
    EXPECT_EQ(a.HeaderValue("Content-Type"), c.csv ? "text/csv" : "application/json") << c.query;
    // The body must agree with the header: the JSON report is an object with totalSpend, and the
    // CSV text is not.
    EXPECT_EQ(a.doc.is_object() && a.doc.contains("totalSpend"), !c.csv) << c.query;
  }

  const std::string preview = "/api/team/" + team + "/digest/preview";
  // The answer without a format is the one that every unknown format below is compared with.
  const auto data = call("POST", preview, "", mate_.token);
  ASSERT_EQ(data.status, 200) << data.body;
  ASSERT_TRUE(data.doc.is_object());
  const auto mail = call("POST", preview + "?format=email", "", mate_.token);
  const auto slack = call("POST", preview + "?format=slack", "", mate_.token);
  ASSERT_TRUE(mail.doc.is_object() && slack.doc.is_object());
  EXPECT_EQ(mail.doc.size(), 2u);
  EXPECT_TRUE(mail.doc.contains("subject") && mail.doc.contains("body"));
  EXPECT_TRUE(slack.doc.contains("text") && slack.doc.contains("blocks"));
  // The table below tells the forms apart by comparing bodies, so it would prove nothing if two of
  // these reference bodies were equal.
  EXPECT_NE(data.body, mail.body);
  EXPECT_NE(data.body, slack.body);
  struct PreviewCase {
    std::string query;
    // Points at one of the three reference answers above, which outlive the table.
    const Answer* like;
  };
  // "%65" decodes to "e". "email%00" decodes to "email" followed by a zero byte, and must not be
  // cut there and taken for email; "formats" is another key, so it leaves the format unset.
  const std::vector<PreviewCase> previews = {
      {"?format=%65mail", &mail},
      {"?format=slack&format=email", &slack},
      {"?format=email&format=slack", &mail},
      {"?format=EMAIL", &data},
      {"?format=Slack", &data},
      {"?format=html", &data},
      {"?format=", &data},
      {"?format", &data},
      {"?format=email%20", &data},
      {"?format=email%00", &data},
      {"?format=json", &data},
      {"?formats=slack", &data},
  };
  for (const auto& c : previews) {
    auto a = call("POST", preview + c.query, "", mate_.token);
    EXPECT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.HeaderValue("Content-Type"), "application/json") << c.query;
    // Whole bodies are compared, so repeated requests over unchanged data have to answer byte for
    // byte the same.
    EXPECT_EQ(a.body, c.like->body) << c.query;
  }
}

// The totals of the waste view are checked against its own alerts, so this test holds whatever
// alerts the seeded month gives rise to.
TEST_F(BudgetTest, WasteFromThirtyDays) {
  const std::string team = budgetTeam("w");
  const std::string path = "/api/team/" + team + "/waste";
  // With no snapshots the list is [] and not null, unlike the empty lists of the analytics view,
  // and the body ends in a newline.
  EXPECT_EQ(call("GET", path, "", mate_.token).body, "{\"alerts\":[],\"totalSavings\":0,\"membersAffected\":0}\n");
  const Instant now = clock_->Now();
  // Members of more than 30 days, so that the whole month is theirs.
  Sql("UPDATE team_members SET joined_at = $2 WHERE team_id = $1",
      db::pg::Params().Id(*db::TeamID::Parse(team)).Time(AddLocalDays(now, -40)));
  // The owner pushed on 3 days (5 snapshots), the newest with two providers.
  for (int back : {5, 5, 4, 2, 2}) storeSnapshot(owner_, 1, AddLocalDays(now, -back));
  storeSnapshot(owner_, 1, AddLocalDays(now, -40));  // outside the 30 days
  // Two providers at 30 each make up the 60 of the total, with only two sessions on the newest
  // day.
  team::MetricsSnapshot newest;
  newest.EstimatedCostUSD = 60;
  newest.TotalSessions = 2;
  newest.ProviderUsage = std::vector<team::ProviderEntry>{{"claude", 1, 30}, {"cursor", 1, 30}};
  // Written straight into the table with its own time, so the day that holds it is rolled up by an
  // explicit call below before the view is read.
  Sql("INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) VALUES ($1, 'dev', $2::jsonb, $3)",
      db::pg::Params()
          .Id(*db::UserID::Parse(owner_.id))
          .Text(*team::EncodeSnapshot(newest))
          .Time(AddLocalDays(now, -1)));
  ASSERT_OK(db().RollUpSnapshotDays(ctx(), LocalDayBounds(AddLocalDays(now, -1), 1)));
  auto a = call("GET", path, "", mate_.token);
  ASSERT_EQ(a.status, 200) << a.body;
  // One member can have several alerts. The set keeps each address once, as membersAffected must,
  // while the savings are added for each alert.
  std::set<std::string> emails;
  double savings = 0;
  for (const auto& alert : a.doc["alerts"]) {
    emails.insert(alert["memberEmail"]);
    savings += alert["monthlySavings"].get<double>();
  }
  EXPECT_EQ(a.doc["membersAffected"], emails.size());
  EXPECT_DOUBLE_EQ(a.doc["totalSavings"].get<double>(), savings);
  EXPECT_EQ(call("GET", path, "", signUp("nowaste@t.example").token).Error(), "not a team member");
}

// Every view answers the same from the day and device rows as from the
// snapshots alone, and the second time (its documents decoded already) as
// the first: two devices per member, gaps, ties at one instant, a fall, both
// daylight-saving changes inside the ranges and a member who joined 20 days
// ago.
TEST_F(BudgetTest, ViewsOverDayRowsMatchTheSnapshots) {
  // Set before the clock and the seeds, because the local days computed from here on depend on the
  // zone. A day on which the clocks change has 23 or 25 hours, so stepping by 24 hours would miss
  // its bounds.
  const pellomar::testing::ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  // 20 March 2026, 15:00 there: 90 days back and the 90 before them hold 8
  // March and 1 November.
  clock_->Set(Instant::FromUnix(1774033200, 0, 0));
  const Instant now = clock_->Now();
  const std::string team = budgetTeam("rollup");
  auto late = signUp("late-rollup@t.example");
  // The third member joins by the invite route, which makes the membership row whose date is moved
  // below.
  const std::string code = call("POST", "/api/team/" + team + "/invites", "", owner_.token).doc["code"];
  ASSERT_EQ(call("POST", "/api/invite/" + code + "/accept", "", late.token).status, 200);
  Sql("UPDATE team_members SET joined_at = $2 WHERE team_id = $1",
      db::pg::Params().Id(*db::TeamID::Parse(team)).Time(AddLocalDays(now, -200)));
  // Must follow the update for the whole team, which would otherwise put this member back to 200
  // days as well.
  Sql("UPDATE team_members SET joined_at = $2 WHERE user_id = $1",
      db::pg::Params().Id(*db::UserID::Parse(late.id)).Time(AddLocalDays(now, -20)));
  // With i = 26 the same instant gets 9.62 and 9.63, a tie. Around i = 50 the total goes from
  // 17.76 (i = 48, as 49 is left out) down to 5.00 and back up to 18.87, so a device's running
  // total falls in the middle of its history. The last i is days_back * 24 / 5, for 200 days 960
  // steps of five hours, which brings the series up to the present day.
  const auto seed = [&](const Account& a, const std::string& device, int days_back, int hour) {
    // Every five hours from the start, one push in nine missing, every
    // thirteenth pushed twice at its instant and every fiftieth a fall.
    Sql("INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) "
        "SELECT $1, $2::varchar, jsonb_build_object('estimatedCostUsd', CASE WHEN i % 50 = 0 THEN i * 0.1 ELSE i * "
        "0.37 END "
        "+ t * 0.01, 'totalSessions', i, 'providerUsage', jsonb_build_array(jsonb_build_object('provider', "
        "$2::varchar, "
        "'sessions', 1, 'cost', i * 0.2))), $3::timestamptz + i * interval '5 hours' "
        "FROM generate_series(0, $4) AS i, generate_series(0, 1) AS t WHERE i % 9 <> 4 AND (t = 0 OR i % 13 = 0)",
        db::pg::Params()
            .Id(*db::UserID::Parse(a.id))
            .Text(device)
            .Time(StartOfLocalDay(AddLocalDays(now, -days_back)).Add(std::chrono::hours(hour)))
            .Int(days_back * 24 / 5));
  };
  for (const auto& who : {owner_, mate_}) {
    // The devices start on different days and two hours apart in the five-hour rhythm, so their
    // pushes alternate and one has history from before the other existed.
    seed(who, "laptop", 200, 1);
    seed(who, "desktop", 150, 3);
  }
  // The laptop starts at 02:00 on the day of joining, while joined_at is 15:00 that day, so some
  // pushes come before the membership and the views must treat them alike from either source.
  seed(late, "laptop", 20, 2);
  seed(late, "desktop", 19, 23);
  // The range starts a day before the oldest seed and runs up to the present day, so that no
  // seeded day before today is left without its row.
  ASSERT_OK(db().RollUpSnapshotDays(ctx(), LocalDayBounds(AddLocalDays(now, -201), 203)));

  const std::string base = "/api/team/" + team;
  // The order matters: the checks below pick out the 90-day costs as index 5 and the budget as
  // index 6.
  std::vector<std::string> paths = {
      "/dashboard", "/analytics", "/optimizations",     "/costs", "/costs?range=7d", "/costs?range=90d",
      "/budget",    "/report",    "/report?format=csv", "/waste"};
  for (const auto& who : {owner_, mate_, late}) paths.push_back("/members/" + who.id + "/detail");
  // The bodies come back in the order of paths, so two runs can be compared index by index. The
  // status uses EXPECT because ASSERT cannot be used in a lambda that returns a value.
  const auto answers = [&] {
    std::vector<std::string> out;
    for (const auto& path : paths) {
      auto a = call("GET", base + path, "", mate_.token);
      EXPECT_EQ(a.status, 200) << path << ": " << a.body;
      out.push_back(a.body);
    }
    return out;
  };
  const auto rolled = answers();
  // Nothing is written between the two runs, so a difference can only come from what the service
  // kept after the first.
  const auto again = answers();
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(again[i], rolled[i]) << paths[i];
  // The day rows are what the views read: a changed row changes the trend.
  Sql("UPDATE metrics_snapshot_days SET last_cost = last_cost + 1000");
  EXPECT_NE(call("GET", base + "/costs?range=90d", "", mate_.token).body, rolled[5]);
  // The month rows are what the budget reads for the month to date.
  Sql("UPDATE metrics_snapshot_months SET last_cost = last_cost + 1000");
  EXPECT_NE(call("GET", base + "/budget", "", mate_.token).body, rolled[6]);
  // Without the day, month and device rows, every figure comes from the
  // snapshots.
  const auto dropRollups = [&] {
    Sql("DELETE FROM metrics_snapshot_days");
    Sql("DELETE FROM metrics_snapshot_months");
    Sql("DELETE FROM metrics_snapshot_devices");
  };
  // This also clears away the rows raised by 1000 above. The answers in rolled were taken before
  // that change, so both sides of the comparison are about the same snapshots.
  dropRollups();
  const auto raw = answers();
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(rolled[i], raw[i]) << paths[i];
  // Days before the cut are dropped from both.
  ASSERT_OK(db().RollUpSnapshotDays(ctx(), LocalDayBounds(AddLocalDays(now, -201), 203)));
  // This handle's clock stands 40 days back and it keeps 100 days, so the cut falls about 140 days
  // before now. That is inside the 90 days that precede the 90-day range, and at 20:00, not at a
  // day's bound.
  auto cut = FixedNowDB(AddLocalDays(now, -40).Add(std::chrono::hours(5)));
  ASSERT_TRUE(cut);
  ASSERT_OK(cut->CleanupOldSnapshots(ctx(), 100));
  // Has to be read before the rows are dropped again, or both runs would answer from the
  // snapshots.
  const auto rolled_after = answers();
  dropRollups();
  const auto raw_after = answers();
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(rolled_after[i], raw_after[i]) << paths[i];
  // Shows that the cleanup took away something a view had used; without this, two equal answers
  // could mean that nothing was deleted.
  EXPECT_NE(rolled_after[5], rolled[5]);
}

// A member's merged document is kept by the snapshots it is made of: after a
// device pushes, gains a device or loses one, every view answers from the
// new documents, as a copy of the service that holds none answers.
TEST_F(BudgetTest, MergedDocumentsFollowTheDevicesNewest) {
  const std::string team = budgetTeam("merged");
  const Instant now = clock_->Now();
  Sql("UPDATE team_members SET joined_at = $2 WHERE team_id = $1",
      db::pg::Params().Id(*db::TeamID::Parse(team)).Time(AddLocalDays(now, -40)));
  // The project is named after the device, so each device leaves its own entry in the merged
  // document and a stale or missing one changes the answers.
  const auto doc = [](const std::string& device, double cost, std::int64_t sessions, const std::string& provider,
                      double provider_cost) {
    team::MetricsSnapshot s;
    s.DeviceID = device;
    s.EstimatedCostUSD = cost;
    s.TotalSessions = sessions;
    s.ProjectCosts = std::vector<team::ProjectCostEntry>{{device, sessions, cost, 10}};
    s.ProviderUsage = std::vector<team::ProviderEntry>{{provider, sessions, provider_cost}};
    return s;
  };
  const std::string base = "/api/team/" + team;
  const std::vector<std::string> paths = {"/analytics", "/optimizations", "/report", "/report?format=csv", "/waste"};
  const auto answers = [&] {
    std::vector<std::string> out;
    for (const auto& path : paths) {
      auto a = call("GET", base + path, "", mate_.token);
      EXPECT_EQ(a.status, 200) << path << ": " << a.body;
      out.push_back(a.body);
    }
    return out;
  };
  // The views' answers now, and those of a fresh copy of the service.
  const auto asAFreshCopy = [&](const std::string& step) {
    // The kept answers must be read first, because serveWith replaces the service. The second run
    // also fills the new service's documents, so the next step again starts from one that holds
    // documents older than the change.
    const auto kept = answers();
    serveWith(testing::UnlimitedSettings("https://team.example"));
    const auto fresh = answers();
    for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(kept[i], fresh[i]) << step << ": " << paths[i];
  };
  // The pair of -1 stands for an owner who is not listed and equals none of the expected figures.
  // Both returns need the same pair type, hence the explicit 64-bit integer.
  const auto owner = [&] {
    auto a = call("GET", base + "/analytics", "", mate_.token);
    for (const auto& m : a.doc["costByMember"]) {
      if (m["email"] == owner_.email) return std::pair{m["cost"].get<double>(), m["sessions"].get<std::int64_t>()};
    }
    return std::pair{-1.0, std::int64_t{-1}};
  };
  // The tools the waste view would have the members give up.
  const auto wasteProviders = [&] {
    std::vector<std::string> out;
    const auto waste = call("GET", base + "/waste", "", mate_.token);
    for (const auto& a : waste.doc["alerts"]) {
      // Other kinds of alert may be present too; they are left out so that the expected lists
      // speak of this kind alone.
      if (a["alertType"] == "duplicate_coverage") {
        out.push_back(a["alertType"].get<std::string>() + ":" + a["provider"].get<std::string>());
      }
    }
    return out;
  };
  using Seen = std::pair<double, std::int64_t>;
  using Alerts = std::vector<std::string>;

  storeDoc(owner_, doc("laptop", 10, 3, "claude", 20), AddLocalDays(now, -3));
  storeDoc(owner_, doc("desktop", 5, 2, "cursor", 15), AddLocalDays(now, -2));
  storeDoc(mate_, doc("phone", 2, 2, "claude", 2), AddLocalDays(now, -2));
  // Laptop and desktop together: 10 + 5 for the cost and 3 + 2 for the sessions.
  EXPECT_EQ(owner(), (Seen{15, 5}));
  // The owner has claude at 20 and cursor at 15 only when both devices are merged, and the cheaper
  // one is named. The mate has a single provider and gets no alert.
  EXPECT_EQ(wasteProviders(), (Alerts{"duplicate_coverage:cursor"}));
  asAFreshCopy("first");

  // A second request after the laptop pushed again: its new document counts.
  storeDoc(owner_, doc("laptop", 30, 6, "claude", 8), AddLocalDays(now, -1));
  // The laptop's new document replaces its old one and is not added to it: 30 + 5 and 6 + 2.
  EXPECT_EQ(owner(), (Seen{35, 8}));
  EXPECT_EQ(wasteProviders(), Alerts{}) << "claude's cost is now under the bound";
  asAFreshCopy("pushed");

  // A third device.
  storeDoc(owner_, doc("tablet", 1, 1, "gemini", 12), now.Add(-std::chrono::hours(5)));
  EXPECT_EQ(owner(), (Seen{36, 9}));
  // Claude at 8 still does not count, but cursor at 15 and gemini at 12 now do, and gemini is the
  // cheaper.
  EXPECT_EQ(wasteProviders(), (Alerts{"duplicate_coverage:gemini"}));
  asAFreshCopy("gained");

  // The desktop's snapshots go, and with them the device.
  for (const char* table :
       {"metrics_snapshots", "metrics_snapshot_days", "metrics_snapshot_months", "metrics_snapshot_devices"}) {
    // The device has to go from the rolled-up rows as well, since the views read those and would
    // go on counting it. A table name cannot be a bound parameter, so it is joined into the text.
    Sql("DELETE FROM " + std::string(table) + " WHERE device_id = 'desktop'");
  }
  // The desktop's share is gone: 36 - 5 and 9 - 2. With cursor gone too, gemini is the only
  // provider above the bound.
  EXPECT_EQ(owner(), (Seen{31, 7}));
  EXPECT_EQ(wasteProviders(), Alerts{});
  asAFreshCopy("lost");
}

// A team of some thousand members: the members' lists are encoded in
// slices, joined in member order as one compact answer; a figure that does
// not encode fails the whole answer; the CSV lists every member in order.
TEST(TeamAnalyticsEncoding, ManyMembersInOrder) {
  TeamAnalytics a;
  for (int i = 0; i < 1000; ++i) {
    const std::string email = "m" + std::to_string(i) + "@x.example";
    // Costs fall from 1000 to 1 as i rises, so list order and cost order are the same, and each
    // member's figures are derived from i so that a swapped or repeated slice shows up.
    a.by_member.push_back({email, 1000.0 - i, i, 2 * i});
    a.efficiency.push_back({email, 0.5, 1.0 * i, 0.25, 0.125, i});
  }
  a.member_count = 1000;
  auto text = EncodeTeamAnalytics(a);
  ASSERT_TRUE(text.has_value());
  const json doc = json::parse(*text);
  // None of the strings put in holds a space, so one found here could only come from formatting.
  EXPECT_EQ(text->find(' '), std::string::npos) << "compact";
  ASSERT_EQ(doc["costByMember"].size(), 1000u);
  ASSERT_EQ(doc["efficiencyByMember"].size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    const auto& m = doc["costByMember"][i];
    // No name was filled in for these members, and the answer gives the email in its place.
    EXPECT_EQ(m, (json{{"email", a.by_member[i].email},
                       {"name", a.by_member[i].email},
                       {"cost", 1000.0 - i},
                       {"sessions", i},
                       {"messages", 2 * i}}))
        << i;
    EXPECT_EQ(doc["efficiencyByMember"][i]["sessionDepth"], 1.0 * i) << i;
  }
  const std::string csv = TeamReportCsv(a, "2026-12-18");
  std::size_t at = 0;
  for (int i = 0; i < 1000; ++i) {
    // Each search starts at the previous hit, so a member listed too early is not found and the
    // order is proved along with the presence. The newline and the comma keep "m1@" from matching
    // inside another cell.
    at = csv.find("\n" + a.by_member[i].email + ",", at);
    ASSERT_NE(at, std::string::npos) << i;
  }
  // JSON has no way to write infinity. Member 700 is far from the start of the list, so the
  // failure has to be carried from its slice to the whole answer.
  a.efficiency[700].output_ratio = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(EncodeTeamAnalytics(a).has_value());
}

// Each machine pushes its own cumulative figures: a member's spend is the sum
// of each device's rise, and their current figures the sum of each device's
// newest snapshot, whichever machine pushed last.
TEST_F(BudgetTest, MemberWithTwoDevices) {
  // Two kinds of figure are kept apart here: spend, the rise within a period, and current totals,
  // the newest snapshot of each device. Each view is checked for the kind it shows.
  const std::string team = budgetTeam("two");
  const auto doc = [](const std::string& device, double cost, std::int64_t sessions, double web) {
    team::MetricsSnapshot s;
    s.DeviceID = device;
    s.EstimatedCostUSD = cost;
    s.TotalSessions = sessions;
    s.TotalMessages = 10 * sessions;
    s.ProjectCosts = std::vector<team::ProjectCostEntry>{{"web", sessions, web, 100}};
    return s;
  };
  const auto at = [&](int hours) { return month_.Add(std::chrono::hours(hours)); };
  // A zero at the start gives the laptop a base, so that its later 40.81 counts in full as a rise.
  storeDoc(owner_, doc("laptop", 0, 1, 0), at(1));
  storeDoc(owner_, doc("laptop", 40.81, 7, 30), at(30));
  // The second machine has done less: its totals are smaller.
  storeDoc(owner_, doc("desktop", 2, 2, 2), at(40));
  storeDoc(owner_, doc("desktop", 2.5, 3, 2.5), at(50));
  storeDoc(mate_, doc("", 1, 1, 1), at(2));  // pushed before devices had ids
  storeDoc(mate_, doc("", 4, 2, 4), at(45));
  const std::string base = "/api/team/" + team;

  auto budget = call("GET", base + "/budget", "", mate_.token);
  ASSERT_EQ(budget.status, 200) << budget.body;
  // The laptop rises by 40.81, the desktop from 2 to 2.5 and the mate from 1 to 4. A device's
  // first total is only its base; read as one series, the owner's step from 40.81 to 2 would look
  // like a fall.
  EXPECT_DOUBLE_EQ(budget.doc["currentSpend"].get<double>(), 40.81 + 0.5 + 3);
  EXPECT_DOUBLE_EQ(budget.doc["perMemberSpend"][owner_.email].get<double>(), 40.81 + 0.5);
  EXPECT_EQ(budget.doc["perMemberSpend"][mate_.email], 3);

  auto costs = call("GET", base + "/costs", "", mate_.token);
  ASSERT_EQ(costs.status, 200) << costs.body;
  EXPECT_DOUBLE_EQ(costs.doc["totalCost"].get<double>(), 40.81 + 0.5 + 3);
  double owner_series = 0;
  // A point need not hold an entry for the owner, so a missing one counts as 0.
  for (const auto& p : costs.doc["points"]) owner_series += p["byMember"].value(owner_.email, 0.0);
  EXPECT_DOUBLE_EQ(owner_series, 40.81 + 0.5);

  auto dash = call("GET", base + "/dashboard", "", mate_.token);
  ASSERT_EQ(dash.status, 200) << dash.body;
  ASSERT_EQ(dash.doc["members"].size(), 2u);
  EXPECT_EQ(dash.doc["members"][0]["email"], owner_.email);
  // A current total, not spend: the desktop's full 2.5 counts here, giving 43.31, where the
  // month's spend is 41.31.
  EXPECT_DOUBLE_EQ(dash.doc["members"][0]["totalCost"].get<double>(), 40.81 + 2.5);
  EXPECT_EQ(dash.doc["members"][0]["totalSessions"], 7 + 3);
  EXPECT_EQ(ParseRFC3339(dash.doc["members"][0]["lastSync"].get<std::string>()), at(50)) << "the newest device's";
  EXPECT_DOUBLE_EQ(dash.doc["totalCost"].get<double>(), 40.81 + 2.5 + 4);
  EXPECT_EQ(dash.doc["totalSessions"], 7 + 3 + 2);

  auto a = call("GET", base + "/analytics", "", mate_.token);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc["memberCount"], 2) << "devices are not members";
  EXPECT_DOUBLE_EQ(a.doc["totalCost"].get<double>(), 40.81 + 2.5 + 4);
  EXPECT_EQ(a.doc["totalSessions"], 12);
  // Ten messages for each of the 7 + 3 + 2 sessions.
  EXPECT_EQ(a.doc["totalMessages"], 120);
  EXPECT_EQ(a.doc["costByMember"][0]["email"], owner_.email);
  EXPECT_DOUBLE_EQ(a.doc["costByMember"][0]["cost"].get<double>(), 40.81 + 2.5);
  EXPECT_EQ(a.doc["costByMember"][0]["sessions"], 10);
  ASSERT_EQ(a.doc["costByProject"].size(), 1u);
  EXPECT_DOUBLE_EQ(a.doc["costByProject"][0]["cost"].get<double>(), 30 + 2.5 + 4);
  // 100 tokens from each of the three newest documents, while the members figure below counts the
  // owner once for two devices.
  EXPECT_EQ(a.doc["costByProject"][0]["tokens"], 300);
  EXPECT_EQ(a.doc["costByProject"][0]["members"], 2);

  auto d = call("GET", base + "/members/" + owner_.id + "/detail", "", mate_.token);
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_DOUBLE_EQ(d.doc["cost"].get<double>(), 40.81 + 2.5);
  EXPECT_EQ(d.doc["sessions"], 10);
  EXPECT_EQ(d.doc["messages"], 100);
  // The ratio is taken after merging, 43.31 over 100 messages, and is not a mean of each device's
  // own ratio.
  EXPECT_DOUBLE_EQ(d.doc["costPerMessage"].get<double>(), (40.81 + 2.5) / 100);
  ASSERT_EQ(d.doc["projectCosts"].size(), 1u);
  EXPECT_DOUBLE_EQ(d.doc["projectCosts"][0]["cost"].get<double>(), 32.5);
  double history = 0;
  for (const auto& p : d.doc["costHistory"]) history += p["totalCost"].get<double>();
  // The history holds the rise of each period, so it adds up to the owner's spend and not to the
  // 43.31 shown as cost.
  EXPECT_DOUBLE_EQ(history, 40.81 + 0.5);

  auto report = call("GET", base + "/report", "", mate_.token);
  ASSERT_EQ(report.status, 200) << report.body;
  EXPECT_DOUBLE_EQ(report.doc["totalSpend"].get<double>(), 40.81 + 2.5 + 4);
  EXPECT_EQ(report.doc["totalSessions"], 12);

  // The month's spend reaches the first threshold only with both devices.
  Sql("UPDATE team_budgets SET monthly_budget = 58 WHERE team_id = $1", db::pg::Params().Id(*db::TeamID::Parse(team)));
  // The webhook's reply is queued first, so that the delivery set off by the check finds one
  // waiting.
  webhook_->Push({200, {}, "ok"});
  check();
  // 40.81 + 0.5 + 3 is 44.31, and 44.31 / 58 is 76.4 percent, shown as 76.
  EXPECT_EQ(delivered(), std::vector<std::string>{"Budget Alert: Core has reached 76% of its $58 monthly budget "
                                                  "($44.31 spent). Threshold: 75%."});
}

// Every JSON number of a document, with its path.
void collectNumbers(const json& v, const std::string& path, std::vector<std::pair<std::string, json>>& out) {
  // Keys add ".key" and array places add "[i]" on the way down, so {"a":[{"b":1}]} yields
  // ".a[0].b" with 1. The path serves to name the figure in a failure message.
  if (v.is_number()) out.emplace_back(path, v);
  if (v.is_object()) {
    for (const auto& [k, x] : v.items()) collectNumbers(x, path + "." + k, out);
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) collectNumbers(v[i], path + "[" + std::to_string(i) + "]", out);
  }
}

// Members push what they like: counts at the 64-bit limit and costs at the
// edge of a double must leave every team view answering finite figures.
TEST_F(BudgetTest, HugeFiguresKeepEveryViewFinite) {
  const std::string team = budgetTeam("huge");
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Names are repeated within one document, so the sums already pass the limit inside a single
  // device: twice the largest count does not fit in 64 bits, and 1e308 + 1e308 is beyond the
  // largest double, about 1.8e308.
  const auto huge = [&](const std::string& device, double cost) {
    team::MetricsSnapshot s;
    s.DeviceID = device;
    s.TotalSessions = s.TotalMessages = s.TotalInput = s.TotalOutput = s.TotalCache = kMax;
    s.EstimatedCostUSD = s.ProjectedMonthlyUSD = cost;
    s.CacheHitRate = 0.1;
    // A mean that adds the depths before dividing would overflow on this value, though the mean
    // itself is finite.
    s.AvgSessionDepth = 1e308;
    s.ProjectCosts = std::vector<team::ProjectCostEntry>{{"web", kMax, cost, kMax}, {"web", kMax, cost, kMax}};
    s.ModelUsage = std::vector<team::ModelUsageEntry>{{"claude-opus-4-6", kMax, kMax, cost},
                                                      {"claude-3-5-opus-20250131", kMax, kMax, cost}};
    s.ToolUsage = std::vector<team::ToolUsageEntry>{{"Read", kMax}, {"Read", kMax}};
    s.ProviderUsage = std::vector<team::ProviderEntry>{{"claude", kMax, cost}, {"cursor", kMax, cost}};
    return s;
  };
  const auto at = [&](int hours) { return month_.Add(std::chrono::hours(hours)); };
  for (const auto* who : {&owner_, &mate_}) {
    for (const std::string device : {"a", "b"}) {
      // The zero first makes the whole 1e308 a rise, so the views of spend over time overflow in
      // their sums as well as those of current totals.
      storeDoc(*who, huge(device, 0), at(1));
      storeDoc(*who, huge(device, 1e308), at(30));
    }
  }
  // The same through the push route.
  for (const auto* who : {&owner_, &mate_}) {
    // The largest finite double goes through encoding, the route and parsing, and gives each
    // member a third device.
    auto pushed =
        call("POST", "/api/team/metrics", *team::EncodeSnapshot(huge("c", 1.7976931348623157e308)), syncKey(*who));
    ASSERT_EQ(pushed.status, 201) << pushed.body;
  }
  const std::string base = "/api/team/" + team;
  const std::vector<std::pair<std::string, std::string>> views = {
      {"GET", "/dashboard"},
      {"GET", "/analytics"},
      {"GET", "/optimizations"},
      {"GET", "/costs"},
      {"GET", "/costs?range=90d"},
      {"GET", "/members/" + owner_.id + "/detail"},
      {"GET", "/budget"},
      {"GET", "/report"},
      {"GET", "/waste"},
      {"POST", "/digest/preview"},
      {"POST", "/digest/preview?format=email"},
      {"POST", "/digest/preview?format=slack"},
  };
  for (const auto& [method, view] : views) {
    auto a = call(method, base + view, "", mate_.token);
    ASSERT_EQ(a.status, 200) << view << ": " << a.body;
    std::vector<std::pair<std::string, json>> numbers;
    collectNumbers(a.doc, "", numbers);
    // The e-mail and Slack previews carry their figures as text only.
    if (view.find("format=") == std::string::npos) {
      // Guards the loop below, which would pass without checking anything if the answer held no
      // numbers.
      EXPECT_FALSE(numbers.empty()) << view;
    }
    for (const auto& [path, n] : numbers) {
      if (n.is_number_float()) {
        EXPECT_TRUE(std::isfinite(n.get<double>())) << view << path;
        EXPECT_GE(n.get<double>(), 0) << view << path;
      } else if (n.is_number_integer() && !n.is_number_unsigned()) {
        EXPECT_GE(n.get<std::int64_t>(), 0) << view << path;
      }
    }
    // Printed figures: "$inf", "inf%" and the like.
    for (const char* word : {"$inf", "$-inf", "$nan", "inf%", "nan%", "(inf", "(nan", "inf x", "infx"}) {
      EXPECT_EQ(a.body.find(word), std::string::npos) << view << " holds " << word << ": " << a.body;
    }
  }
  auto analytics = call("GET", base + "/analytics", "", mate_.token);
  // Six documents each bring the largest count. The sum stays at that value instead of wrapping to
  // a negative one.
  EXPECT_EQ(analytics.doc["totalSessions"], kMax) << "a sum stops at the limit";
  EXPECT_EQ(analytics.doc["toolUsage"][0]["count"], kMax);
  auto csv = call("GET", base + "/report?format=csv", "", mate_.token);
  ASSERT_EQ(csv.status, 200);
  // The count is written with all its digits; passing through a double would round it to
  // 9223372036854775808.
  EXPECT_NE(csv.body.find("\nTotal Sessions,9223372036854775807\n"), std::string::npos) << csv.body;
  EXPECT_EQ(csv.body.find("inf"), std::string::npos) << csv.body;
  // A minus right after a comma would be a negative figure in a column past the first.
  EXPECT_EQ(csv.body.find(",-"), std::string::npos) << csv.body;
}

}  // namespace
}  // namespace pellomar::api::cloud
