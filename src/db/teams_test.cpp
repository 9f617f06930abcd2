/*
 * Checks teams, memberships and invites against a PostgreSQL database, through the store's methods
 * and with direct SQL where a role or a leftover row has to be seen. Most tests create users and a
 * team with the fixture's helpers, act, and then read the state back through another method than
 * the one that wrote it. Two themes recur: operations that write two things must leave nothing
 * behind when they fail, and an invite's use count must stay within its limit even under parallel
 * calls.
 */
#include <thread>

#include "common/strings.h"
#include "db/testing/test_db.h"

namespace pellomar::db {
namespace {

using testing::StoreTest;

// Adds nothing to StoreTest; it gives these tests a suite name of their own.
class TeamsTest : public StoreTest {};

TEST_F(TeamsTest, CreatingATeamMakesTheOwnerAnAdminMember) {
  auto owner = NewUser("owner@example.com");
  auto t = db().CreateTeam(ctx(), "Platform", owner);
  ASSERT_OK(t);
  EXPECT_FALSE(t->ID.IsNil());
  EXPECT_EQ(t->Name, "Platform");
  EXPECT_EQ(t->OwnerID, owner);

  // Membership is a row of its own beside the team's owner_id. Without it this check and
  // ListUserTeams, which both read team_members, would not know the owner.
  auto member = db().IsTeamMember(ctx(), t->ID, owner);
  ASSERT_OK(member);
  EXPECT_TRUE(*member);
  auto role = db().GetPool().Exec(ctx(), "SELECT role FROM team_members WHERE team_id = $1", pg::Params().Id(t->ID));
  ASSERT_OK(role);
  EXPECT_EQ(role->Text(0, 0), "admin");
  // A limit of 0 does not mean "no rows" here: the team is expected in the answer.
  auto teams = db().ListUserTeams(ctx(), owner, 0, 0);
  ASSERT_OK(teams);
  ASSERT_EQ(teams->size(), 1u);
  EXPECT_EQ((*teams)[0].ID, t->ID);

  auto got = db().GetTeam(ctx(), t->ID);
  ASSERT_OK(got);
  EXPECT_EQ(got->CreatedAt, t->CreatedAt);
}

TEST_F(TeamsTest, CreateTeamLeavesNothingWhenItFails) {
  // An owner who does not exist: neither the team nor a membership stays.
  auto ghost = *UserID::Parse("22222222-2222-2222-2222-222222222222");
  auto t = db().CreateTeam(ctx(), "Ghosts", ghost);
  ASSERT_FALSE(t.has_value());
  // The prefix shows that the first of the two inserts failed, before a membership was tried.
  EXPECT_TRUE(HasPrefix(t.error().Message(), "creating team: ")) << t.error().Message();

  // The membership insert fails (a constraint refuses the role): the team
  // goes with it.
  auto owner = NewUser("rollback-owner@example.com");
  // NOT VALID skips the check of rows already in the table, such as admins left by other tests,
  // which would make this ALTER fail. New rows are still checked, and that is what breaks the
  // second insert.
  Sql("ALTER TABLE team_members ADD CONSTRAINT no_admins CHECK (role <> 'admin') NOT VALID");
  auto t2 = db().CreateTeam(ctx(), "Half", owner);
  // Dropped before the first assertion, because a failing ASSERT leaves the test at once and the
  // constraint would then break later tests.
  Sql("ALTER TABLE team_members DROP CONSTRAINT no_admins");
  ASSERT_FALSE(t2.has_value());
  EXPECT_TRUE(HasPrefix(t2.error().Message(), "adding owner to team: ")) << t2.error().Message();
  // The failed call returns no id, so the team is looked for by its name.
  auto left = db().GetPool().Exec(ctx(), "SELECT COUNT(*) FROM teams WHERE name = 'Half'");
  ASSERT_OK(left);
  EXPECT_EQ(left->Text(0, 0), "0");
}

TEST_F(TeamsTest, MissingTeamAndMembershipAnswers) {
  auto nobody = *TeamID::Parse("33333333-3333-3333-3333-333333333333");
  auto t = db().GetTeam(ctx(), nobody);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "getting team: no rows in result set");
  // The kind survives the "getting team: " prefix, so callers can test for it without comparing
  // text.
  EXPECT_TRUE(Is(t.error(), ErrorKind::kNoRows));

  auto user = NewUser("lonely@example.com");
  // Membership of a team that does not exist is answered with false, not with an error.
  auto m = db().IsTeamMember(ctx(), nobody, user);
  ASSERT_OK(m);
  EXPECT_FALSE(*m);
  auto teams = db().ListUserTeams(ctx(), user, 10, 0);
  ASSERT_OK(teams);
  EXPECT_TRUE(teams->empty());
  auto ids = db().GetUserTeamIDs(ctx(), user);
  ASSERT_OK(ids);
  EXPECT_TRUE(ids->empty());
}

TEST_F(TeamsTest, AddingMembersIsIdempotentAndKeepsTheFirstRole) {
  auto owner = NewUser("add-owner@example.com");
  auto member = NewUser("Add-Member@example.com");
  auto team = NewTeam(owner);

  auto missing = db().AddTeamMember(ctx(), "nobody@example.com", team);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "user not found: getting user by email: no rows in result set");
  // The stored address has capitals, and the lookup compares exactly, so the lower-case spelling
  // finds nobody.
  auto wrong_case = db().AddTeamMember(ctx(), "add-member@example.com", team);
  ASSERT_FALSE(wrong_case.has_value());

  ASSERT_OK(db().AddTeamMember(ctx(), "Add-Member@example.com", team));
  ASSERT_OK(db().AddTeamMember(ctx(), "Add-Member@example.com", team));
  ASSERT_OK(db().AddTeamMemberByUserID(ctx(), team, member));
  // The owner joining again keeps 'admin'.
  ASSERT_OK(db().AddTeamMemberByUserID(ctx(), team, owner));
  auto roles = db().GetPool().Exec(ctx(),
                                   "SELECT u.email, tm.role FROM team_members tm JOIN users u ON u.id = tm.user_id "
                                   "WHERE tm.team_id = $1 ORDER BY u.email",
                                   pg::Params().Id(team));
  ASSERT_OK(roles);
  // Creating the team and the four successful adds after it leave two rows, one for each person.
  ASSERT_EQ(roles->Count(), 2);
  // "Add-Member" sorts before "add-owner" with or without regard to case, so row 0 is the member
  // whatever the database's collation.
  EXPECT_EQ(roles->Text(0, 0), "Add-Member@example.com");
  EXPECT_EQ(roles->Text(0, 1), "member");
  EXPECT_EQ(roles->Text(1, 1), "admin");

  auto ids = db().ListTeamMemberIDs(ctx(), team);
  ASSERT_OK(ids);
  ASSERT_EQ(ids->size(), 2u);
  // The owner joined when the team was made and stays first: the later repeated add does not renew
  // the joining time.
  EXPECT_EQ((*ids)[0], owner);
  EXPECT_EQ((*ids)[1], member);

  auto user_teams = db().GetUserTeamIDs(ctx(), member);
  ASSERT_OK(user_teams);
  ASSERT_EQ(user_teams->size(), 1u);
  EXPECT_EQ((*user_teams)[0], team);

  // Ignoring duplicates does not hide other failures: a team that does not exist is still refused.
  auto bad = db().AddTeamMemberByUserID(ctx(), *TeamID::Parse("44444444-4444-4444-4444-444444444444"), member);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(HasPrefix(bad.error().Message(), "adding team member by user ID: "));
}

TEST_F(TeamsTest, ListUserTeamsPagesNewestFirst) {
  auto user = NewUser("many-teams@example.com");
  std::vector<TeamID> teams;
  teams.reserve(3);
  for (int i = 0; i < 3; ++i) teams.push_back(NewTeam(user, "t" + std::to_string(i)));
  // Spreads the creation times by the digit in the name: t0 is 10 hours old, t1 9 and t2 8, so
  // newest first is 2, 1, 0. Teams made in quick succession would leave the order to tiny
  // differences.
  Sql("UPDATE teams SET created_at = now() - make_interval(hours => 10 - CAST(substr(name, 2) AS int)) "
      "WHERE owner_id = $1",
      pg::Params().Id(user));
  struct Case {
    int limit, offset;
    std::vector<int> want;
  };
  // `want` holds indexes into `teams`. The first case shows that limit 0 and a negative offset are
  // both accepted and give the whole list; the third returns the short last page, and the fourth
  // starts past the end and is empty, not an error.
  const Case cases[] = {{0, -1, {2, 1, 0}}, {2, 0, {2, 1}}, {2, 2, {0}}, {5, 3, {}}};
  for (const auto& c : cases) {
    auto got = db().ListUserTeams(ctx(), user, c.limit, c.offset);
    ASSERT_OK(got);
    ASSERT_EQ(got->size(), c.want.size()) << c.limit << "/" << c.offset;
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ((*got)[i].ID, teams[c.want[i]]);
  }
}

TEST_F(TeamsTest, InvitesStoreOptionalFieldsAndMatchCodesExactly) {
  auto owner = NewUser("inv-owner@example.com");
  auto team = NewTeam(owner);
  const Instant expiry = DbNow().Add(kHour);
  auto a = db().CreateTeamInvite(ctx(), team, owner, "AbCdEf0123456789", std::string("only@example.com"), 3, expiry);
  ASSERT_OK(a);
  EXPECT_EQ(a->Email, std::optional<std::string>("only@example.com"));
  EXPECT_EQ(a->MaxUses, 3);
  EXPECT_EQ(a->Uses, 0);
  ASSERT_TRUE(a->ExpiresAt.has_value());
  // Compared in whole milliseconds, so finer digits do not matter.
  EXPECT_EQ(a->ExpiresAt->UnixMilli(), expiry.UnixMilli());
  auto b = db().CreateTeamInvite(ctx(), team, owner, "open-invite", std::nullopt, 0, std::nullopt);
  ASSERT_OK(b);
  // Values not given come back as absent, not as an empty text or a zero time.
  EXPECT_FALSE(b->Email.has_value());
  EXPECT_FALSE(b->ExpiresAt.has_value());

  auto got = db().GetTeamInviteByCode(ctx(), "AbCdEf0123456789");
  ASSERT_OK(got);
  EXPECT_EQ(got->ID, a->ID);
  auto other_case = db().GetTeamInviteByCode(ctx(), "abcdef0123456789");
  ASSERT_FALSE(other_case.has_value());
  EXPECT_EQ(other_case.error().Message(), "getting team invite by code: no rows in result set");

  // Codes are unique, so a repeat fails even for the same team and creator. A code of 33
  // characters is refused as well.
  auto dup = db().CreateTeamInvite(ctx(), team, owner, "open-invite", std::nullopt, 0, std::nullopt);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(HasPrefix(dup.error().Message(), "creating team invite: "));
  auto too_long = db().CreateTeamInvite(ctx(), team, owner, std::string(33, 'x'), std::nullopt, 0, std::nullopt);
  ASSERT_FALSE(too_long.has_value());
}

// Starts with calls in sequence, where the count is easy to follow, and ends with a race for a
// single use.
TEST_F(TeamsTest, InviteUsesNeverPassTheLimit) {
  auto owner = NewUser("uses-owner@example.com");
  auto team = NewTeam(owner);
  auto limited = db().CreateTeamInvite(ctx(), team, owner, "LIMITED", std::nullopt, 2, std::nullopt);
  auto unlimited = db().CreateTeamInvite(ctx(), team, owner, "UNLIMITED", std::nullopt, 0, std::nullopt);
  ASSERT_OK(limited);
  ASSERT_OK(unlimited);

  ASSERT_OK(db().IncrementInviteUses(ctx(), limited->ID));
  ASSERT_OK(db().IncrementInviteUses(ctx(), limited->ID));
  // Two uses brought the count from 0 to 2, so uses < max_uses is now 2 < 2 and nothing is taken.
  // The count read below shows that the refused call did not raise it.
  auto third = db().IncrementInviteUses(ctx(), limited->ID);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().Message(), kInviteUsedUp);
  EXPECT_TRUE(Is(third.error(), ErrorKind::kConflict));
  EXPECT_EQ(db().GetTeamInviteByCode(ctx(), "LIMITED")->Uses, 2);

  for (int i = 0; i < 5; ++i) ASSERT_OK(db().IncrementInviteUses(ctx(), unlimited->ID));
  // A max_uses of 0 sets no limit, so five calls give five uses.
  EXPECT_EQ(db().GetTeamInviteByCode(ctx(), "UNLIMITED")->Uses, 5);

  // An unknown invite changes nothing and is no error.
  ASSERT_OK(db().IncrementInviteUses(ctx(), *InviteID::Parse("55555555-5555-5555-5555-555555555555")));

  // Many acceptances of a one-use invite at once: exactly one wins.
  auto once = db().CreateTeamInvite(ctx(), team, owner, "ONCE", std::nullopt, 1, std::nullopt);
  ASSERT_OK(once);
  std::atomic<int> won{0}, refused{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto st = db().IncrementInviteUses(ctx(), once->ID);
      // A failure of another kind is counted in neither variable, so one win and seven refusals
      // out of eight threads also prove that no call failed for a different reason.
      if (st) {
        ++won;
      } else if (st.error().Message() == kInviteUsedUp) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  EXPECT_EQ(db().GetTeamInviteByCode(ctx(), "ONCE")->Uses, 1);
}

// The cases share one invite with two uses and run in order, so each `uses` builds on the rows
// before it and their order matters.
TEST_F(TeamsTest, JoiningTakesTheUseAndTheMembershipTogether) {
  auto owner = NewUser("join-owner@example.com");
  auto mia = NewUser("join-mia@example.com");
  auto team = NewTeam(owner);
  auto invite = db().CreateTeamInvite(ctx(), team, owner, "JOIN", std::nullopt, 2, std::nullopt);
  ASSERT_OK(invite);
  const UserID gone = *UserID::Parse("66666666-6666-6666-6666-666666666666");
  const struct {
    const char* name;
    UserID user;
    bool joins;
    std::int64_t uses;  // afterwards
  } cases[] = {
      {"an account that is no more", gone, false, 0},
      {"a member to be", mia, true, 1},
      {"the same member again", mia, true, 2},
      {"no use left", owner, false, 2},
      {"no use left for the gone account either", gone, false, 2},
  };
  // The gone account takes a use, fails at the membership and gives it back, leaving 0. Mia's
  // first join makes it 1 and her second makes it 2, although she is already a member. After that
  // both the owner and the gone account are refused before a membership is tried, and the count
  // stays at 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = db().JoinTeamByInvite(ctx(), invite->ID, team, c.user);
    EXPECT_EQ(st.has_value(), c.joins) << (st ? "" : st.error().Message());
    EXPECT_EQ(db().GetTeamInviteByCode(ctx(), "JOIN")->Uses, c.uses);
  }
  EXPECT_TRUE(*db().IsTeamMember(ctx(), team, mia));
  // Being a member already does not help once the uses are spent, because the use is taken before
  // the membership is looked at.
  auto used_up = db().JoinTeamByInvite(ctx(), invite->ID, team, mia);
  ASSERT_FALSE(used_up.has_value());
  EXPECT_EQ(used_up.error().Message(), kInviteUsedUp);
  EXPECT_TRUE(Is(used_up.error(), ErrorKind::kConflict));
}

TEST_F(TeamsTest, ListTeamInvitesNewestThousand) {
  auto owner = NewUser("list-inv@example.com");
  auto team = NewTeam(owner);
  auto other = NewTeam(owner, "other");
  // Invite g is g seconds old, so bulk-1 is the newest. Five more than the limit are made, and
  // those left out must be the oldest, bulk-1001 to bulk-1005.
  Sql("INSERT INTO team_invites (team_id, code, created_by, created_at) "
      "SELECT $1, 'bulk-' || g, $2, now() - make_interval(secs => g) FROM generate_series(1, 1005) g",
      pg::Params().Id(team).Id(owner));
  // Newer than the bulk rows, this invite of another team would head the list if the team were not
  // filtered on.
  ASSERT_OK(db().CreateTeamInvite(ctx(), other, owner, "elsewhere", std::nullopt, 0, std::nullopt));
  auto list = db().ListTeamInvites(ctx(), team);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1000u);
  EXPECT_EQ(list->front().Code, "bulk-1");
  EXPECT_EQ(list->back().Code, "bulk-1000");
  for (const auto& i : *list) EXPECT_EQ(i.TeamID, team);
}

}  // namespace
}  // namespace pellomar::db
