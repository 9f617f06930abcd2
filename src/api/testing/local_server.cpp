#include "api/testing/local_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/strings.h"
#include "http/file_server.h"

namespace pellomar::api::testing {

std::string Reply::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return "";
}

Result<std::vector<parser::Session>> NoSessions::ParseAll(const Context&) const {
  if (fail) return Fail(Error("disk gone"));
  return std::vector<parser::Session>{};
}

std::shared_ptr<AnalyticsStore> NewTestStore(std::shared_ptr<const parser::SessionSource> source,
                                             StoreTimings timings) {
  return NewAnalyticsStore(std::move(source),
                           analyzer::NewSessionAnalyzer(std::make_shared<const analyzer::CostCalculator>()),
                           std::make_shared<config::Config>(), std::move(timings));
}

std::unique_ptr<LocalServer> LocalServer::Start(std::shared_ptr<AnalyticsStore> store, LocalMount mount,
                                                std::string static_dir) {
  std::unique_ptr<LocalServer> s(new LocalServer());
  s->store_ = store;
  s->stats_ = std::make_shared<cloud::RequestStats>(std::make_shared<const SystemClock>());
  if (static_dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pellomar-static-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "no temporary folder";
      return nullptr;
    }
    static_dir = tmpl;
    s->own_static_ = true;
  }
  s->static_dir_ = static_dir;

  s->router_ = std::make_unique<http::Router>();
  http::Router& root = *s->router_;
  root.Use(cloud::RequestCounterMiddleware(s->stats_));
  root.Use(LoopbackHostMiddleware());
  MountLocalAPI(root, std::move(store), s->stats_, mount);
  root.HandlePrefix("/", http::FileServer(static_dir));
  auto server = http::Server::Listen({.host = "127.0.0.1", .port = 0}, root.Handler());
  if (!server) {
    ADD_FAILURE() << server.error().Message();
    return nullptr;
  }
  s->server_ = std::move(*server);
  s->client_ = http::NewCurlClient({.max_body_bytes = 256 << 20});
  return s;
}

LocalServer::~LocalServer() {
  if (server_) server_->Shutdown(std::chrono::seconds(5));
  if (own_static_) {
    std::error_code ec;
    std::filesystem::remove_all(static_dir_, ec);
  }
}

std::string LocalServer::URL(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(server_->Port()) + std::string(target);
}

Reply LocalServer::Call(std::string_view method, std::string_view target, std::string body,
                        std::vector<http::Header> headers) const {
  http::Request req;
  req.method = std::string(method);
  req.url = URL(target);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.allow_http = true;
  req.timeout = std::chrono::seconds(60);
  auto res = client_->Do(Context::Background(), req);
  if (!res) {
    ADD_FAILURE() << method << " " << target << ": " << res.error().Message();
    return {};
  }
  return {.status = res->status, .headers = std::move(res->headers), .body = std::move(res->body)};
}

}  // namespace pellomar::api::testing
