// `analyze DIR`: the Claude Code data folder read as `claude` reads it, then
// analysed and the Analytics record encoded as JSON, each step timed.
#include <chrono>
#include <cstdio>
#include <memory>

#include "analyzer/analyzer.h"
#include "bench/analysis.h"
#include "common/context.h"

namespace pellomar::bench {

namespace {

// The steady clock only moves forward, so a correction of the system time during a run can't
// distort a figure.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The read comes first and lies outside both timers; the two steps after it are timed separately,
// each run once.
std::optional<AnalysedRead> ReadAndAnalyse(const std::string& dir) {
  AnalysedRead out;
  out.read = ReadClaude(dir);
  const analyzer::SessionAnalyzer an(std::make_shared<const analyzer::CostCalculator>());
  auto start = std::chrono::steady_clock::now();
  out.analytics = an.Analyze(Context::Background(), out.read.sessions);
  out.analyzeSeconds = secondsSince(start);

  // Restarting the clock keeps the analysis out of encodeSeconds, which is taken before the result
  // is checked, so that printing an error isn't timed either.
  start = std::chrono::steady_clock::now();
  auto json = analyzer::EncodeJson(out.analytics);
  out.encodeSeconds = secondsSince(start);
  if (!json) {
    std::fprintf(stderr, "encoding analytics: %s\n", json.error().Message().c_str());
    return std::nullopt;
  }
  out.json = std::move(*json);
  return out;
}

// Writes keys only: the caller opens the object before and closes it after, and may add keys of
// its own.
void WriteAnalyseFigures(JsonWriter& w, const AnalysedRead& r) {
  WriteClaudeFigures(w, r.read);
  w.Field("peakRssMB", PeakRssMB());
  w.Field("totalCostUsd", r.analytics.CostEstimate.TotalUSD);
  w.Field("analyzeSeconds", r.analyzeSeconds);
  w.Field("encodeSeconds", r.encodeSeconds);
}

int Analyze(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: pellomar-bench analyze DIR\n");
    return 2;
  }
  auto r = ReadAndAnalyse(argv[0]);
  // ReadAndAnalyse has already printed the reason.
  if (!r) return 1;
  JsonWriter w;
  w.BeginObject();
  WriteAnalyseFigures(w, *r);
  w.EndObject();
  return PrintLast(w);
}

}  // namespace pellomar::bench
