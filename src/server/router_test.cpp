#include "server/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellomar::server {
namespace {

struct Served {
  int status;
  std::string body;
};

Served serve(const HandlerFunc& h, std::string method, std::string path) {
  ServerRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  ResponseWriter w;
  h(w, r);
  return {w.Status(), w.BodyText()};
}

HandlerFunc says(const std::string& text) {
  return [text](ResponseWriter& w, ServerRequest& r) {
    std::string out = text;
    for (const char* k : {"id", "code"}) {
      if (!r.PathValue(k).empty()) out += std::string(" ") + k + "=" + std::string(r.PathValue(k));
    }
    w.Write(out);
  };
}

// Records the middlewares a request passed through, in order.
Middleware tag(const std::string& name, std::vector<std::string>& seen) {
  return [name, &seen](const HandlerFunc& next) {
    return [name, &seen, next](ResponseWriter& w, ServerRequest& r) {
      seen.push_back(name);
      next(w, r);
    };
  };
}

TEST(RouterTest, FirstMatchInOrderWithFallThrough) {
  std::vector<std::string> seen;
  Router root;
  root.Use(tag("root", seen));
  Router& auth = root.Sub("/api/auth");
  auth.Use(tag("auth", seen));
  auth.Handle({"POST"}, "/login", says("login"));
  Router& api = root.Sub("/api");
  api.Use(tag("api", seen));
  api.Handle({"GET"}, "/auth/me", says("me"));
  api.Handle({"DELETE"}, "/sync/keys/{id}", says("revoke"));
  Router& keys = root.Sub("/api");
  keys.Use(tag("keys", seen));
  keys.Handle({"POST"}, "/team/metrics", says("push"));
  root.Handle({"GET"}, "/api/invite/{code}/info", says("invite"));
  root.HandlePrefix("/", says("files"));
  const HandlerFunc h = root.Handler();

  struct Case {
    std::string method, path;
    int status;
    std::string body;
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/auth/login", 200, "login", {"root", "auth"}},
      // "/api/auth" takes nothing of this: the search goes on to "/api".
      {"GET", "/api/auth/me", 200, "me", {"root", "api"}},
      // A wrong method goes on too, here to the catch-all.
      {"GET", "/api/auth/login", 200, "files", {"root"}},
      // No signed-in route takes it; the second "/api" sub-router does.
      {"POST", "/api/team/metrics", 200, "push", {"root", "keys"}},
      {"DELETE", "/api/sync/keys/a%2Fb", 200, "revoke id=a/b", {"root", "api"}},
      // An empty {id} segment matches nothing.
      {"DELETE", "/api/sync/keys/", 200, "files", {"root"}},
      {"GET", "/api/invite/x%20y/info", 200, "invite code=x y", {"root"}},
      {"GET", "/apix/auth/login", 200, "files", {"root"}},
      // Another spelling of a path is the same path, prefixes included.
      {"POST", "/api/auth/logi%6E", 200, "login", {"root", "auth"}},
      {"POST", "/api/aut%68/login", 200, "login", {"root", "auth"}},
      {"POST", "/%61pi/auth/login", 200, "login", {"root", "auth"}},
      {"POST", "/api/team/%6Detrics", 200, "push", {"root", "keys"}},
      {"POST", "/api%2Fauth/login", 200, "files", {"root"}},
  };
  for (const auto& c : cases) {
    seen.clear();
    auto got = serve(h, c.method, c.path);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(seen, c.chain) << c.method << " " << c.path;
  }
}

// What a middleware sees of the route, whatever the path's spelling: the
// pattern as registered, from the root; before the match, nothing.
TEST(RouterTest, TheMatchedRouteRidesOnTheRequest) {
  std::vector<std::string> seen;
  const auto route = [&seen](const HandlerFunc& next) {
    return [&seen, next](ResponseWriter& w, ServerRequest& r) {
      seen.emplace_back(r.route);
      next(w, r);
    };
  };
  const HandlerFunc echo = [](ResponseWriter& w, ServerRequest& r) { w.Write(r.route); };
  Router root;
  root.Use(route);
  Router& auth = root.Sub("/api/auth/");
  auth.Use(route);
  auth.Handle({"POST"}, "/login", echo);
  auth.Handle({"GET"}, "/", echo);
  Router& team = root.Sub("/api");
  team.Use(route);
  team.Handle({"GET"}, "/team/{id}/budget", echo);
  root.HandlePrefix("/static", echo);
  const HandlerFunc h = root.Handler();
  struct Case {
    std::string method, path, route;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/auth/login", "/api/auth/login", {"", "/api/auth/login"}},
      {"POST", "/api/auth/%6c%6f%67%69%6e", "/api/auth/login", {"", "/api/auth/login"}},
      {"POST", "/api/%61uth/login", "/api/auth/login", {"", "/api/auth/login"}},
      {"GET", "/api/auth", "/api/auth", {"", "/api/auth"}},
      {"GET", "/api/auth/", "/api/auth", {"", "/api/auth"}},
      {"GET", "/api/team/a%2Fb/budget", "/api/team/{id}/budget", {"", "/api/team/{id}/budget"}},
      {"GET", "/static/x/y.css", "/static", {""}},
  };
  for (const auto& c : cases) {
    seen.clear();
    EXPECT_EQ(serve(h, c.method, c.path).body, c.route) << c.method << " " << c.path;
    EXPECT_EQ(seen, c.seen) << c.method << " " << c.path;
  }
}

TEST(RouterTest, NoMatchAnswers404Or405) {
  Router root;
  root.Handle({"GET"}, "/healthz", says("ok"));
  root.Handle({"POST"}, "/login", says("login"));
  const HandlerFunc h = root.Handler();
  EXPECT_EQ(serve(h, "GET", "/nothing").status, 404);
  EXPECT_EQ(serve(h, "POST", "/healthz").status, 405);
  EXPECT_EQ(serve(h, "GET", "/healthz/").status, 404);
  EXPECT_EQ(serve(h, "GET", "/healthz").body, "ok");
  // HEAD is a GET route's (the server leaves the body out), and no other's.
  EXPECT_EQ(serve(h, "HEAD", "/healthz").body, "ok");
  EXPECT_EQ(serve(h, "HEAD", "/login").status, 405);
}

TEST(RouterTest, NestedSubRouterRunsOuterMiddlewareFirst) {
  std::vector<std::string> seen;
  Router root;
  Router& a = root.Sub("/a");
  a.Use(tag("a", seen));
  Router& b = a.Sub("/b");
  b.Use(tag("b", seen));
  b.Handle({}, "/c", says("c"));
  const HandlerFunc h = root.Handler();
  EXPECT_EQ(serve(h, "PUT", "/a/b/c").body, "c");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

// Only literal routes that a request really reaches count as quick: one an
// earlier route shadows, or one with a segment to capture, stays with the
// workers, and the path is looked up as sent.
TEST(RouterTest, QuickRequestsAreTheQuickRoutesThatWin) {
  Router root;
  root.HandleQuick({"GET"}, "/healthz", says("health"));
  Router& api = root.Sub("/api/");
  api.HandleQuick({"GET", "HEAD"}, "/metrics", says("metrics"));
  api.HandleQuick({"GET"}, "/team/{id}", says("team"));
  root.HandlePrefix("/files", says("files"));
  root.HandleQuick({"GET"}, "/files/quick", says("shadowed"));
  root.Handle({"GET"}, "/slow", says("slow"));
  const HandlerFunc h = root.Handler();
  const auto quick = root.QuickRequests();
  ASSERT_TRUE(quick);
  struct Case {
    std::string method, path;
    bool quick;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/healthz", true, "health"},
      {"HEAD", "/healthz", true, "health"},
      {"GET", "/api/metrics", true, "metrics"},
      {"HEAD", "/api/metrics", true, "metrics"},
      {"POST", "/api/metrics", false, "405 method not allowed\n"},
      {"GET", "/api/%6detrics", false, "metrics"},
      {"GET", "/api/team/7", false, "team id=7"},
      {"GET", "/files/quick", false, "files"},
      {"GET", "/slow", false, "slow"},
      {"HEAD", "/slow", false, "slow"},
      {"HEAD", "/files/quick", false, "files"},
      {"GET", "/nowhere", false, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    ServerRequest r;
    r.method = c.method;
    r.path = c.path;
    EXPECT_EQ(quick(r), c.quick) << c.method << " " << c.path;
    EXPECT_EQ(serve(h, c.method, c.path).body, c.body) << c.method << " " << c.path;
  }
  Router none;
  none.Handle({"GET"}, "/x", says("x"));
  (void)none.Handler();
  EXPECT_FALSE(none.QuickRequests());
}

TEST(RequestTest, QueryAndHeaders) {
  ServerRequest r;
  r.query = "page=2&per_page=&x=a%20b+c&bad=%zz";
  r.headers = {{"Content-Type", "a"}, {"content-type", "b"}};
  EXPECT_EQ(r.Query("page"), "2");
  EXPECT_EQ(r.Query("per_page"), "");
  EXPECT_EQ(r.Query("x"), "a b c");
  EXPECT_EQ(r.Query("bad"), "");
  EXPECT_EQ(r.Query("missing"), "");
  EXPECT_EQ(r.HeaderValue("CONTENT-TYPE"), "a");

  ResponseWriter w;
  w.Add("Vary", "a");
  w.Add("vary", "b");
  w.Set("VARY", "Origin");
  ASSERT_EQ(w.Headers().size(), 1u);
  EXPECT_EQ(w.Get("vary"), "Origin");
}

// An owned body is taken whole as the first write and appended after one;
// either way it fixes the status as Write does.
TEST(ResponseWriter, OwnedBodiesJoinWhatWasWritten) {
  ResponseWriter first;
  std::string big(100000, 'x');
  first.WriteOwned(std::move(big));
  first.WriteOwned("!");
  EXPECT_EQ(first.Status(), 200);
  EXPECT_EQ(first.BodyText(), std::string(100000, 'x') + "!");
  ResponseWriter after;
  after.WriteHeader(201);
  after.Write("a");
  after.WriteOwned("b");
  EXPECT_EQ(after.Status(), 201);
  EXPECT_EQ(after.BodyText(), "ab");
}

// A shared body is sent as it is kept; more written after it is joined to
// a copy, and the kept bytes never change.
TEST(ResponseWriter, SharedBodiesAreTakenWithoutACopy) {
  const auto kept = std::make_shared<const std::string>("kept");
  ResponseWriter w;
  w.WriteShared(kept);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.BodyText(), "kept");
  std::string rest = "left";
  EXPECT_EQ(w.TakeBody(rest), kept);
  EXPECT_EQ(rest, "");

  ResponseWriter more;
  more.WriteHeader(404);
  more.WriteShared(kept);
  more.Write("!");
  more.WriteShared(kept);
  EXPECT_EQ(more.Status(), 404);
  EXPECT_EQ(more.BodyText(), "kept!kept");
  std::string body;
  EXPECT_EQ(more.TakeBody(body), nullptr);
  EXPECT_EQ(body, "kept!kept");
  EXPECT_EQ(*kept, "kept");

  ResponseWriter reset;
  reset.WriteShared(kept);
  reset.Reset();
  reset.Write("new");
  EXPECT_EQ(reset.BodyText(), "new");
}

}  // namespace
}  // namespace pellomar::server
