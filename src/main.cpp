// pellomar: what AI coding assistants cost. The command is chosen by the
// first argument alone.
#include <cstdio>
#include <string_view>

#include "common/context.h"
#include "common/log.h"
#include "common/path.h"
#include "config/config.h"
#include "parser/aider.h"
#include "parser/claude.h"
#include "parser/cline.h"
#include "parser/codex.h"
#include "parser/copilot.h"
#include "parser/cursor.h"
#include "parser/default_dirs.h"
#include "parser/windsurf.h"
#include "pellomar/build_info.h"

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
  // Claude Code is always read; each other tool only when its folder exists.
  std::vector<std::shared_ptr<const parser::Provider>> readers{parser::NewSessionParser(parser::DefaultDataDir())};
  auto addIfPresent = [&](const std::string& dir, auto make) {
    if (path::IsDir(dir)) readers.push_back(make(dir));
  };
  addIfPresent(parser::DefaultCodexDir(), parser::NewCodexParser);
  addIfPresent(parser::DefaultCursorDir(), parser::NewCursorParser);
  addIfPresent(parser::DefaultWindsurfDir(), parser::NewWindsurfParser);
  addIfPresent(parser::DefaultCopilotDir(), parser::NewCopilotParser);
  addIfPresent(parser::DefaultAiderDir(), parser::NewAiderParser);
  addIfPresent(parser::DefaultClineDir(), parser::NewClineParser);
  parser::MultiProvider providers(std::move(readers));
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

}  // namespace

int main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "version" || cmd == "-v" || cmd == "--version") return printVersion();
  if (cmd == "help" || cmd == "-h" || cmd == "--help") return printHelp();
  return summary();
}
