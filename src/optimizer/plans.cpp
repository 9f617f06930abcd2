/*
 * Projects recorded sessions to monthly figures and recommends a pricing plan for each provider.
 * AnalyzeAll groups the sessions by provider and hands each group to Analyze, which computes the
 * metrics and then branches on the provider's pricing model. The flat branch guesses the current
 * tier, finds the best one and compares their positions, so a catalogue list must run from the
 * cheapest tier to the dearest. The usage branch has no tiers to compare and picks advice by
 * monthly cost. The only shared state is the catalogue, which is built on first use and constant
 * afterwards.
 */
#include "optimizer/plans.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analyzer/session_tokens.h"
#include "common/json_writer.h"
#include "common/saturate.h"
#include "common/strings.h"

namespace pellomar::optimizer {
namespace {

using analyzer::TotalCacheCreate;
using analyzer::TotalCacheRead;
using analyzer::TotalInput;
using analyzer::TotalOutput;

// A double as a signed 64-bit count, the fraction dropped and the limits held:
// token totals come from files anyone can write.
std::int64_t saturatingTrunc(double v) {
  // The nearest double to this literal is 2^63, one more than the largest 64-bit value. That is
  // why the upper test uses >= and not >.
  constexpr double kMax = 9223372036854775807.0;
  if (std::isnan(v)) return 0;
  if (v >= kMax) return std::numeric_limits<std::int64_t>::max();
  if (v <= -kMax) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Two decimals, with halves rounded away from zero.
double round2(double v) { return std::round(v * 100) / 100; }

// The choice is made before rounding: 12.4 prints as "12" and 9.5 as "9.5", but 9.96 prints as
// "10.0".
std::string formatSessions(double v) { return v >= 10 ? sprintf("%.0f", v) : sprintf("%.1f", v); }
// Cents are shown below 100 only: 19.5 gives "19.50" and 120.4 gives "120".
std::string formatMoney(double v) { return v >= 100 ? sprintf("%.0f", v) : sprintf("%.2f", v); }

// The sessions do not say which plan the user has, so it is guessed from the volume and returned
// as an index into tiers. The list must not be empty; analyzeFlatPlan checks that first.
std::size_t inferCurrentPlan(const std::vector<PlanTier>& tiers, const usageMetrics& m) {
  // Both measures must be low: 4 sessions a month at a cost of 6 already points to a paid tier.
  if (tiers.size() == 1 || (m.sessionsPerMonth < 5 && m.monthlyAPICost < 5)) return 0;
  if ((m.sessionsPerMonth < 50 && m.monthlyAPICost < 30) || tiers.size() < 3) return 1;
  // Heavy use is taken to mean the tier below the top: index 2 of Claude's four, index 1 of
  // Cursor's three. The line above has already dealt with lists shorter than three.
  return tiers.size() - 2;
}

// Works from cost and volume alone, independently of the guessed current tier, so the result may
// lie on either side of it.
std::size_t findBestPlan(const std::vector<PlanTier>& tiers, const usageMetrics& m) {
  if (tiers.size() < 2 || (m.sessionsPerMonth < 10 && m.monthlyAPICost < 10)) return 0;
  std::size_t best = 0;
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    // A paid tier qualifies when the cost exceeds its price by more than a fifth, and the last one
    // to qualify stays. At a cost of 30 the Claude list gives Pro, as 30 is above 24 but not above
    // 120.
    if (tiers[i].MonthlyCost != 0 && m.monthlyAPICost > 1.2 * tiers[i].MonthlyCost) best = i;
  }
  // Heavy use takes the highest tier priced at no more than 80% of the cost. At 150 the limit is
  // 120, which rules out the 200 tier and selects the 100 one.
  if (m.sessionsPerMonth > 100 || m.monthlyAPICost > 100) {
    // The index is unsigned, so it is tested before it is decremented; the loop then covers index
    // 0 and stops without wrapping.
    for (std::size_t i = tiers.size(); i-- > 0;) {
      if (tiers[i].MonthlyCost <= 0.8 * m.monthlyAPICost) return i;
    }
    return 0;
  }
  return best;
}

// Scales base by how much data there is, from half for almost none to full at 14 days and 20
// sessions. With 7 days, 10 sessions and a base of 0.8 the factor is 0.75 and the result 0.6.
double computeConfidence(const usageMetrics& m, double base) {
  double c = (0.5 + 0.25 * std::min(1.0, static_cast<double>(m.daysSpanned) / 14) +
              0.25 * std::min(1.0, static_cast<double>(m.sessionCount) / 20)) *
             base;
  return round2(c);
}

// Fills what both branches share. Plan names, type, reason, savings and confidence are left to the
// caller.
PlanRecommendation base(const std::string& provider, const usageMetrics& m, const ProviderPlans& plans) {
  return PlanRecommendation{.Provider = provider,
                            .PricingModel = plans.PricingModel,
                            .SessionsPerMonth = saturatingTrunc(std::round(m.sessionsPerMonth)),
                            .TokensPerMonth = m.tokensPerMonth,
                            .EstimatedCost = m.monthlyAPICost,
                            .Tiers = plans.Tiers};
}

// `measured` is false when no session carries a token count (Cursor records
// none): the cost is then unknown, not zero, and cannot argue for a cheaper
// tier.
std::optional<PlanRecommendation> analyzeFlatPlan(const std::string& provider, const usageMetrics& m,
                                                  const ProviderPlans& plans, bool measured) {
  const auto& tiers = plans.Tiers;
  // Must come before the two lookups, whose results are used as indexes into the list.
  if (tiers.empty()) return std::nullopt;
  const std::size_t current = inferCurrentPlan(tiers, m);
  const std::size_t best = findBestPlan(tiers, m);
  // For example, 20 Cursor sessions a month without token counts give current tier 1 and best tier
  // 0, and no advice is returned. Results that keep or raise the tier still go through.
  if (best < current && !measured) return std::nullopt;
  PlanRecommendation r = base(provider, m, plans);
  // Analyze sends every pricing model other than "usage" here, so the value is set outright.
  r.PricingModel = "flat";
  r.CurrentPlan = tiers[current].Name;
  r.RecommendedPlan = tiers[best].Name;
  const std::string sessions = formatSessions(m.sessionsPerMonth);
  // Positive for a downgrade and negative for an upgrade: moving from Pro at 20 to Max 5x at 100
  // reports -80 a month and, further down, -960 a year.
  const double diff = tiers[current].MonthlyCost - tiers[best].MonthlyCost;
  if (best < current) {
    r.Type = "downgrade";
    r.MonthlySavings = diff;
    r.Reason = sprintf(
        "Your %s usage (~%s sessions/mo) fits comfortably within the %s plan. You could save $%s/mo by "
        "downgrading from %s to %s.",
        provider, sessions, tiers[best].Name, formatMoney(diff), tiers[current].Name, tiers[best].Name);
    r.Confidence = computeConfidence(m, 0.8);
  } else if (best > current) {
    r.Type = "upgrade";
    r.MonthlySavings = diff;
    r.Reason = sprintf(
        "Your %s usage (~%s sessions/mo, ~$%s API equivalent) is hitting %s limits. Upgrading to %s would "
        "eliminate rate limiting and improve productivity.",
        provider, sessions, formatMoney(m.monthlyAPICost), tiers[current].Name, tiers[best].Name);
    r.Confidence = computeConfidence(m, 0.7);
  } else {
    r.Type = "keep";
    r.Reason = sprintf("Your %s usage (~%s sessions/mo) is well-matched to the %s plan. No changes recommended.",
                       provider, sessions, tiers[current].Name);
    r.Confidence = computeConfidence(m, 0.6);
  }
  r.AnnualSavings = 12 * r.MonthlySavings;
  return r;
}

// There is no other plan to move to, so current and recommended are the same and the advice is
// about spending less per token.
PlanRecommendation analyzeUsageBased(const std::string& provider, const usageMetrics& m, const ProviderPlans& plans) {
  PlanRecommendation r = base(provider, m, plans);
  r.PricingModel = "usage";
  r.CurrentPlan = "Pay-per-token";
  r.RecommendedPlan = "Pay-per-token";
  r.Type = "optimize";
  struct Row {
    double above;  // the row holds costs above this; the last row holds the rest
    const char* reason;
    double share;  // of the cost saved
    double confidence;
  };
  // Sorted from the highest threshold down, because the first row that matches is taken.
  static constexpr Row kRows[] = {
      {50,
       "High token spend detected. Consider using cheaper models for routine tasks, reducing context size, or "
       "batching operations to lower per-token costs.",
       0.2, 0.5},
      {10,
       "Moderate token spend. You could save by switching to lighter models for simple tasks and keeping sessions "
       "short.",
       0.15, 0.4},
      {0, "Token spend is low. Current usage-based pricing is cost-effective for your volume.", 0, 0.6},
  };
  const double cost = m.monthlyAPICost;
  // The last row is the fallback: a cost of exactly 0 is not above its threshold and would
  // otherwise match nothing.
  const Row* row = &kRows[std::size(kRows) - 1];
  for (const Row& candidate : kRows) {
    // The comparison is strict. A cost of 60 takes the first row and saves 12 a month, while
    // exactly 50 takes the second and saves 7.5.
    if (cost > candidate.above) {
      row = &candidate;
      break;
    }
  }
  r.Reason = row->reason;
  // Skipping the product for a zero share gives a plain 0; zero times an infinite cost would be
  // NaN.
  r.MonthlySavings = row->share == 0 ? 0 : row->share * cost;
  r.Confidence = computeConfidence(m, row->confidence);
  r.AnnualSavings = 12 * r.MonthlySavings;
  return r;
}

ProviderPlans flat(std::string name, std::vector<PlanTier> tiers) {
  return ProviderPlans{.Provider = std::move(name), .PricingModel = "flat", .Tiers = std::move(tiers)};
}

// One tier with zero prices and limits, so that the report has a tier to list for these providers
// too.
ProviderPlans perToken(std::string name, std::string description) {
  return ProviderPlans{.Provider = std::move(name),
                       .PricingModel = "usage",
                       .Tiers = {{"Pay-per-token", 0, 0, 0, 0, std::move(description)}}};
}

}  // namespace

// A function-local static is initialised once even when several threads arrive together, and
// callers get a const reference that stays valid.
const std::map<std::string, ProviderPlans>& planCatalog() {
  // Stored as the vendors listed them, the two Claude Max rows included.
  static const std::map<std::string, ProviderPlans> kCatalog = [] {
    std::map<std::string, ProviderPlans> c;
    // Elements of a braced list are const, so each is copied into p, which can then be moved into
    // the map.
    for (auto p : {
             flat("claude", {{"Free", 0, 0, 0, 1, "Rate limited usage"},
                             {"Pro", 20, 0, 0, 5, "5x usage limits"},
                             {"Max 5x", 100, 0, 0, 20, "20x usage limits"},
                             {"Max 20x", 200, 0, 0, 1000, "Unlimited usage"}}),
             flat("cursor", {{"Free", 0, 2000, 50, 0, "2000 completions, 50 premium requests"},
                             {"Pro", 20, 0, 500, 0, "Unlimited completions, 500 fast requests"},
                             {"Business", 40, 0, 500, 0, "Unlimited completions, 500 fast requests, admin controls"}}),
             flat("copilot", {{"Free", 0, 2000, 0, 0, "2000 completions/month"},
                              {"Pro", 10, 0, 0, 0, "Unlimited completions"},
                              {"Business", 19, 0, 0, 0, "Unlimited completions, org management"},
                              {"Enterprise", 39, 0, 0, 0, "Unlimited completions, security + compliance"}}),
             flat("windsurf", {{"Free", 0, 0, 0, 1, "Limited usage"},
                               {"Pro", 15, 0, 0, 10, "10x usage limits"},
                               {"Enterprise", 30, 0, 0, 1000, "Unlimited usage, admin controls"}}),
             perToken("openai-codex", "OpenAI API pricing (pay per token)"),
             perToken("aider", "Uses underlying API pricing (pay per token)"),
             perToken("cline", "Uses underlying API pricing (pay per token)"),
         }) {
      // The key is copied out first because p is moved from in the same call.
      std::string key = p.Provider;
      c.emplace(std::move(key), std::move(p));
    }
    return c;
  }();
  return kCatalog;
}

// Adds up cost and tokens, measures the days from the first start to the last, and scales the
// totals to 30 days. Six sessions over 3 days become 60 a month.
usageMetrics computeMetrics(const std::vector<const parser::Session*>& sessions) {
  usageMetrics m;
  double cost = 0;
  std::int64_t tokens = 0;
  Instant first;
  Instant last;
  for (const parser::Session* s : sessions) {
    // Fixed per-token rates, whatever the model: the question is what the use
    // is worth, not what it cost.
    cost += (static_cast<double>(TotalInput(*s)) + static_cast<double>(TotalCacheCreate(*s))) * 5 / 1e6 +
            static_cast<double>(TotalCacheRead(*s)) * 0.5 / 1e6 + static_cast<double>(TotalOutput(*s)) * 15 / 1e6;
    tokens = SatAdd(tokens,
                    SatAdd(SatAdd(TotalInput(*s), TotalOutput(*s)), SatAdd(TotalCacheRead(*s), TotalCacheCreate(*s))));
    // A session without a start time still counts toward cost, tokens and the number of sessions;
    // it just cannot widen the span.
    if (s->StartTime.IsZero()) continue;
    if (first.IsZero() || s->StartTime < first) first = s->StartTime;
    if (last.IsZero() || s->StartTime > last) last = s->StartTime;
  }
  if (!first.IsZero()) {
    // Started days are counted, so 36 hours between first and last give 2. A single session gives
    // 1, which keeps the division below away from zero.
    m.daysSpanned = std::max<std::int64_t>(1, saturatingTrunc(last.Sub(first).Hours() / 24) + 1);
  }
  const double scale = 30.0 / static_cast<double>(m.daysSpanned);
  m.sessionCount = static_cast<std::int64_t>(sessions.size());
  m.sessionsPerMonth = static_cast<double>(m.sessionCount) * scale;
  m.tokensPerMonth = saturatingTrunc(static_cast<double>(tokens) * scale);
  m.monthlyAPICost = cost * scale;
  return m;
}

// The provider name must match a catalogue key exactly, including case. No sessions or an unknown
// provider means no recommendation.
std::optional<PlanRecommendation> PlanAdvisor::Analyze(const std::vector<const parser::Session*>& sessions,
                                                       const std::string& provider) const {
  if (sessions.empty()) return std::nullopt;
  auto it = planCatalog().find(provider);
  if (it == planCatalog().end()) return std::nullopt;
  const usageMetrics m = computeMetrics(sessions);
  if (it->second.PricingModel == "usage") return analyzeUsageBased(provider, m, it->second);
  // A single nonzero count in one session is enough for the cost to count as known.
  const bool measured = std::any_of(sessions.begin(), sessions.end(), [](const parser::Session* s) {
    return TotalInput(*s) != 0 || TotalOutput(*s) != 0 || TotalCacheRead(*s) != 0 || TotalCacheCreate(*s) != 0;
  });
  return analyzeFlatPlan(provider, m, it->second, measured);
}

// The groups hold pointers into sessions, which stay valid for the length of the call. The map
// sorts by name, so the recommendations come out in alphabetical order of provider.
std::vector<PlanRecommendation> PlanAdvisor::AnalyzeAll(const std::vector<parser::Session>& sessions) const {
  std::map<std::string, std::vector<const parser::Session*>> groups;
  // Sessions that name no provider are counted as Claude's.
  for (const auto& s : sessions) groups[s.Provider.empty() ? std::string("claude") : s.Provider].push_back(&s);
  std::vector<PlanRecommendation> out;
  for (const auto& [provider, group] : groups) {
    // Groups for which Analyze has no answer are left out without an error.
    if (auto r = Analyze(group, provider)) out.push_back(std::move(*r));
  }
  return out;
}

void WriteJson(JsonWriter& w, const PlanTier& t) {
  w.BeginObject()
      .Field("name", t.Name)
      .Field("monthlyCost", t.MonthlyCost)
      .Field("completions", t.Completions)
      .Field("fastRequests", t.FastRequests)
      .Field("rateMultiplier", t.RateMultiplier)
      .Field("description", t.Description)
      .EndObject();
}

// Writes all the provider's tiers, not just the two that were compared, so a reader can show the
// alternatives.
void WriteJson(JsonWriter& w, const PlanRecommendation& r) {
  w.BeginObject()
      .Field("provider", r.Provider)
      .Field("pricingModel", r.PricingModel)
      .Field("currentPlan", r.CurrentPlan)
      .Field("recommendedPlan", r.RecommendedPlan)
      .Field("type", r.Type)
      .Field("monthlySavings", r.MonthlySavings)
      .Field("annualSavings", r.AnnualSavings)
      .Field("reason", r.Reason)
      .Field("confidence", r.Confidence)
      .Field("sessionsPerMonth", r.SessionsPerMonth)
      .Field("tokensPerMonth", r.TokensPerMonth)
      .Field("estimatedCost", r.EstimatedCost)
      .Key("tiers")
      .BeginArray();
  // The call chain is interrupted for the loop with the array still open; the line below closes
  // the array and then the object.
  for (const auto& t : r.Tiers) WriteJson(w, t);
  w.EndArray().EndObject();
}

}  // namespace pellomar::optimizer
