/*
 * Turns one developer's analytics, or a team's dashboard, into a flat digest record and writes
 * such records as JSON. Both generators read the clock once and take the week back from that
 * moment. The local form sums daily costs into this week and the one before, derives the trend
 * from the two sums, then picks the top entries and a tip. The team form takes its totals from the
 * dashboard and works out figures per member. Input that is absent leaves the matching fields at
 * their defaults, and the JSON still carries their keys.
 */
#include "notify/digest.h"

#include <algorithm>

#include "common/json_writer.h"
#include "common/strings.h"
#include "optimizer/optimizer.h"

namespace pellomar::notify {

void WriteJson(JsonWriter& w, const MemberDigest& m) {
  w.BeginObject();
  w.Field("Name", m.Name).Field("Email", m.Email).Field("TotalCost", m.TotalCost);
  w.Field("Sessions", m.Sessions).Field("CostPerSession", m.CostPerSession);
  w.EndObject();
}

// The order of the calls is the order of the keys in the output, which the tests compare as text.
void WriteJson(JsonWriter& w, const DigestData& d) {
  w.BeginObject();
  w.Field("PeriodStart", d.PeriodStart).Field("PeriodEnd", d.PeriodEnd);
  w.Field("TotalSpend", d.TotalSpend).Field("PrevWeekSpend", d.PrevWeekSpend);
  w.Field("SpendTrend", d.SpendTrend).Field("TrendEmoji", d.TrendEmoji);
  w.Field("TotalSessions", d.TotalSessions).Field("TotalMessages", d.TotalMessages);
  w.Field("TopProvider", d.TopProvider).Field("TopProviderCost", d.TopProviderCost);
  w.Field("TopModel", d.TopModel).Field("TopModelCost", d.TopModelCost);
  w.Field("TopProject", d.TopProject).Field("TopProjectCost", d.TopProjectCost);
  w.Field("TopTip", d.TopTip).Field("TeamName", d.TeamName);
  w.Key("Members");
  // An absent list is written as null and a present one as an array, so a reader can tell the two
  // apart.
  if (d.Members) {
    w.BeginArray();
    for (const MemberDigest& m : *d.Members) WriteJson(w, m);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Field("TeamTotalSpend", d.TeamTotalSpend);
  w.Field("BiggestSpender", d.BiggestSpender).Field("BiggestSpenderAmt", d.BiggestSpenderAmt);
  w.Field("MostEfficient", d.MostEfficient);
  w.EndObject();
}

// The clock is held by reference, so it must outlive the generator. The other collaborators are
// shared and kept alive by it.
DigestGenerator::DigestGenerator(const Clock& clock, std::shared_ptr<const analyzer::CostCalculator> calculator,
                                 std::shared_ptr<const analyzer::SessionAnalyzer> sessionAnalyzer,
                                 std::shared_ptr<const optimizer::OptimizationEngine> engine)
    : clock_(clock),
      calculator_(std::move(calculator)),
      session_analyzer_(std::move(sessionAnalyzer)),
      engine_(std::move(engine)) {}

namespace {

// "2006-01-02" as midnight UTC; nothing for any other text.
std::optional<Instant> readDay(const std::string& date) {
  // The length check comes first because a time is appended: "2024-3-14" has nine characters and
  // stops here, while a thirteenth month has ten and is left to the parser.
  if (date.size() != 10) return std::nullopt;
  return ParseRFC3339(date + "T00:00:00Z");
}

// Needs both sums complete. A change of up to 5 % either way counts as flat: 10.00 to 10.50 is
// flat, 10.00 to 10.51 is 5.1 % and reads "up 5%". Without spend in the prior week there is
// nothing to divide by, so that case gets words instead.
void setTrend(DigestData& d) {
  if (d.PrevWeekSpend > 0) {
    const double change = (d.TotalSpend - d.PrevWeekSpend) / d.PrevWeekSpend * 100;
    if (change > 5) {
      d.SpendTrend = sprintf("up %.0f%%", change);
      d.TrendEmoji = ":chart_with_upwards_trend:";
    } else if (change < -5) {
      d.SpendTrend = sprintf("down %.0f%%", -change);
      d.TrendEmoji = ":chart_with_downwards_trend:";
    } else {
      d.SpendTrend = "flat";
      d.TrendEmoji = ":left_right_arrow:";
    }
  } else if (d.TotalSpend > 0) {
    d.SpendTrend = "new (no prior week)";
    d.TrendEmoji = ":new:";
  } else {
    d.SpendTrend = "no usage";
    d.TrendEmoji = ":zzz:";
  }
}

// Returns a reference to one of its arguments, so the result must be copied while both still live,
// as the callers do.
const std::string& displayName(const std::string& name, const std::string& email) {
  return name.empty() ? email : name;
}

}  // namespace

DigestData DigestGenerator::GenerateLocal(const analyzer::Analytics* a) const {
  DigestData d;
  if (a == nullptr) return d;
  // Weeks are calendar days of local time, so a daylight-saving change
  // does not shift the boundary by an hour.
  const Instant now = clock_.Now();
  // Both starts keep the present time of day. At noon on the 14th the week starts at noon on the
  // 7th, so the 7th, read as midnight, falls in the week before.
  const Instant weekStart = AddLocalDays(now, -7);
  const Instant prevStart = AddLocalDays(now, -14);
  d.PeriodStart = weekStart;
  d.PeriodEnd = now;
  // These two count the whole record, unlike the spend below, which is split by week.
  d.TotalSessions = a->TotalSessions;
  d.TotalMessages = a->TotalMessages;

  if (a->DailyUsage) {
    for (const analyzer::DailyUsage& day : *a->DailyUsage) {
      auto at = readDay(day.Date);
      if (!at) continue;
      // A day exactly at weekStart belongs to this week alone, so no day is added twice. Days
      // after now or before prevStart count in neither sum.
      if (*at >= weekStart && *at <= now) {
        d.TotalSpend += day.Cost;
      } else if (*at >= prevStart && *at < weekStart) {
        d.PrevWeekSpend += day.Cost;
      }
    }
  }
  setTrend(d);

  if (a->ProviderBreakdown && !a->ProviderBreakdown->empty()) {
    const analyzer::ProviderUsage* top = &a->ProviderBreakdown->front();
    for (const analyzer::ProviderUsage& p : *a->ProviderBreakdown) {
      // The strict comparison keeps the earliest of equal costs.
      if (p.Cost > top->Cost) top = &p;
    }
    d.TopProvider = top->Provider;
    d.TopProviderCost = top->Cost;
  }
  if (a->ModelBreakdown && !a->ModelBreakdown->empty()) {
    // No search here: the list's first entry is taken as the top one, so the result depends on the
    // order it arrives in.
    d.TopModel = a->ModelBreakdown->front().Model;
    d.TopModelCost = a->ModelBreakdown->front().Cost;
  }
  if (a->TopProjects && !a->TopProjects->empty()) {
    d.TopProject = a->TopProjects->front().Project;
    d.TopProjectCost = a->TopProjects->front().Cost;
  }
  if (engine_) {
    auto recs = engine_->Generate(a);
    if (recs && !recs->empty()) {
      const optimizer::Optimization& best = recs->front();
      d.TopTip = sprintf("*%s* \u2014 %s (est. $%.2f/mo savings)", best.Title, best.Description, best.Savings);
    }
  }
  return d;
}

DigestData DigestGenerator::GenerateTeam(const db::TeamDashboard* dash) const {
  DigestData d;
  if (dash == nullptr) return d;
  const Instant now = clock_.Now();
  d.PeriodStart = AddLocalDays(now, -7);
  d.PeriodEnd = now;
  d.TeamName = dash->Team.Name;
  d.TeamTotalSpend = dash->TotalCost;
  d.TotalSessions = dash->TotalSessions;
  // Members stays absent for an empty list too, so the JSON shows null, not an empty array.
  if (!dash->Members || dash->Members->empty()) return d;

  std::vector<MemberDigest> members;
  members.reserve(dash->Members->size());
  double maxCost = 0;
  const MemberDigest* efficient = nullptr;
  for (const db::TeamMemberSummary& m : *dash->Members) {
    MemberDigest md{m.Name, m.Email, m.TotalCost, m.TotalSessions, 0};
    if (md.Sessions > 0) md.CostPerSession = md.TotalCost / static_cast<double>(md.Sessions);
    members.push_back(std::move(md));
    const MemberDigest& cur = members.back();
    // Starting from 0 with a strict comparison means that a team without any cost has no biggest
    // spender, and that a tie goes to the earlier member.
    if (cur.TotalCost > maxCost) {
      maxCost = cur.TotalCost;
      d.BiggestSpender = displayName(cur.Name, cur.Email);
      d.BiggestSpenderAmt = cur.TotalCost;
    }
    // Members without sessions are left out, or their cost per session of 0 would beat the rest.
    if (cur.Sessions > 0 && (efficient == nullptr || cur.CostPerSession < efficient->CostPerSession)) {
      efficient = &cur;  // reserve() keeps the address stable
      d.MostEfficient = displayName(cur.Name, cur.Email);
    }
  }
  // Sorting must wait until the loop is done, since it moves records and efficient points at one.
  // Equal costs keep the dashboard's order.
  std::stable_sort(members.begin(), members.end(),
                   [](const MemberDigest& x, const MemberDigest& y) { return x.TotalCost > y.TotalCost; });
  d.Members = std::move(members);
  return d;
}

}  // namespace pellomar::notify
