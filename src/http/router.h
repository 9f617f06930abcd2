// Our request router. Routes are tried in registration order and the first
// match wins; a sub-router whose prefix matches but none of whose routes
// does, or a route whose path matches with another method, lets the search
// go on. A sub-router's middlewares run only for the requests one of its
// routes matched; the root middlewares run for every request.
// Patterns are literal segments and `{name}` segments (non-empty, decoded
// after the split, so an encoded "/" stays inside its segment).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace pellomar::http {

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Root middlewares (and a sub-router's own), outermost first.
  void Use(Middleware m);
  // `methods` empty: any method.
  void Handle(std::vector<std::string> methods, std::string_view pattern, HandlerFunc h);
  // Every path under the prefix ("/" for all), any method.
  void HandlePrefix(std::string_view prefix, HandlerFunc h);
  // A sub-router for the paths under the prefix; its patterns are the rest.
  Router& Sub(std::string_view prefix);

  // The whole router as one handler, middlewares composed. Call once, after
  // every route is registered.
  HandlerFunc Handler();

 private:
  struct Route {
    std::vector<std::string> methods;
    std::vector<std::string> segments;  // a "{name}" segment captures
    bool prefix = false;                // HandlePrefix: the segments lead
    HandlerFunc handler;
    std::unique_ptr<Router> sub;  // set for a sub-router
    std::string sub_prefix;
  };

  // True when a route took the request. method_seen: some path matched.
  bool dispatch(std::string_view path, ResponseWriter& w, ServerRequest& r, bool& method_seen) const;
  void compose(const std::vector<Middleware>& outer);

  std::vector<Middleware> middlewares_;
  std::vector<Route> routes_;
};

// Splits a pattern or a request path at "/" (the leading one dropped).
std::vector<std::string_view> SplitPath(std::string_view path);

}  // namespace pellomar::http
