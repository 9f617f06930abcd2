// `home HOME`: every reader the dashboard builds for a home folder, read
// through MultiProvider and analysed; the figures a user's bill is checked
// against, with and without the sub-agent runs.
#include <cstdio>
#include <map>
#include <memory>

#include "analyzer/analyzer.h"
#include "bench/commands.h"
#include "common/context.h"
#include "parser/default_dirs.h"
#include "parser/provider.h"

namespace pellomar::bench {

namespace {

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
  // The folders the dashboard would read for a user whose environment has
  // only this home: the application-data folder is then the one inside it.
  const platform::UserEnvironment env{.home = argv[0]};
  const parser::MultiProvider providers(parser::ReadersOf(parser::DefaultDataDirs(env)));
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
