/*
 * Runs the user and sync key methods against a real database through the StoreTest fixture, which
 * supplies the connection, the context and helpers that make users and teams. The tests check the
 * methods' results and error texts, and also rules that live in the schema: unique emails and key
 * hashes, and what deleting a user takes along. Where creation times matter, rows are first
 * written through the normal methods and then shifted with direct SQL, since CreateSyncKey takes
 * no creation time.
 */
#include "common/strings.h"
#include "db/testing/test_db.h"

namespace pellomar::db {
namespace {

using testing::StoreTest;

class UsersTest : public StoreTest {};

// Follows one account through the insert and both lookups, then tries to insert it again.
TEST_F(UsersTest, CreateAndReadUsers) {
  // The length is given because the hash has a zero byte inside: 4 + 1 + 5 = 10 bytes. Without it
  // the string would stop after "hash".
  auto u = db().CreateUser(ctx(), "Ann@Example.com", std::string("hash\0bytes", 10), "Ann");
  ASSERT_OK(u);
  EXPECT_FALSE(u->ID.IsNil());
  EXPECT_EQ(u->Email, "Ann@Example.com");
  EXPECT_EQ(u->PasswordHash, std::string("hash\0bytes", 10));
  EXPECT_FALSE(u->CreatedAt.IsZero());
  EXPECT_EQ(u->CreatedAt, u->UpdatedAt);

  auto by_email = db().GetUserByEmail(ctx(), "Ann@Example.com");
  ASSERT_OK(by_email);
  EXPECT_EQ(by_email->ID, u->ID);
  EXPECT_EQ(by_email->PasswordHash, u->PasswordHash);
  auto by_id = db().GetUserByID(ctx(), u->ID);
  ASSERT_OK(by_id);
  EXPECT_EQ(by_id->Email, "Ann@Example.com");
  EXPECT_EQ(by_id->CreatedAt, u->CreatedAt);

  // The email alone makes the conflict, as hash and name differ from the first account. The error
  // gains its prefix yet keeps its kind, which callers can test for.
  auto dup = db().CreateUser(ctx(), "Ann@Example.com", "h", "");
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(HasPrefix(dup.error().Message(), "creating user: ")) << dup.error().Message();
  EXPECT_TRUE(Is(dup.error(), ErrorKind::kConflict));
}

// Lookups that find nothing must name the operation in the message and still be recognisable as
// kNoRows.
TEST_F(UsersTest, MissingUsersWrapTheNoRowError) {
  NewUser("case@example.com");
  auto other_case = db().GetUserByEmail(ctx(), "CASE@example.com");
  ASSERT_FALSE(other_case.has_value());
  EXPECT_EQ(other_case.error().Message(), "getting user by email: no rows in result set");
  EXPECT_TRUE(Is(other_case.error(), ErrorKind::kNoRows));

  // A well-formed id, so that the failure comes from the missing row and not from parsing.
  auto by_id = db().GetUserByID(ctx(), *UserID::Parse("11111111-1111-1111-1111-111111111111"));
  ASSERT_FALSE(by_id.has_value());
  EXPECT_EQ(by_id.error().Message(), "getting user by id: no rows in result set");
  EXPECT_TRUE(Is(by_id.error(), ErrorKind::kNoRows));

  // Values are bound, never spliced into the statement.
  auto injected = db().GetUserByEmail(ctx(), "' OR '1'='1");
  ASSERT_FALSE(injected.has_value());
  EXPECT_TRUE(Is(injected.error(), ErrorKind::kNoRows));
}

// Each key is created first and then looked up by hash, which must succeed only while the key has
// not expired.
TEST_F(UsersTest, SyncKeysByHashHonourExpiry) {
  auto user = NewUser("keys@example.com");
  // The offsets start from DbNow because the query compares expires_at with the database's now(),
  // not with this machine's clock.
  const Instant now = DbNow();
  struct Case {
    const char* hash;
    std::optional<Instant> expires;
    bool found;
  };
  // One millisecond in the past is enough for the last case, since the lookup runs later still.
  const Case cases[] = {
      {"hash-never", std::nullopt, true},
      {"hash-future", now.Add(kHour), true},
      {"hash-past", now.Add(Duration(-kMillisecond.Nanoseconds())), false},
  };
  for (const auto& c : cases) {
    auto k = db().CreateSyncKey(ctx(), user, c.hash, "pm_abcdefghi", c.expires);
    ASSERT_OK(k);
    EXPECT_EQ(k->UserID, user);
    EXPECT_EQ(k->ExpiresAt.has_value(), c.expires.has_value());
    auto got = db().GetSyncKeyByHash(ctx(), c.hash);
    EXPECT_EQ(got.has_value(), c.found) << c.hash;
    if (!c.found) {
      EXPECT_EQ(got.error().Message(), "getting sync key by hash: no rows in result set");
      // An expired key is still there by id.
      auto by_id = db().GetSyncKeyByID(ctx(), k->ID);
      ASSERT_OK(by_id);
      EXPECT_EQ(by_id->KeyHash, c.hash);
    }
  }
  // The boundary itself: a key that expires exactly at the database's
  // current time has expired.
  const Instant fixed = Instant::FromCivil(2026, 6, 1, 12, 0, 0, 0, 0);
  // This second DB sees the rows written through db(), but its now() stands still, which lets the
  // test hit the boundary exactly.
  auto at = FixedNowDB(fixed);
  ASSERT_TRUE(at);
  ASSERT_OK(db().CreateSyncKey(ctx(), user, "hash-exact", "pm_exact", fixed));
  // A microsecond is the finest step a Postgres timestamp holds. At 12:00:00 the key expiring at
  // 12:00:00 is gone, and the one expiring at 12:00:00.000001 is still found.
  ASSERT_OK(db().CreateSyncKey(ctx(), user, "hash-after", "pm_after", fixed.Add(kMicrosecond)));
  auto exact = at->GetSyncKeyByHash(ctx(), "hash-exact");
  ASSERT_FALSE(exact.has_value());
  EXPECT_TRUE(Is(exact.error(), ErrorKind::kNoRows));
  ASSERT_OK(at->GetSyncKeyByHash(ctx(), "hash-after"));

  // The loop above already stored this hash; a different prefix does not make the key a new one.
  auto dup = db().CreateSyncKey(ctx(), user, "hash-never", "pm_x", std::nullopt);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(HasPrefix(dup.error().Message(), "creating sync key: "));
}

// Creates 55 keys, more than the default page of 50, and gives them times that follow their index.
// The number is cut from the hash: "page-12" from its sixth character on is 12, so that key is
// dated 12 seconds after the moment one hour ago. A higher index is therefore newer.
TEST_F(UsersTest, ListSyncKeysPagesNewestFirst) {
  auto user = NewUser("pages@example.com");
  auto other = NewUser("other-pages@example.com");
  std::vector<SyncKeyID> ids;
  for (int i = 0; i < 55; ++i) {
    auto k = db().CreateSyncKey(ctx(), user, "page-" + std::to_string(i), "pm_" + std::to_string(i), std::nullopt);
    ASSERT_OK(k);
    ids.push_back(k->ID);
  }
  // Distinct creation times, so that the order is fixed.
  Sql("UPDATE sync_keys SET created_at = now() - make_interval(secs => CAST(substr(key_hash, 6) AS int) * -1) "
      "- interval '1 hour' WHERE user_id = $1",
      pg::Params().Id(user));
  // Newer than all the keys above, which were moved back by about an hour. Without the filter on
  // the user it would come first in the list.
  ASSERT_OK(db().CreateSyncKey(ctx(), other, "not-mine", "pm_other", std::nullopt));

  struct Case {
    int limit, offset;
    std::size_t count;
    int first;  // index of the newest key returned
  };
  // Index 54 is the newest key. Limit 10 at offset 50 leaves the five oldest, indexes 4 down to 0,
  // so the first is 4. Offset 60 is past the end and gives an empty page, where -1 skips the check
  // of the first key.
  const Case cases[] = {
      {0, 0, 50, 54}, {-3, -5, 50, 54}, {10, 0, 10, 54}, {10, 50, 5, 4}, {10, 60, 0, -1}, {100, 0, 55, 54},
  };
  for (const auto& c : cases) {
    auto keys = db().ListSyncKeys(ctx(), user, c.limit, c.offset);
    ASSERT_OK(keys);
    ASSERT_EQ(keys->size(), c.count) << c.limit << "/" << c.offset;
    if (c.first >= 0) {
      EXPECT_EQ((*keys)[0].ID, ids[c.first]) << c.limit << "/" << c.offset;
    }
    for (std::size_t i = 1; i < keys->size(); ++i) EXPECT_GE((*keys)[i - 1].CreatedAt, (*keys)[i].CreatedAt);
  }
}

// Covers both ways to revoke: RevokeSyncKey, which needs the right owner, and RevokeSyncKeyByID,
// which does not ask.
TEST_F(UsersTest, RevokingChecksTheOwnerInTheDelete) {
  auto alice = NewUser("alice-keys@example.com");
  auto bob = NewUser("bob-keys@example.com");
  auto k = db().CreateSyncKey(ctx(), alice, "alice-key", "pm_alice", std::nullopt);
  ASSERT_OK(k);

  auto wrong_owner = db().RevokeSyncKey(ctx(), k->ID, bob);
  ASSERT_FALSE(wrong_owner.has_value());
  EXPECT_EQ(wrong_owner.error().Message(), "sync key not found or not owned by user");
  // The refused attempt must have left the key in place.
  ASSERT_OK(db().GetSyncKeyByID(ctx(), k->ID));

  ASSERT_OK(db().RevokeSyncKey(ctx(), k->ID, alice));
  auto gone = db().GetSyncKeyByID(ctx(), k->ID);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "getting sync key by ID: no rows in result set");

  auto k2 = db().CreateSyncKey(ctx(), alice, "alice-key-2", "pm_alice", std::nullopt);
  ASSERT_OK(k2);
  ASSERT_OK(db().RevokeSyncKeyByID(ctx(), k2->ID));
  // The first call removed the row, so the second deletes nothing and reports that as an error.
  auto again = db().RevokeSyncKeyByID(ctx(), k2->ID);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "sync key not found");
}

// Only the member is added by hand; the owner's key turns up in the listing because NewTeam makes
// the owner a member too.
TEST_F(UsersTest, TeamKeyListingHoldsOnlyMembersKeysByEmail) {
  auto owner = NewUser("zed@example.com", "Zed");
  auto member = NewUser("amy@example.com", "Amy");
  auto outsider = NewUser("out@example.com");
  auto team = NewTeam(owner);
  // Nobody in the team has a key yet, and that is an empty list rather than an error.
  auto empty = db().ListSyncKeysByTeam(ctx(), team);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_OK(db().AddTeamMemberByUserID(ctx(), team, member));
  ASSERT_OK(db().CreateSyncKey(ctx(), owner, "zed-1", "pm_zed1", std::nullopt));
  // Expired an hour ago, to show that the listing does not filter by expiry.
  ASSERT_OK(db().CreateSyncKey(ctx(), member, "amy-old", "pm_amyold", DbNow().Add(Duration(-kHour.Nanoseconds()))));
  ASSERT_OK(db().CreateSyncKey(ctx(), member, "amy-new", "pm_amynew", std::nullopt));
  ASSERT_OK(db().CreateSyncKey(ctx(), outsider, "out-1", "pm_out", std::nullopt));
  // A day's distance fixes the order of the member's two keys.
  Sql("UPDATE sync_keys SET created_at = created_at - interval '1 day' WHERE key_hash = 'amy-old'");

  auto keys = db().ListSyncKeysByTeam(ctx(), team);
  ASSERT_OK(keys);
  // The outsider's key is left out. The rest sort by email first, so amy comes before zed, and
  // then newest first, so "pm_amynew" comes before "pm_amyold".
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ((*keys)[0].KeyPrefix, "pm_amynew");
  EXPECT_EQ((*keys)[0].Email, "amy@example.com");
  EXPECT_EQ((*keys)[0].Name, "Amy");
  EXPECT_EQ((*keys)[1].KeyPrefix, "pm_amyold");
  EXPECT_TRUE((*keys)[1].ExpiresAt.has_value());
  EXPECT_EQ((*keys)[2].KeyPrefix, "pm_zed1");
  EXPECT_EQ((*keys)[2].UserID, owner);
}

// Puts at least one row in each table checked below, so that a count of 0 afterwards means the row
// was deleted and not that it was never there.
TEST_F(UsersTest, DeletingAUserCascades) {
  auto owner = NewUser("gone@example.com");
  auto member = NewUser("stays@example.com");
  auto team = NewTeam(owner);
  ASSERT_OK(db().AddTeamMemberByUserID(ctx(), team, member));
  ASSERT_OK(db().CreateSyncKey(ctx(), owner, "gone-key", "pm_gone", std::nullopt));
  ASSERT_OK(db().StoreMetricsSnapshot(ctx(), owner, "dev", "{}"));
  // The owner is also the invite's creator. The delete still goes through because the invite
  // disappears with the team; the next test has a creator who does not own the team.
  ASSERT_OK(db().CreateTeamInvite(ctx(), team, owner, "GONE1234", std::nullopt, 0, std::nullopt));
  ASSERT_OK(db().UpsertTeamBudget(ctx(), team, 100.0, std::nullopt, std::vector<int>{50}));
  ASSERT_OK(db().UpsertTeamProjectBudget(ctx(), team, "p", 1.0, std::nullopt, std::nullopt, std::nullopt));
  auto alert = db().CreateTeamAlert(ctx(), team, "budget_threshold", "email", {}, true);
  ASSERT_OK(alert);
  ASSERT_OK(db().LogAlertFired(ctx(), team, alert->ID, "budget_threshold", 50, "m"));

  Sql("DELETE FROM users WHERE id = $1", pg::Params().Id(owner));
  // Rows of the deleted owner, and of the team it owned.
  struct Check {
    const char* sql;
    bool by_team;
  };
  // Each statement takes a single id, and by_team says whether that is the team's or the deleted
  // owner's.
  const Check checks[] = {
      {"SELECT COUNT(*) FROM sync_keys WHERE user_id = $1", false},
      {"SELECT COUNT(*) FROM metrics_snapshots WHERE user_id = $1", false},
      {"SELECT COUNT(*) FROM team_members WHERE user_id = $1", false},
      {"SELECT COUNT(*) FROM teams WHERE id = $1", true},
      {"SELECT COUNT(*) FROM team_members WHERE team_id = $1", true},
      {"SELECT COUNT(*) FROM team_invites WHERE team_id = $1", true},
      {"SELECT COUNT(*) FROM team_budgets WHERE team_id = $1", true},
      {"SELECT COUNT(*) FROM team_project_budgets WHERE team_id = $1", true},
      {"SELECT COUNT(*) FROM team_alerts WHERE team_id = $1", true},
      {"SELECT COUNT(*) FROM team_alert_log WHERE team_id = $1", true},
  };
  for (const auto& c : checks) {
    auto r = db().GetPool().Exec(ctx(), c.sql, c.by_team ? pg::Params().Id(team) : pg::Params().Id(owner));
    ASSERT_OK(r);
    EXPECT_EQ(r->Text(0, 0), "0") << c.sql;
  }
  // The other member loses the membership but keeps the account.
  ASSERT_OK(db().GetUserByID(ctx(), member));
}

// An invite refers to its creator through a foreign key that does not cascade. The creator here
// owns no team, so nothing removes the invite first and the database refuses the delete.
TEST_F(UsersTest, InviteCreatorCannotBeDeletedWhileTheInviteLives) {
  auto owner = NewUser("invite-owner@example.com");
  auto creator = NewUser("invite-creator@example.com");
  auto team = NewTeam(owner);
  ASSERT_OK(db().CreateTeamInvite(ctx(), team, creator, "CREATOR1", std::nullopt, 0, std::nullopt));
  // Run on the pool directly, so that the error comes back and can be examined.
  auto r = db().GetPool().Exec(ctx(), "DELETE FROM users WHERE id = $1", pg::Params().Id(creator));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Contains(r.error().Message(), "foreign key")) << r.error().Message();
}

}  // namespace
}  // namespace pellomar::db
