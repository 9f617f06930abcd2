/*
 * Signs users up and in, issues their tokens and checks those tokens on later requests. The
 * middleware parses the bearer token and puts its Claims into the request's context; the guards
 * and the current-user route read them back from there, so it has to run before them. Sign-up and
 * log-in share one body decoder and one answer, which makes the token and adds the user. Reads of
 * the current user go through a shared batch when the request can be deferred, and straight to the
 * store otherwise.
 */
#include "api/cloud/auth.h"

#include "api/cloud/answers.h"
#include "api/cloud/password.h"
#include "common/json_read.h"
#include "common/log.h"
#include "common/strings.h"

namespace pellomar::api::cloud {

namespace {

// The trailing blank belongs to the prefix: "Bearerabc" does not match, and cutting off these 7
// characters leaves the bare token.
constexpr std::string_view kBearer = "Bearer ";

// Takes an unsigned char because std::isalnum is undefined for negative values. Bytes from 0x80 up
// pass, so UTF-8 letters are accepted without being decoded.
bool atext(unsigned char c) {
  return std::isalnum(c) || c >= 0x80 ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// dot-atom: atoms of atext joined by single dots.
bool dotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      // s[i + 1] stays in range because a dot at the end was refused above. "a.b" passes, "a..b"
      // does not.
      if (s[i + 1] == '.') return false;
    } else if (!atext(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// A quoted string from s[0] == '"'; returns its length, 0 when malformed.
std::size_t quotedString(std::string_view s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    // The character after a backslash is skipped unseen, so an escaped quote does not end the
    // string: "a\"b" with its outer quotes returns 6. A backslash at the very end runs out of the
    // loop and returns 0.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    } else if (static_cast<unsigned char>(s[i]) < 0x20 && s[i] != '\t') {
      return 0;
    }
  }
  return 0;
}

bool addrSpec(std::string_view s) {
  // The last '@' divides the address, since a quoted local part may hold one itself, as in
  // "a@b"@example.com. Without quotes a second '@' stays in the local part and fails there,
  // because atext does not include it.
  const std::size_t at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = s.substr(0, at);
  const std::string_view domain = s.substr(at + 1);
  bool local_ok = false;
  if (!local.empty() && local.front() == '"') {
    // The quoted string must fill the whole local part; text after its closing quote makes the
    // lengths differ.
    local_ok = quotedString(local) == local.size();
  } else {
    local_ok = dotAtom(local);
  }
  if (!local_ok) return false;
  if (!domain.empty() && domain.front() == '[')
    return domain.back() == ']' && domain.find_first_of(" []\\", 1) == domain.size() - 1;
  return dotAtom(domain);
}

// A display name: words (atoms or quoted strings) separated by blanks.
bool displayName(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty()) return true;
  while (!s.empty()) {
    if (s.front() == '"') {
      const std::size_t n = quotedString(s);
      if (n == 0) return false;
      s.remove_prefix(n);
    } else if (s.front() == ' ' || s.front() == '\t' || s.front() == '.' ||
               atext(static_cast<unsigned char>(s.front()))) {
      s.remove_prefix(1);
    } else {
      return false;
    }
  }
  return true;
}

struct Credentials {
  std::string email;
  std::string password;
  std::string name;
};

// The body's e-mail, password and name; null counts as absent, a wrong type
// fails the body.
Result<Credentials> decodeCredentials(const server::ServerRequest& r) {
  auto body = r.Body();
  if (!body) return Fail(body.error());
  auto doc = jsonread::ParseBody(*body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Error("not an object", ErrorKind::kInvalidInput));
  Credentials c;
  // The name is optional here and not checked further; log-in uses the same decoder and ignores
  // it. An absent key leaves its string empty, which the handlers then refuse for the e-mail and
  // the password.
  if (auto st = jsonread::Strict(*doc)
                    .String("email", &c.email)
                    .String("password", &c.password)
                    .String("name", &c.name)
                    .Check();
      !st) {
    return Fail(st.error());
  }
  c.email = ToLower(TrimSpace(c.email));
  return c;
}

// Writes one complete object, so it can stand as a whole document or as the value after a key.
void writeUserInfo(JsonWriter& j, const db::User& u) {
  j.BeginObject().Field("id", u.ID.String()).Field("email", u.Email).Field("name", u.Name).EndObject();
}

// Any failure of the read, a missing row or a store that is down, reads as
// no such user.
void writeMe(server::ResponseWriter& w, const Result<db::User>& user) {
  if (!user) return WriteCloudError(w, 404, "user not found");
  JsonWriter j;
  writeUserInfo(j, *user);
  WriteCloudJSON(w, 200, j.Finish());
}

// The common first half of both team guards. Sign-in is checked before the path, so a caller
// without Claims gets 401 even when the team ID is malformed. The Claims are copied into the
// result, which therefore does not depend on the request's context.
std::optional<TeamAccess> requireTeam(server::ResponseWriter& w, const server::ServerRequest& r) {
  const Claims* c = RequireSignIn(w, r);
  if (c == nullptr) return std::nullopt;
  auto team = db::TeamID::Parse(r.PathValue("teamId"));
  if (!team) {
    WriteCloudError(w, 400, "invalid team ID");
    return std::nullopt;
  }
  return TeamAccess{*c, *team};
}

}  // namespace

// The pointer is borrowed: the shared_ptr it comes from is dropped at once, so it is good only
// while the context keeps the Claims.
const Claims* ClaimsOf(const server::ServerRequest& r) { return r.ctx.Value<Claims>().get(); }

void SetClaims(server::ServerRequest& r, Claims c) {
  r.ctx = WithValue<Claims>(r.ctx, std::make_shared<const Claims>(std::move(c)));
}

bool ValidEmailAddress(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return false;
  if (!text.empty() && text.back() == '>') {
    const std::size_t open = text.rfind('<');
    if (open == std::string_view::npos) return false;
    return displayName(text.substr(0, open)) && addrSpec(text.substr(open + 1, text.size() - open - 2));
  }
  return addrSpec(text);
}

const Claims* RequireSignIn(server::ResponseWriter& w, const server::ServerRequest& r) {
  const Claims* c = ClaimsOf(r);
  if (c == nullptr) WriteCloudError(w, 401, "unauthorized");
  return c;
}

std::optional<TeamAccess> RequireMember(server::ResponseWriter& w, const server::ServerRequest& r, const db::DB& db) {
  auto access = requireTeam(w, r);
  if (!access) return std::nullopt;
  auto member = db.IsTeamMember(r.ctx, access->team, access->claims.UserID);
  // A membership query that fails denies access just as a clear "no" does.
  if (!member || !*member) {
    WriteCloudError(w, 403, "not a team member");
    return std::nullopt;
  }
  return access;
}

std::optional<TeamAccess> RequireOwner(server::ResponseWriter& w, const server::ServerRequest& r, const db::DB& db) {
  auto access = requireTeam(w, r);
  if (!access) return std::nullopt;
  auto team = db.GetTeam(r.ctx, access->team);
  // Ownership is read from the team's own row, without asking for membership. A team that cannot
  // be read gets the same 403 as one owned by somebody else.
  if (!team || team->OwnerID != access->claims.UserID) {
    WriteCloudError(w, 403, "not team owner");
    return std::nullopt;
  }
  return access;
}

Result<std::string> MakeDummyPasswordHash() { return HashPassword("pellomar-dummy-pw19"); }

void AuthHandler::answer(server::ResponseWriter& w, int status, const db::User& u) const {
  // The token is made before anything is written, so a failure can still answer 500.
  auto token = GenerateJWT(u.Email, deps_->jwt_secret, u.ID, deps_->clock->Now());
  if (!token) {
    log::Error("jwt generation failed", {{"error", token.error()}});
    return WriteCloudError(w, 500, "internal error");
  }
  JsonWriter j;
  // The key is left open for writeUserInfo to fill with its object, giving
  // {"token":...,"user":{"id":...,"email":...,"name":...}}.
  j.BeginObject().Field("token", *token).Key("user");
  writeUserInfo(j, u);
  j.EndObject();
  WriteCloudJSON(w, status, j.Finish());
}

void AuthHandler::Signup(server::ResponseWriter& w, server::ServerRequest& r) const {
  auto c = decodeCredentials(r);
  // libcrypt's bcrypt stops at a NUL: "abcdefgh\0xyz" would be stored as
  // "abcdefgh", so such a password is refused whole.
  if (!c || c->password.find('\0') != std::string::npos) return WriteCloudError(w, 400, "invalid request body");
  if (c->email.empty() || c->password.empty()) return WriteCloudError(w, 400, "email and password are required");
  if (!ValidEmailAddress(c->email)) return WriteCloudError(w, 400, "invalid email format");
  // size() counts bytes, not letters: 24 letters of three bytes each already reach the 72 that
  // bcrypt can take in. The cheap checks come first, so a refused request does not pay for a hash.
  if (c->password.size() < 8) return WriteCloudError(w, 400, "password must be at least 8 characters");
  if (c->password.size() > 72) return WriteCloudError(w, 400, "password must be at most 72 characters");
  auto hash = HashPassword(c->password);
  if (!hash) {
    log::Error("bcrypt hash failed", {{"error", hash.error()}});
    return WriteCloudError(w, 500, "internal error");
  }
  // There is no lookup beforehand: of two sign-ups racing for one address, the store's conflict
  // error tells the loser.
  auto user = deps_->db->CreateUser(r.ctx, c->email, *hash, c->name);
  if (!user) {
    // A taken address or a value too long for its column; a store that is
    // down or past its deadline is our failure, not the caller's.
    if (Is(user.error(), ErrorKind::kConflict) || Is(user.error(), ErrorKind::kInvalidInput)) {
      return WriteCloudError(w, 409, "email already registered");
    }
    log::Error("creating user failed", {{"error", user.error()}});
    return WriteCloudError(w, 500, "internal error");
  }
  answer(w, 201, *user);
}

void AuthHandler::Login(server::ResponseWriter& w, server::ServerRequest& r) const {
  auto c = decodeCredentials(r);
  if (!c) return WriteCloudError(w, 400, "invalid request body");
  if (c->email.empty() || c->password.empty()) return WriteCloudError(w, 400, "email and password are required");
  // Over 72 bytes, or with a NUL that libcrypt would cut at: never hashed.
  if (c->password.size() > 72 || c->password.find('\0') != std::string::npos) {
    return WriteCloudError(w, 401, "invalid credentials");
  }
  auto user = deps_->db->GetUserByEmail(r.ctx, c->email);
  if (!user) {
    (void)CheckPassword(c->password, deps_->dummy_password_hash);
    return WriteCloudError(w, 401, "invalid credentials");
  }
  // Unknown address and wrong password give the same status and text, so the answer does not tell
  // which of the two was wrong.
  if (!CheckPassword(c->password, user->PasswordHash)) return WriteCloudError(w, 401, "invalid credentials");
  answer(w, 200, *user);
}

// Sets up the batch reader behind Me. The function given to it turns a list of IDs into one query
// and hands back pairs keyed by ID, so the order of the rows does not matter. It holds the bare db
// pointer, not the AuthDeps, so the database must outlive reads under way. deps_ is declared
// before users_ and so is initialised first; the parameter has been moved from by then.
AuthHandler::AuthHandler(std::shared_ptr<const AuthDeps> deps)
    : deps_(std::move(deps)),
      users_(std::make_shared<UserReads>(
          [db = deps_->db](const Context& ctx, std::vector<db::UserID> ids, Reactor& reactor,
                           UserReads::Finish finish) {
            db->GetUsersByIDsAsync(ctx, reactor, ids,
                                   [finish = std::move(finish)](Result<std::vector<db::User>> users) {
                                     if (!users) return finish(Fail(users.error()));
                                     UserReads::Found found;
                                     found.reserve(users->size());
                                     for (db::User& u : *users) {
                                       // Copied out before the row is moved, because the row still
                                       // holds the ID.
                                       db::UserID id = u.ID;
                                       found.emplace_back(std::move(id), std::move(u));
                                     }
                                     finish(std::move(found));
                                   });
          },
          UserReads::Sharing::kNext, kUserReadsAtOnce)) {}

void AuthHandler::Me(server::ResponseWriter& w, server::ServerRequest& r) const {
  const Claims* c = RequireSignIn(w, r);
  if (c == nullptr) return;
  // A context that has ended already fails its read at once, as on its own.
  if (!r.ctx.Done() && r.reactor != nullptr) {
    // When Defer gives nothing, control falls through to the direct read at the end. Once it gives
    // a callback, the answer goes through that callback and its own writer, not through w.
    if (auto done = r.Defer()) {
      // A request without a deadline joins with the latest possible time point, that is, no limit
      // of its own.
      const auto deadline = r.ctx.Deadline().value_or(Context::TimePoint::max());
      return users_->Join(c->UserID, deadline, *r.reactor, [done = std::move(done)](const Result<db::User>& user) {
        // The result is captured by value because the reference handed to this callback need not
        // live until the answer is written.
        done([user](server::ResponseWriter& out) { writeMe(out, user); });
      });
    }
  }
  writeMe(w, deps_->db->GetUserByID(r.ctx, c->UserID));
}

server::Middleware AuthMiddleware(std::shared_ptr<const AuthDeps> deps) {
  return [deps](server::HandlerFunc next) {
    return [deps, next = std::move(next)](server::ResponseWriter& w, server::ServerRequest& r) {
      const std::string_view h = r.HeaderValue("Authorization");
      if (!HasPrefix(h, kBearer)) return WriteCloudError(w, 401, "missing or invalid authorization header");
      auto claims = ParseJWT(h.substr(kBearer.size()), deps->jwt_secret, deps->clock->Now());
      if (!claims) return WriteCloudError(w, 401, "invalid or expired token");
      // The Claims must be in the context before next runs, since the guards read them there.
      SetClaims(r, std::move(*claims));
      next(w, r);
    };
  };
}

}  // namespace pellomar::api::cloud
