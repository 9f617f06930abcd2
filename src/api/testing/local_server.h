// Test-only: the local API mounted as the dashboard mounts it, served by our
// HTTP server on 127.0.0.1 at a free port, and a libcurl client for it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/local_api.h"
#include "http/client.h"
#include "http/router.h"
#include "http/server.h"

namespace pellomar::api::testing {

struct Reply {
  int status = 0;
  std::vector<http::Header> headers;
  std::string body;
  std::string Header(std::string_view name) const;
};

// A machine with no logs, or one whose reading fails ("disk gone").
class NoSessions final : public parser::SessionSource {
 public:
  bool fail = false;
  Result<std::vector<parser::Session>> ParseAll(const Context&) const override;
};

// A store over `source` with the default analyser and empty settings.
std::shared_ptr<AnalyticsStore> NewTestStore(std::shared_ptr<const parser::SessionSource> source,
                                             StoreTimings timings = {});

class LocalServer {
 public:
  // The request counter and the Host check on the root, the local face, and
  // the file server of `static_dir` last (an empty folder when "").
  static std::unique_ptr<LocalServer> Start(std::shared_ptr<AnalyticsStore> store, LocalMount mount = {},
                                            std::string static_dir = "");
  ~LocalServer();

  std::string URL(std::string_view target) const;
  // One exchange; a transport failure is a test failure and status 0.
  Reply Call(std::string_view method, std::string_view target, std::string body = "",
             std::vector<http::Header> headers = {}) const;
  Reply Get(std::string_view target) const { return Call("GET", target); }

  const std::shared_ptr<AnalyticsStore>& Store() const { return store_; }
  const std::shared_ptr<cloud::RequestStats>& Stats() const { return stats_; }

 private:
  LocalServer() = default;
  std::shared_ptr<AnalyticsStore> store_;
  std::shared_ptr<cloud::RequestStats> stats_;
  std::unique_ptr<http::Router> router_;  // the handler refers to it
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<http::Client> client_;
  std::string static_dir_;
  bool own_static_ = false;
};

}  // namespace pellomar::api::testing
