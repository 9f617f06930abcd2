// What `analyze DIR` measures, for the commands that work on its result.
#pragma once

#include <optional>
#include <string>

#include "analyzer/analytics.h"
#include "bench/commands.h"

namespace pellomar::bench {

struct AnalysedRead {
  ClaudeRead read;
  analyzer::Analytics analytics;
  std::string json;  // the analytics encoded
  double analyzeSeconds = 0;
  double encodeSeconds = 0;
};

// Reads DIR with the Claude Code reader, analyses and encodes once; nullopt
// (with the reason on standard error) when the record does not encode.
std::optional<AnalysedRead> ReadAndAnalyse(const std::string& dir);

// Writes the keys of `analyze` into an open JSON object.
void WriteAnalyseFigures(JsonWriter& w, const AnalysedRead& r);

}  // namespace pellomar::bench
