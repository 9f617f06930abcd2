/*
 * Builds a router for each case from a temporary directory of small page files, sends it one GET
 * request and checks the status, body, Location and Cache-Control. No network is involved: get()
 * calls the handler directly and returns the response it filled in.
 */
#include "commands/pages.h"

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"

namespace pellomar::commands {
namespace {

server::ResponseWriter get(server::HandlerFunc& h, std::string path) {
  server::ServerRequest r;
  r.method = "GET";
  r.path = path;
  // Moved last, since path is still copied into r.path on the line before.
  r.target = std::move(path);
  server::ResponseWriter w;
  h(w, r);
  return w;
}

TEST(PageRoutes, EachFaceServesItsPages) {
  testing::TempDir dir("pellomar-pages");
  // Each file's content is its own name in angle brackets, so a body shows which file was served.
  // The favicon.png and apple-touch-icon.png files are left out, which gives the missing icon case
  // its 404.
  for (const char* f : {"og-image.png", "favicon.svg", "index.html", "landing.html", "login.html", "signup.html",
                        "app.html", "team.html", "join.html"}) {
    dir.Write(f, std::string("<") + f + ">");
  }
  const Modes local{.cloud = false, .dev = false, .local = true};
  // Dev is tested together with local, so it gets the team pages as well as index.html and
  // /landing, and no redirects.
  const Modes dev{.cloud = false, .dev = true, .local = true};
  const Modes cloud{.cloud = true, .dev = false, .local = false};
  struct Case {
    const char* name;
    Modes modes;
    const char* path;
    int status;
    std::string body;      // the file served, or "" for none
    std::string location;  // for a redirect
  };
  const Case cases[] = {
      {"local index", local, "/", 200, "<index.html>", ""},
      {"local sign-in goes to the service", local, "/login", 302, "", "https://svc.example/login"},
      {"local sign-up goes to the service", local, "/signup", 302, "", "https://svc.example/signup"},
      {"local landing", local, "/landing", 200, "<landing.html>", ""},
      {"local has no team pages", local, "/app", 404, "", ""},
      {"local has no join page", local, "/join/abc", 404, "", ""},
      {"an icon that exists", local, "/favicon.svg", 200, "<favicon.svg>", ""},
      {"an icon that does not", local, "/favicon.png", 404, "", ""},
      {"dev sign-in page", dev, "/login", 200, "<login.html>", ""},
      {"dev join page whatever the code", dev, "/join/abc", 200, "<join.html>", ""},
      {"dev index", dev, "/", 200, "<index.html>", ""},
      {"dev landing", dev, "/landing", 200, "<landing.html>", ""},
      {"cloud root is the landing page", cloud, "/", 200, "<landing.html>", ""},
      {"cloud sign-in page", cloud, "/login", 200, "<login.html>", ""},
      {"cloud team page", cloud, "/team", 200, "<team.html>", ""},
      {"cloud has no landing route", cloud, "/landing", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server::Router root;
    RegisterPageRoutes(root, dir.Path(), c.modes, "https://svc.example");
    server::HandlerFunc h = root.Handler();
    const server::ResponseWriter w = get(h, c.path);
    EXPECT_EQ(w.Status(), c.status);
    // With no expected file the body is left unchecked, so a 404 may carry text.
    if (!c.body.empty()) {
      EXPECT_EQ(w.BodyText(), c.body);
    }
    EXPECT_EQ(std::string(w.Get("Location")), c.location);
    // Only index.html is registered with no_cache, so the other cases, redirects and 404s
    // included, must come back with an empty Cache-Control.
    const bool no_cache = c.body == "<index.html>";
    EXPECT_EQ(std::string(w.Get("Cache-Control")), no_cache ? "no-cache, no-store, must-revalidate" : "");
  }
}

}  // namespace
}  // namespace pellomar::commands
