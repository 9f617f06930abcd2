/*
 * Checks how metrics snapshots are stored, read back and cleaned up in a PostgreSQL database.
 * Snapshots that need a chosen age go in through storeAt or StoreAt, or are moved with SQL
 * afterwards; plain pushes go through StoreMetricsSnapshot. The tests read back through the
 * store's query methods and turn to SQL for row counts and ids. Beside the snapshots the database
 * keeps rows per device and per day, so two tests delete the device rows and expect unchanged
 * answers from the snapshots alone. Times start from the database's clock, because the rows are
 * compared with that clock and not with the test machine's.
 */
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "db/testing/test_db.h"

namespace pellomar::db {
namespace {

using testing::StoreTest;

// storeAt fixes the device to "dev", so a user's snapshots stored through it belong to one device.
// Tests that need several devices call the inherited StoreAt with a device of their own.
class SnapshotsTest : public StoreTest {
 protected:
  // Stores a snapshot and moves its storing time to `at`.
  static void storeAt(const UserID& user, std::string_view doc, const Instant& at) { StoreAt(user, "dev", doc, at); }
};

// Covers the single-document reader before and after the first push, then the inputs a push
// refuses.
TEST_F(SnapshotsTest, EveryPushIsARowAndTheNewestWins) {
  auto user = NewUser("push@example.com");
  auto none = db().GetLatestSnapshotForUser(ctx(), user);
  // A user without snapshots is an error with this exact text, not an empty document, so a caller
  // can tell "nothing yet" from "{}".
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "getting latest snapshot for user: no rows in result set");

  const Instant t0 = DbNow();
  storeAt(user, R"({"n": 1})", t0.Add(Duration(-kMinute.Nanoseconds())));
  storeAt(user, R"({"n": 2, "s": "<&>"})", t0);
  auto latest = db().GetLatestSnapshotForUser(ctx(), user);
  ASSERT_OK(latest);
  EXPECT_EQ(*latest, R"({"n": 2, "s": "<&>"})");

  // The device name may have 64 characters: 65 is refused with the store's own prefix on the
  // message, 64 goes in.
  auto too_long = db().StoreMetricsSnapshot(ctx(), user, std::string(65, 'd'), "{}");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(HasPrefix(too_long.error().Message(), "storing metrics snapshot: ")) << too_long.error().Message();
  ASSERT_OK(db().StoreMetricsSnapshot(ctx(), user, std::string(64, 'd'), "{}"));
  auto not_json = db().StoreMetricsSnapshot(ctx(), user, "dev", "{not json");
  ASSERT_FALSE(not_json.has_value());
}

// Pushes that arrive together are stored together: each is a row of its
// own with its device's and day's rows, one that cannot be stored fails
// alone, and every id is time-ordered (version 7, its first 48 bits the
// milliseconds of storing).
TEST_F(SnapshotsTest, ConcurrentPushesEachStoreTheirRow) {
  // Thread t pushes for user t % 4 from device t % 3, so several threads write for the same user
  // and some for the same device at the same time. That is where lost updates to the device and
  // day rows would show.
  std::vector<UserID> users;
  for (int i = 0; i < 4; ++i) users.push_back(NewUser("together" + std::to_string(i) + "@example.com"));
  constexpr int kThreads = 16, kEach = 10;
  // The threads only count their outcomes; the expectations run on the main thread after the
  // joins, when the counters no longer change.
  std::atomic<int> failed = 0, refused = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string doc = R"({"estimatedCostUsd": )" + std::to_string(i) + R"(, "t": )" + std::to_string(t) + "}";
        if (!db().StoreMetricsSnapshot(ctx(), users[t % 4], "dev" + std::to_string(t % 3), doc)) ++failed;
      }
      // Threads 0, 4, 8 and 12 each add one document that is not JSON, hence four refusals. It
      // goes to users[0], for whom the same threads push good documents, so a refusal that spread
      // to its neighbours would show up in `failed`.
      if (t % 4 == 0 && !db().StoreMetricsSnapshot(ctx(), users[0], "dev0", "{not json")) ++refused;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(refused, 4);
  // One row of four numbers. The last counts ids that break the rule, so zero is the good answer:
  // character 15 of a UUID's text is its version digit, and the first twelve hex digits, read as
  // 48 bits, must lie between created_at in whole milliseconds and 60,000 ms later.
  auto rows = db().GetPool().Exec(
      ctx(),
      "SELECT (SELECT count(*) FROM metrics_snapshots WHERE user_id = ANY($1::uuid[])), "
      "(SELECT sum(snapshots) FROM metrics_snapshot_days WHERE user_id = ANY($1::uuid[])), "
      "(SELECT count(*) FROM metrics_snapshot_devices WHERE user_id = ANY($1::uuid[])), "
      "(SELECT count(*) FROM metrics_snapshots WHERE user_id = ANY($1::uuid[]) AND (substr(id::text, 15, 1) <> '7' "
      "OR ('x' || substr(replace(id::text, '-', ''), 1, 12))::bit(48)::bigint "
      "NOT BETWEEN floor(extract(epoch FROM created_at) * 1000) AND floor(extract(epoch FROM created_at) * 1000) + "
      "60000))",
      pg::Params().Text("{" + users[0].String() + "," + users[1].String() + "," + users[2].String() + "," +
                        users[3].String() + "}"));
  ASSERT_OK(rows);
  EXPECT_EQ(rows->Text(0, 0), std::to_string(kThreads * kEach));
  // The day rows are summed and not counted, so a run that crosses midnight and spreads its pushes
  // over two days still gives 160.
  EXPECT_EQ(rows->Text(0, 1), std::to_string(kThreads * kEach));
  // Four users times three devices: 4 and 3 share no factor, so threads 0 to 11 reach twelve
  // different pairs and threads 12 to 15 repeat the first four.
  EXPECT_EQ(rows->Text(0, 2), "12") << "each member's devices of the pushes";
  EXPECT_EQ(rows->Text(0, 3), "0") << "ids not ordered by their time";
}

// Sets up one user for each case: an owner with two snapshots, a member with one, a member with
// none, and an outsider who has a snapshot but is not in the team.
TEST_F(SnapshotsTest, TeamReadersCoverCurrentMembersOnly) {
  auto owner = NewUser("snap-owner@example.com", "Owner");
  auto member = NewUser("snap-member@example.com", "Member");
  auto silent = NewUser("snap-silent@example.com");
  auto outsider = NewUser("snap-out@example.com");
  auto team = NewTeam(owner);
  auto team2 = NewTeam(member, "second");
  ASSERT_OK(db().AddTeamMemberByUserID(ctx(), team, member));
  ASSERT_OK(db().AddTeamMemberByUserID(ctx(), team, silent));

  // An hour back, so that the later offsets still lie in the past. In time order the team's rows
  // are owner-old at t0, member at one second and owner-new at one minute.
  const Instant t0 = DbNow().Add(Duration(-kHour.Nanoseconds()));
  storeAt(owner, R"({"who": "owner-old"})", t0);
  storeAt(owner, R"({"who": "owner-new"})", t0.Add(kMinute));
  storeAt(member, R"({"who": "member"})", t0.Add(kSecond));
  storeAt(outsider, R"({"who": "outsider"})", t0);

  auto latest = db().GetTeamSnapshots(ctx(), team);
  ASSERT_OK(latest);
  const std::map<std::string, std::string> want = {
      {"snap-owner@example.com", R"({"who": "owner-new"})"},
      {"snap-member@example.com", R"({"who": "member"})"},
  };
  // Comparing the whole map also proves who is absent: the silent member has no entry, and the
  // outsider's snapshot does not leak in.
  EXPECT_EQ(*latest, want);

  // Both bounds included, oldest first.
  auto hist = db().GetTeamSnapshotHistory(ctx(), team, t0, t0.Add(kMinute));
  ASSERT_OK(hist);
  // Unlike the latest-per-member reader, the history keeps the owner's older snapshot, which makes
  // three rows.
  ASSERT_EQ(hist->size(), 3u);
  EXPECT_EQ((*hist)[0].Email, "snap-owner@example.com");
  EXPECT_EQ((*hist)[0].Name, "Owner");
  EXPECT_EQ((*hist)[0].CreatedAt, t0);
  EXPECT_EQ((*hist)[1].Snapshot, R"({"who": "member"})");
  EXPECT_EQ((*hist)[2].CreatedAt, t0.Add(kMinute));
  // Duration counts nanoseconds, so 1000 is one microsecond, the finest step of a PostgreSQL
  // timestamp. It is just enough to drop the row at t0, while the row exactly at the upper bound
  // stays.
  auto narrow = db().GetTeamSnapshotHistory(ctx(), team, t0.Add(Duration(1000)), t0.Add(kSecond));
  ASSERT_OK(narrow);
  ASSERT_EQ(narrow->size(), 1u);

  // A member of two teams shows in both.
  auto second = db().GetTeamSnapshots(ctx(), team2);
  ASSERT_OK(second);
  EXPECT_EQ(second->count("snap-member@example.com"), 1u);

  // The member's history takes a start and no end. The start is inclusive: the row at exactly one
  // minute is returned and the one at t0 is not.
  auto mine = db().GetMemberSnapshotHistory(ctx(), owner, t0.Add(kMinute));
  ASSERT_OK(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ(mine->front().Snapshot, R"({"who": "owner-new"})");
  // This reader goes by user, so it answers for someone who was never added to a team here.
  auto outsiders = db().GetMemberSnapshotHistory(ctx(), outsider, t0);
  ASSERT_OK(outsiders);
  EXPECT_EQ(outsiders->size(), 1u);
}

// Two readers return the newest document of each device, one for a whole team and one for a single
// user. They must agree with each other, both with the device rows present and after those are
// deleted.
TEST_F(SnapshotsTest, NewestDocumentOfEachDevice) {
  auto owner = NewUser("devs-owner@example.com");
  auto member = NewUser("devs-member@example.com");
  auto silent = NewUser("devs-silent@example.com");
  auto team = NewTeam(owner);
  ASSERT_OK(db().AddTeamMemberByUserID(ctx(), team, member));
  ASSERT_OK(db().AddTeamMemberByUserID(ctx(), team, silent));
  const Instant t0 = DbNow().Add(Duration(-kHour.Nanoseconds()));
  const auto storeFrom = [&](const UserID& u, std::string_view device, std::string_view doc, const Instant& at) {
    StoreAt(u, device, doc, at);
  };
  storeFrom(owner, "laptop", R"({"n": "laptop-old"})", t0);
  storeFrom(owner, "laptop", R"({"n": "laptop-new"})", t0.Add(kMinute));
  storeFrom(owner, "desktop", R"({"n": "desktop"})", t0.Add(kSecond));
  storeFrom(owner, "", R"({"n": "before ids"})", t0.Add(Duration(2 * kMinute.Nanoseconds())));
  storeFrom(member, "m", R"({"n": "member"})", t0);

  auto team_docs = db().GetTeamDeviceSnapshots(ctx(), team);
  ASSERT_OK(team_docs);
  // Devices come newest first. For the owner that is the document at two minutes, then laptop-new
  // at one minute, then desktop at one second; laptop-old is hidden by the newer laptop document.
  const std::map<std::string, std::vector<std::string>> want = {
      {"devs-owner@example.com", {R"({"n": "before ids"})", R"({"n": "laptop-new"})", R"({"n": "desktop"})"}},
      {"devs-member@example.com", {R"({"n": "member"})"}},
  };
  // Turns a missing document into a visible marker, so a document left out by mistake fails the
  // comparison with a readable value.
  const auto texts = [](const std::vector<DeviceDoc>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(d.Doc.value_or("(not read)"));
    return out;
  };
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& [email, docs] : *team_docs) got[email] = texts(docs);
  EXPECT_EQ(got, want);
  auto mine = db().GetLatestDeviceSnapshotsForUser(ctx(), owner);
  ASSERT_OK(mine);
  EXPECT_EQ(texts(*mine), want.at("devs-owner@example.com"));
  // A document the caller holds is not read again; the others are.
  const SnapshotID held = (*team_docs)["devs-owner@example.com"][1].ID;
  // The predicate tells the reader which ids the caller already holds. Such an entry keeps its
  // place and its id and only its Doc is empty, so the caller can fill in its own copy; index 1 is
  // laptop-new.
  auto again = db().GetTeamDeviceSnapshots(ctx(), team, [&](const SnapshotID& id) { return id == held; });
  ASSERT_OK(again);
  auto& owners = (*again)["devs-owner@example.com"];
  ASSERT_EQ(owners.size(), 3u);
  EXPECT_EQ(owners[1].ID, held);
  EXPECT_FALSE(owners[1].Doc.has_value());
  EXPECT_EQ(owners[2].Doc, R"({"n": "desktop"})");
  auto none = db().GetLatestDeviceSnapshotsForUser(ctx(), silent);
  // Asking for a single user without snapshots is an error with the same text as the one-document
  // reader, whereas the team reader just leaves the silent member out.
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "getting latest snapshot for user: no rows in result set");
  // From the snapshots alone, in the same order.
  Sql("DELETE FROM metrics_snapshot_devices WHERE user_id = ANY(ARRAY[$1, $2]::uuid[])",
      pg::Params().Id(owner).Id(member));
  auto raw = db().GetTeamDeviceSnapshots(ctx(), team);
  ASSERT_OK(raw);
  // Without this a member missing from the second answer would go unnoticed, since the old entry
  // would still be in the map.
  got.clear();
  for (const auto& [email, docs] : *raw) got[email] = texts(docs);
  EXPECT_EQ(got, want) << "from the snapshots alone";
  auto raw_mine = db().GetLatestDeviceSnapshotsForUser(ctx(), owner);
  ASSERT_OK(raw_mine);
  EXPECT_EQ(texts(*raw_mine), want.at("devs-owner@example.com")) << "from the snapshots alone";
}

// A device's row names its newest snapshot as the snapshots' index orders
// them: of one instant the highest cost, a cost that is no number counting
// highest; a push names itself, an older snapshot stored later changes
// nothing, and the clean-up drops a device none of whose snapshots is left.
// Read through the rows or from the snapshots alone, the documents are the
// same.
TEST_F(SnapshotsTest, DeviceRowsNameEachDevicesNewest) {
  // Device "a" has costs 5 and 3 at the same instant, so 5 wins although 3 was stored after it;
  // cost 9 is stored last but lies two minutes earlier and must not take over. On "b" the text "x"
  // beats the number 2.
  auto u = NewUser("newest-rows@example.com");
  auto team = NewTeam(u);
  const Instant t0 = DbNow().Add(Duration(-kHour.Nanoseconds()));
  StoreAt(u, "a", R"({"estimatedCostUsd": 1, "n": "a1"})", t0);
  StoreAt(u, "a", R"({"estimatedCostUsd": 5, "n": "a5"})", t0.Add(kMinute));
  StoreAt(u, "a", R"({"estimatedCostUsd": 3, "n": "a3"})", t0.Add(kMinute));
  StoreAt(u, "a", R"({"estimatedCostUsd": 9, "n": "a-older"})", t0.Add(Duration(-kMinute.Nanoseconds())));
  StoreAt(u, "b", R"({"estimatedCostUsd": 2, "n": "b2"})", t0.Add(kMinute));
  StoreAt(u, "b", R"({"estimatedCostUsd": "x", "n": "b-text"})", t0.Add(kMinute));
  StoreAt(u, "gone", R"({"estimatedCostUsd": 1, "n": "gone"})", DbNow().AddDate(0, 0, -100));
  ASSERT_OK(db().StoreMetricsSnapshot(ctx(), u, "c", R"({"estimatedCostUsd": 4, "n": "c-pushed"})"));
  // Collects just the "n" of each document in a set, because the order of devices is not the point
  // here. EXPECT is used since a fatal assertion can't return from a lambda that yields a value; a
  // failed read gives an empty set.
  const auto docs = [&] {
    auto got = db().GetTeamDeviceSnapshots(ctx(), team);
    EXPECT_OK(got);
    std::set<std::string> out;
    for (const auto& d : got ? (*got)["newest-rows@example.com"] : std::vector<DeviceDoc>{}) {
      out.insert(nlohmann::json::parse(d.Doc.value_or("{}")).value("n", ""));
    }
    return out;
  };
  EXPECT_EQ(docs(), (std::set<std::string>{"a5", "b-text", "c-pushed", "gone"}));
  // "gone" has one snapshot, 100 days old, so a 90-day clean-up removes it and its device row with
  // it. The count below confirms that the rows for a, b and c remain.
  ASSERT_OK(db().CleanupOldSnapshots(ctx(), 90));
  EXPECT_EQ(docs(), (std::set<std::string>{"a5", "b-text", "c-pushed"}));
  auto rows = db().GetPool().Exec(ctx(), "SELECT count(*) FROM metrics_snapshot_devices WHERE user_id = $1",
                                  pg::Params().Id(u));
  ASSERT_OK(rows);
  EXPECT_EQ(rows->Text(0, 0), "3");
  Sql("DELETE FROM metrics_snapshot_devices WHERE user_id = $1", pg::Params().Id(u));
  EXPECT_EQ(docs(), (std::set<std::string>{"a5", "b-text", "c-pushed"})) << "from the snapshots alone";
}

TEST_F(SnapshotsTest, UsageDetailsGroupByUserFromThePeriodStart) {
  auto a = NewUser("detail-a@example.com", "A");
  auto b = NewUser("detail-b@example.com", "B");
  auto silent = NewUser("detail-silent@example.com");
  auto team = NewTeam(a);
  ASSERT_OK(db().AddTeamMemberByUserID(ctx(), team, b));
  ASSERT_OK(db().AddTeamMemberByUserID(ctx(), team, silent));

  const Instant now = DbNow();
  // Sets the fixture's clock to the instant the rows are placed around, so the row exactly at the
  // period's start does not depend on how long the test takes to run.
  clock().Set(now);
  const Instant start = now.AddDate(0, 0, -30);
  storeAt(a, R"({"i": 0})", start.Add(Duration(-1000)));  // a moment before the period
  storeAt(a, R"({"i": 1})", start);                       // exactly at its start
  storeAt(a, R"({"i": 2})", now.Add(Duration(-kHour.Nanoseconds())));
  storeAt(b, R"({"i": 3})", now.Add(Duration(-kMinute.Nanoseconds())));

  auto rows = db().GetTeamMemberUsageDetails(ctx(), team, 30);
  ASSERT_OK(rows);
  // Three members but two results: a member without snapshots in the period gets no row.
  ASSERT_EQ(rows->size(), 2u);
  // Ascending user id.
  EXPECT_LT((*rows)[0].UserID.String(), (*rows)[1].UserID.String());
  // Which user comes first depends on the generated ids, so each row is recognised by its id and
  // not by its place.
  for (const auto& r : *rows) {
    // Snapshots and Dates are parallel lists: entry i of one belongs to entry i of the other.
    ASSERT_EQ(r.Snapshots.size(), r.Dates.size());
    if (r.UserID == a) {
      EXPECT_EQ(r.Email, "detail-a@example.com");
      EXPECT_EQ(r.Snapshots, (std::vector<std::string>{R"({"i": 1})", R"({"i": 2})"}));
      EXPECT_EQ(r.Dates.front(), start);
    } else {
      EXPECT_EQ(r.UserID, b);
      EXPECT_EQ(r.Snapshots, (std::vector<std::string>{R"({"i": 3})"}));
    }
  }
  // A team with nothing to report gives an empty list, not an error.
  auto empty = db().GetTeamMemberUsageDetails(ctx(), NewTeam(silent, "quiet"), 30);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(SnapshotsTest, CleanupKeepsRowsExactlyAtTheCut) {
  auto user = NewUser("cleanup@example.com");
  ASSERT_OK(db().StoreMetricsSnapshot(ctx(), user, "dev", R"({"age": "new"})"));
  ASSERT_OK(db().StoreMetricsSnapshot(ctx(), user, "dev", R"({"age": "inside"})"));
  ASSERT_OK(db().StoreMetricsSnapshot(ctx(), user, "dev", R"({"age": "old"})"));
  // The minute of margin covers the time between this update and the clean-up, during which the
  // row ages. The old row needs no such margin, one second past the cut is enough, since waiting
  // only makes it older.
  Sql("UPDATE metrics_snapshots SET created_at = now() - interval '90 days' + interval '1 minute' "
      "WHERE snapshot->>'age' = 'inside'");
  Sql("UPDATE metrics_snapshots SET created_at = now() - interval '90 days' - interval '1 second' "
      "WHERE snapshot->>'age' = 'old'");
  auto n = db().CleanupOldSnapshots(ctx(), 90);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  auto again = db().CleanupOldSnapshots(ctx(), 90);
  ASSERT_OK(again);
  // A second run finds nothing left to delete, so repeating the clean-up is harmless.
  EXPECT_EQ(*again, 0);
  auto left = db().GetMemberSnapshotHistory(ctx(), user, Instant());
  ASSERT_OK(left);
  EXPECT_EQ(left->size(), 2u);
}

TEST_F(SnapshotsTest, CleanupCutIsExactlyTheDaysBeforeTheDatabasesNow) {
  auto user = NewUser("cleanup-exact@example.com");
  // Well before every other row of the suite, so that only these two count.
  const Instant fixed = DbNow().AddDate(0, 0, -1000);
  // 90 days of 24 hours is 7,776,000,000,000,000 ns, far beyond 32 bits, so the product is
  // computed as long long.
  const Instant cut = fixed.Add(Duration(-90LL * 24 * kHour.Nanoseconds()));
  storeAt(user, R"({"at": "cut"})", cut);
  storeAt(user, R"({"at": "before"})", cut.Add(Duration(-kMicrosecond.Nanoseconds())));
  // This handle takes `fixed` for the present, which allows a test to the microsecond: the row at
  // the cut stays and the one a microsecond before it goes. With a running clock the first would
  // have aged past the cut.
  auto at = FixedNowDB(fixed);
  ASSERT_TRUE(at);
  auto n = at->CleanupOldSnapshots(ctx(), 90);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  auto left = db().GetLatestSnapshotForUser(ctx(), user);
  ASSERT_OK(left);
  EXPECT_EQ(*left, R"({"at": "cut"})");
}

TEST_F(SnapshotsTest, HistoryIsCappedAtTheOldestTenThousand) {
  auto user = NewUser("bulk-snap@example.com");
  auto team = NewTeam(user);
  // One statement writes 10,005 rows directly, one second apart, with i rising with time. The last
  // lies under three hours after the first, so the whole run is in the past and inside the range
  // asked for.
  Sql("INSERT INTO metrics_snapshots (user_id, device_id, snapshot, created_at) "
      "SELECT $1, 'dev', jsonb_build_object('i', g), now() - interval '1 day' + make_interval(secs => g) "
      "FROM generate_series(1, 10005) g",
      pg::Params().Id(user));
  auto hist = db().GetTeamSnapshotHistory(ctx(), team, Instant(), DbNow());
  ASSERT_OK(hist);
  // The cap cuts off the newest end: rows 10001 to 10005 are missing, and the answer still starts
  // at i = 1.
  ASSERT_EQ(hist->size(), 10000u);
  EXPECT_EQ(hist->front().Snapshot, R"({"i": 1})");
  EXPECT_EQ(hist->back().Snapshot, R"({"i": 10000})");
}

}  // namespace
}  // namespace pellomar::db
