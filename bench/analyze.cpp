// `analyze DIR`: the Claude Code data folder read as `claude` reads it, then
// analysed and the Analytics record encoded as JSON, each step timed.
#include <chrono>
#include <cstdio>
#include <memory>

#include "analyzer/analyzer.h"
#include "bench/commands.h"
#include "common/context.h"

namespace pellomar::bench {

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int Analyze(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: pellomar-bench analyze DIR\n");
    return 2;
  }
  ClaudeRead r = ReadClaude(argv[0]);

  const analyzer::SessionAnalyzer an(std::make_shared<const analyzer::CostCalculator>());
  auto start = std::chrono::steady_clock::now();
  const analyzer::Analytics a = an.Analyze(Context::Background(), r.sessions);
  const double analyzeSeconds = secondsSince(start);

  start = std::chrono::steady_clock::now();
  auto json = analyzer::EncodeJson(a);
  const double encodeSeconds = secondsSince(start);
  if (!json) {
    std::fprintf(stderr, "encoding analytics: %s\n", json.error().Message().c_str());
    return 1;
  }

  JsonWriter w;
  w.BeginObject();
  WriteClaudeFigures(w, r);
  w.Field("peakRssMB", PeakRssMB());
  w.Field("totalCostUsd", a.CostEstimate.TotalUSD);
  w.Field("analyzeSeconds", analyzeSeconds);
  w.Field("encodeSeconds", encodeSeconds);
  w.EndObject();
  return PrintLast(w);
}

}  // namespace pellomar::bench
