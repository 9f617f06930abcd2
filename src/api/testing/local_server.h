// Test-only: the local API mounted as the dashboard mounts it, on the HTTP
// module's test server (127.0.0.1 at a free port, a libcurl client for it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/local_api.h"
#include "common/testing/temp_dir.h"
#include "http/client.h"
#include "server/router_server.h"

namespace pellomar::api::testing {

using Reply = http::Response;

// A machine with no logs, or one whose reading fails ("disk gone").
class NoSessions final : public parser::SessionSource {
 public:
  bool fail = false;
  Result<std::vector<parser::Session>> ParseAll(const Context&) const override;
};

// A store over `source` with the default analyser.
std::shared_ptr<AnalyticsStore> NewTestStore(std::shared_ptr<const parser::SessionSource> source,
                                             StoreTimings timings = {});
// The face's record over `store` with empty settings and nothing else.
std::shared_ptr<LocalDeps> NewTestDeps(std::shared_ptr<AnalyticsStore> store);

class LocalServer {
 public:
  // The request counter and the Host check on the root, the local face, and
  // the file server of `static_dir` last (an empty folder when "").
  static std::unique_ptr<LocalServer> Start(std::shared_ptr<LocalDeps> deps, LocalMount mount = {},
                                            std::string static_dir = "");
  // Over NewTestDeps(store).
  static std::unique_ptr<LocalServer> Start(std::shared_ptr<AnalyticsStore> store, LocalMount mount = {},
                                            std::string static_dir = "") {
    return Start(NewTestDeps(std::move(store)), mount, std::move(static_dir));
  }
  ~LocalServer();

  std::string URL(std::string_view target) const { return server_->URL(target); }
  std::uint16_t Port() const { return server_->Port(); }
  // One exchange; a transport failure is a test failure and status 0.
  Reply Call(std::string_view method, std::string_view target, std::string body = "",
             std::vector<http::Header> headers = {}) const {
    return server_->Call(method, target, std::move(body), std::move(headers));
  }
  Reply Get(std::string_view target) const { return Call("GET", target); }

  const std::shared_ptr<AnalyticsStore>& Store() const { return deps_->store; }
  const std::shared_ptr<LocalDeps>& Deps() const { return deps_; }
  const std::shared_ptr<shared::RequestStats>& Stats() const { return stats_; }

 private:
  LocalServer() = default;
  std::shared_ptr<LocalDeps> deps_;
  std::shared_ptr<shared::RequestStats> stats_;
  std::unique_ptr<server::testing::RouterServer> server_;
  std::optional<pellomar::testing::TempDir> own_static_;
};

}  // namespace pellomar::api::testing
