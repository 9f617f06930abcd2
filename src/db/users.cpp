// Accounts and sync keys.
#include "db/db.h"
#include "db/devices.h"
#include "db/scan.h"

namespace pellomar::db {

namespace {

// The order here is the order scanUser reads in. RowReader is given no column names, so a column
// added or moved here must be added or moved there as well.
constexpr const char* kUserColumns = "id, email, password_hash, name, created_at, updated_at";
// The reads behind every signed-in request, built once.
const std::string kUserByEmail = std::string("SELECT ") + kUserColumns + " FROM users WHERE email = $1";
const std::string kUserByID = std::string("SELECT ") + kUserColumns + " FROM users WHERE id = $1";
// The ids travel as one array parameter, so the statement text is the same for any number of them.
// Rows come back in no set order, an id without a user yields no row, and an id given twice yields
// one.
const std::string kUsersByIDs = std::string("SELECT ") + kUserColumns + " FROM users WHERE id = ANY($1::uuid[])";
// Read in this same order by scanSyncKey.
constexpr const char* kSyncKeyColumns = "id, user_id, key_hash, key_prefix, expires_at, created_at";

// Done() gives one status for the whole chain, so a half-filled User is never returned.
Result<User> scanUser(const pg::Rows& r, int i) {
  User u;
  auto st = RowReader(r, i)
                .Id(&u.ID)
                .Text(&u.Email)
                .Bytes(&u.PasswordHash)
                .Text(&u.Name)
                .Time(&u.CreatedAt)
                .Time(&u.UpdatedAt)
                .Done();
  if (!st) return Fail(st.error());
  return u;
}

// ExpiresAt is read with OptTime because the column may be NULL, which stands for a key that does
// not expire.
Result<SyncKey> scanSyncKey(const pg::Rows& r, int i) {
  SyncKey k;
  auto st = RowReader(r, i)
                .Id(&k.ID)
                .Id(&k.UserID)
                .Text(&k.KeyHash)
                .Text(&k.KeyPrefix)
                .OptTime(&k.ExpiresAt)
                .Time(&k.CreatedAt)
                .Done();
  if (!st) return Fail(st.error());
  return k;
}

// Follows the select list written out in ListSyncKeysByTeam, not kSyncKeyColumns. Email and Name
// come from the joined user, and the key's hash is not among the columns.
Result<TeamSyncKey> scanTeamSyncKey(const pg::Rows& r, int i) {
  TeamSyncKey k;
  auto st = RowReader(r, i)
                .Id(&k.ID)
                .Id(&k.UserID)
                .Text(&k.Email)
                .Text(&k.Name)
                .Text(&k.KeyPrefix)
                .OptTime(&k.ExpiresAt)
                .Time(&k.CreatedAt)
                .Done();
  if (!st) return Fail(st.error());
  return k;
}

}  // namespace

// RETURNING hands back the id and times the database filled in, with no second read. The hash is
// bound as bytes, so a zero byte inside it survives.
Result<User> DB::CreateUser(const Context& ctx, std::string_view email, std::string_view password_hash,
                            std::string_view name) const {
  auto sp = span(ctx, "CreateUser");
  return OneRow(
      query(sp.ctx(),
            std::string("INSERT INTO users (email, password_hash, name) VALUES ($1, $2, $3) RETURNING ") + kUserColumns,
            pg::Params().Text(email).Bytes(password_hash).Text(name)),
      scanUser, "creating user");
}

Result<User> DB::GetUserByEmail(const Context& ctx, std::string_view email) const {
  auto sp = span(ctx, "GetUserByEmail");
  return OneRow(query(sp.ctx(), kUserByEmail, pg::Params().Text(email)), scanUser, "getting user by email");
}

Result<User> DB::GetUserByID(const Context& ctx, const UserID& id) const {
  auto sp = span(ctx, "GetUserByID");
  return OneRow(query(sp.ctx(), kUserByID, pg::Params().Id(id)), scanUser, "getting user by id");
}

// The ids are turned into text before the call returns, so the caller's span need not outlive it.
// The callback holds the trace span through a shared pointer, which keeps it alive after this
// method has returned. An empty list of ids still runs the query.
void DB::GetUsersByIDsAsync(const Context& ctx, Reactor& reactor, std::span<const UserID> ids,
                            std::function<void(Result<std::vector<User>>)> done) const {
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const UserID& id : ids) texts.push_back(id.String());
  auto sp = std::make_shared<ScopedSpan>(span(ctx, "GetUsersByIDs"));
  pool_->ExecAsync(sp->ctx(), reactor, kUsersByIDs, pg::Params().Text(TextArray(texts)),
                   [sp, done = std::move(done)](Result<pg::Rows> rows) mutable {
                     // Let go before done runs, so that this capture does not hold the span open
                     // during the caller's own work.
                     sp.reset();
                     done(ManyRows(std::move(rows), scanUser, "getting users by id", "scanning user"));
                   });
}

// An absent expires_at is stored as NULL, which GetSyncKeyByHash takes as no expiry. A time
// already past is not rejected here; such a key is stored but cannot be found by its hash.
Result<SyncKey> DB::CreateSyncKey(const Context& ctx, const UserID& user, std::string_view key_hash,
                                  std::string_view key_prefix, std::optional<Instant> expires_at) const {
  auto sp = span(ctx, "CreateSyncKey");
  return OneRow(query(sp.ctx(),
                      std::string("INSERT INTO sync_keys (user_id, key_hash, key_prefix, expires_at) "
                                  "VALUES ($1, $2, $3, $4) RETURNING ") +
                          kSyncKeyColumns,
                      pg::Params().Id(user).Text(key_hash).Text(key_prefix).Optional(expires_at)),
                scanSyncKey, "creating sync key");
}

// Expired keys are listed too. PageLimit and PageOffset settle odd values before they are bound:
// limit -3 with offset -5 gives the first 50 keys.
Result<std::vector<SyncKey>> DB::ListSyncKeys(const Context& ctx, const UserID& user, int limit, int offset) const {
  auto rows = query(ctx,
                    std::string("SELECT ") + kSyncKeyColumns +
                        " FROM sync_keys WHERE user_id = $1 ORDER BY created_at DESC LIMIT $2 OFFSET $3",
                    pg::Params().Id(user).Int(PageLimit(limit)).Int(PageOffset(offset)));
  return ManyRows(std::move(rows), scanSyncKey, "listing sync keys", "scanning sync key");
}

Status DB::RevokeSyncKey(const Context& ctx, const SyncKeyID& key, const UserID& user) const {
  auto sp = span(ctx, "RevokeSyncKey");
  // The owner check is part of the delete, not a separate read.
  auto rows = query(sp.ctx(), "DELETE FROM sync_keys WHERE id = $1 AND user_id = $2", pg::Params().Id(key).Id(user));
  if (!rows) return Fail(Wrap("revoking sync key", rows.error()));
  // A key that does not exist and a key of another user give the same answer, so the caller learns
  // nothing about keys it does not own.
  if (rows->Affected() == 0) return Fail(NotFoundError("sync key not found or not owned by user"));
  return {};
}

// Neither owner nor expiry is checked, so a key found here may be expired or belong to anyone.
Result<SyncKey> DB::GetSyncKeyByID(const Context& ctx, const SyncKeyID& key) const {
  return OneRow(
      query(ctx, std::string("SELECT ") + kSyncKeyColumns + " FROM sync_keys WHERE id = $1", pg::Params().Id(key)),
      scanSyncKey, "getting sync key by ID");
}

// Deletes whoever the owner is, so the caller must have settled that right beforehand;
// RevokeSyncKey is the variant that checks.
Status DB::RevokeSyncKeyByID(const Context& ctx, const SyncKeyID& key) const {
  auto sp = span(ctx, "RevokeSyncKeyByID");
  auto rows = query(sp.ctx(), "DELETE FROM sync_keys WHERE id = $1", pg::Params().Id(key));
  if (!rows) return Fail(Wrap("revoking sync key by ID", rows.error()));
  if (rows->Affected() == 0) return Fail(NotFoundError("sync key not found"));
  return {};
}

// Expiry is judged by the database's clock, and strictly: a key whose expires_at equals now() is
// already expired. An expired key and an unknown hash both end as the same no-row error.
Result<SyncKey> DB::GetSyncKeyByHash(const Context& ctx, std::string_view key_hash) const {
  auto sp = span(ctx, "GetSyncKeyByHash");
  return OneRow(query(sp.ctx(),
                      std::string("SELECT ") + kSyncKeyColumns +
                          " FROM sync_keys WHERE key_hash = $1 AND (expires_at IS NULL OR expires_at > now())",
                      pg::Params().Text(key_hash)),
                scanSyncKey, "getting sync key by hash");
}

// Keys belong to users, not teams, so this returns the keys of everyone who is a member now,
// expired ones included. A member without keys adds no row and one with two keys adds two. The
// list stops at 1000 rows and has no paging.
Result<std::vector<TeamSyncKey>> DB::ListSyncKeysByTeam(const Context& ctx, const TeamID& team) const {
  auto rows = query(ctx,
                    "SELECT k.id, k.user_id, u.email, u.name, k.key_prefix, k.expires_at, k.created_at "
                    "FROM sync_keys k "
                    "JOIN team_members tm ON tm.user_id = k.user_id AND tm.team_id = $1 "
                    "JOIN users u ON u.id = k.user_id "
                    "ORDER BY u.email ASC, k.created_at DESC LIMIT 1000",
                    pg::Params().Id(team));
  return ManyRows(std::move(rows), scanTeamSyncKey, "listing team sync keys", "scanning team sync key");
}

}  // namespace pellomar::db
