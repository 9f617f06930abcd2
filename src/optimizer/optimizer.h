// Cost-saving recommendations drawn from one Analytics record, their JSON
// form, and the writing of a recommendation's snippets into a project.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analyzer/analytics.h"
#include "common/error.h"

namespace pellomar {
class JsonWriter;
}

namespace pellomar::optimizer {

// Text to append to one file of the user's project.
struct ConfigSnippet {
  std::string TargetFile;  // relative to the project folder, "/" separated
  std::string Content;     // lines joined by "\n", none after the last
  std::string Description;
};

struct Optimization {
  std::string ID;  // names the rule; one rule may yield several entries
  std::string Category;
  std::string Title;
  std::string Description;
  std::string Impact;  // "high", "medium" or "low"
  double Savings = 0;  // US dollars, as the rule estimates them
  std::vector<std::string> Actions;
  std::string WhyItMatters;
  std::string Analogy;                        // omitted when empty
  std::vector<ConfigSnippet> ConfigSnippets;  // omitted when empty
  bool AutoApplyable = false;
};

// The outcome of one snippet of ApplyOptimization.
struct AutoApplyResult {
  std::string OptimizationID;
  std::string TargetFile;  // as the snippet names it
  bool Applied = false;
  std::string Error;  // omitted when empty
};

void WriteJson(JsonWriter& w, const ConfigSnippet& s);
void WriteJson(JsonWriter& w, const Optimization& o);
void WriteJson(JsonWriter& w, const AutoApplyResult& r);
// An absent list is null, never [].
void WriteJson(JsonWriter& w, const std::optional<std::vector<Optimization>>& list);
Result<std::string> EncodeJson(const std::optional<std::vector<Optimization>>& list, bool indent = false);

// 999 -> "999", 12345 -> "12K", 999999 -> "1000K", 2500000 -> "2.5M".
std::string FormatTokenCount(std::int64_t count);

// Stateless: any number of engines may run Generate at once on one record.
class OptimizationEngine {
 public:
  // Every rule's recommendations, largest Savings first (ties keep the
  // rules' order). Absent when the record is absent or nothing fires.
  // Never throws; every number in the result is finite.
  std::optional<std::vector<Optimization>> Generate(const analyzer::Analytics* a) const;
};

// Appends each snippet of an auto-applyable recommendation to its file under
// projectDir, unless the file already holds the snippet's first line. The
// project folder must resolve to the working folder (root) or below it;
// files are reached without following links out of it. One result per
// snippet; an error only for a refusal (not auto-applyable, or a project
// folder outside the working folder).
Result<std::vector<AutoApplyResult>> ApplyOptimization(const std::string& projectDir, const Optimization& opt);
Result<std::vector<AutoApplyResult>> ApplyOptimization(const std::string& root, const std::string& projectDir,
                                                       const Optimization& opt);

}  // namespace pellomar::optimizer
