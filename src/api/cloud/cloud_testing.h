// Test helpers of the cloud routes: a request through a handler in process
// and its answer with the JSON read back.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "http/request.h"

namespace pellomar::api::cloud::testing {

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
