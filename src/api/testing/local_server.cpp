/*
 * Builds a running local API for tests out of a session source, a store over it and a record of
 * dependencies. Start keeps its own shared pointers to the record and the request counter, so a
 * test looks at the same objects the routes work on. The catch-all file server goes on the router
 * last, after the API's routes.
 */
#include "api/testing/local_server.h"

#include <gtest/gtest.h>

#include "server/file_server.h"

namespace pellomar::api::testing {

Result<std::vector<parser::Session>> NoSessions::ParseAll(const Context&) const {
  if (fail) return Fail(Error("disk gone"));
  return std::vector<parser::Session>{};
}

std::shared_ptr<AnalyticsStore> NewTestStore(std::shared_ptr<const parser::SessionSource> source,
                                             StoreTimings timings) {
  return NewAnalyticsStore(std::move(source),
                           analyzer::NewSessionAnalyzer(std::make_shared<const analyzer::CostCalculator>()),
                           std::move(timings));
}

std::shared_ptr<LocalDeps> NewTestDeps(std::shared_ptr<AnalyticsStore> store) {
  auto deps = std::make_shared<LocalDeps>();
  deps->store = std::move(store);
  deps->config = std::make_shared<config::Config>();
  return deps;
}

std::unique_ptr<LocalServer> LocalServer::Start(std::shared_ptr<LocalDeps> deps, LocalMount mount,
                                                std::string static_dir) {
  std::unique_ptr<LocalServer> s(new LocalServer());
  // Copied, not moved: MountLocalAPI takes deps below, and Store() and Deps() read this member.
  s->deps_ = deps;
  s->stats_ = std::make_shared<shared::RequestStats>(std::make_shared<const SystemClock>());
  if (static_dir.empty()) {
    s->own_static_.emplace("pellomar-static");
    static_dir = s->own_static_->Path();
  }

  auto root = std::make_unique<server::Router>();
  root->Use(shared::RequestCounterMiddleware(s->stats_));
  root->Use(LoopbackHostMiddleware());
  MountLocalAPI(*root, std::move(deps), s->stats_, mount);
  root->HandlePrefix("/", server::FileServer(static_dir));
  auto server = server::testing::RouterServer::Start(std::move(root));
  if (!server) {
    ADD_FAILURE() << server.error().Message();
    return nullptr;
  }
  s->server_ = std::move(*server);
  return s;
}

// Members are destroyed in reverse order of declaration, so without the reset own_static_ would go
// while server_ still ran.
LocalServer::~LocalServer() {
  // Stopped before its folder goes: a request still running may read it.
  server_.reset();
}

}  // namespace pellomar::api::testing
