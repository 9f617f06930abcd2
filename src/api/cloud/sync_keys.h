// Sync keys: long-lived bearer keys for the metrics push. Only the key's
// SHA-256 digest and its first 12 characters are stored; the full key is
// shown once, at creation. A presented key is looked up through a 60-second
// cache in front of the store.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/cloud/tokens.h"
#include "common/mutex.h"
#include "common/time.h"
#include "db/db.h"
#include "server/request.h"

namespace pellomar::api::cloud {

inline constexpr std::string_view kSyncKeyPrefix = "pm_";

// The prefix and 64 hex digits of 32 random bytes.
Result<std::string> GenerateSyncKeyString();
// 64 lower-case hex digits of the key's SHA-256.
std::string HashSyncKey(std::string_view key);

class SyncKeyHandler {
 public:
  SyncKeyHandler(const db::DB& db, std::shared_ptr<const Clock> clock) : db_(db), clock_(std::move(clock)) {}
  void Generate(server::ResponseWriter& w, server::ServerRequest& r) const;
  void List(server::ResponseWriter& w, server::ServerRequest& r) const;
  void Revoke(server::ResponseWriter& w, server::ServerRequest& r) const;

 private:
  const db::DB& db_;
  std::shared_ptr<const Clock> clock_;
};

// Turns a presented key into its owner's Claims. An entry keeps a key
// accepted for 60 seconds after its lookup, even once it is revoked.
class SyncKeyAuth {
 public:
  SyncKeyAuth(const db::DB& db, std::shared_ptr<const Clock> clock) : db_(db), clock_(std::move(clock)) {}
  server::HandlerFunc Authenticate(server::HandlerFunc next);

 private:
  struct Entry {
    Claims claims;
    Instant cached_at;
  };
  void serve(const server::HandlerFunc& next, server::ResponseWriter& w, server::ServerRequest& r);

  const db::DB& db_;
  std::shared_ptr<const Clock> clock_;
  SharedMutex mu_;
  std::unordered_map<std::string, Entry> cache_ GUARDED_BY(mu_);
};

}  // namespace pellomar::api::cloud
