// Our request router. Routes are tried in registration order and the first
// match wins; a sub-router whose prefix matches but none of whose routes
// does, or a route whose path matches with another method, lets the search
// go on. A sub-router's middlewares run only for the requests one of its
// routes matched; the root middlewares run for every request. A route for
// GET answers HEAD as well.
// Patterns are literal segments and `{name}` segments (non-empty, decoded
// after the split, so an encoded "/" stays inside its segment); a
// sub-router's prefix is matched by decoded segments too, so that every
// spelling of a path reaches the same route through the same middlewares.
// The matched route's pattern rides on the request (ServerRequest::route).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/request.h"

namespace pellomar::server {

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Root middlewares (and a sub-router's own), outermost first.
  void Use(Middleware m);
  // `methods` empty: any method.
  void Handle(std::vector<std::string> methods, std::string_view pattern, HandlerFunc h);
  // A route whose handler, with every middleware around it, never blocks
  // (no store, no file, no wait on another request): the server runs it on
  // the thread that read the request, with no hand-off to a worker. Literal
  // patterns only; the path must come as registered, not percent-encoded
  // otherwise (another spelling still reaches it, through a worker).
  void HandleQuick(std::vector<std::string> methods, std::string_view pattern, HandlerFunc h);
  // Every path under the prefix ("/" for all), any method.
  void HandlePrefix(std::string_view prefix, HandlerFunc h);
  // A sub-router for the paths under the prefix; its patterns are the rest.
  Router& Sub(std::string_view prefix);

  // The whole router as one handler, middlewares composed. Call once, after
  // every route is registered.
  HandlerFunc Handler();
  // Whether a request goes to a quick route (ServerOptions::runs_inline);
  // empty when there is none. After Handler().
  std::function<bool(const ServerRequest&)> QuickRequests() const;
  // The root middlewares alone, as one (ServerOptions::own_answers), so that
  // the server's own answers get what every answer of this router gets.
  // They run for every request before any route is found, so none may block.
  Middleware RootMiddlewares() const;

 private:
  struct Route {
    std::vector<std::string> methods;
    std::vector<std::string> segments;  // a "{name}" segment captures
    std::string pattern;                // from the root, as registered
    bool prefix = false;                // HandlePrefix: the segments lead
    HandlerFunc handler;
    std::unique_ptr<Router> sub;  // set for a sub-router
    std::vector<std::string> sub_segments;  // of the prefix
    bool quick = false;
  };
  // "METHOD /full/path" of every quick route, shared by a router and its
  // sub-routers.
  struct QuickSet {
    std::unordered_set<std::string> routes;
  };

  // A request path's segments, decoded; ok[i]: segment i decodes.
  struct Segments {
    std::vector<std::string> decoded;
    std::vector<bool> ok;
  };
  // The route that takes the request and its captured segments, or null.
  // method_seen: some path matched.
  const Route* find(std::string_view path, std::string_view method,
                    std::vector<std::pair<std::string, std::string>>& captured, bool& method_seen) const;
  // The same for the segments from `from` on.
  const Route* findIn(const Segments& segs, std::size_t from, std::string_view method,
                      std::vector<std::pair<std::string, std::string>>& captured, bool& method_seen) const;
  // The pattern's text from the root.
  std::string fullPattern(std::string_view pattern) const;
  void compose(const std::vector<Middleware>& outer);

  std::vector<Middleware> middlewares_;
  std::vector<Route> routes_;
  std::string prefix_;  // of a sub-router, from the root
  std::shared_ptr<QuickSet> quick_;
};

// Splits a pattern or a request path at "/" (the leading one dropped).
std::vector<std::string_view> SplitPath(std::string_view path);

}  // namespace pellomar::server
