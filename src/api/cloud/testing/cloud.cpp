/*
 * Builds a cloud face on the test's store and serves it over a real socket. The face's routes go
 * onto a new router, which a server then owns and server_ holds. Requests and the base URL go
 * through server_, so serve must have succeeded before either is used.
 */
#include "api/cloud/testing/cloud.h"
#include "common/testing/status.h"

#include <gtest/gtest.h>

namespace pellomar::api::cloud::testing {

CloudFace TestFace(const db::DB& db, std::shared_ptr<const Clock> clock, std::shared_ptr<const CloudSettings> settings,
                   std::shared_ptr<const AuthDeps> auth, std::shared_ptr<TeamHandler> team) {
  // One clock is shared by the limiters, the counters and the sync-key checks, so setting it moves
  // them together.
  return CloudFace{&db,
                   clock,
                   std::move(settings),
                   std::make_shared<shared::RateLimiterStore>(clock),
                   std::make_shared<shared::RequestStats>(clock),
                   std::move(auth),
                   std::make_shared<SyncKeyAuth>(db, clock),
                   std::move(team)};
}

void CloudSocketTest::serve(const CloudFace& face, const std::function<void(server::Router&)>& more) {
  // The face's shared limits are the store's buckets: a face served anew
  // starts with them full, as with fresh limiters.
  Sql("DELETE FROM rate_limit_buckets");
  auto router = std::make_unique<server::Router>();
  MountCloud(*router, face);
  // Extra routes must be added here, since Start takes the router away.
  if (more) more(*router);
  auto server = server::testing::RouterServer::Start(std::move(router));
  ASSERT_OK(server);
  server_ = std::move(*server);
}

void CloudSocketTest::stopServing() {
  if (server_) server_->Stop();
}

std::string CloudSocketTest::baseURL() const { return server_->URL(); }

Answer CloudSocketTest::call(std::string_view method, std::string_view target, std::string body,
                             const std::string& auth, std::vector<http::Header> headers) const {
  if (!auth.empty()) headers.push_back({"Authorization", auth});
  Answer a;
  static_cast<http::Response&>(a) = server_->Call(method, target, std::move(body), std::move(headers));
  // With exceptions off, a body that is not JSON yields a discarded doc instead of throwing.
  a.doc = nlohmann::json::parse(a.body, nullptr, false);
  return a;
}

}  // namespace pellomar::api::cloud::testing
