// pellomar: what AI coding assistants cost. The command is chosen by the
// first argument alone.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/cloud/service.h"
#include "common/context.h"
#include "common/log.h"
#include "config/config.h"
#include "parser/default_dirs.h"
#include "pellomar/build_info.h"
#include "platform/home.h"

namespace {

using namespace pellomar;

int printVersion() {
  std::printf("pellomar v%s\n", build::kVersion);
  return 0;
}

int printHelp() {
  std::printf(
      "pellomar v%s: what your AI coding assistants cost\n\n"
      "Usage:\n"
      "  pellomar            read the local session data and print a summary\n"
      "  pellomar version    print the version\n"
      "  pellomar help       show this text\n",
      build::kVersion);
  return 0;
}

// Until the dashboard exists, the default command reads what the readers
// find and prints the totals.
int summary() {
  log::SetHandler(std::make_shared<log::JsonHandler>(stderr, log::Level::kInfo));
  config::Config cfg = config::Load();
  cfg.Defaults();
  // The environment is read here, once, and the folders passed down.
  const parser::DataDirs dirs = parser::DefaultDataDirs(platform::ReadUserEnvironment());
  parser::MultiProvider providers(parser::ReadersOf(dirs));
  auto sessions = providers.ParseAll(Context::Background());
  const parser::SessionTotals t = parser::SumSessions(*sessions);
  std::printf("  Sessions:       %zu\n", sessions->size());
  std::printf("  Messages:       %lld\n", static_cast<long long>(t.Messages));
  std::printf("  Input tokens:   %lld\n", static_cast<long long>(t.Usage.InputTokens));
  std::printf("  Output tokens:  %lld\n", static_cast<long long>(t.Usage.OutputTokens));
  std::printf("  Cache read:     %lld\n", static_cast<long long>(t.Usage.CacheReadInputTokens));
  std::printf("  Cache write:    %lld\n", static_cast<long long>(t.Usage.CacheCreationInputTokens));
  std::printf("  Plan:           %s\n", cfg.Plan.c_str());
  return 0;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The cloud face is on when both are set and not empty.
bool cloudFaceOn() { return !env("DATABASE_URL").empty() && !env("JWT_SECRET").empty(); }

int runCloud() {
  config::Config cfg = config::Load();
  cfg.Defaults();
  api::cloud::CloudStart s;
  s.database_url = env("DATABASE_URL");
  s.jwt_secret = env("JWT_SECRET");
  s.dev = env("PELLOMAR_DEV") == "true";
  s.migrate = env("PELLOMAR_MIGRATE") == "true";
  s.listen_host = env("PELLOMAR_LISTEN_HOST");
  const std::string port = env("PORT");
  s.port = std::atoi(port.empty() ? std::to_string(cfg.Port).c_str() : port.c_str());
  if (s.port <= 0 || s.port > 65535) s.port = 8089;
  s.plan = cfg.Plan;
  s.settings = api::cloud::CloudSettings::FromEnvironment();
  return api::cloud::RunCloud(std::move(s));
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "version" || cmd == "-v" || cmd == "--version") return printVersion();
  if (cmd == "help" || cmd == "-h" || cmd == "--help") return printHelp();
  if (cloudFaceOn()) return runCloud();
  return summary();
}
