// Test helpers of the cloud routes: the settings and sign-in set-up the
// fixtures share, and the cloud face served over the wire on the suite's
// store, its answers' JSON read back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/cloud/auth.h"
#include "api/cloud/middleware.h"
#include "api/cloud/service.h"
#include "db/testing/test_db.h"
#include "http/client.h"
#include "server/router.h"
#include "server/router_server.h"

namespace pellomar::api::cloud::testing {

// Settings whose rate limits never bite (they have tests of their own).
inline std::shared_ptr<CloudSettings> UnlimitedSettings(std::string public_base_url = "") {
  auto settings = std::make_shared<CloudSettings>();
  settings->global = settings->signup = settings->login = settings->push = {1e6, 1e6};
  if (!public_base_url.empty()) settings->public_base_url = std::move(public_base_url);
  return settings;
}

// Sign-in over the test store, its tokens signed with `secret`.
inline std::shared_ptr<AuthDeps> TestAuth(const db::DB& db, std::shared_ptr<const Clock> clock, std::string secret) {
  auto deps = std::make_shared<AuthDeps>();
  deps->db = &db;
  deps->jwt_secret = std::move(secret);
  deps->clock = std::move(clock);
  deps->dummy_password_hash = *MakeDummyPasswordHash();
  return deps;
}

// The face over the test store with fresh limiters, counters and sync-key
// checks, all on `clock`; without `team` it mounts no team routes.
CloudFace TestFace(const db::DB& db, std::shared_ptr<const Clock> clock, std::shared_ptr<const CloudSettings> settings,
                   std::shared_ptr<const AuthDeps> auth, std::shared_ptr<TeamHandler> team = nullptr);

// An answer with its JSON; status 0 when the exchange failed.
struct Answer : http::Response {  // NOLINT(bugprone-exception-escape): implicit members of a test record
  nlohmann::json doc;             // discarded when the body is not JSON
  std::string Error() const { return doc.is_object() && doc.contains("error") ? doc["error"].get<std::string>() : ""; }
};

// The cloud face on our server at 127.0.0.1, over the suite's store.
class CloudSocketTest : public db::testing::StoreTest {
 protected:
  void TearDown() override { stopServing(); }

  // Mounts the face, then the test's own routes through `more`, and serves
  // them, the store's rate-limit buckets emptied; a failure to listen fails
  // the test.
  void serve(const CloudFace& face, const std::function<void(server::Router&)>& more = {});
  // Drops every holder of the routes: the server, the router, the handler.
  void stopServing();
  // "http://127.0.0.1:<port>".
  std::string baseURL() const;

  // One exchange; `auth` is the whole Authorization value, none when empty.
  Answer call(std::string_view method, std::string_view target, std::string body = "", const std::string& auth = "",
              std::vector<http::Header> headers = {}) const;

 private:
  std::unique_ptr<server::testing::RouterServer> server_;
};

}  // namespace pellomar::api::cloud::testing
