// Test helpers of the cloud routes: the settings and sign-in set-up the
// fixtures share, and a request through a handler in process with its
// answer's JSON read back.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api/cloud/auth.h"
#include "api/cloud/middleware.h"
#include "common/context.h"
#include "http/request.h"

namespace pellomar::api::cloud::testing {

// Settings whose rate limits never bite (they have tests of their own).
inline std::shared_ptr<CloudSettings> UnlimitedSettings(std::string public_base_url = "") {
  auto settings = std::make_shared<CloudSettings>();
  settings->global = settings->signup = settings->login = {1e6, 1e6};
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

struct Answer {
  int status;
  std::string body;
  nlohmann::json doc;  // discarded when the body is not JSON
  std::string Error() const { return doc.is_object() && doc.contains("error") ? doc["error"].get<std::string>() : ""; }
};

// From 127.0.0.1; `auth` is the whole Authorization value, none when empty.
inline Answer Call(const http::HandlerFunc& handler, std::string method, const std::string& target, std::string body,
                   const std::string& auth, Context ctx = Context::Background()) {
  http::ServerRequest r;
  r.method = std::move(method);
  r.target = target;
  const auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.peer = "127.0.0.1";
  r.ctx = std::move(ctx);
  r.SetBody(std::move(body));
  if (!auth.empty()) r.headers.push_back({"Authorization", auth});
  http::ResponseWriter w;
  handler(w, r);
  return Answer{w.Status(), w.BodyText(), nlohmann::json::parse(w.BodyText(), nullptr, false)};
}

}  // namespace pellomar::api::cloud::testing
