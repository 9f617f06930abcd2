/*
 * Turns a team's member figures into a ranked list of recommendations and writes that list as
 * JSON. GenerateTeamOptimizations hands the same read-only member list to one rule function after
 * another, and a rule returns either a filled TeamOptimization or nothing. The rules share no
 * state, so the order they are called in does not show in the result; the sort at the end settles
 * it. Rules that name members or projects build their lines first and pass them through formatList
 * into the description.
 */
#include "team/rules.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/json_writer.h"
#include "common/saturate.h"
#include "common/strings.h"

namespace pellomar::team {
namespace {

using Members = std::vector<MemberMetrics>;
using Rule = std::optional<TeamOptimization> (*)(const Members&);

// Members' figures come from their own pushes: a sum stops at the largest
// double and a figure that is no finite number counts as 0, so that no text
// prints "inf".
double add(double sum, double v) { return SatAddF(sum, FiniteOr0(v)); }

// The base that the cache and session rules take their savings from. It covers the whole team, not
// just the members those rules name.
double teamCost(const Members& members) {
  double sum = 0;
  for (const auto& m : members) sum = add(sum, m.EstimatedCostUSD);
  return sum;
}

// The running totals for one provider. costPer stays 0 until all members are summed, since it
// needs the final cost and user count.
struct providerSummary {
  std::string name;
  double cost = 0;
  std::int64_t users = 0;
  double costPer = 0;
};

// Compares only the two providers with the largest total cost, and fires when the first costs more
// than twice as much per user as the second. With 300 over 3 users against 40 over 1, 100 is above
// 80, so the savings are (100 - 40) * 3 * 0.5 = 90.
std::optional<TeamOptimization> checkProviderStandardization(const Members& members) {
  // Summed in member order; the order of the names is the sort's below.
  std::unordered_map<std::string_view, providerSummary> tools;
  for (const auto& m : members) {
    for (const auto& [name, cost] : m.ProviderUsage) {
      // The key is a view into the member's own map. That holds because members is not changed
      // while the rule runs; the summary keeps its own copy of the name.
      auto& t = tools[name];
      t.name = name;
      t.cost = add(t.cost, cost);
      // A member's map holds a name once, so this counts people. An entry with a cost of 0 still
      // counts as a user.
      ++t.users;
    }
  }
  // One provider leaves nothing to compare, and the code below reads both sorted[0] and sorted[1].
  if (tools.size() < 2) return std::nullopt;
  std::vector<providerSummary> sorted;
  sorted.reserve(tools.size());
  for (auto& [name, t] : tools) {
    // An entry exists only once a member has been counted in it, so users is at least 1 here.
    t.costPer = t.cost / static_cast<double>(t.users);
    sorted.push_back(t);
  }
  // The name breaks ties in cost; without it the map's unspecified iteration order would decide
  // which provider comes first.
  std::sort(sorted.begin(), sorted.end(), [](const providerSummary& a, const providerSummary& b) {
    return a.cost != b.cost ? a.cost > b.cost : a.name < b.name;
  });
  const auto& top = sorted[0];
  const auto& next = sorted[1];
  // Exactly twice the cost does not fire. A runner-up that costs 0 per user lets any positive top
  // cost through.
  if (!(top.costPer > 2 * next.costPer)) return std::nullopt;
  // Half of the price gap per user, over all users of the dearer provider. The products saturate
  // because a gap near the largest double times the user count would overflow.
  const double savings = SatMulF(SatMulF(top.costPer - next.costPer, static_cast<double>(top.users)), 0.5);
  return TeamOptimization{
      .ID = "team-provider-standardize",
      .Category = "standardization",
      .Title = sprintf("Standardize on %s for routine tasks", next.name),
      .Description = sprintf("%s costs $%.2f/user vs %s at $%.2f/user. Migrating routine work from %s to %s could "
                             "save $%.0f/mo across the team.",
                             top.name, top.costPer, next.name, next.costPer, top.name, next.name, savings),
      .Impact = "medium",
      .Savings = savings,
      .Actions = {sprintf("Evaluate if %s-only features justify the extra cost", top.name),
                  "Create team guidelines for when to use each provider",
                  "Share configuration templates for the recommended provider setup"}};
}

// Assumes half of the Opus spend can move to a model at a fifth of the price, which saves 0.5 *
// 0.8 = 40% of the sum. The rule stays silent below a saving of 5, so the spend has to reach about
// 12.5.
std::optional<TeamOptimization> checkModelMixOptimization(const Members& members) {
  // Only these two ids, compared exactly.
  static const char* const kOpus[] = {"claude-opus-4-6", "claude-3-5-opus-20250131"};
  double sum = 0;
  int users = 0;
  for (const auto& m : members) {
    // Set at most once per member, so somebody with both ids adds both costs but counts as one
    // user.
    bool holds = false;
    for (const char* id : kOpus) {
      if (auto it = m.ModelUsage.find(id); it != m.ModelUsage.end()) {
        sum = add(sum, it->second);
        holds = true;
      }
    }
    if (holds) ++users;
  }
  // Both factors are below 1, so this cannot overflow even when sum sits at the largest double.
  const double savings = 0.5 * sum * 0.8;
  if (!(savings >= 5)) return std::nullopt;
  return TeamOptimization{
      .ID = "team-model-mix",
      .Category = "cost",
      .Title = sprintf("Team Opus spend: $%.0f — shift routine tasks to Sonnet", sum),
      .Description = sprintf("%d team members use Opus, totaling $%.2f. Opus is ideal for complex reasoning but "
                             "overkill for file reads, simple edits, and test runs. Sonnet handles these at 5x lower "
                             "cost with comparable quality for routine work.",
                             users, sum),
      .Impact = "high",
      .Savings = savings,
      .Actions = {"Establish team guidelines: Opus for architecture/debugging, Sonnet for everything else",
                  "Share model-switching tips (e.g., /model command in Claude Code)",
                  "Track model mix in weekly team standups to build awareness",
                  "Set up alerts when individual Opus spend exceeds threshold"}};
}

// Needs two things at once: at least one member below 0.4, and a plain average of the known rates
// below 0.55. Rates of 0.35 and 0.8 average 0.575 and give nothing, although the first is low. The
// savings are 12% of the whole team's cost, including members whose rate is unknown.
std::optional<TeamOptimization> checkTeamCacheEfficiency(const Members& members) {
  double sum = 0;
  int known = 0;
  std::vector<std::string> low;
  for (const auto& m : members) {
    // Written as a negated comparison so that NaN is skipped too, as are negative rates. A skipped
    // member is left out of both the sum and the divisor.
    if (!(m.CacheHitRate > 0)) continue;  // 0 is unknown
    sum = add(sum, m.CacheHitRate);
    ++known;
    if (m.CacheHitRate < 0.4) low.push_back(sprintf("%s (%.0f%%)", m.Name, SatMulF(m.CacheHitRate, 100)));
  }
  // A low member is also a known one, so passing this check guarantees that the division below is
  // not by 0.
  if (low.empty()) return std::nullopt;
  const double avg = sum / known;
  if (!(avg < 0.55)) return std::nullopt;
  return TeamOptimization{
      .ID = "team-cache-efficiency",
      .Category = "workflow",
      .Title = sprintf("Team cache hit rate: %.0f%% — target 60%%+", avg * 100),
      .Description = sprintf("Team average cache hit rate is %.0f%%. Members with low rates:\n%s\n\nHigher cache rates "
                             "mean cheaper subsequent messages. The difference between 30%% and 60%% cache rates can "
                             "save 15-20%% on total token costs.",
                             avg * 100, formatList(low)),
      .Impact = "medium",
      .Savings = 0.12 * teamCost(members),
      .Actions = {"Standardize CLAUDE.md files across team projects",
                  "Share best practices for maintaining stable project structure",
                  "Create project templates with pre-configured context files",
                  "Run a team workshop on effective AI coding workflows"}};
}

// Savings are 15% of the team's cost scaled by the share of members with deep sessions. It is the
// head count that scales it, not what those members spend themselves.
std::optional<TeamOptimization> checkSessionDiscipline(const Members& members) {
  std::vector<std::string> deep;
  for (const auto& m : members) {
    // An average of exactly 100 is not listed, and NaN fails the comparison.
    if (m.AvgSessionDepth > 100)
      deep.push_back(sprintf("%s (avg %.0f msgs/session)", m.Name, FiniteOr0(m.AvgSessionDepth)));
  }
  if (deep.empty()) return std::nullopt;
  // The product comes before the division, so it can pass a double's range even though the final
  // figure is below the team cost; hence SatMulF. A non-empty deep list means members is not empty
  // either.
  const double savings =
      SatMulF(teamCost(members), static_cast<double>(deep.size())) / static_cast<double>(members.size()) * 0.15;
  return TeamOptimization{
      .ID = "team-session-discipline",
      .Category = "workflow",
      .Title = sprintf("%d members running marathon sessions", deep.size()),
      .Description = sprintf("These team members average 100+ messages per session:\n%s\n\nLong sessions accumulate "
                             "massive context windows. By message 100, each subsequent message re-sends the entire "
                             "history, costing 10x+ what early messages cost.",
                             formatList(deep)),
      .Impact = "high",
      .Savings = savings,
      .Actions = {"Set team guideline: start fresh sessions after completing a task",
                  "Recommend /compact at message 30-50",
                  "Share the session-splitting technique: summarize to file, start new session",
                  "Consider configuring max_turns to auto-compact after N messages"}};
}

// Lists projects with at least three contributors and counts a tenth of each one's cost as
// savings. Projects with fewer people add neither a line nor savings.
std::optional<TeamOptimization> checkProjectOverlap(const Members& members) {
  struct Project {
    int people = 0;
    double cost = 0;
  };
  // Summed in member order, listed in name order.
  std::unordered_map<std::string_view, Project> by_name;
  for (const auto& m : members) {
    for (const auto& [name, cost] : m.ProjectCosts) {
      auto& p = by_name[name];
      // Having an entry for the project makes a member a contributor, whatever its cost.
      ++p.people;
      p.cost = add(p.cost, cost);
    }
  }
  // Holds pointers into by_name instead of copies, so by_name must not change from here on.
  std::vector<std::pair<std::string_view, const Project*>> projects;
  projects.reserve(by_name.size());
  for (const auto& [name, p] : by_name) projects.emplace_back(name, &p);
  // Names are unique map keys, so sorting on them alone gives one fixed order.
  std::ranges::sort(projects, {}, [](const auto& e) { return e.first; });
  std::vector<std::string> shared;
  double savings = 0;
  for (const auto& [name, each] : projects) {
    const Project& p = *each;
    if (p.people < 3) continue;
    shared.push_back(sprintf("%s (%d people, $%.2f)", name, p.people, p.cost));
    savings = SatAddF(savings, 0.1 * p.cost);
  }
  if (shared.empty()) return std::nullopt;
  return TeamOptimization{
      .ID = "team-project-overlap",
      .Category = "workflow",
      .Title = sprintf("%d projects with 3+ contributors — coordinate to reduce duplication", shared.size()),
      .Description = sprintf("Multiple team members are working on the same projects:\n%s\n\nWhen multiple people use "
                             "AI tools on the same codebase, they often ask similar questions and re-discover the same "
                             "context. Better coordination can reduce duplicate AI usage.",
                             formatList(shared)),
      .Impact = "medium",
      .Savings = savings,
      .Actions = {"Create shared CLAUDE.md files so AI doesn't re-discover project structure per person",
                  "Document common patterns and decisions in the repo, not just in AI sessions",
                  "Assign clear ownership areas to reduce overlapping AI-assisted exploration",
                  "Share useful AI session outputs (e.g., architecture decisions) in team channels"}};
}

// Lists members above both three times the median and 50 dollars. The second limit keeps small
// teams' cents from looking like outliers: at a median of 2, a spend of 10 is five times as much
// but is not listed.
std::optional<TeamOptimization> checkHighSpenders(const Members& members) {
  // With two members the index below would pick the larger cost as the median, and nobody could
  // exceed a multiple of it.
  if (members.size() < 3) return std::nullopt;
  std::vector<double> costs;
  for (const auto& m : members) costs.push_back(FiniteOr0(m.EstimatedCostUSD));
  std::sort(costs.begin(), costs.end());
  // For an even count this is the upper of the two middle values: of 10, 20, 30 and 200 it takes
  // 30.
  const double median = costs[costs.size() / 2];
  // A median of 0 or below has no multiple to speak of.
  if (!(median > 0)) return std::nullopt;
  std::vector<std::string> high;
  for (const auto& m : members) {
    const double c = FiniteOr0(m.EstimatedCostUSD);
    if (c > 3 * median && c > 50) high.push_back(sprintf("%s ($%.2f — %.1fx median)", m.Name, c, SatDivF(c, median)));
  }
  if (high.empty()) return std::nullopt;
  return TeamOptimization{
      .ID = "team-high-spenders",
      .Category = "cost",
      .Title = sprintf("%d members spending 3x+ team median", high.size()),
      .Description = sprintf("Team median spend is $%.2f. These members significantly exceed it:\n%s\n\nHigh spend "
                             "isn't necessarily bad — it may indicate complex work. But it's worth reviewing whether "
                             "workflow optimizations could reduce costs without impacting productivity.",
                             median, formatList(high)),
      .Impact = "medium",
      .Savings = 0,
      .Actions = {"Schedule 1:1 workflow reviews with high-spend members",
                  "Share optimization tips from more cost-efficient team members",
                  "Check if high-spend correlates with specific projects or patterns",
                  "Consider whether the work justifies the spend (complex architecture vs routine tasks)"}};
}

}  // namespace

// The last item ends in a line break as well. The descriptions add two more after the list, which
// leaves two blank lines before the closing paragraph.
std::string formatList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += "- " + item + "\n";
  return out;
}

std::vector<TeamOptimization> GenerateTeamOptimizations(const std::vector<MemberMetrics>& members) {
  std::vector<TeamOptimization> out;
  if (members.empty()) return out;
  // A new rule needs the same signature and an entry here. Order does not matter.
  for (Rule rule : {checkProviderStandardization, checkModelMixOptimization, checkTeamCacheEfficiency,
                    checkSessionDiscipline, checkProjectOverlap, checkHighSpenders}) {
    if (auto o = rule(members)) out.push_back(std::move(*o));
  }
  // The ids differ from rule to rule, so ties are always settled. Savings must not be NaN, as that
  // would break the ordering std::sort relies on; the rules keep to finite figures for this.
  std::sort(out.begin(), out.end(), [](const TeamOptimization& a, const TeamOptimization& b) {
    return a.Savings != b.Savings ? a.Savings > b.Savings : a.ID < b.ID;
  });
  return out;
}

// The order of the calls is the order of the keys in the output, and the golden test compares that
// text exactly.
void WriteJson(JsonWriter& w, const TeamOptimization& o) {
  w.BeginObject()
      .Field("id", o.ID)
      .Field("category", o.Category)
      .Field("title", o.Title)
      .Field("description", o.Description)
      .Field("impact", o.Impact)
      .Field("savings", o.Savings)
      .Key("actions")
      .BeginArray();
  for (const auto& a : o.Actions) w.String(a);
  w.EndArray().EndObject();
}

void WriteJson(JsonWriter& w, const std::vector<TeamOptimization>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  // Picks the overload for a single recommendation, which opens and closes its own object inside
  // this array.
  for (const auto& o : list) WriteJson(w, o);
  w.EndArray();
}

}  // namespace pellomar::team
