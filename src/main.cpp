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

#include "commands/commands.h"
#include "commands/dashboard.h"
#include "commands/digest.h"
#include "common/log.h"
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
    // The digest's failures go to standard error, its digest to standard
    // output, in colour only on a terminal; the readers' log lines go out as
    // the dashboard's do.
    log::SetHandler(std::make_shared<log::LineHandler>(log::Format::kJson, stderr, log::Level::kInfo));
    const auto maker = commands::NewNotifyDigestMaker(http::NewCurlClient());
    return commands::RunDigest(args, env, {std::cin, std::cout, std::cerr, STDIN_FILENO, isatty(STDOUT_FILENO) == 1},
                               settings, maker.get());
  }
  commands::RunDashboard(env, settings);
}
