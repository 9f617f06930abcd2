/*
 * Matches a path segment by segment against the routes in the order they were added, and runs the
 * first that fits both path and method. Registration comes first; Handler then folds the
 * sub-routers' middlewares into the stored handlers, so it is called once, on the root, when all
 * routes are in. The function it returns points back at the router, which must outlive it. Root
 * and sub-routers share one set of quick routes, which Handler prunes and QuickRequests reads.
 */
#include "server/router.h"

#include <algorithm>
#include <ranges>
#include <utility>

namespace pellomar::server {

namespace {

// "{id}" is a parameter; "{}" has no name and is compared as plain text.
bool isParam(std::string_view seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

HandlerFunc wrap(const std::vector<Middleware>& ms, HandlerFunc h) {
  // Wrapping from the last to the first makes the first middleware the outermost: {A, B} gives
  // A(B(h)), so A sees the request before B.
  for (const Middleware& m : std::views::reverse(ms)) h = m(std::move(h));
  return h;
}

// A GET route answers HEAD too: the same answer, whose body the server
// leaves out (RFC 9110 9.3.2).
bool methodAllowed(const std::vector<std::string>& methods, std::string_view m) {
  // No methods means any method, which is how prefix routes match.
  if (methods.empty()) return true;
  const bool head = m == "HEAD";
  for (const auto& x : methods) {
    if (x == m || (head && x == "GET")) return true;
  }
  return false;
}

void notFound(ResponseWriter& w, int status) {
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(status == 405 ? "405 method not allowed\n" : "404 page not found\n");
}

}  // namespace

// "/" and "" give no segments, while "/a/" gives "a" and "", so a trailing slash counts in a
// match. The results are views into `path`, which must outlive them.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

void Router::Use(Middleware m) { middlewares_.push_back(std::move(m)); }

void Router::Handle(std::vector<std::string> methods, std::string_view pattern, HandlerFunc h) {
  Route r;
  r.methods = std::move(methods);
  for (auto seg : SplitPath(pattern)) r.segments.emplace_back(seg);
  r.pattern = fullPattern(pattern);
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
}

void Router::HandlePrefix(std::string_view prefix, HandlerFunc h) {
  Route r;
  for (auto seg : SplitPath(prefix)) r.segments.emplace_back(seg);
  r.pattern = fullPattern(prefix);
  r.prefix = true;
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
}

Router& Router::Sub(std::string_view prefix) {
  Route r;
  // The sub-router has its own allocation, so the reference returned here stays good while more
  // routes are added.
  r.sub = std::make_unique<Router>();
  std::string sub_prefix(prefix);
  while (!sub_prefix.empty() && sub_prefix.back() == '/') sub_prefix.pop_back();
  // These segments are compared as text: a "{name}" in a sub-router's prefix captures nothing.
  for (auto seg : SplitPath(sub_prefix)) r.sub_segments.emplace_back(seg);
  // The set must exist before the sub-router takes its pointer; otherwise quick routes added below
  // would land in a set the root never sees.
  if (!quick_) quick_ = std::make_shared<QuickSet>();
  r.sub->quick_ = quick_;
  r.sub->prefix_ = prefix_ + sub_prefix;
  routes_.push_back(std::move(r));
  return *routes_.back().sub;
}

// `outer` holds the middlewares of the sub-routers above, outermost first. The root passes an
// empty list because Handler wraps its own around the whole lookup, where they also run for a 404
// or 405.
void Router::compose(const std::vector<Middleware>& outer) {
  for (Route& r : routes_) {
    if (r.sub) {
      // A sub-router's middlewares wrap each of its routes, so that they run
      // only on a match; nested ones inside their parents'.
      std::vector<Middleware> chain = outer;
      chain.insert(chain.end(), r.sub->middlewares_.begin(), r.sub->middlewares_.end());
      r.sub->compose(chain);
    } else if (!outer.empty()) {
      r.handler = wrap(outer, std::move(r.handler));
    }
  }
}

const Router::Route* Router::find(std::string_view path, std::string_view method,
                                  std::vector<std::pair<std::string, std::string>>& captured, bool& method_seen) const {
  const auto parts = SplitPath(path);
  Segments segs;
  segs.decoded.resize(parts.size());
  segs.ok.resize(parts.size());
  // Decoding comes after splitting, so "%2F" stays inside its segment. A malformed escape only
  // marks its segment, and a prefix route can still match when the bad one lies beyond the prefix.
  for (std::size_t i = 0; i < parts.size(); ++i) segs.ok[i] = PercentDecode(parts[i], false, segs.decoded[i]);
  return findIn(segs, 0, method, captured, method_seen);
}

const Router::Route* Router::findIn(const Segments& segs, std::size_t from, std::string_view method,
                                    std::vector<std::pair<std::string, std::string>>& captured,
                                    bool& method_seen) const {
  const std::size_t n = segs.decoded.size();
  const auto same = [&](std::size_t i, const std::string& want) { return segs.ok[i] && segs.decoded[i] == want; };
  for (const Route& r : routes_) {
    if (r.sub) {
      const std::size_t k = r.sub_segments.size();
      // `from` never passes n, so the unsigned subtraction cannot wrap.
      if (n - from < k) continue;
      bool under = true;
      for (std::size_t i = 0; i < k && under; ++i) under = same(from + i, r.sub_segments[i]);
      if (!under) continue;
      // The prefix with a "/" after it is the sub-router's root, as the
      // prefix alone is.
      std::size_t next = from + k;
      // "/api/" splits into "api" and "", so with k = 1 next moves from 1 to 2 and nothing is left
      // to match, just as for "/api".
      if (k > 0 && next + 1 == n && segs.ok[next] && segs.decoded[next].empty()) ++next;
      if (const Route* found = r.sub->findIn(segs, next, method, captured, method_seen)) return found;
      // A sub-router without a fit does not end the search: later routes may still match, and
      // method_seen keeps what was noted inside.
      continue;
    }
    const std::size_t left = n - from;
    if (r.prefix ? left < r.segments.size() : left != r.segments.size()) continue;
    // An earlier route may have captured values before it failed: "/{id}/x" tried on "/5/y" leaves
    // id = 5.
    captured.clear();
    bool match = true;
    for (std::size_t i = 0; i < r.segments.size() && match; ++i) {
      const std::string& want = r.segments[i];
      const std::string& got = segs.decoded[from + i];
      if (!segs.ok[from + i]) {
        match = false;
      } else if (isParam(want)) {
        // A parameter needs a value, so "/users/" does not match "/users/{id}".
        if (got.empty())
          match = false;
        else
          captured.emplace_back(want.substr(1, want.size() - 2), got);
      } else {
        match = want == got;
      }
    }
    if (!match) continue;
    // The path fits but the method does not. The search goes on, since the same path may be
    // registered again for another method; 405 is the answer only if none fits.
    if (!methodAllowed(r.methods, method)) {
      method_seen = true;
      continue;
    }
    return &r;
  }
  captured.clear();
  return nullptr;
}

// In a sub-router at "/api", "/login" gives "/api/login" and "/" gives "/api", with no slash at
// the end.
std::string Router::fullPattern(std::string_view pattern) const {
  std::string path = prefix_;
  for (auto seg : SplitPath(pattern)) path.append("/").append(seg);
  return path.empty() ? "/" : path;
}

HandlerFunc Router::Handler() {
  compose({});
  // A quick route that an earlier one shadows would run that one's handler
  // on the I/O thread: it goes back to the workers.
  if (quick_) {
    // Each key, such as "GET /api/x", is looked up as a real request would be, and stays only if
    // the route found is itself quick.
    std::erase_if(quick_->routes, [this](const std::string& key) {
      const auto blank = key.find(' ');
      std::vector<std::pair<std::string, std::string>> captured;
      bool method_seen = false;
      const Route* r =
          find(std::string_view(key).substr(blank + 1), std::string_view(key).substr(0, blank), captured, method_seen);
      return r == nullptr || !r->quick;
    });
  }
  HandlerFunc inner = [this](ResponseWriter& w, ServerRequest& req) {
    std::vector<std::pair<std::string, std::string>> captured;
    bool method_seen = false;
    const Route* r = find(req.path, req.method, captured, method_seen);
    if (r == nullptr) return notFound(w, method_seen ? 405 : 404);
    // Values and pattern are set before the handler runs because sub-router middlewares, wrapped
    // into it, may read them. The root's middlewares run before this point and see an empty route.
    for (auto& [k, v] : captured) req.SetPathValue(std::move(k), std::move(v));
    req.route = r->pattern;
    r->handler(w, req);
  };
  return wrap(middlewares_, std::move(inner));
}

void Router::HandleQuick(std::vector<std::string> methods, std::string_view pattern, HandlerFunc h) {
  // A pattern with a segment to capture is not looked up whole: it stays
  // with the workers.
  const auto segs = SplitPath(pattern);
  if (std::ranges::any_of(segs, isParam)) return Handle(std::move(methods), pattern, std::move(h));
  if (!quick_) quick_ = std::make_shared<QuickSet>();
  const std::string path = fullPattern(pattern);
  // With no methods listed nothing enters the set, so such a route stays with the workers. The
  // loop must come before Handle, which takes the list away.
  for (const auto& m : methods) {
    quick_->routes.insert(m + " " + path);
    if (m == "GET") quick_->routes.insert("HEAD " + path);
  }
  Handle(std::move(methods), pattern, std::move(h));
  routes_.back().quick = true;
}

// Copies the list as it is now, so a later Use does not reach the result.
Middleware Router::RootMiddlewares() const {
  return [ms = middlewares_](HandlerFunc h) { return wrap(ms, std::move(h)); };
}

std::function<bool(const ServerRequest&)> Router::QuickRequests() const {
  auto set = quick_;
  if (!set || set->routes.empty()) return nullptr;
  // The path is compared undecoded, so another spelling of a quick path, such as one with "%6C"
  // for "l", misses the set and goes to a worker, where the router still matches it.
  return [set](const ServerRequest& r) {
    // Without a copy: method, a blank and the path as sent.
    thread_local std::string key;
    key.assign(r.method).append(" ").append(r.path);
    return set->routes.contains(key);
  };
}

}  // namespace pellomar::server
