/*
 * Adds GET routes for static pages and icons to the router, choosing them by the modes in force.
 * Files are served through page(), which skips those that do not exist, while sign-in requests in
 * local mode without dev are redirected to public_base_url.
 */
#include "commands/pages.h"

#include "common/path.h"
#include "server/file_server.h"

namespace pellomar::commands {

namespace {

// A page is routed only when its file is there when the server starts.
void page(server::Router& root, const std::string& static_dir, std::string_view route, std::string_view file,
          bool no_cache = false) {
  const std::string p = path::Join({static_dir, file});
  if (!path::IsRegularFile(p)) return;
  // The path is captured by value because the handler runs after this function has returned.
  root.Handle({"GET"}, route, [p, no_cache](server::ResponseWriter& w, server::ServerRequest& r) {
    if (no_cache) w.Set("Cache-Control", "no-cache, no-store, must-revalidate");
    server::ServeFile(w, r, p);
  });
}

}  // namespace

void RegisterPageRoutes(server::Router& root, const std::string& static_dir, const Modes& modes,
                        const std::string& public_base_url) {
  for (std::string_view icon : {"og-image.png", "favicon.svg", "favicon.png", "apple-touch-icon.png"}) {
    page(root, static_dir, "/" + std::string(icon), icon);
  }
  const bool team_pages = modes.cloud || modes.dev;
  if (team_pages) {
    page(root, static_dir, "/signup", "signup.html");
    page(root, static_dir, "/login", "login.html");
    page(root, static_dir, "/app", "app.html");
    page(root, static_dir, "/team", "team.html");
    page(root, static_dir, "/join/{code}", "join.html");
  }
  // Dev mode routes its own /login and /signup pages above, so the redirects are left out there.
  if (modes.local && !modes.dev) {
    for (std::string_view route : {"/login", "/signup"}) {
      root.Handle({"GET"}, route,
                  [to = public_base_url + std::string(route)](server::ResponseWriter& w, server::ServerRequest&) {
                    w.Set("Location", to);
                    w.WriteHeader(302);
                  });
    }
  }
  if (modes.local) page(root, static_dir, "/landing", "landing.html");
  // What the root shows depends on the mode: landing.html for cloud without dev, index.html for
  // local, the latter marked not to be cached.
  if (modes.cloud && !modes.dev) page(root, static_dir, "/", "landing.html");
  if (modes.local) page(root, static_dir, "/", "index.html", true);
}

}  // namespace pellomar::commands
