// The team analytics: sums, averages and ranked breakdowns over each
// member's newest snapshot.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/cloud/team_docs.h"
#include "common/error.h"

namespace pellomar::api::cloud {

struct MemberCostEntry {
  std::string email;
  double cost = 0;
  std::int64_t sessions = 0;
  std::int64_t messages = 0;
};
struct BreakdownEntry {
  std::string name;  // project, model, provider or tool
  double cost = 0;
  std::int64_t sessions = 0;
  std::int64_t tokens = 0;
  std::int64_t count = 0;  // tools only
  std::int64_t members = 0;
};
struct MemberEfficiency {
  std::string email;
  double cache_hit_rate = 0;
  double session_depth = 0;
  double output_ratio = 0;
  double cost_per_message = 0;
  std::int64_t sessions = 0;
};

struct TeamAnalytics {
  double total_cost = 0;
  std::int64_t total_sessions = 0, total_messages = 0, total_input = 0, total_output = 0, total_cache = 0;
  double projected_monthly = 0;
  std::int64_t member_count = 0;
  double avg_cost_per_member = 0, avg_cache_hit_rate = 0, avg_session_depth = 0, avg_output_ratio = 0;
  std::vector<MemberCostEntry> by_member;                         // largest cost first
  std::vector<BreakdownEntry> by_project, by_model, by_provider;  // largest cost first
  std::vector<BreakdownEntry> tools;                              // largest count first
  std::vector<MemberEfficiency> efficiency;
};

// Each member's devices' newest snapshots merged, in e-mail order. A member
// none of whose snapshots decode (null) counts as a member and adds nothing.
// Sums stop at the limits of their types.
TeamAnalytics AggregateTeamAnalytics(const std::vector<MemberDoc>& members);
Result<std::string> EncodeTeamAnalytics(const TeamAnalytics& a);

// One CSV record: fields joined by commas, then a line feed. A text field
// that a spreadsheet would read as a formula (leading =, +, -, @, tab or CR)
// gets a leading apostrophe; then a field holding a comma, a quote or a line
// break, or starting with a blank, is quoted with inner quotes doubled.
struct CsvField {
  std::string value;
  bool text = true;  // false for figures we format
};
void AppendCsvRecord(std::string& out, const std::vector<CsvField>& fields);

// The report's CSV file over the analytics; `date` is today's local date.
std::string TeamReportCsv(const TeamAnalytics& a, const std::string& date);

}  // namespace pellomar::api::cloud
