// `home HOME`: every reader the dashboard builds for a home folder, read
// through MultiProvider and analysed; the figures a user's bill is checked
// against, with and without the sub-agent runs.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "analyzer/analyzer.h"
#include "bench/commands.h"
#include "common/context.h"
#include "common/path.h"
#include "parser/aider.h"
#include "parser/claude.h"
#include "parser/cline.h"
#include "parser/codex.h"
#include "parser/copilot.h"
#include "parser/cursor.h"
#include "parser/default_dirs.h"
#include "parser/provider.h"
#include "parser/windsurf.h"

namespace pellomar::bench {

namespace {

// Claude Code always; each other tool when its folder exists, as the
// dashboard decides.
std::vector<std::shared_ptr<const parser::Provider>> readersOfHome() {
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
  return readers;
}

// "input" or "<prefix>Input", and so on for the four counts.
void writeUsage(JsonWriter& w, std::string_view prefix, const parser::TokenUsage& u) {
  auto key = [&](std::string_view bare, std::string_view suffix) {
    return prefix.empty() ? std::string(bare) : std::string(prefix) + std::string(suffix);
  };
  w.Field(key("input", "Input"), u.InputTokens);
  w.Field(key("output", "Output"), u.OutputTokens);
  w.Field(key("cacheRead", "CacheRead"), u.CacheReadInputTokens);
  w.Field(key("cacheCreate", "CacheCreate"), u.CacheCreationInputTokens);
}

struct ProviderFigures {
  std::int64_t sessions = 0;
  std::int64_t messages = 0;
  parser::TokenUsage usage;  // the sessions themselves
  double cost = 0;           // with their runs, as the analysis prices them
};

}  // namespace

int Home(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: pellomar-bench home HOME\n");
    return 2;
  }
  // The default folders are worked out from HOME (and the application-data
  // folder from it); point them at the given home so that the one place that
  // decides the folders decides them here too.
  if (setenv("HOME", argv[0], 1) != 0 || unsetenv("XDG_CONFIG_HOME") != 0 || unsetenv("APPDATA") != 0) {
    std::fprintf(stderr, "setting the home folder failed\n");
    return 1;
  }
  const parser::MultiProvider providers(readersOfHome());
  auto sessions = providers.ParseAll(Context::Background());
  if (!sessions) {
    std::fprintf(stderr, "reading: %s\n", sessions.error().Message().c_str());
    return 1;
  }

  const analyzer::SessionAnalyzer an(std::make_shared<const analyzer::CostCalculator>());
  const analyzer::Analytics a = an.Analyze(Context::Background(), *sessions);

  const parser::SessionTotals own = parser::SumSessions(*sessions);
  parser::TokenUsage withRuns;
  std::map<std::string, ProviderFigures, std::less<>> byProvider;
  for (const parser::Session& s : *sessions) {
    withRuns += parser::UsageWithRuns(s);
    ProviderFigures& p = byProvider[s.Provider.empty() ? "claude" : s.Provider];
    ++p.sessions;
    p.messages += s.MessageCount;
    p.usage += s.Usage;
  }
  if (a.ProviderBreakdown) {
    for (const auto& p : *a.ProviderBreakdown) byProvider[p.Provider].cost = p.Cost;
  }

  JsonWriter w;
  w.BeginObject();
  w.Field("sessions", sessions->size());
  w.Field("messages", own.Messages);
  writeUsage(w, "", own.Usage);
  writeUsage(w, "withRuns", withRuns);
  w.Field("totalCostUsd", a.CostEstimate.TotalUSD);
  w.Key("byProvider").BeginObject();
  for (const auto& [name, p] : byProvider) {
    w.Key(name).BeginObject();
    w.Field("sessions", p.sessions);
    w.Field("messages", p.messages);
    writeUsage(w, "", p.usage);
    w.Field("costUsd", p.cost);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return PrintLast(w);
}

}  // namespace pellomar::bench
