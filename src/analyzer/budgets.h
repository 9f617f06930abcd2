// Project budgets set against an analysis: per budgeted project its spend,
// the share of the monthly cap used, a status and the alerts behind it.
// The notification monitor keys its notices on the project and the status
// word, so both texts are part of the contract.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analyzer/analytics.h"
#include "config/config.h"

namespace pellomar {
class JsonWriter;
}

namespace pellomar::analyzer {

// Project name (exact, case-sensitive) to its budget, as the settings hold them.
using BudgetMap = std::map<std::string, config::ProjectBudget>;

struct BudgetStatus {
  std::string Project;
  double MonthlyCapUSD = 0;         // omitted when 0
  double DailyCapUSD = 0;           // omitted when 0
  double PellomarCapUSD = 0;        // cap on the hourly spend; omitted when 0
  double CurrentSpendUSD = 0;       // over the whole analysed period
  double DailySpendUSD = 0;         // estimate for the latest day with usage
  double PellomarUSD = 0;           // estimated spend per working hour
  double PctUsed = 0;               // of the monthly cap; 0 without one
  std::string Status;               // "ok", "warning" or "exceeded"
  std::vector<std::string> Alerts;  // in the order raised; omitted when empty
  // The alert a notice shows (an index into Alerts): the monthly one of the
  // highest threshold crossed, else the first. Not written to JSON.
  std::size_t NoticeAlert = 0;
};

// One status per budget, in the map's order. No list when the analytics are
// absent or there is no budget. Reads only TopProjects, DailyUsage and
// CostEstimate.TotalUSD; a pure function, safe to call from many threads.
std::optional<std::vector<BudgetStatus>> EvaluateBudgets(const Analytics* a, const BudgetMap& budgets);

void WriteJson(JsonWriter& w, const BudgetStatus& s);

}  // namespace pellomar::analyzer
