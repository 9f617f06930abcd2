// `spend [N]`: N sessions made in memory from a fixed seed (seven tools, the
// price table's models and a few unknown ones, two years of starts in two
// offsets), analysed once; then the median of nine runs on one core of the
// forecast (every date, 20 budgets; from the analysis as the route makes it,
// and from the sessions alone), the provider comparison and the budgets.
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analyzer/analyzer.h"
#include "analyzer/budgets.h"
#include "analyzer/compare.h"
#include "analyzer/forecast.h"
#include "bench/commands.h"
#include "common/context.h"
#include "common/testing/fake_clock.h"

namespace pellomar::bench {

namespace {

constexpr std::size_t kDefaultSessions = 50000;
constexpr int kRuns = 9;
constexpr int kProjects = 30;
constexpr int kBudgets = 20;

// Reader names; the empty one is Claude Code.
constexpr std::array<const char*, 7> kTools = {"", "openai-codex", "cursor", "copilot", "windsurf", "aider", "cline"};

// Rows of the built-in price table, and names it does not know.
constexpr std::array<const char*, 24> kModels = {"claude-opus-4-6",
                                                 "claude-sonnet-4-5",
                                                 "claude-haiku-4-5",
                                                 "claude-opus-4-1",
                                                 "claude-sonnet-4-5-20250929",
                                                 "gpt-4o",
                                                 "gpt-4.1",
                                                 "o3",
                                                 "o4-mini",
                                                 "gpt-5",
                                                 "gpt-5.1-codex",
                                                 "codex-mini-latest",
                                                 "cursor-default",
                                                 "gemini-2.5-pro",
                                                 "gemini-2.0-flash",
                                                 "deepseek-chat",
                                                 "mistral-large-latest",
                                                 "grok-3",
                                                 "amazon-nova-pro",
                                                 "openai/gpt-4o",
                                                 "anthropic/claude-opus-4-6",
                                                 "local-llama-70b",
                                                 "Claude-3",
                                                 "claude-sonnet-9-20990101"};

std::vector<parser::Session> makeSessions(std::size_t n) {
  std::mt19937_64 rng(20240611);
  auto pick = [&](std::size_t size) { return static_cast<std::size_t>(rng() % size); };
  const std::int64_t from = Instant::FromCivil(2023, 1, 1, 0, 0, 0, 0, 0).Unix();
  constexpr std::int64_t kTwoYears = std::int64_t{2} * 365 * 86400;
  std::vector<parser::Session> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    parser::Session& s = out[i];
    s.ID = "bench-" + std::to_string(i);
    s.Provider = kTools[pick(kTools.size())];
    s.Model = kModels[pick(kModels.size())];
    s.Project = "project-" + std::to_string(pick(kProjects));
    const auto offset = static_cast<std::int32_t>(i % 2 == 0 ? -5 * 3600 : 3600);
    s.StartTime = Instant::FromUnix(from + static_cast<std::int64_t>(rng() % kTwoYears), 0, offset);
    s.EndTime = s.StartTime.Add(Duration(std::chrono::minutes(5 + static_cast<int>(pick(120)))));
    s.Duration = parser::SpanOf(s.StartTime, s.EndTime);
    s.Usage.InputTokens = static_cast<std::int64_t>(pick(200000));
    s.Usage.OutputTokens = static_cast<std::int64_t>(pick(40000));
    s.Usage.CacheReadInputTokens = static_cast<std::int64_t>(pick(2000000));
    s.Usage.CacheCreationInputTokens = static_cast<std::int64_t>(pick(300000));
    s.MessageCount = static_cast<std::int64_t>(1 + pick(200));
  }
  return out;
}

analyzer::BudgetMap makeBudgets() {
  analyzer::BudgetMap budgets;
  for (int i = 0; i < kBudgets; ++i) {
    config::ProjectBudget b;
    b.MonthlyCapUSD = 50.0 * (i + 1);
    if (i % 3 == 0) b.DailyCapUSD = 5.0 * (i + 1);
    if (i % 4 == 0) b.PellomarCapUSD = 0.5 * (i + 1);
    if (i % 2 == 0) b.AlertThresholds = {50, 80, 100};
    budgets.emplace("project-" + std::to_string(i), b);
  }
  return budgets;
}

// Keeps the timings to the core this thread is on, so runs do not migrate.
void pinToOneCore() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof(set), &set) != 0) std::fprintf(stderr, "  could not pin to one core\n");
}

// The median wall time of kRuns calls, in milliseconds.
template <typename F>
double medianMs(F&& run) {
  std::array<double, kRuns> ms{};
  for (double& m : ms) {
    const auto start = std::chrono::steady_clock::now();
    run();
    m = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  std::nth_element(ms.begin(), ms.begin() + kRuns / 2, ms.end());
  return ms[kRuns / 2];
}

}  // namespace

int Spend(int argc, char** argv) {
  std::size_t n = kDefaultSessions;
  if (argc > 1 || (argc == 1 && (n = std::strtoul(argv[0], nullptr, 10)) == 0)) {
    std::fprintf(stderr, "usage: pellomar-bench spend [N]\n");
    return 2;
  }
  const std::vector<parser::Session> sessions = makeSessions(n);
  const auto calc = std::make_shared<const analyzer::CostCalculator>();
  const analyzer::SessionAnalyzer an(calc);
  const analyzer::Analytics a = an.Analyze(Context::Background(), sessions);
  const analyzer::BudgetMap budgets = makeBudgets();
  const FakeClock clock(Instant::FromCivil(2025, 1, 1, 12, 0, 0, 0, 0).Local());

  pinToOneCore();
  std::size_t sink = 0;  // keeps the results observable
  // As the forecast route makes it, from the analysis; and from the sessions alone.
  const double forecastMs = medianMs([&] {
    const analyzer::SpendForecaster fc(*calc, &budgets, clock);
    sink += fc.Forecast(a, sessions, 0).DailyForecast.size();
  });
  const double sessionsForecastMs = medianMs([&] {
    const analyzer::SpendForecaster fc(*calc, &budgets, clock);
    sink += fc.Forecast(sessions, 0).DailyForecast.size();
  });
  const double compareMs = medianMs([&] { sink += analyzer::CompareProviders(&a, sessions)->Providers.size(); });
  const double budgetsMs = medianMs([&] { sink += analyzer::EvaluateBudgets(&a, budgets)->size(); });
  std::printf("  %zu results\n", sink);

  JsonWriter w;
  w.BeginObject();
  w.Field("sessions", sessions.size());
  w.Field("forecastMs", forecastMs);
  w.Field("sessionsForecastMs", sessionsForecastMs);
  w.Field("compareMs", compareMs);
  w.Field("budgetsMs", budgetsMs);
  w.EndObject();
  return PrintLast(w);
}

}  // namespace pellomar::bench
