/*
 * Serves the routes for teams, invites and team keys, and starts, drains and stops the workers for
 * budget checks and alert deliveries. A route first settles who is calling, then validates its
 * input, asks the store and writes JSON, returning at the first failure. Checks feed deliveries,
 * so every wait looks at the check workers before the delivery workers. The closing flag and the
 * stop's deadline are shared under closing_mu_, and a condition variable wakes waiting checks when
 * the flag is set.
 */
#include "api/cloud/team.h"

#include <openssl/rand.h>

#include <limits>

#include "api/cloud/answers.h"
#include "api/cloud/auth.h"
#include "api/cloud/team_body.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/log.h"

namespace pellomar::api::cloud {

namespace {

// GenerateInviteCode relies on the length of 62: with another length its limit of 248 has to
// change as well.
constexpr std::string_view kInviteAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kBudgetWorkers = 5;
// Teams whose alerts go out at once; one more waits for a worker of these,
// never for the checks'.
constexpr int kDeliveryWorkers = 16;
// Asks that wait for a check worker, and teams whose deliveries wait:
// beyond these an ask is dropped (and counted).
constexpr std::size_t kWaitingChecks = 10000;
constexpr std::size_t kWaitingDeliveries = 10000;
constexpr int kTestDeliveriesPerTeam = 2;
// What a stop keeps of its time for the cancelled deliveries to give their
// claims back.
constexpr auto kStopReserve = std::chrono::seconds(1);

void writeTeamInfo(JsonWriter& j, const db::Team& t) {
  j.BeginObject()
      .Field("id", t.ID.String())
      .Field("name", t.Name)
      .Field("ownerId", t.OwnerID.String())
      .Field("createdAt", t.CreatedAt)
      .EndObject();
}

// An empty list comes out as [], unlike in ListTeams, which answers null before it gets here.
template <typename T>
void answerList(server::ResponseWriter& w, const std::vector<T>& list) {
  JsonWriter j;
  j.BeginArray();
  for (const auto& v : list) db::WriteJson(j, v);
  j.EndArray();
  WriteCloudJSON(w, 200, j.Finish());
}

// The latest expiry the store and the text form can hold.
const Instant kLastExpiry = Instant::FromCivil(9999, 12, 31, 0, 0, 0, 0, 0);

}  // namespace

namespace internal {

// Valid JSON that is not an object, such as an array, fails too, so callers can look up keys in
// the result without testing its kind.
Result<nlohmann::json> Object(const server::ServerRequest& r) {
  auto body = r.Body();
  if (!body) return Fail(body.error());
  auto doc = jsonread::ParseBody(*body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(InvalidInputError("not an object"));
  return doc;
}

// True means usable, not present: an absent key returns true and leaves *out as it was, and only a
// value of the wrong type returns false. Callers tell absent from given by whether *out was
// filled.
bool Amount(const nlohmann::json& doc, std::string_view key, std::optional<double>* out) {
  double v = 0;
  switch (jsonread::GetDouble(doc, key, &v)) {
    case jsonread::Field::kAbsent: return true;
    case jsonread::Field::kOk: *out = v; return true;
    case jsonread::Field::kWrongType: return false;
  }
  return false;
}

}  // namespace internal

Result<std::string> GenerateInviteCode() {
  std::string code;
  code.reserve(16);
  while (code.size() < 16) {
    unsigned char b = 0;
    if (RAND_bytes(&b, 1) != 1) return Fail("reading the random source failed");
    // 248 = 4 × 62: bytes above it are drawn again so that each letter is
    // equally likely.
    if (b >= 248) continue;
    // The bytes 0 to 247 hit each of the 62 indexes four times; 27, 89, 151 and 213 all give 'B'.
    // Were 248 to 255 kept, 'a' to 'h' would have a fifth chance.
    code.push_back(kInviteAlphabet[b % kInviteAlphabet.size()]);
  }
  return code;
}

// The routes use db, clock and settings without a null test, so deps must carry them.
TeamHandler::TeamHandler(TeamDeps deps)
    : d_(std::move(deps)),
      team_checks_(std::make_unique<KeyedLocks>()),
      test_deliveries_(std::make_unique<KeyedSlots>(kTestDeliveriesPerTeam)),
      docs_(std::make_unique<team::SnapshotMemo>()),
      delivery_workers_(std::make_unique<KeyedWorkers>(kDeliveryWorkers, "team-alert-send", kWaitingDeliveries)),
      budget_workers_(std::make_unique<KeyedWorkers>(kBudgetWorkers, "team-budget-alerts", kWaitingChecks)) {}

// Stop has to run before the members are destroyed, since checks and deliveries under way still
// use them.
TeamHandler::~TeamHandler() { Stop(std::chrono::steady_clock::now() + kCheckStopBound); }

// Works in two phases. With a deadline 5 seconds off, work gets 4 seconds to end by itself; after
// that the waiting work is dropped, the running work is cancelled, and the last second is left for
// it to wind up. Once the cut is made the result is false, even if everything then ends in time.
bool TeamHandler::Stop(std::chrono::steady_clock::time_point deadline) const {
  {
    MutexLock lock(closing_mu_);
    closing_ = true;
    // The earliest deadline wins: a later call, such as the destructor's, cannot extend the one
    // that deliveries already follow.
    if (!stop_deadline_ || deadline < *stop_deadline_) stop_deadline_ = deadline;
  }
  closing_cv_.notify_all();
  // What runs, and what waits, while time is left; the deliveries last, as
  // the checks hand theirs on.
  const auto cutoff = deadline - kStopReserve;
  if (budget_workers_->WaitIdle(cutoff) && delivery_workers_->WaitIdle(cutoff)) return true;
  // Dropped before the cancel, so that a worker freed by it finds nothing waiting to start.
  const std::size_t dropped = budget_workers_->DropWaiting() + delivery_workers_->DropWaiting();
  stopping_.cancel();
  const bool ended = budget_workers_->WaitIdle(deadline) && delivery_workers_->WaitIdle(deadline);
  log::Warn("budget checks cut by the stop",
            {{"dropped", static_cast<std::int64_t>(dropped)}, {"all_ended", ended}});
  return false;
}

bool TeamHandler::WaitIdle(std::chrono::nanoseconds max) const {
  const auto until = std::chrono::steady_clock::now() + max;
  // A check hands deliveries on: idle once both are, at one look.
  for (;;) {
    if (!budget_workers_->WaitIdle(until) || !delivery_workers_->WaitIdle(until)) return false;
    // While the second wait ran, a new check may have started and handed on a delivery. Both pools
    // are therefore looked at once more with a deadline that is already due, and the loop waits
    // again if either is busy.
    const auto now = std::chrono::steady_clock::now();
    if (budget_workers_->WaitIdle(now) && delivery_workers_->WaitIdle(now)) return true;
  }
}

// The second argument is how many workers may still be busy: for n = 2 it is 5 - 2 = 3, and n = 5
// asks for none.
bool TeamHandler::WaitIdleCheckWorkers(int n) const {
  return budget_workers_->WaitIdle(std::chrono::steady_clock::now() + std::chrono::minutes(1), kBudgetWorkers - n);
}

// The predicate covers a stop that began before the wait as well as spurious wake-ups. Both ways
// out look the same, so a caller that needs to know which it was asks closing().
void TeamHandler::waitGap(std::chrono::steady_clock::time_point until) const {
  MutexLock lock(closing_mu_);
  closing_cv_.wait_until(lock, until, [&]() REQUIRES(closing_mu_) { return closing_; });
}

bool TeamHandler::closing() const {
  MutexLock lock(closing_mu_);
  return closing_;
}

void TeamHandler::CreateTeam(server::ResponseWriter& w, server::ServerRequest& r) const {
  const Claims* c = RequireSignIn(w, r);
  if (c == nullptr) return;
  auto doc = internal::Object(r);
  std::string name;
  if (!doc || !jsonread::Strict(*doc).String("name", &name).Check()) {
    return WriteCloudError(w, 400, "invalid request body");
  }
  if (name.empty()) return WriteCloudError(w, 400, "team name is required");
  auto team = d_.db->CreateTeam(r.ctx, name, c->UserID);
  if (!team) {
    log::Error("failed to create team", {{"error", team.error()}});
    return WriteCloudError(w, 500, "failed to create team");
  }
  JsonWriter j;
  writeTeamInfo(j, *team);
  WriteCloudJSON(w, 201, j.Finish());
}

void TeamHandler::ListTeams(server::ResponseWriter& w, server::ServerRequest& r) const {
  const Claims* c = RequireSignIn(w, r);
  if (c == nullptr) return;
  const Page page = ParsePagination(r);
  auto teams = d_.db->ListUserTeams(r.ctx, c->UserID, page.limit, page.offset);
  if (!teams) {
    log::Error("failed to list teams", {{"error", teams.error()}});
    return WriteCloudError(w, 500, "failed to list teams");
  }
  // An empty page is answered as null, not as an empty array.
  if (teams->empty()) return WriteCloudJSON(w, 200, std::string("null"));
  answerList(w, *teams);
}

// Fills *code as soon as the code exists, before the store is asked. A caller that passed an empty
// string can thus tell by it which step failed. A max_uses of 0 or less means no limit, as
// AcceptInvite tests only positive ones.
Result<std::string> TeamHandler::newInvite(const Context& ctx, const db::TeamID& team, const db::UserID& by,
                                           const std::optional<std::string>& email, std::int64_t max_uses,
                                           std::optional<Instant> expires, std::string* code) const {
  auto made = GenerateInviteCode();
  if (!made) return Fail(Wrap("generating invite code", made.error()));
  *code = *made;
  auto invite = d_.db->CreateTeamInvite(ctx, team, by, *made, email, max_uses, expires);
  if (!invite) return Fail(invite.error());
  return d_.settings->public_base_url + "/join/" + *made;
}

void TeamHandler::InviteMember(server::ResponseWriter& w, server::ServerRequest& r) const {
  auto access = RequireOwner(w, r, *d_.db);
  if (!access) return;
  auto doc = internal::Object(r);
  std::string email;
  if (!doc || !jsonread::Strict(*doc).String("email", &email).Check()) {
    return WriteCloudError(w, 400, "invalid request body");
  }
  // Nobody joins without accepting: the invite is bound to the account's own
  // address and usable once.
  auto user = d_.db->GetUserByEmail(r.ctx, email);
  if (!user) {
    log::Error("failed to invite member", {{"error", user.error()}});
    return WriteCloudError(w, 500, "failed to invite member");
  }
  auto member = d_.db->IsTeamMember(r.ctx, access->team, user->ID);
  if (!member) {
    log::Error("failed to invite member", {{"error", member.error()}});
    return WriteCloudError(w, 500, "failed to invite member");
  }
  JsonWriter j;
  j.BeginObject();
  // Someone already in the team gets the same "invited" status, but no invite is made and the
  // answer has no code or link.
  if (!*member) {
    std::string code;
    // Bound to the address as the account holds it, not as it was typed, because AcceptInvite
    // compares the two exactly.
    auto link = newInvite(r.ctx, access->team, access->claims.UserID, user->Email, 1, std::nullopt, &code);
    if (!link) {
      log::Error("failed to invite member", {{"error", link.error()}});
      return WriteCloudError(w, 500, "failed to invite member");
    }
    j.Field("code", code).Field("email", email).Field("link", *link);
  } else {
    j.Field("email", email);
  }
  j.Field("status", "invited").EndObject();
  WriteCloudJSON(w, 200, j.Finish());
}

void TeamHandler::CreateInviteLink(server::ResponseWriter& w, server::ServerRequest& r) const {
  auto access = RequireOwner(w, r, *d_.db);
  if (!access) return;
  std::string email;
  std::int64_t max_uses = 0;
  std::int64_t days = 0;
  // Only a missing body means the defaults: one that does not decode must not
  // turn into an unrestricted, unlimited code.
  if (r.BodySize() > 0 || r.BodyTooLarge()) {
    // A body over the size limit comes here too, so that it is not mistaken for a missing one.
    auto doc = internal::Object(r);
    // The chain fills max_uses before the range test reads it. The value is read as 64 bits but
    // must fit in 32: 2147483648 is refused.
    if (!doc ||
        !jsonread::Strict(*doc)
             .String("email", &email)
             .Int64("maxUses", &max_uses)
             .Int64("expiresInDays", &days)
             .Check() ||
        max_uses > std::numeric_limits<std::int32_t>::max() || max_uses < std::numeric_limits<std::int32_t>::min()) {
      return WriteCloudError(w, 400, "invalid request body");
    }
  }
  const Instant now = d_.clock->Now();
  std::optional<Instant> expires;
  if (days > 0) {
    // Tested before the multiplication below, which a huge number of days would overflow. Zero or
    // negative days skip this block and leave the invite without an expiry.
    if (static_cast<double>(days) > kLastExpiry.Sub(now).Hours() / 24)
      return WriteCloudError(w, 400, "invalid request body");
    expires = now.Add(std::chrono::hours(24) * days);
  }
  std::optional<std::string> restriction;
  if (!email.empty()) restriction = email;
  std::string code;
  auto link = newInvite(r.ctx, access->team, access->claims.UserID, restriction, max_uses, expires, &code);
  if (!link) {
    // An empty code means that generating it failed; otherwise the store refused the invite.
    if (code.empty()) {
      log::Error("failed to generate invite code", {{"error", link.error()}});
      return WriteCloudError(w, 500, "failed to generate invite code");
    }
    log::Error("failed to create invite", {{"error", link.error()}});
    return WriteCloudError(w, 500, "failed to create invite");
  }
  JsonWriter j;
  j.BeginObject().Field("code", code).Field("link", *link).EndObject();
  WriteCloudJSON(w, 201, j.Finish());
}

void TeamHandler::ListInvites(server::ResponseWriter& w, server::ServerRequest& r) const {
  auto access = RequireMember(w, r, *d_.db);
  if (!access) return;
  auto invites = d_.db->ListTeamInvites(r.ctx, access->team);
  if (!invites) {
    log::Error("failed to list invites", {{"error", invites.error()}});
    return WriteCloudError(w, 500, "failed to list invites");
  }
  answerList(w, *invites);
}

// Needs no sign-in and gives only the team's name and the inviter's id. Expiry and uses are not
// looked at here but in AcceptInvite.
void TeamHandler::GetInviteInfo(server::ResponseWriter& w, server::ServerRequest& r) const {
  auto invite = d_.db->GetTeamInviteByCode(r.ctx, r.PathValue("code"));
  if (!invite) return WriteCloudError(w, 404, "invite not found");
  auto team = d_.db->GetTeam(r.ctx, invite->TeamID);
  if (!team) return WriteCloudError(w, 404, "team not found");
  JsonWriter j;
  j.BeginObject().Field("teamName", team->Name).Field("inviterId", invite->CreatedBy.String()).EndObject();
  WriteCloudJSON(w, 200, j.Finish());
}

// The tests up front give each refusal its own answer, but they read a copy of the invite that may
// be out of date. Whether a use is left is decided by JoinTeamByInvite.
void TeamHandler::AcceptInvite(server::ResponseWriter& w, server::ServerRequest& r) const {
  const Claims* c = RequireSignIn(w, r);
  if (c == nullptr) return;
  const std::string_view code = r.PathValue("code");
  if (code.empty()) return WriteCloudError(w, 400, "invite code is required");
  auto invite = d_.db->GetTeamInviteByCode(r.ctx, code);
  if (!invite) return WriteCloudError(w, 404, "invite not found");
  // An invite is still good at the exact instant of its expiry.
  if (invite->ExpiresAt && *invite->ExpiresAt < d_.clock->Now()) return WriteCloudError(w, 410, "invite has expired");
  if (invite->MaxUses > 0 && invite->Uses >= invite->MaxUses) {
    return WriteCloudError(w, 410, "invite has reached maximum uses");
  }
  // An absent and an empty address both mean that anyone signed in may join. The comparison is
  // exact, so a difference in case is a refusal.
  if (invite->Email && !invite->Email->empty() && *invite->Email != c->Email) {
    return WriteCloudError(w, 403, "invite is restricted to a different email");
  }
  // The use is taken in one statement with its limit test, so that two
  // acceptances cannot share the last use, and in one transaction with the
  // membership, so that a join that fails takes none.
  if (auto st = d_.db->JoinTeamByInvite(r.ctx, invite->ID, invite->TeamID, c->UserID); !st) {
    // Another acceptance took the last use after the invite was read above, so the answer is the
    // same 410 as for one already used up.
    if (Is(st.error(), ErrorKind::kConflict)) return WriteCloudError(w, 410, "invite has reached maximum uses");
    log::Error("failed to join team via invite", {{"error", st.error()}});
    return WriteCloudError(w, 500, "failed to join team");
  }
  auto team = d_.db->GetTeam(r.ctx, invite->TeamID);
  // The membership is already committed here, so the message says that the join itself worked.
  if (!team) return WriteCloudError(w, 500, "joined team but failed to load info");
  JsonWriter j;
  writeTeamInfo(j, *team);
  WriteCloudJSON(w, 200, j.Finish());
}

void TeamHandler::ListTeamKeys(server::ResponseWriter& w, server::ServerRequest& r) const {
  auto access = RequireMember(w, r, *d_.db);
  if (!access) return;
  auto keys = d_.db->ListSyncKeysByTeam(r.ctx, access->team);
  if (!keys) {
    log::Error("failed to list team sync keys", {{"error", keys.error()}});
    return WriteCloudError(w, 500, "failed to list team keys");
  }
  answerList(w, *keys);
}

void TeamHandler::RevokeTeamKey(server::ResponseWriter& w, server::ServerRequest& r) const {
  const Claims* c = RequireSignIn(w, r);
  if (c == nullptr) return;
  // Only the form is tested here, so that a malformed id gets a 400 before ownership is looked at;
  // the team used below comes from access.
  if (!db::TeamID::Parse(r.PathValue("teamId"))) return WriteCloudError(w, 400, "invalid team ID");
  auto key_id = db::SyncKeyID::Parse(r.PathValue("keyId"));
  if (!key_id) return WriteCloudError(w, 400, "invalid key ID");
  auto access = RequireOwner(w, r, *d_.db);
  if (!access) return;
  auto key = d_.db->GetSyncKeyByID(r.ctx, *key_id);
  if (!key) return WriteCloudError(w, 404, "key not found");
  auto member = d_.db->IsTeamMember(r.ctx, access->team, key->UserID);
  // RevokeSyncKeyByID is not told whose key it is, so this test is what keeps an owner to the keys
  // of the team's own members. A failed membership lookup counts as a refusal.
  if (!member || !*member) return WriteCloudError(w, 403, "key does not belong to a team member");
  if (auto st = d_.db->RevokeSyncKeyByID(r.ctx, *key_id); !st) return WriteCloudError(w, 404, "key not found");
  WriteCloudStatus(w, 200, "status", "revoked");
}

}  // namespace pellomar::api::cloud
