/*
 * Checks the team dashboard by storing snapshots for made-up members and comparing each member's
 * line, the order of the lines and the team totals. Snapshots carry ages relative to the
 * database's time, so which one is a device's newest is fixed by the test and not by the speed of
 * the run. The large-team and odd-figure tests also delete device rows, because the same figures
 * must come out when only the snapshots are left.
 */
#include <algorithm>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "common/json_writer.h"
#include "common/strings.h"
#include "db/devices.h"
#include "db/parts.h"
#include "db/testing/test_db.h"

namespace pellomar::db {
namespace {

using testing::StoreTest;

// Supplies the one step these tests share, storing a document for a user's device at a chosen age.
// The document comes before the age and the device because most calls leave those two at their
// defaults.
class DashboardTest : public StoreTest {
 protected:
  // A push `age` ago (an interval).
  static void push(const UserID& user, std::string_view doc, std::string_view age = "0 seconds",
                   std::string_view device = "dev") {
    // The time is worked out by the database, so ages stay true even if the test machine's clock
    // differs. A failed assertion here leaves only this helper, and the calling test runs on.
    auto at = db().GetPool().Exec(ctx(), "SELECT now() - CAST($1 AS interval)", pg::Params().Text(age));
    ASSERT_OK(at);
    auto t = at->Time(0, 0);
    ASSERT_OK(t);
    StoreAt(user, device, doc, *t);
  }
};

// Expected order: big at 100.25, owner at 12.5, then dropped and never, both at 0 and ordered by
// address.
TEST_F(DashboardTest, MembersFromTheirNewestSnapshotHighestCostFirstTiesByEmail) {
  auto owner = NewUser("dash-owner@example.com", "Owner");
  auto big = NewUser("dash-big@example.com", "Big");
  auto never = NewUser("dash-never@example.com", "Never");
  auto dropped = NewUser("dash-dropped@example.com", "Dropped");
  auto team = NewTeam(owner, "Dash");
  for (const auto& u : {big, never, dropped}) ASSERT_OK(db().AddTeamMemberByUserID(ctx(), team, u));

  push(owner, R"({"estimatedCostUsd": 12.5, "totalSessions": 7})");
  // More sessions than a 32-bit integer holds.
  push(big, R"({"estimatedCostUsd": 100.25, "totalSessions": 3000000000})");
  // The newest snapshot lacks the cost: an older one's cost does not count.
  push(dropped, R"({"estimatedCostUsd": 999, "totalSessions": 1})", "1 hour");
  // A null cost counts as 0. If the read fell back to the hour-old 999, this member would come
  // first.
  push(dropped, R"({"totalSessions": 2, "estimatedCostUsd": null})");

  auto d = db().GetTeamDashboard(ctx(), team);
  ASSERT_OK(d);
  EXPECT_EQ(d->Team.Name, "Dash");
  ASSERT_TRUE(d->Members.has_value());
  ASSERT_EQ(d->Members->size(), 4u);
  const auto& m = *d->Members;
  EXPECT_EQ(m[0].UserID, big);
  EXPECT_EQ(m[0].TotalCost, 100.25);
  EXPECT_EQ(m[0].TotalSessions, 3000000000LL);
  EXPECT_EQ(m[1].Email, "dash-owner@example.com");
  EXPECT_EQ(m[1].TotalSessions, 7);
  // The two members at cost 0 come last, by e-mail address.
  EXPECT_EQ(m[2].UserID, dropped);
  EXPECT_EQ(m[2].TotalSessions, 2);
  EXPECT_EQ(m[3].UserID, never);
  EXPECT_EQ(m[3].TotalSessions, 0);
  // One member has a newest snapshot without a cost and the other has no snapshot at all; both
  // read as 0, not as null.
  for (int i : {2, 3}) EXPECT_EQ(m[i].TotalCost, 0.0);
  // Someone without snapshots still needs a last sync, and the read falls back to the time of
  // joining.
  auto joined =
      db().GetPool().Exec(ctx(), "SELECT joined_at FROM team_members WHERE user_id = $1", pg::Params().Id(never));
  ASSERT_OK(joined);
  EXPECT_EQ(m[3].LastSync, *joined->Time(0, 0)) << "last sync of a member who never pushed is the joining time";
  // 100.25 + 12.5 is exact in binary, so plain equality is enough.
  EXPECT_EQ(d->TotalCost, 112.75);
  EXPECT_EQ(d->TotalSessions, 3000000000LL + 7 + 2);
  // The dashboard read fills in the team, the members and the two totals, and leaves these maps
  // empty.
  EXPECT_TRUE(d->ProjectCosts.empty() && d->ModelUsage.empty() && d->ProviderUsage.empty());
}

TEST_F(DashboardTest, HugeSessionCountsDoNotWrapTheTeamTotal) {
  auto owner = NewUser("huge-owner@example.com");
  auto other = NewUser("huge-other@example.com");
  auto team = NewTeam(owner, "Huge");
  ASSERT_OK(db().AddTeamMemberByUserID(ctx(), team, other));
  // The largest 64-bit count. Adding the other member's 5 in plain arithmetic would overflow, so
  // the total must stay at this limit while the member lines keep their own figures.
  push(owner, R"({"estimatedCostUsd": 2, "totalSessions": 9223372036854775807})");
  push(other, R"({"estimatedCostUsd": 1, "totalSessions": 5})");
  auto d = db().GetTeamDashboard(ctx(), team);
  ASSERT_OK(d);
  ASSERT_EQ(d->Members->size(), 2u);
  EXPECT_EQ((*d->Members)[0].TotalSessions, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ((*d->Members)[1].TotalSessions, 5);
  EXPECT_EQ(d->TotalSessions, std::numeric_limits<std::int64_t>::max());
}

// Each device pushes its own totals: a member's line adds each device's
// newest snapshot, whichever device pushed last.
TEST_F(DashboardTest, MemberFiguresAddEachDevicesNewest) {
  auto owner = NewUser("dev-owner@example.com");
  auto mate = NewUser("dev-mate@example.com");
  auto team = NewTeam(owner, "Devices");
  ASSERT_OK(db().AddTeamMemberByUserID(ctx(), team, mate));
  const auto pushFrom = [&](const UserID& u, std::string_view device, std::string_view doc, std::string_view age) {
    push(u, doc, age, device);
  };
  // The first laptop push is replaced by the second, so its 30 and 5 must not show up in the sums.
  pushFrom(owner, "laptop", R"({"estimatedCostUsd": 30, "totalSessions": 5})", "3 hours");
  pushFrom(owner, "laptop", R"({"estimatedCostUsd": 40.81, "totalSessions": 7})", "2 hours");
  pushFrom(owner, "desktop", R"({"estimatedCostUsd": 2.5, "totalSessions": 3})", "1 hour");
  // An empty device name is a device like the others. Its snapshot is the oldest of the owner's,
  // yet it counts, because being newest is judged per device.
  pushFrom(owner, "", R"({"estimatedCostUsd": 1, "totalSessions": 9223372036854775807})", "4 hours");
  pushFrom(mate, "one", R"({"estimatedCostUsd": 4, "totalSessions": 2})", "5 hours");
  auto d = db().GetTeamDashboard(ctx(), team);
  ASSERT_OK(d);
  ASSERT_EQ(d->Members->size(), 2u);
  const auto& o = (*d->Members)[0];
  EXPECT_EQ(o.UserID, owner);
  // Compared with a small tolerance: the database adds the costs in device order, which is not the
  // order written here, and floating-point sums can differ in the last bits.
  EXPECT_DOUBLE_EQ(o.TotalCost, 40.81 + 2.5 + 1);
  // The three devices add up to the 64-bit limit plus 3 plus 7, which the query cuts back to the
  // limit.
  EXPECT_EQ(o.TotalSessions, std::numeric_limits<std::int64_t>::max()) << "the sum stops at the limit";
  // The owner's latest push is the desktop's, an hour old, although the laptop has the larger
  // figures.
  auto newest = db().GetPool().Exec(ctx(), "SELECT max(created_at) FROM metrics_snapshots WHERE user_id = $1",
                                    pg::Params().Id(owner));
  ASSERT_OK(newest);
  EXPECT_EQ(o.LastSync, *newest->Time(0, 0)) << "the newest of the devices";
  EXPECT_EQ((*d->Members)[1].TotalCost, 4);
  EXPECT_EQ((*d->Members)[1].TotalSessions, 2);
  EXPECT_DOUBLE_EQ(d->TotalCost, 40.81 + 2.5 + 1 + 4);
}

// A team large enough to be read in parts comes in the one statement's
// order: highest cost first, ties (across parts) by e-mail address; members
// with device rows and without, and members who never pushed.
TEST_F(DashboardTest, ALargeTeamInPartsComesHighestCostFirstTiesByEmail) {
  // With fewer than two parts the dashboard takes the single-statement path, and this test would
  // prove nothing about merging parts.
  if (PartCount(300) < 2) GTEST_SKIP() << "one processor: a single part";
  // What the dashboard should show for one member, worked out here without the database.
  struct Want {
    UserID id;
    std::string email;
    double cost = 0;
    std::int64_t sessions = 0;
  };
  const UserID owner = NewUser("big-dash-owner@x.example");
  const TeamID team = NewTeam(owner, "Big");
  std::vector<Want> want = {{owner, "big-dash-owner@x.example"}};
  std::vector<std::string> ids, devices, docs;
  for (int i = 0; i < 300; ++i) {
    // E-mail order far from the members' order and from their ids'.
    Want w{NewUser("big-dash-" + std::to_string((i * 7919) % 1000) + "@x.example"), "", 0, 0};
    w.email = "big-dash-" + std::to_string((i * 7919) % 1000) + "@x.example";
    ASSERT_OK(db().AddTeamMemberByUserID(ctx(), team, w.id));
    // Every fourth member pushes nothing and keeps cost 0 and 0 sessions, joining the ties at the
    // bottom.
    if (i % 4 != 3) {
      // Few distinct costs: many ties, in every part.
      const double a = (i % 5) * 1.5, b = (i % 3) * 0.1;
      // Two devices per member. For i = 4, device a costs 6 with 4 sessions and device b costs 0.1
      // with 2, so the member should show 6.1 and 6.
      for (const auto& [device, c, n] : {std::tuple{"a", a, i}, std::tuple{"b", b, 2}}) {
        ids.push_back(w.id.String());
        devices.emplace_back(device);
        docs.push_back("{\"estimatedCostUsd\": " + std::to_string(c) + ", \"totalSessions\": " + std::to_string(n) +
                       "}");
      }
      w.cost = a + b;
      w.sessions = i + 2;
    }
    want.push_back(std::move(w));
  }
  // Each device's newest, an hour after an older one of another cost.
  Sql("INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) "
      "SELECT t.id, t.device, t.doc::jsonb, now() - interval '1 hour' FROM unnest($1::uuid[], $2::text[], "
      "$3::text[]) AS t(id, device, doc) UNION ALL SELECT t.id, t.device, '{\"estimatedCostUsd\": 1e6}', "
      "now() - interval '2 hours' FROM unnest($1::uuid[], $2::text[]) AS t(id, device)",
      pg::Params().Text(TextArray(ids)).Text(TextArray(devices)).Text(TextArray(docs)));
  auto now = db().GetPool().Exec(ctx(), "SELECT now()");
  ASSERT_OK(now);
  // Taken from the database, whose time also stamped the inserted rows, so the days below are
  // counted from the same moment.
  const Instant at = *now->Time(0, 0);
  // The start of the day two days back and the start of tomorrow. They enclose snapshots one and
  // two hours old even if the test runs just after midnight.
  const Instant days[] = {AddLocalDays(StartOfLocalDay(at), -2), AddLocalDays(StartOfLocalDay(at), 1)};
  ASSERT_OK(db().RollUpSnapshotDays(ctx(), days));
  // Some members without device rows: their devices are found by descents.
  for (std::size_t i = 1; i < want.size(); i += 9) {
    // Goes through every ninth member, starting past the owner, so the deleted rows are spread
    // over the ids and a part can hold members of both kinds. This must follow the roll-up and
    // come before the list is sorted.
    Sql("DELETE FROM metrics_snapshot_devices WHERE user_id = $1", pg::Params().Id(want[i].id));
  }
  // The same order the dashboard promises. Addresses are compared byte by byte, and '@' is above
  // the digits, so a number sorts after a longer one that begins with it: "1@" comes after "10@".
  std::ranges::sort(want, [](const Want& a, const Want& b) {
    if (a.cost != b.cost) return a.cost > b.cost;
    return a.email < b.email;
  });
  auto d = db().GetTeamDashboard(ctx(), team);
  ASSERT_OK(d);
  ASSERT_TRUE(d->Members);
  // A member lost or read twice at the edge between two parts would change this count.
  ASSERT_EQ(d->Members->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const TeamMemberSummary& m = (*d->Members)[i];
    SCOPED_TRACE(::testing::Message() << i << " " << want[i].email);
    EXPECT_EQ(m.Email, want[i].email);
    EXPECT_EQ(m.UserID, want[i].id);
    // Exact equality holds because a line adds just two costs, and the order of two terms does not
    // change a floating-point sum.
    EXPECT_EQ(m.TotalCost, want[i].cost);
    EXPECT_EQ(m.TotalSessions, want[i].sessions);
  }
}

TEST_F(DashboardTest, MissingTeamAndTeamWithoutMembers) {
  // A well-formed ID that no team has, so the failure comes from looking up the team and not from
  // parsing.
  auto missing = db().GetTeamDashboard(ctx(), *TeamID::Parse("66666666-6666-6666-6666-666666666666"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "getting team: no rows in result set");
  EXPECT_TRUE(Is(missing.error(), ErrorKind::kNoRows));

  auto owner = NewUser("empty-owner@example.com");
  auto team = NewTeam(owner, "Empty");
  // The owner is a member too; removing the membership rows leaves a team that exists but has
  // nobody in it.
  Sql("DELETE FROM team_members WHERE team_id = $1", pg::Params().Id(team));
  auto d = db().GetTeamDashboard(ctx(), team);
  ASSERT_OK(d);
  // No members gives an absent list, not an empty one, and the JSON then says null. The maps are
  // still written as empty objects.
  EXPECT_FALSE(d->Members.has_value());
  JsonWriter w;
  WriteJson(w, *d);
  auto json = w.Finish();
  ASSERT_OK(json);
  EXPECT_TRUE(Contains(
      *json, R"("members":null,"totalCost":0,"totalSessions":0,"projectCosts":{},"modelUsage":{},"providerUsage":{})"))
      << *json;
}

// A member's odd figure counts as 0 for that member alone: it neither fails
// the push or the team's read nor reaches the totals, and its text is never
// echoed.
TEST_F(DashboardTest, OneMembersBadFigureCountsAsZeroForThatMemberOnly) {
  struct Case {
    const char* doc;
    double cost;
    std::int64_t sessions;
  };
  // The first seven cases spoil only the cost, the next four only the sessions, and the last one
  // both. Reasons differ: 1e400 and 1e-400 lie outside the range of a double, -1e300 fits but is
  // negative, 1e19 is above the 64-bit limit of about 9.22e18, and 1.5 is not whole.
  const Case cases[] = {
      {R"({"estimatedCostUsd": "oops", "totalSessions": 4})", 0, 4},
      {R"({"estimatedCostUsd": 1e400, "totalSessions": 4})", 0, 4},
      {R"({"estimatedCostUsd": 1e-400, "totalSessions": 4})", 0, 4},
      {R"({"estimatedCostUsd": [1], "totalSessions": 4})", 0, 4},
      {R"({"estimatedCostUsd": "NaN", "totalSessions": 4})", 0, 4},
      {R"({"estimatedCostUsd": "Infinity", "totalSessions": 4})", 0, 4},
      {R"({"estimatedCostUsd": -1e300, "totalSessions": 4})", 0, 4},
      {R"({"estimatedCostUsd": 2, "totalSessions": 1.5})", 2, 0},
      {R"({"estimatedCostUsd": 2, "totalSessions": 1e19})", 2, 0},
      {R"({"estimatedCostUsd": 2, "totalSessions": "12abc"})", 2, 0},
      {R"({"estimatedCostUsd": 2, "totalSessions": -3})", 2, 0},
      {R"({"estimatedCostUsd": {"usd": 1}, "totalSessions": true})", 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    // Numbers the cases so that each gets its own addresses and team.
    const std::string tag = std::to_string(n++);
    auto good = NewUser("odd-good-" + tag + "@example.com", "Good");
    auto odd = NewUser("odd-bad-" + tag + "@example.com", "Odd");
    auto team = NewTeam(good, "Odd " + tag);
    ASSERT_OK(db().AddTeamMemberByUserID(ctx(), team, odd));
    // At 10.5 this member stays first in every case, since the odd member's cost is at most 2.
    push(good, R"({"estimatedCostUsd": 10.5, "totalSessions": 3})");
    ASSERT_OK(db().StoreMetricsSnapshot(ctx(), odd, "dev", c.doc));

    // From the device rows the push wrote, then from the snapshots alone.
    for (const bool rows : {true, false}) {
      SCOPED_TRACE(rows ? "device rows" : "snapshots");
      // Runs on the second pass only. The order of the two passes matters, because the deleted
      // rows are not written again.
      if (!rows) Sql("DELETE FROM metrics_snapshot_devices WHERE user_id IN ($1, $2)", pg::Params().Id(good).Id(odd));
      auto d = db().GetTeamDashboard(ctx(), team);
      ASSERT_OK(d);
      ASSERT_TRUE(d->Members.has_value());
      ASSERT_EQ(d->Members->size(), 2u);
      const auto& first = (*d->Members)[0];
      const auto& second = (*d->Members)[1];
      EXPECT_EQ(first.UserID, good);
      EXPECT_EQ(first.TotalCost, 10.5);
      EXPECT_EQ(first.TotalSessions, 3);
      EXPECT_EQ(second.UserID, odd);
      EXPECT_EQ(second.TotalCost, c.cost);
      EXPECT_EQ(second.TotalSessions, c.sessions);
      // The good member's figures reach the totals untouched, and the odd member adds only what
      // its own line shows.
      EXPECT_EQ(d->TotalCost, 10.5 + c.cost);
      EXPECT_EQ(d->TotalSessions, 3 + c.sessions);
    }
  }
}

}  // namespace
}  // namespace pellomar::db
