// Teams, memberships and invites.
#include "db/db.h"
#include "db/scan.h"
#include "db/tx.h"

namespace pellomar::db {

namespace {

// The scan functions below read columns by position, so this list and the chain in scanTeam must
// keep the same order. ListUserTeams spells the same columns out with a table prefix for its join
// and has to be changed along with them.
constexpr const char* kTeamColumns = "id, name, owner_id, created_at";
// Shared by INSERT ... RETURNING and the SELECTs, so a new invite and one read later pass through
// the same scanInvite, in this column order.
constexpr const char* kInviteColumns = "id, team_id, code, created_by, email, max_uses, uses, expires_at, created_at";

Result<Team> scanTeam(const pg::Rows& r, int i) {
  Team t;
  auto st = RowReader(r, i).Id(&t.ID).Text(&t.Name).Id(&t.OwnerID).Time(&t.CreatedAt).Done();
  if (!st) return Fail(st.error());
  return t;
}

// email and expires_at may be NULL and are read with the Opt variants, which leave the field
// empty; the other columns are expected to hold a value.
Result<TeamInvite> scanInvite(const pg::Rows& r, int i) {
  TeamInvite v;
  auto st = RowReader(r, i)
                .Id(&v.ID)
                .Id(&v.TeamID)
                .Text(&v.Code)
                .Id(&v.CreatedBy)
                .OptText(&v.Email)
                .Int(&v.MaxUses)
                .Int(&v.Uses)
                .OptTime(&v.ExpiresAt)
                .Time(&v.CreatedAt)
                .Done();
  if (!st) return Fail(st.error());
  return v;
}

}  // namespace

// Inserts the team first, because the membership needs the id the database generates, then makes
// the owner an 'admin' member. An owner that does not exist already fails at the first insert.
Result<Team> DB::CreateTeam(const Context& ctx, std::string_view name, const UserID& owner) const {
  auto sp = span(ctx, "CreateTeam");
  // Both rows or neither: a team without its owner's membership would be
  // invisible to its owner.
  auto lease = pool_->Acquire(sp.ctx());
  if (!lease) return Fail(Wrap("creating team", lease.error()));
  // Both statements go through OnLease on the connection that holds the transaction; one sent over
  // another connection would not be undone with it. Returning an error from the lambda rolls back,
  // and each statement puts its own prefix on the message, so the caller can see which one failed.
  return InTransaction(sp.ctx(), *lease, "creating team", "adding owner to team", [&]() -> Result<Team> {
    auto team =
        OneRow(OnLease(sp.ctx(), *lease,
                       std::string("INSERT INTO teams (name, owner_id) VALUES ($1, $2) RETURNING ") + kTeamColumns,
                       pg::Params().Text(name).Id(owner)),
               scanTeam, "creating team");
    if (!team) return team;
    auto member =
        OnLease(sp.ctx(), *lease, "INSERT INTO team_members (team_id, user_id, role) VALUES ($1, $2, 'admin')",
                pg::Params().Id(team->ID).Id(owner));
    if (!member) return Fail(Wrap("adding owner to team", member.error()));
    return team;
  });
}

Result<Team> DB::GetTeam(const Context& ctx, const TeamID& team) const {
  return OneRow(query(ctx, std::string("SELECT ") + kTeamColumns + " FROM teams WHERE id = $1", pg::Params().Id(team)),
                scanTeam, "getting team");
}

// Finds the account by its exact email, then adds it as 'member'. Someone already in the team is a
// success and keeps the role they have, so an admin is not demoted.
Status DB::AddTeamMember(const Context& ctx, std::string_view email, const TeamID& team) const {
  auto sp = span(ctx, "AddTeamMember");
  auto user = GetUserByEmail(sp.ctx(), email);
  if (!user) return Fail(Wrap("user not found", user.error()));
  auto rows = query(sp.ctx(),
                    "INSERT INTO team_members (team_id, user_id, role) VALUES ($1, $2, 'member') "
                    "ON CONFLICT (team_id, user_id) DO NOTHING",
                    pg::Params().Id(team).Id(user->ID));
  if (!rows) return Fail(Wrap("adding team member", rows.error()));
  return {};
}

// COUNT yields one row even when nothing matches, so a stranger, or a team that does not exist,
// gives 0 and false and not a no-rows error. An error here means that the question could not be
// answered.
Result<bool> DB::IsTeamMember(const Context& ctx, const TeamID& team, const UserID& user) const {
  auto rows = query(ctx, "SELECT COUNT(*) FROM team_members WHERE team_id = $1 AND user_id = $2",
                    pg::Params().Id(team).Id(user));
  if (!rows) return Fail(rows.error());
  if (rows->Count() != 1) return Fail(NoRowsError());
  auto n = rows->Int(0, 0);
  if (!n) return Fail(n.error());
  return *n > 0;
}

// PageLimit and PageOffset adjust the page before it reaches the SQL: a limit of 0 and an offset
// of -1 give the first page, not an empty one or a database error.
Result<std::vector<Team>> DB::ListUserTeams(const Context& ctx, const UserID& user, int limit, int offset) const {
  auto rows = query(ctx,
                    "SELECT t.id, t.name, t.owner_id, t.created_at FROM teams t "
                    "JOIN team_members tm ON tm.team_id = t.id WHERE tm.user_id = $1 "
                    "ORDER BY t.created_at DESC LIMIT $2 OFFSET $3",
                    pg::Params().Id(user).Int(PageLimit(limit)).Int(PageOffset(offset)));
  // A row that cannot be read is returned unwrapped.
  return ManyRows(std::move(rows), scanTeam, "listing user teams", "");
}

// An absent email or expiry is stored as NULL. A max_uses of zero or less means no limit, as the
// condition in kTakeInviteUse reads it. A code that is already taken fails the insert.
Result<TeamInvite> DB::CreateTeamInvite(const Context& ctx, const TeamID& team, const UserID& created_by,
                                        std::string_view code, const std::optional<std::string>& email,
                                        std::int64_t max_uses, std::optional<Instant> expires_at) const {
  return OneRow(
      query(ctx,
            std::string("INSERT INTO team_invites (team_id, code, created_by, email, max_uses, expires_at) "
                        "VALUES ($1, $2, $3, $4, $5, $6) RETURNING ") +
                kInviteColumns,
            pg::Params().Id(team).Text(code).Id(created_by).Optional(email).Int(max_uses).Optional(expires_at)),
      scanInvite, "creating team invite");
}

// Matches the code exactly, case included, and filters on nothing else: an expired or used-up
// invite is returned too, and ExpiresAt, Uses and MaxUses let the caller judge it.
Result<TeamInvite> DB::GetTeamInviteByCode(const Context& ctx, std::string_view code) const {
  return OneRow(query(ctx, std::string("SELECT ") + kInviteColumns + " FROM team_invites WHERE code = $1",
                      pg::Params().Text(code)),
                scanInvite, "getting team invite by code");
}

namespace {

// The limit test and the increment are one statement: of two acceptances of
// the last free use, the second re-checks the row after the first commits
// and takes nothing.
constexpr const char* kTakeInviteUse =
    "WITH found AS (SELECT 1 FROM team_invites WHERE id = $1), "
    "taken AS (UPDATE team_invites SET uses = uses + 1 "
    "WHERE id = $1 AND (max_uses <= 0 OR uses < max_uses) RETURNING 1) "
    "SELECT EXISTS(SELECT 1 FROM found), EXISTS(SELECT 1 FROM taken)";
// Used for joining by invite and for adding by user id. The conflict clause makes a repeated add a
// no-op that leaves the existing role alone; it covers duplicates only, so an unknown team or user
// still fails.
constexpr const char* kAddMember =
    "INSERT INTO team_members (team_id, user_id, role) VALUES ($1, $2, 'member') "
    "ON CONFLICT (team_id, user_id) DO NOTHING";

// Reads the two flags of kTakeInviteUse, found and taken. With max_uses 2 and uses 2 the update
// matches nothing and the answer is t, f: used up, a conflict. An unknown invite gives f, f and
// passes as success, as does t, t, where a use was taken.
Status tookInviteUse(Result<pg::Rows> rows) {
  if (!rows) return Fail(Wrap("incrementing invite uses", rows.error()));
  if (rows->Count() == 1 && rows->Text(0, 0) == "t" && rows->Text(0, 1) == "f") {
    return Fail(Error(std::string(kInviteUsedUp), ErrorKind::kConflict));
  }
  return {};
}

}  // namespace

// A single statement is atomic by itself, so this needs no lease or transaction, unlike the join
// below.
Status DB::IncrementInviteUses(const Context& ctx, const InviteID& invite) const {
  return tookInviteUse(query(ctx, kTakeInviteUse, pg::Params().Id(invite)));
}

// A member who joins again still spends a use: the insert does nothing and reports no error, so
// the transaction commits with uses one higher.
Status DB::JoinTeamByInvite(const Context& ctx, const InviteID& invite, const TeamID& team, const UserID& user) const {
  auto sp = span(ctx, "JoinTeamByInvite");
  // The use and the membership together: a join that fails (an account
  // deleted since its token was issued) gives the use back.
  auto lease = pool_->Acquire(sp.ctx());
  if (!lease) return Fail(Wrap("joining team", lease.error()));
  return InTransaction(sp.ctx(), *lease, "joining team", "joining team", [&]() -> Status {
    // Taking the use comes first, so a used-up invite ends the join before a membership is
    // written. The update also locks the invite's row until the transaction ends; a parallel join
    // waits and then sees either the spent use or the one given back.
    if (auto st = tookInviteUse(OnLease(sp.ctx(), *lease, kTakeInviteUse, pg::Params().Id(invite))); !st) return st;
    auto member = OnLease(sp.ctx(), *lease, kAddMember, pg::Params().Id(team).Id(user));
    if (!member) return Fail(Wrap("adding team member by user ID", member.error()));
    return {};
  });
}

// Returns at most the 1000 newest invites; older ones are left out without an error.
Result<std::vector<TeamInvite>> DB::ListTeamInvites(const Context& ctx, const TeamID& team) const {
  auto rows = query(ctx,
                    std::string("SELECT ") + kInviteColumns +
                        " FROM team_invites WHERE team_id = $1 ORDER BY created_at DESC LIMIT 1000",
                    pg::Params().Id(team));
  return ManyRows(std::move(rows), scanInvite, "listing team invites", "scanning team invite");
}

Status DB::AddTeamMemberByUserID(const Context& ctx, const TeamID& team, const UserID& user) const {
  auto sp = span(ctx, "AddTeamMemberByUserID");
  auto rows = query(sp.ctx(), kAddMember, pg::Params().Id(team).Id(user));
  if (!rows) return Fail(Wrap("adding team member by user ID", rows.error()));
  return {};
}

// Members come in the order they joined, with user_id deciding between equal times, so repeated
// calls list them alike. The single column is read by a lambda in place of a scan function.
Result<std::vector<UserID>> DB::ListTeamMemberIDs(const Context& ctx, const TeamID& team) const {
  auto rows = query(ctx, "SELECT user_id FROM team_members WHERE team_id = $1 ORDER BY joined_at, user_id",
                    pg::Params().Id(team));
  return ManyRows(
      std::move(rows), [](const pg::Rows& r, int i) { return r.Id<UserTag>(i, 0); }, "listing team member IDs",
      "scanning team member ID");
}

}  // namespace pellomar::db
