/*
 * Issues, lists and revokes an account's sync keys, and authenticates requests that carry one.
 * Generate stores a digest that serve later recomputes from the Authorization header and looks up,
 * first in the cache and then in the store. On success serve puts the owner's Claims on the
 * request and calls the wrapped handler; on failure it answers itself and the handler does not
 * run.
 */
#include "api/cloud/sync_keys.h"

#include <openssl/rand.h>

#include <optional>

#include "api/cloud/answers.h"
#include "api/cloud/auth.h"
#include "common/log.h"
#include "common/sha256.h"
#include "common/strings.h"

namespace pellomar::api::cloud {

namespace {

// An entry exactly this old is looked up again. A hit does not renew cached_at, so a key in
// constant use still goes back to the store once a minute.
constexpr Duration kCacheFor = std::chrono::seconds(60);

}  // namespace

Result<std::string> GenerateSyncKeyString() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail("reading the random source failed");
  // The length is passed explicitly because the random bytes may include zeros.
  return std::string(kSyncKeyPrefix) + HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// Covers the whole text, prefix included. Generate and serve must hash alike, or no stored key
// would be found again.
std::string HashSyncKey(std::string_view key) { return Sha256Hex(key); }

void SyncKeyHandler::Generate(server::ResponseWriter& w, server::ServerRequest& r) const {
  const Claims* c = RequireSignIn(w, r);
  if (c == nullptr) return;
  auto key = GenerateSyncKeyString();
  if (!key) return WriteCloudError(w, 500, "failed to generate sync key");
  const std::string prefix = key->substr(0, 12);
  // The same date and clock time a year on (29 February rolls to 1 March).
  const Instant expires = clock_->Now().AddDate(1, 0, 0);
  // Stored before the answer is written, so that a key shown to the user is one the store knows.
  auto stored = db_.CreateSyncKey(r.ctx, c->UserID, HashSyncKey(*key), prefix, expires);
  if (!stored) {
    log::Error("failed to create sync key", {{"error", stored.error()}});
    return WriteCloudError(w, 500, "failed to generate sync key");
  }
  JsonWriter j;
  j.BeginObject().Field("key", *key).Field("key_prefix", prefix).Field("expires_at", expires).EndObject();
  WriteCloudJSON(w, 201, j.Finish());
}

void SyncKeyHandler::List(server::ResponseWriter& w, server::ServerRequest& r) const {
  const Claims* c = RequireSignIn(w, r);
  if (c == nullptr) return;
  const Page page = ParsePagination(r);
  auto keys = db_.ListSyncKeys(r.ctx, c->UserID, page.limit, page.offset);
  if (!keys) {
    log::Error("failed to list sync keys", {{"error", keys.error()}});
    return WriteCloudError(w, 500, "failed to list keys");
  }
  JsonWriter j;
  j.BeginArray();
  for (const auto& k : *keys) {
    j.BeginObject().Field("id", k.ID.String()).Field("key_prefix", k.KeyPrefix);
    if (k.ExpiresAt) j.Field("expires_at", *k.ExpiresAt);
    j.Field("created_at", k.CreatedAt).EndObject();
  }
  j.EndArray();
  WriteCloudJSON(w, 200, j.Finish());
}

void SyncKeyHandler::Revoke(server::ResponseWriter& w, server::ServerRequest& r) const {
  const Claims* c = RequireSignIn(w, r);
  if (c == nullptr) return;
  auto id = db::SyncKeyID::Parse(r.PathValue("id"));
  if (!id) return WriteCloudError(w, 400, "invalid key ID");
  if (auto st = db_.RevokeSyncKey(r.ctx, *id, c->UserID); !st) return WriteCloudError(w, 404, "key not found");
  WriteCloudStatus(w, 200, "status", "revoked");
}

// The returned handler holds a plain pointer to this object, which must therefore outlive it.
server::HandlerFunc SyncKeyAuth::Authenticate(server::HandlerFunc next) {
  return [this, next = std::move(next)](server::ResponseWriter& w, server::ServerRequest& r) { serve(next, w, r); };
}

void SyncKeyAuth::serve(const server::HandlerFunc& next, server::ResponseWriter& w, server::ServerRequest& r) {
  const std::string_view h = r.HeaderValue("Authorization");
  if (!HasPrefix(h, "Bearer ")) return WriteCloudError(w, 401, "missing or invalid authorization header");
  const std::string digest = HashSyncKey(h.substr(7));
  const Instant now = clock_->Now();
  // The claims are copied out so that the lock is released before the next handler runs, and so
  // that the move below leaves the cached entry intact.
  std::optional<Claims> cached;
  {
    ReaderLock lock(mu_);
    if (auto it = cache_.find(digest); it != cache_.end() && now.Sub(it->second.cached_at) < kCacheFor) {
      cached = it->second.claims;
    }
  }
  if (cached) {
    SetClaims(r, std::move(*cached));
    return next(w, r);
  }
  auto key = db_.GetSyncKeyByHash(r.ctx, digest);
  if (!key) {
    // A key the store cannot be asked about is no wrong key.
    if (StoreUnavailable(key.error())) return WriteStoreUnavailable(w, "sync key lookup", key.error());
    log::Debug("sync key auth failed", {{"error", key.error()}});
    return WriteCloudError(w, 401, "invalid or expired sync key");
  }
  auto user = db_.GetUserByID(r.ctx, key->UserID);
  if (!user) {
    if (StoreUnavailable(user.error())) return WriteStoreUnavailable(w, "sync key user lookup", user.error());
    log::Error("sync key user lookup failed", {{"error", user.error()}, {"user_id", key->UserID.String()}});
    return WriteCloudError(w, 401, "sync key user not found");
  }
  Claims c{user->ID, user->Email};
  {
    WriterLock lock(mu_);
    // Only a successful lookup gets here, so refusals are not cached. The age counts from before
    // the store was asked, and concurrent misses simply overwrite one another. The entry takes a
    // copy, as c is moved into the request next.
    cache_[digest] = Entry{c, now};
  }
  SetClaims(r, std::move(c));
  next(w, r);
}

}  // namespace pellomar::api::cloud
