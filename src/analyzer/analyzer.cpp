#include "analyzer/analyzer.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "analyzer/classifier.h"
#include "analyzer/internal.h"
#include "common/log.h"
#include "common/strings.h"

namespace pellomar::analyzer {

using parser::Session;

namespace internal {

std::vector<const Session*> RefsOf(const std::vector<Session>& sessions) {
  std::vector<const Session*> refs;
  refs.reserve(sessions.size());
  for (const Session& s : sessions) refs.push_back(&s);
  return refs;
}

SessionSummary Summarize(const Session& s, double cost) {
  SessionSummary r;
  r.ID = s.ID;
  r.Provider = s.Provider;
  r.Project = s.Project;
  r.Model = s.Model;
  r.StartTime = s.StartTime;
  r.Duration = s.Duration.Nanoseconds();
  r.Messages = s.MessageCount;
  r.InputTokens = s.Usage.InputTokens;
  r.OutputTokens = s.Usage.OutputTokens;
  r.CacheRead = s.Usage.CacheReadInputTokens;
  r.CacheCreate = s.Usage.CacheCreationInputTokens;
  r.Cost = cost;
  r.ToolCalls = s.ToolCalls;
  return r;
}

}  // namespace internal

namespace {

using internal::SessionRefs;

struct StringViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using ViewMap = std::unordered_map<std::string_view, V, StringViewHash, std::equal_to<>>;

std::string_view keyOr(const std::string& s, std::string_view fallback) {
  return s.empty() ? fallback : std::string_view(s);
}

struct ProjectAcc {
  internal::ProjectModels models;  // also holds the project key, sessions and cost
  std::int64_t totalTokens = 0;
  ViewMap<std::int64_t> tools;
};

struct ToolAcc {
  std::int64_t count = 0;
  std::unordered_set<std::string_view> sessionIDs;
};

struct DayAcc {
  DailyUsage row;
  std::size_t week = 0;  // index into the week rows
};

struct DepthBucket {
  std::string_view label;
  std::int64_t lo, hi;
  std::int64_t count = 0;
  double cost = 0;
  std::int64_t tokens = 0;
};

constexpr std::size_t kAccumPositions = 100;

// "2006-01-02" from calendar fields (short enough to stay off the heap).
std::string dateText(const CivilTime& c) {
  return sprintf("%04d-%02d-%02d", c.year, c.month, c.day);
}

}  // namespace

ResolvedPlan ResolveProviderPlan(std::string_view provider, const PlanConfig& plan,
                                 const ProviderPlanMap* providerPlans) {
  const std::string key = ToLower(provider);
  const PlanTable& prices = PlanMonthlyCosts();
  if (providerPlans != nullptr) {
    if (auto it = providerPlans->find(key); it != providerPlans->end()) {
      if (auto p = prices.find(it->second); p != prices.end()) return {p->first, p->second};
    }
  }
  if (Contains(plan.Name, key) || key == "claude" || key == "anthropic") {
    return {plan.Name, plan.MonthlyCost};
  }
  const auto& defaults = DefaultProviderPlans();
  if (auto it = defaults.find(key); it != defaults.end()) {
    if (auto p = prices.find(it->second); p != prices.end()) return {p->first, p->second};
  }
  return {"unknown", 0};
}

std::string ComputeCostTrend(const std::vector<DailyUsage>& days) {
  const std::size_t n = days.size();
  if (n < 7) return "stable";
  double recent = 0, prior = 0;
  for (std::size_t i = n - 7; i < n; ++i) recent += days[i].Cost;
  const std::size_t from = n >= 14 ? n - 14 : 0;
  for (std::size_t i = from; i < n - 7; ++i) prior += days[i].Cost;
  if (prior == 0) return "stable";
  const double change = (recent - prior) / prior;
  if (change > 0.15) return "increasing";
  if (change < -0.15) return "decreasing";
  return "stable";
}

SessionAnalyzer::SessionAnalyzer(std::shared_ptr<const CostCalculator> calc) : calc_(std::move(calc)) {}

std::unique_ptr<SessionAnalyzer> NewSessionAnalyzer(std::shared_ptr<const CostCalculator> calc) {
  return std::make_unique<SessionAnalyzer>(std::move(calc));
}

void SessionAnalyzer::SetPlan(PlanConfig plan) {
  std::unique_lock lock(mu_);
  plan_ = std::move(plan);
}

PlanConfig SessionAnalyzer::Plan() const {
  std::shared_lock lock(mu_);
  return plan_;
}

void SessionAnalyzer::SetProviderPlans(ProviderPlanMap plans) {
  auto shared = plans.empty() ? nullptr : std::make_shared<const ProviderPlanMap>(std::move(plans));
  std::unique_lock lock(mu_);
  providerPlans_ = std::move(shared);
}

std::shared_ptr<const ProviderPlanMap> SessionAnalyzer::ProviderPlans() const {
  std::shared_lock lock(mu_);
  return providerPlans_;
}

Analytics SessionAnalyzer::Analyze(const Context& ctx, const std::vector<Session>& sessions) const {
  const auto refs = internal::RefsOf(sessions);
  return Analyze(ctx, SessionRefs(refs));
}

Analytics SessionAnalyzer::Analyze(const Context& /*ctx*/, SessionRefs sessions) const {
  // One consistent view of the plans for the whole analysis.
  PlanConfig plan;
  std::shared_ptr<const ProviderPlanMap> providerPlans;
  {
    std::shared_lock lock(mu_);
    plan = plan_;
    providerPlans = providerPlans_;
  }

  Analytics a;
  if (sessions.empty()) return a;

  const CostCalculator& calc = *calc_;
  const std::size_t n = sessions.size();
  a.TotalSessions = static_cast<std::int64_t>(n);

  // Each session is priced once; every later step reuses the figure.
  std::vector<double> costs(n);
  std::vector<std::int64_t> sessionTokens(n);

  std::unordered_map<std::string, std::size_t> dayIndex;
  std::vector<DayAcc> days;
  std::unordered_map<std::string, std::size_t> weekIndex;
  std::vector<WeeklyData> weeks;
  ViewMap<std::size_t> projectIndex;
  std::vector<ProjectAcc> projects;
  ViewMap<ToolAcc> tools;
  ViewMap<std::size_t> modelIndex;
  std::vector<ModelUsage> models;
  ViewMap<std::size_t> providerIndex;
  std::vector<ProviderUsage> providers;

  double cacheRateSum = 0;
  std::int64_t cacheRateCount = 0;
  std::array<DepthBucket, 5> buckets = {{
      {"1-10 msgs", 1, 10},
      {"11-50 msgs", 11, 50},
      {"51-100 msgs", 51, 100},
      {"101-500 msgs", 101, 500},
      {"500+ msgs", 501, 99999},
  }};
  std::array<std::int64_t, kAccumPositions> accInput{}, accCache{}, accCount{};

  ContextMetrics& ctxm = a.ContextEfficiency;
  TokenSummary& tok = a.TotalTokens;

  for (std::size_t i = 0; i < n; ++i) {
    const Session& s = *sessions[i];
    const double cost = calc.CalculateSession(s);
    costs[i] = cost;
    const std::int64_t total = s.Usage.InputTokens + s.Usage.OutputTokens + s.Usage.CacheReadInputTokens + s.Usage.CacheCreationInputTokens;
    sessionTokens[i] = total;

    a.TotalMessages += s.MessageCount;
    tok.Usage.InputTokens += s.Usage.InputTokens;
    tok.Usage.OutputTokens += s.Usage.OutputTokens;
    tok.Usage.CacheReadInputTokens += s.Usage.CacheReadInputTokens;
    tok.Usage.CacheCreationInputTokens += s.Usage.CacheCreationInputTokens;
    a.CostEstimate.TotalUSD += cost;

    if (!s.StartTime.IsZero()) {
      // Calendar fields in the offset the start time carries.
      const CivilTime c = s.StartTime.Civil();
      std::string date = dateText(c);
      auto it = dayIndex.find(date);
      std::size_t d;
      if (it == dayIndex.end()) {
        d = days.size();
        DayAcc& day = days.emplace_back();
        day.row.Date = std::move(date);
        // One date lies in one ISO week, so the week is worked out per date.
        const auto [isoYear, isoWeek] = s.StartTime.ISOWeek();
        std::string week = sprintf("%d-W%02d", isoYear, isoWeek);
        auto [w, inserted] = weekIndex.try_emplace(week, weeks.size());
        if (inserted) weeks.push_back({std::move(week), 0, 0, 0});
        day.week = w->second;
        dayIndex.emplace(days[d].row.Date, d);
      } else {
        d = it->second;
      }
      DailyUsage& row = days[d].row;
      ++row.Sessions;
      row.Messages += s.MessageCount;
      row.InputTokens += s.Usage.InputTokens;
      row.OutputTokens += s.Usage.OutputTokens;
      row.CacheRead += s.Usage.CacheReadInputTokens;
      row.CacheCreate += s.Usage.CacheCreationInputTokens;
      row.Cost += cost;
      WeeklyData& week = weeks[days[d].week];
      week.Cost += cost;
      ++week.Sessions;
      week.Messages += s.MessageCount;
      ++a.HourlyDistribution[static_cast<std::size_t>(c.hour)];
    }

    const std::string_view projectKey = keyOr(s.Project, "unknown");
    const std::string_view modelKey = keyOr(s.Model, "unknown");
    {
      auto [it, inserted] = projectIndex.try_emplace(projectKey, projects.size());
      if (inserted) projects.emplace_back().models.project = projectKey;
      ProjectAcc& p = projects[it->second];
      ++p.models.sessions;
      p.models.messages += s.MessageCount;
      p.models.inputTokens += s.Usage.InputTokens;
      p.models.outputTokens += s.Usage.OutputTokens;
      p.models.cost += cost;
      p.totalTokens += total;
      auto m = std::find_if(p.models.models.begin(), p.models.models.end(),
                            [&](const auto& e) { return e.first == modelKey; });
      if (m == p.models.models.end()) {
        p.models.models.emplace_back(modelKey, 1);
      } else {
        ++m->second;
      }
      for (const auto& [name, count] : s.ToolCalls) {
        p.tools[name] += count;
        ToolAcc& t = tools[name];
        t.count += count;
        t.sessionIDs.insert(s.ID);
      }
    }
    {
      auto [it, inserted] = modelIndex.try_emplace(modelKey, models.size());
      if (inserted) models.emplace_back().Model = modelKey;
      ModelUsage& m = models[it->second];
      ++m.Sessions;
      m.InputTokens += s.Usage.InputTokens;
      m.OutputTokens += s.Usage.OutputTokens;
      m.CacheRead += s.Usage.CacheReadInputTokens;
      m.CacheCreate += s.Usage.CacheCreationInputTokens;
      m.Cost += cost;
    }
    {
      const std::string_view providerKey = keyOr(s.Provider, "claude");
      auto [it, inserted] = providerIndex.try_emplace(providerKey, providers.size());
      if (inserted) providers.emplace_back().Provider = providerKey;
      ProviderUsage& p = providers[it->second];
      ++p.Sessions;
      p.Messages += s.MessageCount;
      p.TotalTokens += s.Usage.InputTokens + s.Usage.OutputTokens;
      p.Cost += cost;
    }

    const std::int64_t denom = s.Usage.InputTokens + s.Usage.CacheReadInputTokens + s.Usage.CacheCreationInputTokens;
    if (denom > 0) {
      const double rate = static_cast<double>(s.Usage.CacheReadInputTokens) / static_cast<double>(denom);
      cacheRateSum += rate;
      ++cacheRateCount;
      if (rate < 0.5) {
        ctxm.ContextBloatSessions.push_back(s.ID);
        ctxm.WastedTokens += s.Usage.CacheCreationInputTokens;
      }
    }

    for (DepthBucket& b : buckets) {
      if (s.MessageCount >= b.lo && s.MessageCount <= b.hi) {
        ++b.count;
        b.cost += cost;
        b.tokens += total;
        break;
      }
    }

    const std::size_t reach = std::min(kAccumPositions, s.Messages.size());
    std::int64_t runInput = 0, runCache = 0;
    for (std::size_t k = 0; k < reach; ++k) {
      const parser::TokenUsage& u = s.Messages[k].Usage;
      runInput += u.InputTokens;
      runCache += u.CacheReadInputTokens;
      accInput[k] += runInput;
      accCache[k] += runCache;
      ++accCount[k];
    }
  }

  const double totalCost = a.CostEstimate.TotalUSD;
  tok.EstimatedCost = totalCost;

  // Day and week rows, by their text (text order is date order).
  std::sort(days.begin(), days.end(),
            [](const DayAcc& x, const DayAcc& y) { return x.row.Date < y.row.Date; });
  if (!days.empty()) {
    auto& list = a.DailyUsage.emplace();
    list.reserve(days.size());
    for (DayAcc& d : days) {
      a.CostEstimate.ByDay.emplace(d.row.Date, d.row.Cost);
      list.push_back(std::move(d.row));
    }
    std::sort(weeks.begin(), weeks.end(),
              [](const WeeklyData& x, const WeeklyData& y) { return x.Week < y.Week; });
    a.Trends.WeeklySpend = std::move(weeks);
  }
  for (const ModelUsage& m : models) a.CostEstimate.ByModel.emplace(m.Model, m.Cost);

  // Projects: highest cost first, equal costs by name.
  {
    std::vector<std::size_t> order(projects.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    const std::size_t keep = std::min<std::size_t>(20, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                      [&](std::size_t x, std::size_t y) {
                        const auto& px = projects[x].models;
                        const auto& py = projects[y].models;
                        if (px.cost != py.cost) return px.cost > py.cost;
                        return px.project < py.project;
                      });
    auto& list = a.TopProjects.emplace();
    list.reserve(keep);
    for (std::size_t k = 0; k < keep; ++k) {
      const ProjectAcc& p = projects[order[k]];
      ProjectUsage& u = list.emplace_back();
      u.Project = p.models.project;
      u.Sessions = p.models.sessions;
      u.Messages = p.models.messages;
      u.TotalTokens = p.totalTokens;
      u.Cost = p.models.cost;
      if (!p.tools.empty()) {
        std::vector<ToolUsage> pt;
        pt.reserve(p.tools.size());
        for (const auto& [name, count] : p.tools) pt.push_back({std::string(name), count, 0, 0, 0});
        const std::size_t cut = std::min<std::size_t>(10, pt.size());
        std::partial_sort(pt.begin(), pt.begin() + static_cast<std::ptrdiff_t>(cut), pt.end(),
                          [](const ToolUsage& x, const ToolUsage& y) {
                            if (x.Count != y.Count) return x.Count > y.Count;
                            return x.Name < y.Name;
                          });
        pt.resize(cut);
        u.TopTools = std::move(pt);
      }
    }
  }

  // Tools: most calls first, equal counts by name.
  if (!tools.empty()) {
    std::vector<ToolUsage> list;
    list.reserve(tools.size());
    for (const auto& [name, t] : tools) {
      list.push_back({std::string(name), t.count, static_cast<std::int64_t>(t.sessionIDs.size()), 0, 0});
    }
    const std::size_t cut = std::min<std::size_t>(20, list.size());
    std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(cut), list.end(),
                      [](const ToolUsage& x, const ToolUsage& y) {
                        if (x.Count != y.Count) return x.Count > y.Count;
                        return x.Name < y.Name;
                      });
    list.resize(cut);
    a.TopTools = std::move(list);
  }

  // Sessions: highest cost first, equal costs in input order.
  {
    std::vector<std::size_t> order(n);
    for (std::size_t k = 0; k < n; ++k) order[k] = k;
    const std::size_t keep = std::min<std::size_t>(10, n);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                      [&](std::size_t x, std::size_t y) {
                        if (costs[x] != costs[y]) return costs[x] > costs[y];
                        return x < y;
                      });
    auto& list = a.TopSessions.emplace();
    list.reserve(keep);
    for (std::size_t k = 0; k < keep; ++k) list.push_back(internal::Summarize(*sessions[order[k]], costs[order[k]]));
  }

  // Models: highest cost first, equal costs by name.
  std::sort(models.begin(), models.end(), [](const ModelUsage& x, const ModelUsage& y) {
    if (x.Cost != y.Cost) return x.Cost > y.Cost;
    return x.Model < y.Model;
  });
  a.ModelBreakdown = std::move(models);

  const std::size_t dayCount = a.DailyUsage ? a.DailyUsage->size() : 0;
  a.Trends.AvgSessionCost = totalCost / static_cast<double>(n);
  if (dayCount > 0) a.Trends.AvgDailyCost = totalCost / static_cast<double>(dayCount);
  a.Trends.CostTrend = ComputeCostTrend(a.DailyUsage ? *a.DailyUsage : std::vector<DailyUsage>{});
  if (dayCount > 0) {
    const std::size_t last = std::min<std::size_t>(7, dayCount);
    double sum = 0;
    for (std::size_t k = dayCount - last; k < dayCount; ++k) sum += (*a.DailyUsage)[k].Cost;
    a.CostEstimate.ProjectedMonthly = sum / static_cast<double>(last) * 30;
  }

  if (cacheRateCount > 0) ctxm.AvgCacheHitRate = cacheRateSum / static_cast<double>(cacheRateCount);
  ctxm.AvgContextSize = (tok.Usage.InputTokens + tok.Usage.OutputTokens + tok.Usage.CacheReadInputTokens + tok.Usage.CacheCreationInputTokens) /
                        static_cast<std::int64_t>(n);
  ctxm.AvgMessagesPerSession = static_cast<double>(a.TotalMessages) / static_cast<double>(n);

  auto& depth = ctxm.SessionDepthBreakdown.emplace();
  for (const DepthBucket& b : buckets) {
    SessionDepthBucket& out = depth.emplace_back();
    out.Label = b.label;
    out.Count = b.count;
    if (b.count > 0) {
      out.AvgCost = b.cost / static_cast<double>(b.count);
      out.AvgTokens = b.tokens / b.count;
    }
  }

  // Percentiles need three order statistics, not a full sort.
  {
    const std::size_t k = n;
    auto at = [&](std::size_t idx) {
      idx = std::min(idx, k - 1);
      std::nth_element(sessionTokens.begin(), sessionTokens.begin() + static_cast<std::ptrdiff_t>(idx),
                       sessionTokens.end());
      return sessionTokens[idx];
    };
    ctxm.MedianSessionTokens = at(k / 2);
    ctxm.P90SessionTokens = at(static_cast<std::size_t>(0.9 * static_cast<double>(k)));
    ctxm.P99SessionTokens = at(static_cast<std::size_t>(0.99 * static_cast<double>(k)));
  }

  if (accCount[0] > 0) {
    auto& points = ctxm.TokenAccumulation.emplace();
    for (std::size_t k = 0; k < kAccumPositions && accCount[k] > 0; ++k) {
      points.push_back({static_cast<std::int64_t>(k + 1), accInput[k] / accCount[k],
                        accCache[k] / accCount[k], accCount[k]});
    }
  }

  a.CostEstimate.Label = "API Equivalent";
  const double daysOr1 = dayCount == 0 ? 1.0 : static_cast<double>(dayCount);

  a.OperationCosts = internal::ComputeOperationCosts(a.TopTools ? *a.TopTools : std::vector<ToolUsage>{},
                                                     totalCost);
  {
    std::vector<internal::ProjectModels> pm;
    pm.reserve(projects.size());
    for (ProjectAcc& p : projects) pm.push_back(std::move(p.models));
    a.ModelRecommendations = internal::ComputeModelRecommendations(pm);
  }

  // Providers keep the order in which they first appear.
  double monthly = 0;
  for (ProviderUsage& p : providers) {
    ResolvedPlan rp = ResolveProviderPlan(p.Provider, plan, providerPlans.get());
    p.PlanName = std::move(rp.Name);
    p.PlanCost = rp.MonthlyCost;
    if (p.PlanCost > 0) p.ValueMultiplier = p.Cost / (p.PlanCost * daysOr1 / 30);
    monthly += rp.MonthlyCost;
  }
  a.ProviderBreakdown = std::move(providers);
  if (monthly == 0) monthly = plan.MonthlyCost;

  PlanInfo& pi = a.Plan;
  pi.Name = plan.Name;
  pi.MonthlyCost = monthly;
  pi.APIEquivalent = totalCost;
  pi.DaysInPeriod = static_cast<std::int64_t>(daysOr1);
  pi.CostPerDay = monthly / 30;
  pi.APIPerDay = totalCost / daysOr1;
  if (monthly > 0) {
    pi.ValueMultiplier = totalCost / (daysOr1 * monthly / 30);
    pi.SavingsVsAPI = totalCost - daysOr1 * monthly / 30;
  }

  log::Info("analysis complete", {{"sessions", a.TotalSessions},
                                  {"api_equivalent", sprintf("$%.2f", totalCost)},
                                  {"plan", plan.Name},
                                  {"plan_cost", sprintf("$%.2f/mo", monthly)},
                                  {"value_multiplier", sprintf("%.1fx", pi.ValueMultiplier)}});

  a.AgenticSummary = internal::ComputeAgenticSummary(sessions, costs);
  a.SubagentStats = internal::ComputeSubagentAnalytics(sessions, costs, calc);
  return a;
}

std::vector<SessionSummary> SessionAnalyzer::GetAllSessionSummaries(const std::vector<Session>& sessions) const {
  const auto refs = internal::RefsOf(sessions);
  return GetAllSessionSummaries(SessionRefs(refs));
}

std::vector<SessionSummary> SessionAnalyzer::GetAllSessionSummaries(SessionRefs sessions) const {
  std::vector<SessionSummary> out;
  out.reserve(sessions.size());
  for (const Session* s : sessions) {
    SessionSummary& r = out.emplace_back(internal::Summarize(*s, calc_->CalculateSession(*s)));
    r.SessionType = ClassifySession(*s);
  }
  return out;
}

std::optional<SessionSummary> SessionAnalyzer::FindSession(const std::vector<Session>& sessions,
                                                           std::string_view id) const {
  for (const Session& s : sessions) {
    if (s.ID == id) return internal::Summarize(s, calc_->CalculateSession(s));
  }
  return std::nullopt;
}

std::optional<SessionSummary> SessionAnalyzer::FindSession(SessionRefs sessions, std::string_view id) const {
  for (const Session* s : sessions) {
    if (s->ID == id) return internal::Summarize(*s, calc_->CalculateSession(*s));
  }
  return std::nullopt;
}

}  // namespace pellomar::analyzer
