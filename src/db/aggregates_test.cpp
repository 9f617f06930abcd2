#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "common/testing/scoped_tz.h"
#include "db/devices.h"
#include "db/months.h"
#include "db/parts.h"
#include "db/testing/test_db.h"

namespace pellomar::db {
namespace {

using testing::StoreTest;

class AggregatesTest : public StoreTest {
 protected:
  // The reads' cells as rows, each with its texts.
  template <typename... Args>
  static Result<std::vector<MemberDayCost>> teamDays(Args&&... args) {
    auto d = db().GetTeamDailyCosts(std::forward<Args>(args)...);
    if (!d) return Fail(d.error());
    return d->Rows();
  }
  template <typename... Args>
  static Result<std::vector<MemberDayCost>> memberDays(Args&&... args) {
    auto d = db().GetMemberDailyCosts(std::forward<Args>(args)...);
    if (!d) return Fail(d.error());
    return d->Rows();
  }
  static void snap(const UserID& u, const std::string& doc, const Instant& at) {
    Sql("INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) VALUES ($1, 'd', $2::jsonb, $3)",
        pg::Params().Id(u).Text(doc).Time(at));
  }
  static std::string cost(double c) { return "{\"estimatedCostUsd\":" + std::to_string(c) + "}"; }
  static void expectSameDays(const std::vector<MemberDayCost>& got, const std::vector<MemberDayCost>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].Device, want[i].Device) << i;
      EXPECT_EQ(got[i].Day, want[i].Day) << i;
      EXPECT_EQ(got[i].First, want[i].First) << i;
      EXPECT_EQ(got[i].Last, want[i].Last) << i;
      EXPECT_EQ(got[i].Max, want[i].Max) << i;
      EXPECT_EQ(got[i].Count, want[i].Count) << i;
    }
  }
  // Every proper month row (one that names a month) holds what the snapshots
  // of its device and month give; a row that names no month is not read.
  static void expectMonthRowsAreTheSnapshots(const UserID& u) {
    auto rows = db().GetPool().Exec(
        ctx(),
        "SELECT x.device_id, x.month_start::text, concat_ws(' ', x.first_at, x.first_cost, x.last_at, x.last_cost, "
        "x.max_cost, x.snapshots), (SELECT concat_ws(' ', min(ms.created_at), "
        "(array_agg(ms.estimated_cost_usd ORDER BY ms.created_at, ms.estimated_cost_usd))[1], max(ms.created_at), "
        "(array_agg(ms.estimated_cost_usd ORDER BY ms.created_at DESC, ms.estimated_cost_usd DESC))[1], "
        "max(ms.estimated_cost_usd), count(*)) FROM metrics_snapshots ms WHERE ms.user_id = x.user_id "
        "AND ms.device_id = x.device_id AND ms.created_at >= x.month_start AND ms.created_at < x.month_end "
        "AND ms.estimated_cost_usd >= 0) FROM metrics_snapshot_months x "
        "WHERE x.user_id = $1 AND x.month_end > x.month_start ORDER BY 1, 2",
        pg::Params().Id(u));
    ASSERT_OK(rows);
    for (int i = 0; i < rows->Count(); ++i) {
      EXPECT_EQ(rows->Text(i, 2), rows->Text(i, 3)) << rows->Text(i, 0) << " " << rows->Text(i, 1);
    }
  }
  // Snapshots of `u`'s `device` from `d0` every so many minutes for `hours`,
  // costs rising by `step` but for a dip every 17th, every 11th left out.
  static void series(const UserID& u, const std::string& device, const Instant& d0, int every_minutes, int hours,
                     double step) {
    Sql("INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) "
        "SELECT $1, $2::varchar, jsonb_build_object('estimatedCostUsd', CASE WHEN i % 17 = 0 THEN i * $5::float8 * 0.5 "
        "ELSE i * $5::float8 END), $3::timestamptz + i * $4::int * interval '1 minute' "
        "FROM generate_series(0, $6::int) AS i WHERE i % 11 <> 3",
        pg::Params().Id(u).Text(device).Time(d0).Int(every_minutes).Double(step).Int(hours * 60 / every_minutes));
  }
  // A month to date over `bounds` (one bucket), both figures, against the
  // snapshots alone.
  static void expectMonthIsTheSnapshots(const TeamID& team, const Instant (&bounds)[2], std::string_view how) {
    for (const auto figures : {DayFigures::kEnds, DayFigures::kAll}) {
      SCOPED_TRACE(::testing::Message() << how << ", " << (figures == DayFigures::kAll ? "all" : "ends"));
      auto got = teamDays(ctx(), team, bounds, figures);
      ASSERT_OK(got);
      auto want = db().GetPool().Exec(
          ctx(),
          "SELECT u.email, ms.device_id, (array_agg(ms.estimated_cost_usd ORDER BY ms.created_at, "
          "ms.estimated_cost_usd))[1], (array_agg(ms.estimated_cost_usd ORDER BY ms.created_at DESC, "
          "ms.estimated_cost_usd DESC))[1], max(ms.estimated_cost_usd), count(*) FROM metrics_snapshots ms "
          "JOIN team_members tm ON tm.user_id = ms.user_id AND tm.team_id = $1 JOIN users u ON u.id = ms.user_id "
          "WHERE ms.estimated_cost_usd >= 0 AND ms.created_at >= $2 AND ms.created_at < $3 "
          "GROUP BY ms.user_id, u.email, ms.device_id ORDER BY ms.user_id, ms.device_id",
          pg::Params().Id(team).Time(bounds[0]).Time(bounds[1]));
      ASSERT_OK(want);
      ASSERT_EQ(got->size(), static_cast<std::size_t>(want->Count()));
      for (int i = 0; i < want->Count(); ++i) {
        const MemberDayCost& c = (*got)[static_cast<std::size_t>(i)];
        SCOPED_TRACE(::testing::Message() << c.Email << " " << c.Device);
        EXPECT_EQ(c.Email, want->Text(i, 0));
        EXPECT_EQ(c.Device, want->Text(i, 1));
        EXPECT_EQ(c.Day, 0);
        EXPECT_EQ(c.First, *want->Double(i, 2));
        EXPECT_EQ(c.Last, *want->Double(i, 3));
        EXPECT_EQ(c.Max, figures == DayFigures::kAll ? *want->Double(i, 4) : 0);
        EXPECT_EQ(c.Count, figures == DayFigures::kAll ? *want->Int(i, 5) : 0);
      }
    }
  }
  // The day reads over `bounds`, both figures, against the snapshots alone.
  static void expectDaysAreTheSnapshots(const TeamID& team, const std::vector<Instant>& bounds) {
    for (const auto figures : {DayFigures::kEnds, DayFigures::kAll}) {
      SCOPED_TRACE(::testing::Message() << bounds.size() - 1 << " buckets, "
                                        << (figures == DayFigures::kAll ? "all" : "ends"));
      auto got = teamDays(ctx(), team, bounds, figures);
      ASSERT_OK(got);
      auto want = db().GetPool().Exec(
          ctx(),
          "SELECT u.email, s.device_id, s.k - 1, (array_agg(s.c ORDER BY s.created_at, s.c))[1], "
          "(array_agg(s.c ORDER BY s.created_at DESC, s.c DESC))[1], max(s.c), count(*) "
          "FROM (SELECT ms.user_id, ms.device_id, ms.created_at, ms.estimated_cost_usd AS c, "
          "width_bucket(ms.created_at, $2::timestamptz[]) AS k FROM metrics_snapshots ms "
          "JOIN team_members tm ON tm.user_id = ms.user_id AND tm.team_id = $1 WHERE ms.estimated_cost_usd >= 0) s "
          "JOIN users u ON u.id = s.user_id WHERE s.k BETWEEN 1 AND $3 "
          "GROUP BY s.user_id, u.email, s.device_id, s.k ORDER BY s.user_id, s.device_id, s.k",
          pg::Params().Id(team).Text(TimeArray(bounds)).Int(static_cast<std::int64_t>(bounds.size()) - 1));
      ASSERT_OK(want);
      ASSERT_EQ(got->size(), static_cast<std::size_t>(want->Count()));
      for (int i = 0; i < want->Count(); ++i) {
        const MemberDayCost& c = (*got)[static_cast<std::size_t>(i)];
        SCOPED_TRACE(::testing::Message() << c.Email << " " << c.Device << " " << c.Day);
        EXPECT_EQ(c.Email, want->Text(i, 0));
        EXPECT_EQ(c.Device, want->Text(i, 1));
        EXPECT_EQ(c.Day, *want->Int(i, 2));
        EXPECT_EQ(c.First, *want->Double(i, 3));
        EXPECT_EQ(c.Last, *want->Double(i, 4));
        EXPECT_EQ(c.Max, figures == DayFigures::kAll ? *want->Double(i, 5) : 0);
        EXPECT_EQ(c.Count, figures == DayFigures::kAll ? *want->Int(i, 6) : 0);
      }
    }
  }
  // The previous period's read: per device the first cost and the largest
  // over [from, to), against the snapshots alone, and every member there.
  static void expectPeriodIsTheSnapshots(const TeamID& team, const Instant& from, const Instant& to) {
    auto got = db().GetTeamPeriodFirstAndLargest(ctx(), team, from, to);
    ASSERT_OK(got);
    auto members = db().GetPool().Exec(ctx(), "SELECT count(*) FROM team_members WHERE team_id = $1",
                                       pg::Params().Id(team));
    ASSERT_OK(members);
    if (from < to) {
      EXPECT_EQ(static_cast<std::int64_t>(got->Members.size()), *members->Int(0, 0));
    }
    // A member read from the snapshots may bring a device's figures in
    // several cells: its first cell's first and the largest of them.
    struct Device {
      std::string email, name;
      double first = 0, top = 0;
    };
    std::vector<Device> devices;
    for (std::size_t k = 0; k < got->Cells.size(); ++k) {
      const DayCosts::Cell& c = got->Cells[k];
      if (k == 0 || got->Cells[k - 1].Device != c.Device) {
        devices.push_back({got->MemberOf(c).Email, got->Devices[c.Device].Name, c.First, c.Max});
      }
      devices.back().top = std::max(devices.back().top, c.Max);
    }
    auto want = db().GetPool().Exec(
        ctx(),
        "SELECT u.email, ms.device_id, (array_agg(ms.estimated_cost_usd ORDER BY ms.created_at, "
        "ms.estimated_cost_usd))[1], max(ms.estimated_cost_usd) FROM metrics_snapshots ms "
        "JOIN team_members tm ON tm.user_id = ms.user_id AND tm.team_id = $1 JOIN users u ON u.id = ms.user_id "
        "WHERE ms.estimated_cost_usd >= 0 AND ms.created_at >= $2 AND ms.created_at < $3 "
        "GROUP BY ms.user_id, u.email, ms.device_id ORDER BY ms.user_id, ms.device_id",
        pg::Params().Id(team).Time(from).Time(to));
    ASSERT_OK(want);
    ASSERT_EQ(devices.size(), static_cast<std::size_t>(want->Count()));
    for (int i = 0; i < want->Count(); ++i) {
      const Device& d = devices[static_cast<std::size_t>(i)];
      SCOPED_TRACE(::testing::Message() << d.email << " " << d.name);
      EXPECT_EQ(d.email, want->Text(i, 0));
      EXPECT_EQ(d.name, want->Text(i, 1));
      EXPECT_EQ(d.first, *want->Double(i, 2));
      EXPECT_EQ(d.top, *want->Double(i, 3));
    }
  }
  // A team of two: `a` owns it, `idle` is a member.
  struct Pair {
    UserID a, idle;
    TeamID team;
  };
  static Pair pair(const std::string& tag) {
    Pair p{NewUser(tag + "-a@x.example"), NewUser(tag + "-idle@x.example"), {}};
    p.team = NewTeam(p.a);
    EXPECT_TRUE(db().AddTeamMemberByUserID(ctx(), p.team, p.idle).has_value());
    return p;
  }
};

TEST_F(AggregatesTest, DailyFirstLastLargestAndCount) {
  const UserID a = NewUser("agg-a@x.example", "A");
  const UserID b = NewUser("agg-b@x.example", "B");
  const UserID outsider = NewUser("agg-out@x.example");
  const TeamID team = NewTeam(a);
  ASSERT_OK(db().AddTeamMemberByUserID(ctx(), team, b));
  const Instant d0 = Instant::FromUnix(1800000000, 0, 0);
  const auto at = [&](int hours, int minutes = 0) {
    return d0.Add(std::chrono::hours(hours) + std::chrono::minutes(minutes));
  };
  const Instant bounds[] = {d0, at(24), at(48)};
  snap(a, cost(1), at(1));
  snap(a, cost(3), at(2));
  snap(a, cost(2), at(3));
  snap(a, cost(5), at(30));
  snap(a, R"({"estimatedCostUsd":"9"})", at(31));  // not a number: left out
  snap(a, R"({})", at(32));                        // no cost: left out
  snap(a, cost(100), at(-1));                      // before the range
  snap(a, cost(100), at(48));                      // the end bound is exclusive
  snap(b, cost(0), at(24));                        // a bound starts its day
  snap(b, cost(7), at(47, 59));
  snap(outsider, cost(50), at(5));

  auto rows = teamDays(ctx(), team, bounds);
  ASSERT_OK(rows);
  struct Want {
    UserID user;
    int day;
    double first, last, max;
    std::int64_t count;
  };
  std::vector<Want> want = {{a, 0, 1, 2, 3, 3}, {a, 1, 5, 5, 5, 1}, {b, 1, 0, 7, 7, 2}};
  std::sort(want.begin(), want.end(), [](const Want& x, const Want& y) {
    return x.user.String() != y.user.String() ? x.user.String() < y.user.String() : x.day < y.day;
  });
  ASSERT_EQ(rows->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& r = (*rows)[i];
    EXPECT_EQ(r.UserID, want[i].user) << i;
    EXPECT_EQ(r.Day, want[i].day) << i;
    EXPECT_EQ(r.First, want[i].first) << i;
    EXPECT_EQ(r.Last, want[i].last) << i;
    EXPECT_EQ(r.Max, want[i].max) << i;
    EXPECT_EQ(r.Count, want[i].count) << i;
  }
  EXPECT_EQ((*rows)[0].UserID == a ? (*rows)[0].Email : (*rows)[2].Email, "agg-a@x.example");
}

// A push writes its local day's row in the same statement: first, last,
// largest cost and count of the pushes whose cost is a number of at least 0,
// and the day's figures read from the row are those of the snapshots.
TEST_F(AggregatesTest, PushKeepsItsDayRow) {
  const UserID u = NewUser("agg-push@x.example");
  const TeamID team = NewTeam(u);
  clock().Set(DbNow());
  for (const auto& [device, doc] :
       std::vector<std::pair<std::string, std::string>>{{"laptop", cost(5)},
                                                        {"laptop", cost(3)},
                                                        {"laptop", R"({"estimatedCostUsd":"9"})"},
                                                        {"laptop", cost(-1)},
                                                        {"laptop", cost(8)},
                                                        {"laptop", cost(4)},
                                                        {"desktop", cost(2)}}) {
    ASSERT_OK(db().StoreMetricsSnapshot(ctx(), u, device, doc));
  }
  auto rows = db().GetPool().Exec(ctx(),
                                  "SELECT device_id, first_cost, last_cost, max_cost, snapshots, "
                                  "day_end - day_start > interval '22 hours' FROM metrics_snapshot_days "
                                  "WHERE user_id = $1 ORDER BY device_id",
                                  pg::Params().Id(u));
  ASSERT_OK(rows);
  ASSERT_EQ(rows->Count(), 2);
  EXPECT_EQ(rows->Text(0, 0), "desktop");
  EXPECT_EQ(rows->Text(0, 4), "1");
  EXPECT_EQ(rows->Text(1, 0), "laptop");
  EXPECT_EQ(rows->Text(1, 1), "5");
  EXPECT_EQ(rows->Text(1, 2), "4");
  EXPECT_EQ(rows->Text(1, 3), "8");
  EXPECT_EQ(rows->Text(1, 4), "4");
  EXPECT_EQ(rows->Text(1, 5), "t");
  // Today as one whole local day, so that the row answers it.
  const Instant today = StartOfLocalDay(clock().Now());
  const Instant bounds[] = {today, AddLocalDays(today, 1)};
  auto rolled = teamDays(ctx(), team, bounds);
  ASSERT_OK(rolled);
  Sql("DELETE FROM metrics_snapshot_days WHERE user_id = $1", pg::Params().Id(u));
  auto raw = teamDays(ctx(), team, bounds);
  ASSERT_OK(raw);
  ASSERT_EQ(rolled->size(), 2u);
  ASSERT_EQ(raw->size(), 2u);
  expectSameDays(*rolled, *raw);
  EXPECT_EQ((*rolled)[1].Last, 4);
}

// A device whose rows name no local day of ours is read from its snapshots
// alone, as is one with snapshots but no row: the answer is the one without
// any row.
TEST_F(AggregatesTest, DevicesWithRowsOfNoDayOfOursReadTheSnapshots) {
  const pellomar::testing::ScopedTZ tz("JST-9");
  struct Case {
    std::string name;
    std::function<void(const UserID&, const Instant& day)> store;
  };
  const auto hourly = [](const UserID& u, const Instant& day) {
    Sql("INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) "
        "SELECT $1, 'd', jsonb_build_object('estimatedCostUsd', i * 0.5), $2::timestamptz + i * interval '3 hours' "
        "FROM generate_series(0, 23) AS i",
        pg::Params().Id(u).Time(AddLocalDays(day, -2)));
  };
  const std::vector<Case> cases = {
      {"rows of another zone",
       [&](const UserID& u, const Instant& day) {
         hourly(u, day);
         const pellomar::testing::ScopedTZ other("EST5EDT");
         std::vector<Instant> days;
         for (int k = 0; k <= 6; ++k) days.push_back(AddLocalDays(StartOfLocalDay(AddLocalDays(day, -3)), k));
         ASSERT_OK(db().RollUpSnapshotDays(ctx(), days));
       }},
      {"snapshots without rows", hourly},
      {"a push far from our clock",
       [&](const UserID& u, const Instant&) {
         clock().Set(DbNow());
         ASSERT_OK(db().StoreMetricsSnapshot(ctx(), u, "d", cost(2)));
         clock().Set(AddLocalDays(DbNow(), 3));
         ASSERT_OK(db().StoreMetricsSnapshot(ctx(), u, "d", cost(7)));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UserID u = NewUser("agg-odd" + std::to_string(n++) + "@x.example");
    const TeamID team = NewTeam(u);
    const Instant today = StartOfLocalDay(DbNow());
    c.store(u, today);
    // Whole local days only, so that rows alone would answer them.
    std::vector<Instant> bounds;
    for (int k = -3; k <= 2; ++k) bounds.push_back(AddLocalDays(today, k));
    auto read = teamDays(ctx(), team, bounds);
    ASSERT_OK(read);
    Sql("DELETE FROM metrics_snapshot_days WHERE user_id = $1", pg::Params().Id(u));
    auto raw = teamDays(ctx(), team, bounds);
    ASSERT_OK(raw);
    ASSERT_FALSE(raw->empty());
    expectSameDays(*read, *raw);
  }
  clock().Set(DbNow());
}

// Buckets of several days are summed in the database from the day rows
// inside them, with the cut days' pieces from the snapshots: every cell is
// what the snapshots of its bucket give, counted here from the snapshots
// alone. The team has a device pushing every 40 minutes, one on some days
// only, one whose rows are another zone's, and a member without rows.
TEST_F(AggregatesTest, LongBucketsAreTheirSnapshotsFigures) {
  const pellomar::testing::ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  const Pair p = pair("long");
  const UserID bare = NewUser("long-bare@x.example");
  const UserID zoned = NewUser("long-zoned@x.example");
  for (const auto& u : {bare, zoned}) ASSERT_OK(db().AddTeamMemberByUserID(ctx(), p.team, u));
  // Around the spring change: 8 March 2026 has 23 hours there.
  const Instant d0 = StartOfLocalDay(Instant::FromCivil(2026, 3, 5, 12, 0, 0, 0, -5 * 3600));
  series(p.a, "laptop", d0, 40, 24 * 9, 0.3);
  series(p.a, "desktop", d0, 300, 24 * 9, 1.1);
  series(bare, "only", d0, 90, 24 * 9, 0.7);
  series(zoned, "z", d0, 60, 24 * 9, 0.2);
  std::vector<Instant> days;
  for (int k = -2; k <= 11; ++k) days.push_back(AddLocalDays(d0, k));
  ASSERT_OK(db().RollUpSnapshotDays(ctx(), days));
  Sql("DELETE FROM metrics_snapshot_days WHERE user_id = $1", pg::Params().Id(bare));
  {
    const pellomar::testing::ScopedTZ other("JST-9");
    std::vector<Instant> theirs;
    for (int k = -2; k <= 11; ++k) theirs.push_back(AddLocalDays(StartOfLocalDay(d0), k));
    Sql("DELETE FROM metrics_snapshot_days WHERE user_id = $1", pg::Params().Id(zoned));
    Sql("INSERT INTO metrics_snapshot_days SELECT user_id, device_id, date_trunc('day', created_at), "
        "date_trunc('day', created_at) + interval '1 day', min(created_at), min(estimated_cost_usd), max(created_at), "
        "max(estimated_cost_usd), max(estimated_cost_usd), count(*) FROM metrics_snapshots WHERE user_id = $1 "
        "GROUP BY 1, 2, 3",
        pg::Params().Id(zoned));
  }
  const auto at = [&](int day, int hour, int minute = 0) {
    return AddLocalDays(d0, day).Add(std::chrono::hours(hour) + std::chrono::minutes(minute));
  };
  const std::vector<std::vector<Instant>> cases = {
      {at(0, 13, 7), at(7, 9, 30)},                   // one bucket, both ends inside a day
      {at(0, 0), at(3, 18), at(8, 0)},                // a cut in a day between two buckets
      {at(1, 5), at(4, 0), at(5, 0), at(8, 23, 59)},  // a bucket of one whole day among longer ones
  };
  for (const auto& bounds : cases) expectDaysAreTheSnapshots(p.team, bounds);
}

// A cost series' shape: day buckets from within a day, read from a row per
// device whose first piece's first snapshot comes with it, against the
// snapshots alone; the members and devices of the long buckets' case.
TEST_F(AggregatesTest, DayBucketsFromWithinADayAreTheSnapshotsFigures) {
  const pellomar::testing::ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  const Pair p = pair("daily");
  const UserID bare = NewUser("daily-bare@x.example");
  const UserID gone = NewUser("daily-gone@x.example");
  for (const auto& u : {bare, gone}) ASSERT_OK(db().AddTeamMemberByUserID(ctx(), p.team, u));
  const Instant d0 = StartOfLocalDay(Instant::FromCivil(2026, 3, 5, 12, 0, 0, 0, -5 * 3600));
  series(p.a, "laptop", d0, 40, 24 * 9, 0.3);
  series(p.a, "desktop", d0, 300, 24 * 9, 1.1);
  series(bare, "only", d0, 90, 24 * 9, 0.7);
  series(gone, "g", d0, 50, 24 * 9, 0.4);
  std::vector<Instant> days;
  for (int k = -2; k <= 11; ++k) days.push_back(AddLocalDays(d0, k));
  ASSERT_OK(db().RollUpSnapshotDays(ctx(), days));
  Sql("DELETE FROM metrics_snapshot_days WHERE user_id = $1", pg::Params().Id(bare));
  const auto at = [&](int day, int hour, int minute = 0) {
    return AddLocalDays(d0, day).Add(std::chrono::hours(hour) + std::chrono::minutes(minute));
  };
  const auto daily = [&](const Instant& from, int n, const Instant& to) {
    std::vector<Instant> b = {from};
    for (int k = 1; k <= n; ++k) b.push_back(AddLocalDays(StartOfLocalDay(from), k));
    b.push_back(to);
    return b;
  };
  const std::vector<std::vector<Instant>> cases = {
      daily(at(0, 13, 7), 6, at(6, 9, 30)),      // the series: its first day cut, DST among them
      daily(at(1, 0), 4, at(5, 0)),              // from a midnight: no piece cut
      {at(2, 3), at(2, 20)},                     // within one day: both ends cut
      {at(3, 1), at(3, 2), at(3, 5), at(4, 2)},  // hours, then a piece over midnight
  };
  for (const auto& bounds : cases) expectDaysAreTheSnapshots(p.team, bounds);
  // A day row whose first piece's snapshots went (a clean-up meanwhile)
  // gives that piece no cell, as the snapshots give none.
  Sql("DELETE FROM metrics_snapshots WHERE user_id = $1 AND created_at >= $2 AND created_at < $3",
      pg::Params().Id(gone).Time(at(0, 13, 7)).Time(at(1, 0)));
  expectDaysAreTheSnapshots(p.team, cases.front());
}

// The previous period's total needs per device only the first cost and the
// largest: read from the day rows, the index asked for the parts of the
// days its ends cut, against the snapshots alone. Members with no row (idle,
// or history stored without rows), rows of another zone whose first and
// last are not their day's, and a cut part whose snapshots went.
TEST_F(AggregatesTest, PeriodFirstAndLargestIsTheSnapshotsFigures) {
  const pellomar::testing::ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  const Pair p = pair("period");
  const UserID bare = NewUser("period-bare@x.example");
  const UserID zoned = NewUser("period-zoned@x.example");
  const UserID gone = NewUser("period-gone@x.example");
  for (const auto& u : {bare, zoned, gone}) ASSERT_OK(db().AddTeamMemberByUserID(ctx(), p.team, u));
  const Instant d0 = StartOfLocalDay(Instant::FromCivil(2026, 3, 5, 12, 0, 0, 0, -5 * 3600));
  // Costs that rise with falls among them (every seventeenth halves), so
  // that a period's largest is not always its last.
  series(p.a, "laptop", d0, 40, 24 * 9, 0.3);
  series(p.a, "desktop", d0, 300, 24 * 9, 1.1);
  series(bare, "only", d0, 90, 24 * 9, 0.7);
  series(zoned, "z", d0, 60, 24 * 9, 0.2);
  series(gone, "g", d0, 50, 24 * 9, 0.4);
  // Two snapshots at one instant: the lower is the first.
  Sql("INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) VALUES "
      "($1, 'laptop', '{\"estimatedCostUsd\": 0.05}'::jsonb, $2)",
      pg::Params().Id(p.a).Time(d0.Add(std::chrono::hours(16))));
  std::vector<Instant> days;
  for (int k = -2; k <= 11; ++k) days.push_back(AddLocalDays(d0, k));
  ASSERT_OK(db().RollUpSnapshotDays(ctx(), days));
  Sql("DELETE FROM metrics_snapshot_days WHERE user_id = $1", pg::Params().Id(bare));
  {
    // Another zone's rows, whose first is the day's lowest and last its
    // highest rather than the first and last.
    const pellomar::testing::ScopedTZ other("JST-9");
    Sql("DELETE FROM metrics_snapshot_days WHERE user_id = $1", pg::Params().Id(zoned));
    Sql("INSERT INTO metrics_snapshot_days SELECT user_id, device_id, date_trunc('day', created_at), "
        "date_trunc('day', created_at) + interval '1 day', min(created_at), min(estimated_cost_usd), max(created_at), "
        "max(estimated_cost_usd), max(estimated_cost_usd), count(*) FROM metrics_snapshots WHERE user_id = $1 "
        "GROUP BY 1, 2, 3",
        pg::Params().Id(zoned));
  }
  const auto at = [&](int day, int hour, int minute = 0) {
    return AddLocalDays(d0, day).Add(std::chrono::hours(hour) + std::chrono::minutes(minute));
  };
  struct Case {
    const char* what;
    Instant from, to;
  };
  const std::vector<Case> cases = {
      {"both ends within days", at(0, 13, 7), at(6, 15, 0).Add(std::chrono::microseconds(1))},
      {"from a midnight, the last day cut at its end", at(1, 0), at(5, 14, 20)},
      {"midnight to midnight", at(1, 0), at(5, 0)},
      {"within one day", at(2, 3), at(2, 20)},
      {"across the spring change", at(2, 22), at(4, 1)},
      {"before the history", at(-30, 0), at(-10, 7)},
      {"reaching into the history's first hours", at(-5, 0), at(0, 9, 30)},
      {"after the history", at(9, 1), at(11, 0)},
      {"empty", at(3, 0), at(3, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectPeriodIsTheSnapshots(p.team, c.from, c.to);
  }
  // A cut part whose snapshots went (a clean-up meanwhile), and one that
  // then holds none: the device's figures are those of what is left.
  Sql("DELETE FROM metrics_snapshots WHERE user_id = $1 AND created_at >= $2 AND created_at < $3",
      pg::Params().Id(gone).Time(at(0, 13, 7)).Time(at(1, 0)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectPeriodIsTheSnapshots(p.team, c.from, c.to);
  }
  SCOPED_TRACE("a cut part only, its snapshots gone");
  expectPeriodIsTheSnapshots(p.team, at(0, 14), at(0, 23));
}

TEST_F(AggregatesTest, CompleteWellPastTenThousandRows) {
  const UserID u = NewUser("agg-big@x.example");
  const TeamID team = NewTeam(u);
  const Instant d0 = Instant::FromUnix(1810000000, 0, 0);
  // 15,000 snapshots a minute apart: about 10.4 days, costs rising by a cent.
  Sql("INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) "
      "SELECT $1, 'd', jsonb_build_object('estimatedCostUsd', i * 0.01), $2::timestamptz + i * interval '1 minute' "
      "FROM generate_series(0, 14999) AS i",
      pg::Params().Id(u).Time(d0));
  std::vector<Instant> bounds;
  for (int d = 0; d <= 11; ++d) bounds.push_back(d0.Add(std::chrono::hours(24 * d)));
  auto rows = teamDays(ctx(), team, bounds);
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 11u);
  std::int64_t total = 0;
  for (const auto& r : *rows) {
    const int first = r.Day * 1440;
    const int last = std::min(first + 1439, 14999);
    EXPECT_DOUBLE_EQ(r.First, first * 0.01) << r.Day;
    EXPECT_DOUBLE_EQ(r.Last, last * 0.01) << r.Day;
    EXPECT_DOUBLE_EQ(r.Max, last * 0.01) << r.Day;
    EXPECT_EQ(r.Count, last - first + 1) << r.Day;
    total += r.Count;
  }
  EXPECT_EQ(total, 15000);
  auto ends = teamDays(ctx(), team, bounds, DayFigures::kEnds);
  ASSERT_OK(ends);
  ASSERT_EQ(ends->size(), rows->size());
  for (std::size_t i = 0; i < ends->size(); ++i) {
    EXPECT_EQ((*ends)[i].Day, (*rows)[i].Day);
    EXPECT_EQ((*ends)[i].First, (*rows)[i].First);
    EXPECT_EQ((*ends)[i].Last, (*rows)[i].Last);
  }
}

TEST_F(AggregatesTest, CostColumnReadsOnlyNumbersADoubleHolds) {
  const UserID u = NewUser("agg-col@x.example");
  struct Case {
    std::string doc;
    std::optional<double> want;
  };
  const Case cases[] = {
      {R"({"estimatedCostUsd":2.5})", 2.5},
      {R"({"estimatedCostUsd":"2.5"})", std::nullopt},
      {R"({"estimatedCostUsd":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"estimatedCostUsd":1e400})", std::nullopt},
      {R"({"estimatedCostUsd":-1e400})", std::nullopt},
      {R"({"estimatedCostUsd":1e-400})", 0.0},
      {R"({"estimatedCostUsd":1.7976931348623157e308})", std::numeric_limits<double>::max()},
      {R"({"estimatedCostUsd":1.7976931348623159e308})", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_OK(db().StoreMetricsSnapshot(ctx(), u, "col", c.doc));
    auto r = db().GetPool().Exec(ctx(),
                                 "SELECT estimated_cost_usd FROM metrics_snapshots WHERE device_id = 'col' ORDER BY "
                                 "created_at DESC, id LIMIT 1");
    ASSERT_OK(r);
    if (c.want) {
      auto v = r->Double(0, 0);
      ASSERT_OK(v);
      EXPECT_EQ(*v, *c.want) << c.doc;
    } else {
      EXPECT_TRUE(r->IsNull(0, 0)) << c.doc;
    }
    Sql("DELETE FROM metrics_snapshots WHERE device_id = 'col'");
  }
}

TEST_F(AggregatesTest, LocalDaysAcrossDaylightSaving) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  ::tzset();
  const UserID u = NewUser("agg-dst@x.example");
  const TeamID team = NewTeam(u);
  // Local midnights of 7 to 10 March 2026; the 8th has 23 hours.
  const Instant first = StartOfLocalDay(Instant::FromCivil(2026, 3, 7, 12, 0, 0, 0, -5 * 3600));
  std::vector<Instant> bounds;
  for (int d = 0; d <= 3; ++d) bounds.push_back(AddLocalDays(first, d));
  snap(u, cost(1), Instant::FromCivil(2026, 3, 8, 0, 30, 0, 0, -5 * 3600));   // day 1
  snap(u, cost(2), Instant::FromCivil(2026, 3, 8, 23, 30, 0, 0, -4 * 3600));  // still day 1, after the change
  snap(u, cost(3), Instant::FromCivil(2026, 3, 9, 0, 30, 0, 0, -4 * 3600));   // day 2
  auto rows = teamDays(ctx(), team, bounds);
  if (saved.empty()) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", saved.c_str(), 1);
  }
  ::tzset();
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Day, 1);
  EXPECT_EQ((*rows)[0].Count, 2);
  EXPECT_EQ((*rows)[0].Last, 2);
  EXPECT_EQ((*rows)[1].Day, 2);
}

// One series per (member, device): each device's day has its own ends,
// snapshots stored before devices had ids being one device.
TEST_F(AggregatesTest, DailyCostsPerDevice) {
  const auto [a, idle, team] = pair("dev");
  const Instant d0 = Instant::FromUnix(1840000000, 0, 0);
  const auto at = [&](int hours) { return d0.Add(std::chrono::hours(hours)); };
  const Instant bounds[] = {d0, at(24), at(48)};
  const auto from = [&](const std::string& device, double c, int hours) {
    Sql("INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) VALUES ($1, $2, $3::jsonb, $4)",
        pg::Params().Id(a).Text(device).Text(cost(c)).Time(at(hours)));
  };
  from("laptop", 0, 1);
  from("laptop", 40.81, 30);
  from("desktop", 2, 2);  // the smaller machine, interleaved in time
  from("desktop", 2.5, 31);
  from("", 1, 3);
  from("", 4, 4);
  from("", -5, 5);  // a negative cost is no figure
  for (const auto figures : {DayFigures::kEnds, DayFigures::kAll}) {
    const bool all = figures == DayFigures::kAll;
    auto rows = teamDays(ctx(), team, bounds, figures);
    ASSERT_OK(rows);
    struct Want {
      std::string device;
      int day;
      double first, last, max;
      std::int64_t count;
    };
    const std::vector<Want> want = {
        {"", 0, 1, 4, 4, 2},
        {"desktop", 0, 2, 2, 2, 1},
        {"desktop", 1, 2.5, 2.5, 2.5, 1},
        {"laptop", 0, 0, 0, 0, 1},
        {"laptop", 1, 40.81, 40.81, 40.81, 1},
    };
    ASSERT_EQ(rows->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& r = (*rows)[i];
      EXPECT_EQ(r.UserID, a);
      EXPECT_EQ(r.Device, want[i].device);
      EXPECT_EQ(r.Day, want[i].day);
      EXPECT_EQ(r.First, want[i].first);
      EXPECT_EQ(r.Last, want[i].last);
      EXPECT_EQ(r.Max, all ? want[i].max : 0);
      EXPECT_EQ(r.Count, all ? want[i].count : 0);
    }
    auto member = memberDays(ctx(), a, bounds, figures);
    ASSERT_OK(member);
    EXPECT_EQ(member->size(), want.size());
  }
  auto activity = db().GetTeamMemberActivity(ctx(), team, bounds);
  ASSERT_OK(activity);
  ASSERT_EQ(activity->size(), 1u);
  EXPECT_EQ((*activity)[0].ActiveDays, 2);
  ASSERT_EQ((*activity)[0].Latest.size(), 3u) << "each device's newest";
  EXPECT_EQ(nlohmann::json::parse(*(*activity)[0].Latest[0].Doc)["estimatedCostUsd"], 2.5);
  EXPECT_EQ(nlohmann::json::parse(*(*activity)[0].Latest[1].Doc)["estimatedCostUsd"], 40.81);
  EXPECT_EQ(nlohmann::json::parse(*(*activity)[0].Latest[2].Doc)["estimatedCostUsd"], 4);
}

// A push writes its local month's row in the same statement as its day's,
// and the clean-up sums anew the month it cuts through.
TEST_F(AggregatesTest, PushAndCleanupKeepTheMonthRows) {
  const UserID u = NewUser("agg-month-push@x.example");
  clock().Set(DbNow());
  for (const auto& [device, doc] : std::vector<std::pair<std::string, std::string>>{{"laptop", cost(5)},
                                                                                    {"laptop", cost(3)},
                                                                                    {"laptop", cost(-1)},
                                                                                    {"laptop", R"({})"},
                                                                                    {"laptop", cost(8)},
                                                                                    {"laptop", cost(4)},
                                                                                    {"desktop", cost(2)}}) {
    ASSERT_OK(db().StoreMetricsSnapshot(ctx(), u, device, doc));
  }
  auto rows = db().GetPool().Exec(ctx(),
                                  "SELECT string_agg(concat_ws(' ', device_id, first_cost, last_cost, max_cost, "
                                  "snapshots, month_end - month_start > interval '27 days'), '; ' ORDER BY device_id) "
                                  "FROM metrics_snapshot_months WHERE user_id = $1 AND month_start = $2",
                                  pg::Params().Id(u).Time(StartOfLocalMonth(clock().Now())));
  ASSERT_OK(rows);
  EXPECT_EQ(rows->Text(0, 0), "desktop 2 2 2 1 t; laptop 5 4 8 4 t");
  expectMonthRowsAreTheSnapshots(u);

  // Ten days of hourly history, cut seven days back: the rows of the months
  // the cut runs through keep only what is left.
  const UserID h = NewUser("agg-month-cut@x.example");
  Sql("INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) "
      "SELECT $1, 'd', jsonb_build_object('estimatedCostUsd', i * 0.25), now() - interval '10 days' + i * interval "
      "'1 hour' FROM generate_series(0, 24 * 5) AS i",
      pg::Params().Id(h));
  ASSERT_OK(db().RollUpSnapshotDays(ctx(), std::vector<Instant>{AddLocalDays(StartOfLocalDay(DbNow()), -12),
                                                                AddLocalDays(StartOfLocalDay(DbNow()), 1)}));
  expectMonthRowsAreTheSnapshots(h);
  ASSERT_OK(db().CleanupOldSnapshots(ctx(), 7));
  auto left = db().GetPool().Exec(ctx(), "SELECT sum(snapshots) FROM metrics_snapshot_months WHERE user_id = $1",
                                  pg::Params().Id(h));
  ASSERT_OK(left);
  EXPECT_EQ(left->Text(0, 0), "48");
  expectMonthRowsAreTheSnapshots(h);
}

// A month to date is read from the month rows where they answer it, and from
// the day rows and snapshots where they do not; every cell is what the
// snapshots of the month to date give, with the rows and without them.
TEST_F(AggregatesTest, MonthToDateIsTheSnapshotsFigures) {
  const pellomar::testing::ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  clock().Set(DbNow());
  const Instant now = clock().Now();
  const Instant month = StartOfLocalMonth(now);
  const UserID pusher = NewUser("mtd-push@x.example");
  const TeamID team = NewTeam(pusher);
  struct Member {
    std::string name;
    std::function<void(const UserID&)> after;  // what it does once the rows are rolled up
  };
  // Every three hours from four days before the month to an hour ago, and
  // one snapshot an hour after the end.
  const auto history = [&](const UserID& u, const std::string& device) {
    Sql("INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) "
        "SELECT $1, $2::varchar, jsonb_build_object('estimatedCostUsd', CASE WHEN i % 7 = 3 THEN i * 0.1 ELSE i * 0.3 "
        "END), $3::timestamptz + i * interval '3 hours' FROM generate_series(0, "
        "floor(extract(epoch FROM ($4::timestamptz - $3::timestamptz)) / 10800)::int) AS i",
        pg::Params().Id(u).Text(device).Time(AddLocalDays(month, -4)).Time(now.Add(-std::chrono::hours(1))));
  };
  // In this order: a snapshot stored with its rows rolls every member's up.
  const std::vector<Member> members = {
      {"history", nullptr},
      {"a snapshot after the end", [&](const UserID& u) { StoreAt(u, "later", cost(1e6), now.Add(std::chrono::hours(1))); }},
      {"no rows", [](const UserID& u) { Sql("DELETE FROM metrics_snapshot_months WHERE user_id = $1", pg::Params().Id(u)); }},
      {"another zone's month",
       [](const UserID& u) {
         Sql("UPDATE metrics_snapshot_months SET month_start = month_start + interval '1 hour' WHERE user_id = $1",
             pg::Params().Id(u));
       }},
  };
  std::vector<UserID> ids;
  for (std::size_t i = 0; i < members.size(); ++i) {
    ids.push_back(NewUser("mtd-" + std::to_string(i) + "@x.example"));
    ASSERT_OK(db().AddTeamMemberByUserID(ctx(), team, ids.back()));
    history(ids.back(), "laptop");
    history(ids.back(), "desktop");
  }
  std::vector<Instant> days;
  for (int k = 0; k <= 40; ++k) days.push_back(AddLocalDays(StartOfLocalDay(AddLocalDays(month, -6)), k));
  ASSERT_OK(db().RollUpSnapshotDays(ctx(), days));
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].after) members[i].after(ids[i]);
  }
  for (const std::string device : {"b", "a"}) {
    ASSERT_OK(db().StoreMetricsSnapshot(ctx(), pusher, device, cost(3)));
    ASSERT_OK(db().StoreMetricsSnapshot(ctx(), pusher, device, cost(device == "a" ? 2 : 9)));
  }
  // As the budget reads it: the end just after now, the pushes included.
  clock().Set(DbNow());
  const Instant bounds[] = {month, clock().Now().Add(std::chrono::microseconds(1))};
  const auto check = [&](const char* how) { expectMonthIsTheSnapshots(team, bounds, how); };
  check("with the rows");
  // Those that are not another zone's hold their snapshots.
  for (const UserID& u : {pusher, ids[0], ids[1]}) expectMonthRowsAreTheSnapshots(u);
  // The month rows are what the read takes for the members they answer.
  Sql("UPDATE metrics_snapshot_months SET last_cost = last_cost + 1000 WHERE user_id = $1", pg::Params().Id(ids[0]));
  auto changed = teamDays(ctx(), team, bounds, DayFigures::kEnds);
  ASSERT_OK(changed);
  EXPECT_TRUE(std::ranges::any_of(*changed, [](const MemberDayCost& c) { return c.Last >= 1000; }));
  Sql("DELETE FROM metrics_snapshot_months");
  check("without month rows");
  Sql("DELETE FROM metrics_snapshot_days");
  check("without any rows");
}

// A team large enough to be read in parts: each part's members by a range
// of ids, joined in id order, the members the month rows do not answer
// from the day rows, against the snapshots alone.
TEST_F(AggregatesTest, MonthToDateOfALargeTeamInPartsIsTheSnapshotsFigures) {
  if (PartCount(300) < 2) GTEST_SKIP() << "one processor: a single part";
  clock().Set(DbNow());
  const Instant now = clock().Now();
  const Instant month = StartOfLocalMonth(now);
  const UserID owner = NewUser("mtd-big-owner@x.example");
  const TeamID team = NewTeam(owner);
  std::vector<UserID> ids = {owner};
  for (int i = 0; i < 300; ++i) {
    ids.push_back(NewUser("mtd-big-" + std::to_string(i) + "@x.example"));
    ASSERT_OK(db().AddTeamMemberByUserID(ctx(), team, ids.back()));
  }
  // Every five hours from four days before the month to an hour ago, on
  // two devices, each member's costs its own.
  Sql("INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) "
      "SELECT m.id, d.device, jsonb_build_object('estimatedCostUsd', CASE WHEN i % 7 = 3 THEN i * 0.1 "
      "ELSE i * 0.3 + m.n * 0.01 END), $2::timestamptz + i * interval '5 hours' "
      "FROM unnest($1::uuid[]) WITH ORDINALITY AS m(id, n) CROSS JOIN (VALUES ('laptop'), ('desktop')) AS d(device) "
      "CROSS JOIN generate_series(0, floor(extract(epoch FROM ($3::timestamptz - $2::timestamptz)) / 18000)::int) AS i",
      pg::Params()
          .Text(ArrayLiteral(std::span<const UserID>(ids),
                             [](std::string& out, const UserID& id) { out += id.String(); }))
          .Time(AddLocalDays(month, -4))
          .Time(now.Add(-std::chrono::hours(1))));
  std::vector<Instant> days;
  for (int k = 0; k <= 40; ++k) days.push_back(AddLocalDays(StartOfLocalDay(AddLocalDays(month, -6)), k));
  ASSERT_OK(db().RollUpSnapshotDays(ctx(), days));
  // Some members without month rows, some with another zone's.
  for (std::size_t i = 0; i < ids.size(); i += 7) {
    Sql("DELETE FROM metrics_snapshot_months WHERE user_id = $1", pg::Params().Id(ids[i]));
  }
  for (std::size_t i = 3; i < ids.size(); i += 11) {
    Sql("UPDATE metrics_snapshot_months SET month_start = month_start + interval '1 hour' WHERE user_id = $1",
        pg::Params().Id(ids[i]));
  }
  const Instant bounds[] = {month, now.Add(std::chrono::microseconds(1))};
  expectMonthIsTheSnapshots(team, bounds, "some month rows gone or of another zone");
  // Some members without day rows.
  for (std::size_t i = 5; i < ids.size(); i += 13) {
    Sql("DELETE FROM metrics_snapshot_days WHERE user_id = $1", pg::Params().Id(ids[i]));
  }
  // Day buckets of the large team, each part listing its own members, from
  // within a day before the month, members without day rows among them.
  {
    std::vector<Instant> daily = {AddLocalDays(month, -3).Add(std::chrono::hours(7))};
    for (int k = 1; k <= 3; ++k) daily.push_back(AddLocalDays(StartOfLocalDay(daily.front()), k));
    daily.push_back(daily.back().Add(std::chrono::hours(13)));
    expectDaysAreTheSnapshots(team, daily);
  }
  // The previous period's read in parts, from within a day before the month
  // to within today.
  expectPeriodIsTheSnapshots(team, AddLocalDays(month, -3).Add(std::chrono::hours(7)),
                             now.Add(std::chrono::microseconds(1)));
}

// Over local days the activity is told by the day rows alone, the members
// they do not answer (another zone's rows, none) from the snapshots: the
// answer is the one without any row.
TEST_F(AggregatesTest, ActivityOverLocalDaysIsTheSnapshots) {
  const pellomar::testing::ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  clock().Set(DbNow());
  const Instant now = clock().Now();
  const Instant start = AddLocalDays(now, -7).Add(std::chrono::minutes(-97));
  std::vector<Instant> bounds = {start};
  for (int k = 1; AddLocalDays(StartOfLocalDay(start), k) < now; ++k) {
    bounds.push_back(AddLocalDays(StartOfLocalDay(start), k));
  }
  bounds.push_back(now.Add(std::chrono::microseconds(1)));
  const UserID a = NewUser("act-days-a@x.example");
  const TeamID team = NewTeam(a);
  const auto series = [&](const UserID& u, const std::string& device, int every_hours, const std::string& keep) {
    Sql("INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) "
        "SELECT $1, $2::varchar, jsonb_build_object('estimatedCostUsd', i * 0.5), $3::timestamptz + i * $4::int * "
        "interval '1 hour' FROM generate_series(0, 10 * 24 / $4::int) AS i WHERE " + keep,
        pg::Params().Id(u).Text(device).Time(AddLocalDays(now, -10)).Int(every_hours));
  };
  series(a, "laptop", 5, "i % 4 <> 1");
  series(a, "desktop", 7, "true");
  struct Other {
    std::string name;
    std::function<void(const UserID&)> store, after;
  };
  const std::vector<Other> others = {
      // Some days only, one snapshot just before the start and one at it.
      {"gaps",
       [&](const UserID& u) {
         series(u, "d", 3, "(i / 8) % 3 = 0");
         StoreAt(u, "d", cost(1), start.Add(std::chrono::seconds(-1)));
         StoreAt(u, "e", cost(2), start);
       },
       nullptr},
      {"joined three days ago", [&](const UserID& u) { series(u, "d", 11, "true"); },
       [&](const UserID& u) {
         Sql("UPDATE team_members SET joined_at = $2 WHERE user_id = $1",
             pg::Params().Id(u).Time(AddLocalDays(now, -3)));
       }},
      {"rows of another zone", [&](const UserID& u) { series(u, "z", 6, "true"); },
       [](const UserID& u) {
         Sql("DELETE FROM metrics_snapshot_days WHERE user_id = $1", pg::Params().Id(u));
         Sql("INSERT INTO metrics_snapshot_days SELECT user_id, device_id, date_trunc('day', created_at), "
             "date_trunc('day', created_at) + interval '1 day', min(created_at), min(estimated_cost_usd), "
             "max(created_at), max(estimated_cost_usd), max(estimated_cost_usd), count(*) FROM metrics_snapshots "
             "WHERE user_id = $1 GROUP BY 1, 2, 3",
             pg::Params().Id(u));
       }},
      {"no rows", [&](const UserID& u) { series(u, "b", 13, "true"); },
       [](const UserID& u) { Sql("DELETE FROM metrics_snapshot_days WHERE user_id = $1", pg::Params().Id(u)); }},
  };
  std::vector<UserID> ids;
  for (std::size_t i = 0; i < others.size(); ++i) {
    ids.push_back(NewUser("act-days-" + std::to_string(i) + "@x.example"));
    ASSERT_OK(db().AddTeamMemberByUserID(ctx(), team, ids.back()));
    others[i].store(ids.back());
  }
  std::vector<Instant> days;
  for (int k = -12; k <= 2; ++k) days.push_back(AddLocalDays(StartOfLocalDay(now), k));
  ASSERT_OK(db().RollUpSnapshotDays(ctx(), days));
  Sql("UPDATE team_members SET joined_at = $2 WHERE team_id = $1", pg::Params().Id(team).Time(AddLocalDays(now, -30)));
  for (std::size_t i = 0; i < others.size(); ++i) {
    if (others[i].after) others[i].after(ids[i]);
  }
  auto rows = db().GetTeamMemberActivity(ctx(), team, bounds);
  ASSERT_OK(rows);
  Sql("DELETE FROM metrics_snapshot_days");
  auto raw = db().GetTeamMemberActivity(ctx(), team, bounds);
  ASSERT_OK(raw);
  ASSERT_EQ(rows->size(), others.size() + 1);
  ASSERT_EQ(rows->size(), raw->size());
  for (std::size_t i = 0; i < raw->size(); ++i) {
    const MemberActivity &x = (*rows)[i], &y = (*raw)[i];
    SCOPED_TRACE(y.UserID.String());
    EXPECT_EQ(x.UserID, y.UserID);
    EXPECT_EQ(x.ActiveDays, y.ActiveDays);
    EXPECT_EQ(x.DaysInTeam, y.DaysInTeam);
    ASSERT_EQ(x.Latest.size(), y.Latest.size());
    for (std::size_t k = 0; k < y.Latest.size(); ++k) {
      EXPECT_EQ(x.Latest[k].ID, y.Latest[k].ID);
      EXPECT_EQ(x.Latest[k].Doc, y.Latest[k].Doc);
    }
  }
  // The gaps and the late join tell.
  EXPECT_TRUE(std::ranges::any_of(*raw, [](const MemberActivity& m) { return m.ActiveDays < m.DaysInTeam; }));
  EXPECT_TRUE(std::ranges::any_of(*raw, [](const MemberActivity& m) { return m.DaysInTeam == 4; }));
}

// A team of several parts' members: each member once, in member order, with
// each device's newest snapshot of the range newest first, whether the
// device's row names it or a later snapshot.
TEST_F(AggregatesTest, ActivityOfManyMembersIsReadInParts) {
  clock().Set(DbNow());
  const Instant now = clock().Now();
  std::vector<Instant> bounds = {AddLocalDays(StartOfLocalDay(now), -9)};
  for (int k = -8; k <= 0; ++k) bounds.push_back(AddLocalDays(StartOfLocalDay(now), k));
  bounds.push_back(now.Add(std::chrono::microseconds(1)));
  const UserID owner = NewUser("parts-0@x.example");
  const TeamID team = NewTeam(owner);
  std::vector<UserID> members = {owner};
  for (int i = 1; i < 3 * static_cast<int>(kMembersPerPart); ++i) {
    members.push_back(NewUser("parts-" + std::to_string(i) + "@x.example"));
    ASSERT_OK(db().AddTeamMemberByUserID(ctx(), team, members.back()));
  }
  // Device a pushes on some of the days, b once; which is newer changes with
  // the member, and every seventh member's a pushed after the range too.
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto hours = [&](int h) { return now.Add(std::chrono::hours(-h)); };
    const int a_newest = 2 + static_cast<int>(i % 5) * 24;
    Sql("INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) SELECT $1, 'a', "
        "jsonb_build_object('estimatedCostUsd', k), $2::timestamptz - k * interval '1 day' "
        "FROM generate_series(0, $3::int) AS k",
        pg::Params().Id(members[i]).Time(hours(a_newest)).Int(static_cast<int>(i % 4)));
    const auto store = [&](const char* device, const std::string& doc, const Instant& at) {
      Sql("INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) VALUES ($1, $2, $3::jsonb, $4)",
          pg::Params().Id(members[i]).Text(device).Text(doc).Time(at));
    };
    store("b", cost(1), hours(i % 2 == 0 ? a_newest + 1 : a_newest - 1));
    if (i % 7 == 0) store("a", cost(9), now.Add(std::chrono::hours(1)));
  }
  std::vector<Instant> days;
  for (int k = -10; k <= 2; ++k) days.push_back(AddLocalDays(StartOfLocalDay(now), k));
  ASSERT_OK(db().RollUpSnapshotDays(ctx(), days));
  Sql("INSERT INTO metrics_snapshot_devices (user_id, device_id, newest_at, newest_cost, newest_id, dash_cost, "
      "dash_sessions) SELECT DISTINCT ON (user_id, device_id) user_id, device_id, created_at, estimated_cost_usd, id, "
      "estimated_cost_usd, 0 FROM metrics_snapshots ORDER BY user_id, device_id, created_at DESC "
      "ON CONFLICT DO NOTHING");
  Sql("UPDATE team_members SET joined_at = $2 WHERE team_id = $1", pg::Params().Id(team).Time(AddLocalDays(now, -30)));
  auto got = db().GetTeamMemberActivity(ctx(), team, bounds);
  ASSERT_OK(got);
  std::vector<UserID> order = members;
  std::ranges::sort(order);
  ASSERT_EQ(got->size(), order.size());
  for (std::size_t k = 0; k < got->size(); ++k) {
    const MemberActivity& m = (*got)[k];
    ASSERT_EQ(m.UserID, order[k]) << k;
    const auto i = static_cast<std::size_t>(std::ranges::find(members, m.UserID) - members.begin());
    SCOPED_TRACE(i);
    // a's newest in the range costs 0, b's 1.
    std::vector<double> costs;
    for (const auto& d : m.Latest) {
      ASSERT_TRUE(d.Doc.has_value());
      costs.push_back(nlohmann::json::parse(*d.Doc)["estimatedCostUsd"].get<double>());
    }
    EXPECT_EQ(costs, (i % 2 == 0 ? std::vector<double>{0, 1} : std::vector<double>{1, 0}));
    EXPECT_EQ(m.DaysInTeam, 10);
  }
}

TEST_F(AggregatesTest, MemberActivityCountsDaysAndKeepsTheNewest) {
  const auto [a, idle, team] = pair("act");
  const Instant d0 = Instant::FromUnix(1820000000, 0, 0);
  const auto at = [&](int hours) { return d0.Add(std::chrono::hours(hours)); };
  std::vector<Instant> bounds;
  for (int d = 0; d <= 30; ++d) bounds.push_back(at(24 * d));
  for (int h : {1, 2, 30, 50, 51}) snap(a, cost(h), at(h));      // days 0, 1 and 2
  snap(a, R"({"estimatedCostUsd":"x","newest":true})", at(60));  // not decodable
  snap(idle, cost(1), at(-5));                                   // before the range
  auto rows = db().GetTeamMemberActivity(ctx(), team, bounds);
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].UserID, a);
  EXPECT_EQ((*rows)[0].ActiveDays, 3);
  EXPECT_EQ((*rows)[0].DaysInTeam, 30) << "joined before the range";
  EXPECT_EQ(nlohmann::json::parse(*(*rows)[0].Latest.at(0).Doc)["estimatedCostUsd"], 51);

  // Only the days from the one the member joined on count, that day whole.
  struct Case {
    Instant joined;
    std::int64_t days_in_team, active_days;
  };
  const std::vector<Case> cases = {
      {at(-1), 30, 3},          // before the range
      {at(0), 30, 3},           // at its start
      {at(40), 29, 2},          // within day 1, after its push at 30
      {at(48), 28, 1},          // at the start of day 2
      {at(24 * 29 + 5), 1, 0},  // the last day
      {at(24 * 31), 1, 0},      // after the range: another clock's now
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days_in_team);
    Sql("UPDATE team_members SET joined_at = $2 WHERE team_id = $1", pg::Params().Id(team).Time(c.joined));
    auto joined = db().GetTeamMemberActivity(ctx(), team, bounds);
    ASSERT_OK(joined);
    ASSERT_EQ(joined->size(), 1u);
    EXPECT_EQ((*joined)[0].DaysInTeam, c.days_in_team);
    EXPECT_EQ((*joined)[0].ActiveDays, c.active_days);
  }
}

// The cases where one form of the statements could answer differently from
// another: snapshots of one instant, days and members without snapshots,
// ranges that hold nothing.
TEST_F(AggregatesTest, TiesGapsAndEmptyRanges) {
  const auto [a, idle, team] = pair("tie");
  const Instant d0 = Instant::FromUnix(1830000000, 0, 0);
  const auto at = [&](int hours) { return d0.Add(std::chrono::hours(hours)); };
  const Instant bounds[] = {d0, at(24), at(48), at(72)};
  for (double c : {4.0, 2.0}) snap(a, cost(c), at(1));  // the first instant twice
  snap(a, cost(5), at(2));
  for (double c : {6.0, 9.0}) snap(a, cost(c), at(3));  // the last instant twice
  snap(a, cost(11), at(50));                            // nothing on day 1
  for (double c : {13.0, 12.0}) snap(a, R"({"estimatedCostUsd":)" + std::to_string(c) + R"(,"tie":true})", at(52));

  // The ends alone give the same days, firsts and lasts; no largest or count.
  for (const auto figures : {DayFigures::kEnds, DayFigures::kAll}) {
    const bool all = figures == DayFigures::kAll;
    auto rows = teamDays(ctx(), team, bounds, figures);
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 2u) << "the idle member and the empty day have no row";
    EXPECT_EQ((*rows)[0].Day, 0);
    EXPECT_EQ((*rows)[0].First, 2) << "the lowest of the first instant";
    EXPECT_EQ((*rows)[0].Last, 9) << "the highest of the last instant";
    EXPECT_EQ((*rows)[0].Max, all ? 9 : 0);
    EXPECT_EQ((*rows)[0].Count, all ? 5 : 0);
    EXPECT_EQ((*rows)[1].Day, 2);
    EXPECT_EQ((*rows)[1].First, 11);
    EXPECT_EQ((*rows)[1].Last, 13);
    auto member = memberDays(ctx(), a, bounds, figures);
    ASSERT_OK(member);
    ASSERT_EQ(member->size(), 2u);
    EXPECT_EQ((*member)[0].First, 2);
    EXPECT_EQ((*member)[1].Last, 13);
    EXPECT_EQ((*member)[1].Max, all ? 13 : 0);
  }

  auto activity = db().GetTeamMemberActivity(ctx(), team, bounds);
  ASSERT_OK(activity);
  ASSERT_EQ(activity->size(), 1u);
  EXPECT_EQ((*activity)[0].ActiveDays, 2);
  EXPECT_EQ(nlohmann::json::parse(*(*activity)[0].Latest.at(0).Doc)["estimatedCostUsd"], 13);

  const Instant none[] = {at(100), at(124)};
  const Instant same[] = {at(1), at(1)};
  for (const auto& empty : {std::span<const Instant>(none), std::span<const Instant>(same)}) {
    auto team_days = teamDays(ctx(), team, empty);
    auto user_days = memberDays(ctx(), idle, empty, DayFigures::kEnds);
    auto acts = db().GetTeamMemberActivity(ctx(), team, empty);
    ASSERT_OK(team_days);
    ASSERT_OK(user_days);
    ASSERT_OK(acts);
    EXPECT_TRUE(team_days->empty());
    EXPECT_TRUE(user_days->empty());
    EXPECT_TRUE(acts->empty());
  }
}

}  // namespace
}  // namespace pellomar::db
