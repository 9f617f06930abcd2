// Accounts: sign-up, log-in and the current user; the bearer-token check of
// the signed-in routes; and the guards every signed-in team route starts
// with. The signed-in user travels in the request's context as Claims.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/cloud/tokens.h"
#include "common/shared_reads.h"
#include "common/time.h"
#include "db/db.h"
#include "server/request.h"

namespace pellomar::api::cloud {

// The request's Claims, or nullptr.
const Claims* ClaimsOf(const server::ServerRequest& r);
// Puts the Claims into the request's context.
void SetClaims(server::ServerRequest& r, Claims c);

// Whether the text parses as one RFC 5322 address (a "Name <address>" form
// too).
bool ValidEmailAddress(std::string_view text);

// The guards, in their order; each answers the request itself when it fails.
// Sign-in check: 401 "unauthorized".
const Claims* RequireSignIn(server::ResponseWriter& w, const server::ServerRequest& r);

struct TeamAccess {
  Claims claims;
  db::TeamID team;
};
// Sign-in, the "teamId" segment (400 "invalid team ID"), then membership
// (403 "not a team member") or ownership (403 "not team owner").
std::optional<TeamAccess> RequireMember(server::ResponseWriter& w, const server::ServerRequest& r, const db::DB& db);
std::optional<TeamAccess> RequireOwner(server::ResponseWriter& w, const server::ServerRequest& r, const db::DB& db);

// What the handlers share; made once at start.
struct AuthDeps {
  const db::DB* db = nullptr;
  std::string jwt_secret;
  std::shared_ptr<const Clock> clock;
  // Compared against when a log-in names an unknown e-mail, so that it costs
  // one bcrypt comparison like a real one.
  std::string dummy_password_hash;
};

// A bcrypt hash of a fixed dummy password, made once at start.
Result<std::string> MakeDummyPasswordHash();

class AuthHandler {
 public:
  explicit AuthHandler(std::shared_ptr<const AuthDeps> deps);
  void Signup(server::ResponseWriter& w, server::ServerRequest& r) const;
  void Login(server::ResponseWriter& w, server::ServerRequest& r) const;
  // The signed-in user's account. Deferred (a quick route), the row is read
  // with those of the requests that come while reads run, in the next
  // statement, which starts after they came: an account just changed reads
  // as changed. Otherwise on its own.
  void Me(server::ResponseWriter& w, server::ServerRequest& r) const;
  // Reads of accounts under way at once: a request that comes while fewer
  // run starts one rather than waiting for a running one to end.
  static constexpr int kUserReadsAtOnce = 4;

 private:
  using UserReads = SharedReads<db::UserID, db::User>;

  void answer(server::ResponseWriter& w, int status, const db::User& u) const;
  std::shared_ptr<const AuthDeps> deps_;
  std::shared_ptr<UserReads> users_;
};

// The bearer token of the signed-in routes.
server::Middleware AuthMiddleware(std::shared_ptr<const AuthDeps> deps);

}  // namespace pellomar::api::cloud
