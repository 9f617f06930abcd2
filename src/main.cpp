// pellomar: what AI coding assistants cost. The command is chosen by the
// first argument alone.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "api/cloud/service.h"
#include "commands/commands.h"
#include "commands/dashboard.h"
#include "commands/digest.h"
#include "config/config.h"
#include "http/client.h"
#include "parser/default_dirs.h"
#include "pellomar/build_info.h"
#include "platform/home.h"

extern char** environ;

namespace {

using namespace pellomar;

// The environment, read here once and passed down.
commands::Environment readEnvironment() {
  commands::Environment env;
  env.user = platform::ReadUserEnvironment();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

int printVersion() {
  std::printf("pellomar v%s\n", build::kVersion);
  return 0;
}

// The cloud face is on when both are set and not empty.
bool cloudFaceOn(const commands::Environment& env) {
  return !env.Get("DATABASE_URL").empty() && !env.Get("JWT_SECRET").empty();
}

int runCloud(const commands::Environment& env) {
  config::Config cfg = config::Load();
  cfg.Defaults();
  api::cloud::CloudStart s;
  s.database_url = env.Get("DATABASE_URL");
  s.jwt_secret = env.Get("JWT_SECRET");
  s.dev = env.Get("PELLOMAR_DEV") == "true";
  s.migrate = env.Get("PELLOMAR_MIGRATE") == "true";
  s.listen_host = env.Get("PELLOMAR_LISTEN_HOST");
  const std::string port = env.Get("PORT");
  s.port = std::atoi(port.empty() ? std::to_string(cfg.Port).c_str() : port.c_str());
  if (s.port <= 0 || s.port > 65535) s.port = 8089;
  s.plan = cfg.Plan;
  s.settings = api::cloud::CloudSettings::FromEnvironment();
  return api::cloud::RunCloud(std::move(s));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  const std::string_view cmd = args.empty() ? "" : std::string_view(args[0]);
  const commands::Environment env = readEnvironment();
  const std::string settings = config::Dir();
  commands::Streams io{std::cin, std::cout, std::cout, STDIN_FILENO};

  if (cmd == "help" || cmd == "-h" || cmd == "--help") return commands::PrintHelp(std::cout, settings);
  if (cmd == "version" || cmd == "-v" || cmd == "--version") return printVersion();
  if (cmd == "setup") return commands::RunSetup(io, parser::DefaultDataDirs(env.user), settings);
  if (cmd == "join") return commands::RunJoin(args, io, settings);
  if (cmd == "config") return commands::PrintConfig(std::cout, settings);
  if (cmd == "digest") {
    // The digest's failures go to standard error, its digest to standard output.
    const auto maker = commands::NewNotifyDigestMaker(http::NewCurlClient());
    return commands::RunDigest(args, env, {std::cin, std::cout, std::cerr, STDIN_FILENO}, settings, maker.get());
  }
  if (cloudFaceOn(env)) return runCloud(env);
  commands::RunDashboard(env, settings);
}
