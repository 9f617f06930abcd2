// `limits DIR`: the Codex and Cursor usage checks over DIR/.codex and
// DIR/.cursor (make them with bench/make_limits_data.py), one cold full check
// with DIR/cache as cache folder, and one forecast on it. The options point
// the Claude checker at a server of one's own with the token in a file.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench/commands.h"
#include "common/context.h"
#include "common/file.h"
#include "common/path.h"
#include "common/strings.h"
#include "limits/cache.h"
#include "limits/limits.h"

namespace pellomar::bench {

namespace {

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median wall time of `runs` checks, and the last result.
std::pair<double, Result<limits::ProviderLimits>> medianCheck(limits::Checker& c, int runs) {
  std::vector<double> times;
  // Stands until the first check replaces it. `runs` must be at least 1: with none, times stays
  // empty and the median would index past its end.
  Result<limits::ProviderLimits> last = Fail("not run");
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    last = c.Check(Context::Background());
    times.push_back(seconds(start));
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], std::move(last)};
}

// A failed check is printed and becomes a default Activity, as does a result that carries none, so
// the bench goes on and still writes its figures; the line on stderr tells the two apart.
limits::Activity activityOf(const Result<limits::ProviderLimits>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s check: %s\n", what, r.error().Message().c_str());
    return {};
  }
  return r->Activity.value_or(limits::Activity{});
}

}  // namespace

int Limits(int argc, char** argv) {
  std::string dir, claude_base, token_file, ca_file;
  bool bad = false;
  for (int i = 0; i < argc && !bad; ++i) {
    std::string_view a = argv[i];
    std::string* option = a == "--claude-base"         ? &claude_base
                          : a == "--claude-token-file" ? &token_file
                          : a == "--ca-file"           ? &ca_file
                                                       : nullptr;
    // An option takes the next argument whatever it looks like. One that comes last has no value
    // and, since option is set, misses the DIR branch too and ends as bad; so do an unknown `--`
    // argument and a second DIR.
    if (option != nullptr && i + 1 < argc) {
      *option = argv[++i];
    } else if (option == nullptr && dir.empty() && !HasPrefix(a, "--")) {
      dir = std::string(a);
    } else {
      bad = true;
    }
  }
  // The server and the token file go together: the two emptiness tests differ when just one is
  // given, and that is a usage error.
  if (bad || dir.empty() || claude_base.empty() != token_file.empty()) {
    std::fprintf(stderr,
                 "usage: pellomar-bench limits DIR [--claude-base URL --claude-token-file FILE --ca-file FILE]\n");
    return 2;
  }

  const std::string plan = "max";
  auto codex = limits::NewCodexChecker(path::Join({dir, ".codex"}), plan);
  auto cursor = limits::NewCursorChecker(path::Join({dir, ".cursor"}), plan);
  std::shared_ptr<limits::Checker> claude;
  if (claude_base.empty()) {
    claude = limits::NewClaudeChecker(plan);
  } else {
    // The path is captured by value and the file read on each call, so the reader can outlive this
    // scope and sees a token replaced meanwhile. The limit passed is 65,536 bytes, and trimming
    // drops a newline at the end of the file.
    limits::TokenReader reader = [token_file]() -> Result<std::string> {
      auto text = file::ReadAll(token_file, 64 << 10);
      if (!text) return Fail(text.error());
      return std::string(TrimSpace(*text));
    };
    claude =
        std::make_shared<limits::ClaudeChecker>(plan, reader, claude_base, http::NewCurlClient({ca_file}), nullptr);
  }

  auto [codex_s, codex_r] = medianCheck(*codex, 5);
  auto [cursor_s, cursor_r] = medianCheck(*cursor, 5);
  const limits::Activity ca = activityOf(codex_r, "codex");
  const limits::Activity cu = activityOf(cursor_r, "cursor");

  // Cold: no cache file from an earlier run.
  const std::string cache_dir = path::Join({dir, "cache"});
  // The error_code overload keeps remove from throwing; a file that is not there is the state
  // wanted anyway.
  std::error_code ec;
  std::filesystem::remove(path::Join({cache_dir, "limits-cache.json"}), ec);
  std::filesystem::remove(path::Join({cache_dir, "velocity-history.json"}), ec);
  // Claude goes first because its figures are taken from entry 0 of the result.
  auto aggregator = limits::NewAggregator({claude, cursor, codex}, plan, cache_dir);
  auto start = std::chrono::steady_clock::now();
  limits::LimitsList all = aggregator->CheckAll(Context::Background());
  const double check_all_s = seconds(start);
  auto tracker = limits::NewForecastTracker(cache_dir);
  limits::LimitForecast forecast = tracker->Forecast(Context::Background(), *aggregator);

  const limits::ProviderLimits& cl = all->at(0);
  // The target rests on the slower checker, not on the sum: with medians of 0.10 s and 0.25 s it
  // is 1.2 * 0.25 + 0.02 = 0.32 s, less than the 0.35 s of one after the other. It is printed for
  // comparison and does not affect the status.
  std::printf("  codex %.4f s, cursor %.4f s, full check %.4f s (target %.4f s), forecast of %zu providers\n", codex_s,
              cursor_s, check_all_s, 1.2 * std::max(codex_s, cursor_s) + 0.02, forecast.Providers.size());

  JsonWriter w;
  w.BeginObject();
  w.Field("sessionsToday", ca.SessionsToday);
  w.Field("sessionsWeek", ca.SessionsWeek);
  w.Field("codexSeconds", codex_s);
  w.Field("requestsToday", cu.RequestsToday);
  w.Field("requestsWeek", cu.RequestsWeek);
  w.Field("cursorSeconds", cursor_s);
  w.Field("checkAllSeconds", check_all_s);
  w.Field("claudeAvailable", cl.Available);
  w.Key("claudeWindows").BeginArray();
  for (const auto& win : cl.Windows) w.String(win.Name);
  w.EndArray();
  w.Field("claudeError", cl.Error);
  w.EndObject();
  return PrintLast(w);
}

}  // namespace pellomar::bench
