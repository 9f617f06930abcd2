/*
 * Pins the waste detector's thresholds, amounts and alert order by running DetectWaste on
 * hand-built members and comparing the alerts with expected text. The main table flattens alerts
 * through describe, so one string shows type, provider, both amounts and confidence, and an empty
 * list means no alert at all. Separate tests cover the tool names in the duplicate coverage
 * advice, the order of members, and the exact JSON of one alert. The tests share a constant id and
 * no changing state, so they can run in any order.
 */
#include "analyzer/waste.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/json_writer.h"

namespace pellomar::analyzer {
namespace {

// The literal has to be a well-formed id: the parse result is dereferenced directly while the test
// binary initialises, before a test could report a failure.
const UserID kUser = *UserID::Parse("a0000000-0000-0000-0000-000000000001");

// type|provider|currentCost|savings|confidence, plus the action when asked.
std::vector<std::string> describe(const std::vector<WasteAlert>& alerts, bool with_action = false) {
  std::vector<std::string> out;
  out.reserve(alerts.size());
  for (const auto& a : alerts) {
    // "{}" prints a double in its shortest exact form, so 15.0 reads "15" and 7.5 reads "7.5"; the
    // expected strings depend on that.
    out.push_back(a.AlertType + "|" + a.Provider + "|" + fmt::format("{}", a.CurrentCost) + "|" +
                  fmt::format("{}", a.MonthlySavings) + "|" + a.Confidence +
                  (with_action ? "|" + a.RecommendedAction : ""));
  }
  return out;
}

// A row compares the complete alert list in order, so it fails on an extra alert too. That is how
// the rows show which findings exclude each other: 60 sessions at 25 dollars with 1 active day in
// 10 give an underused seat and no oversized plan, though the cost alone would qualify.
TEST(DetectWaste, Table) {
  struct Case {
    const char* name;
    // The inactive, underused and duplicate rows take their amounts from ProviderBreakdown and so
    // can leave this 0; the oversized rows quote it.
    double total_cost;
    // Fields a row leaves out keep their defaults, so a row without WindowDays is judged over the
    // full 30 days.
    MemberUsageDetail usage;
    std::vector<std::string> want;
  };
  const std::string underused = "Downgrade to free tier — member is active less than 20% of working days";
  // Many rows sit on or right beside a bound. A tool counts from 1 dollar for an inactive member
  // and from 5 for an underused seat, where half is saved (30 gives 15). An oversized plan costs
  // more than 20 in total and less than 0.5 a session: 25 over 60 sessions is about 0.42 and saves
  // 30%, 7.5. Short windows shrink the active-day bound: 10 days give 5 × 10 ÷ 30 = 1.67, so 1 day
  // is under it and 2 are over; 29 days give 4.83.
  const std::vector<Case> cases = {
      {"inactive: one tool of at least 1",
       0,
       {.Sessions = 1, .ProviderBreakdown = {{"claude", 12}, {"cursor", 0.5}}},
       {"inactive_member|claude|12|12|high"}},
      {"inactive: exactly 1 counts",
       0,
       {.Sessions = 0, .ProviderBreakdown = {{"aider", 1}}},
       {"inactive_member|aider|1|1|high"}},
      {"underutilised and duplicate coverage",
       0,
       {.Sessions = 10, .ActiveDays = 3, .ProviderBreakdown = {{"claude", 30}, {"cursor", 20}}},
       {"underutilized_seat|claude|30|15|medium", "underutilized_seat|cursor|20|10|medium",
        "duplicate_coverage|cursor|20|20|medium"}},
      {"underutilised: no active day", 0, {.Sessions = 3, .ActiveDays = 0, .ProviderBreakdown = {{"claude", 8}}}, {}},
      {"underutilised: 5 days, exactly 5 dollars",
       0,
       {.Sessions = 3, .ActiveDays = 5, .ProviderBreakdown = {{"claude", 5}, {"cursor", 4.99}}},
       {"underutilized_seat|claude|5|2.5|medium"}},
      {"underutilised: 6 days is no longer",
       0,
       {.Sessions = 3, .ActiveDays = 6, .ProviderBreakdown = {{"claude", 8}}},
       {}},
      {"oversized",
       25,
       {.Sessions = 60, .ActiveDays = 12, .TopProvider = "claude", .ProviderBreakdown = {{"claude", 25}}},
       {"oversized_plan|claude|25|7.5|low"}},
      {"oversized: exactly 20 is not", 20, {.Sessions = 60, .ActiveDays = 12, .TopProvider = "claude"}, {}},
      {"oversized: 0.5 a session is not", 30, {.Sessions = 60, .ActiveDays = 12, .TopProvider = "claude"}, {}},
      {"duplicate: exactly 10 does not count",
       0,
       {.Sessions = 30, .ActiveDays = 20, .ProviderBreakdown = {{"claude", 10}, {"cursor", 40}}},
       {}},
      {"negative figures", -5, {.Sessions = -3, .ActiveDays = -1, .ProviderBreakdown = {{"claude", -20}}}, {}},
      // A member who joined less than 30 days ago is judged over the days
      // since (the join day counted), the bound 5 × window ÷ 30.
      {"new member: 3 days in, active on 2",
       1210.04,
       {.Sessions = 40, .ActiveDays = 2, .WindowDays = 3, .ProviderBreakdown = {{"claude", 1210.04}}},
       {}},
      {"new member: joined today, one push",
       12,
       {.Sessions = 2, .ActiveDays = 1, .WindowDays = 1, .ProviderBreakdown = {{"claude", 12}}},
       {}},
      {"10 days in, 1 active day: under the scaled bound",
       0,
       {.Sessions = 10, .ActiveDays = 1, .WindowDays = 10, .ProviderBreakdown = {{"claude", 30}}},
       {"underutilized_seat|claude|30|15|medium"}},
      {"10 days in, 2 active days: over it",
       0,
       {.Sessions = 10, .ActiveDays = 2, .WindowDays = 10, .ProviderBreakdown = {{"claude", 30}}},
       {}},
      {"6 days in, 1 active day: at the bound",
       0,
       {.Sessions = 10, .ActiveDays = 1, .WindowDays = 6, .ProviderBreakdown = {{"claude", 30}}},
       {"underutilized_seat|claude|30|15|medium"}},
      {"5 days in, 1 active day: over it",
       0,
       {.Sessions = 10, .ActiveDays = 1, .WindowDays = 5, .ProviderBreakdown = {{"claude", 30}}},
       {}},
      {"29 days in: 4 active days are under the bound",
       0,
       {.Sessions = 10, .ActiveDays = 4, .WindowDays = 29, .ProviderBreakdown = {{"claude", 30}}},
       {"underutilized_seat|claude|30|15|medium"}},
      {"29 days in: 5 are over it",
       0,
       {.Sessions = 10, .ActiveDays = 5, .WindowDays = 29, .ProviderBreakdown = {{"claude", 30}}},
       {}},
      {"30 days: 5 active days, the part's bound",
       0,
       {.Sessions = 10, .ActiveDays = 5, .WindowDays = 30, .ProviderBreakdown = {{"claude", 30}}},
       {"underutilized_seat|claude|30|15|medium"}},
      {"a window over 30 counts as 30: 5 days",
       0,
       {.Sessions = 10, .ActiveDays = 5, .WindowDays = 45, .ProviderBreakdown = {{"claude", 30}}},
       {"underutilized_seat|claude|30|15|medium"}},
      {"a window over 30 counts as 30: 6 days",
       0,
       {.Sessions = 10, .ActiveDays = 6, .WindowDays = 45, .ProviderBreakdown = {{"claude", 30}}},
       {}},
      {"a window below 1 counts as 1",
       0,
       {.Sessions = 10, .ActiveDays = 1, .WindowDays = -3, .ProviderBreakdown = {{"claude", 30}}},
       {}},
      {"oversized: 10 days in, 2 active days",
       25,
       {.Sessions = 60,
        .ActiveDays = 2,
        .WindowDays = 10,
        .TopProvider = "claude",
        .ProviderBreakdown = {{"claude", 25}}},
       {"oversized_plan|claude|25|7.5|low"}},
      {"oversized: 10 days in, 1 active day is underused instead",
       25,
       {.Sessions = 60,
        .ActiveDays = 1,
        .WindowDays = 10,
        .TopProvider = "claude",
        .ProviderBreakdown = {{"claude", 25}}},
       {"underutilized_seat|claude|25|12.5|medium"}},
      {"oversized: 30 days in, 5 active days is not",
       25,
       {.Sessions = 60, .ActiveDays = 5, .WindowDays = 30, .TopProvider = "claude"},
       {}},
      {"oversized: joined today and active",
       25,
       {.Sessions = 60, .ActiveDays = 1, .WindowDays = 1, .TopProvider = "claude"},
       {"oversized_plan|claude|25|7.5|low"}},
  };
  for (const auto& c : cases) {
    // The rows share one EXPECT line, so the trace is what tells a failing row apart.
    SCOPED_TRACE(c.name);
    std::vector<TeamMemberSummary> members = {{kUser, "m@example.com", "M", c.total_cost, 0}};
    // The map must hold the member's own id. Under another key the member would yield nothing, and
    // the rows that want no alert would pass without testing a bound.
    EXPECT_EQ(describe(WasteDetector().DetectWaste(members, {{kUser, c.usage}})), c.want);
  }
}

// In these rows the alert is about the cheapest tool and the advice names the dearest of the
// others, ties going to the first by name. Three tools at 15 give aider, to consolidate with
// claude; 11, 40 and 40 give a, to consolidate with b.
TEST(DetectWaste, DuplicateCoverageNamesTwoTools) {
  struct Case {
    const char* name;
    std::map<std::string, double> tools;
    std::string want;
  };
  const std::string tail = " — member is paying for overlapping AI tool coverage";
  const std::vector<Case> cases = {
      {"the part's example", {{"claude", 30}, {"cursor", 20}}, "cursor|Consolidate with claude" + tail},
      {"all equal: first two by name",
       {{"cursor", 15}, {"aider", 15}, {"claude", 15}},
       "aider|Consolidate with claude" + tail},
      {"equal dearest: first by name", {{"a", 11}, {"b", 40}, {"c", 40}}, "a|Consolidate with b" + tail},
      {"a name holding % and a line break", {{"50%\nx", 12}, {"y", 30}}, "50%\nx|Consolidate with y" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 30 sessions over 20 active days, with a total cost of 0 below, keep the other three findings
    // quiet, so the duplicate alert stands alone.
    MemberUsageDetail u{.Sessions = 30, .ActiveDays = 20, .ProviderBreakdown = c.tools};
    auto alerts = WasteDetector().DetectWaste({{kUser, "m@example.com", "M", 0, 0}}, {{kUser, u}});
    // An assertion, not an expectation, because the next line indexes the first alert.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].Provider + "|" + alerts[0].RecommendedAction, c.want);
  }
}

TEST(DetectWaste, MembersInOrderAndOnlyWithUsage) {
  const UserID other = *UserID::Parse("b0000000-0000-0000-0000-000000000002");
  const UserID absent = *UserID::Parse("c0000000-0000-0000-0000-000000000003");
  // One session and none both count as inactive, so each of these two members gives exactly one
  // alert.
  MemberUsageMap usage = {{kUser, {.Sessions = 1, .ProviderBreakdown = {{"claude", 3}}}},
                          {other, {.Sessions = 0, .ProviderBreakdown = {{"cursor", 4}}}}};
  // The order b, c, a is not the order of the ids, so output sorted by id, or taken from the
  // unordered map, could not be relied on to pass. The member in the middle has no usage entry.
  std::vector<TeamMemberSummary> members = {{other, "o@example.com", "O%s\n", 0, 0},
                                            {absent, "x@example.com", "X", 0, 0},
                                            {kUser, "m@example.com", "M", 0, 0}};
  auto alerts = WasteDetector().DetectWaste(members, usage);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].MemberEmail, "o@example.com");
  // "%s" and the line break must come through untouched, which would fail if a name were ever used
  // as a format string.
  EXPECT_EQ(alerts[0].MemberName, "O%s\n");
  EXPECT_EQ(alerts[1].MemberEmail, "m@example.com");
  // Usage without a member in the list produces nothing: the members drive the loop, not the map.
  EXPECT_TRUE(WasteDetector().DetectWaste({}, usage).empty());
}

// Compares the whole text, so a renamed key, a changed key order or another number format shows up
// here.
TEST(DetectWaste, GoldenJson) {
  JsonWriter w;
  // The values are positional and follow the field order of WasteAlert; reordering its string
  // fields would still compile and put them under the wrong keys.
  WriteJson(w, WasteAlert{"m@example.com", "M", "inactive_member", "claude", 12.5,
                          "Remove seat — member has had fewer than 2 sessions in the last 30 days", 12.5, "high"});
  auto json = w.Finish();
  ASSERT_TRUE(json);
  EXPECT_EQ(
      *json,
      R"({"memberEmail":"m@example.com","memberName":"M","alertType":"inactive_member","provider":"claude",)"
      R"("currentCost":12.5,"recommendedAction":"Remove seat — member has had fewer than 2 sessions in the last 30 days",)"
      R"("monthlySavings":12.5,"confidence":"high"})");
}

}  // namespace
}  // namespace pellomar::analyzer
