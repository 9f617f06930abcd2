#include "analyzer/analyzer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>

#include "analyzer/classifier.h"
#include "analyzer/internal.h"
#include "analyzer/spend_internal.h"
#include "common/log.h"
#include "common/parallel.h"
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
  r.Duration = s.Duration;
  r.Messages = s.MessageCount;
  r.Usage = parser::UsageWithRuns(s);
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

// Sets the bit of an id; true when it was not set yet.
bool markOnce(std::vector<std::uint64_t>& bits, std::size_t id) {
  if (bits.size() <= id / 64) bits.resize(id / 64 + 1);
  const std::uint64_t bit = std::uint64_t{1} << (id % 64);
  if ((bits[id / 64] & bit) != 0) return false;
  bits[id / 64] |= bit;
  return true;
}

// One tool in one project.
struct ProjectTool {
  std::int64_t count = 0;
  std::int64_t sessions = 0;
  std::vector<std::uint64_t> sessionIDs;  // by the project's own id index
};

struct ProjectAcc {
  internal::ProjectModels models;  // also holds the project key, sessions and cost
  std::int64_t totalTokens = 0;
  std::unordered_map<std::size_t, ProjectTool> tools;  // by index into the tool rows
  // The distinct ids of the project's sessions that used a tool: indexed
  // per project, so that its tools' bits span its own sessions only.
  ViewMap<std::size_t> toolSessionIDs;
};

struct ToolAcc {
  std::string_view name;
  std::int64_t count = 0;
  // One bit per distinct id (by its index) that used the tool: a set's node
  // per session and tool cost more than the rest of the count.
  std::vector<std::uint64_t> sessionIDs;
  std::int64_t sessions = 0;
};

struct DayAcc {
  DailyUsage row;
  std::size_t week = 0;  // index into the week rows
};

struct ModelAcc {
  ModelUsage row;
  std::size_t lastSession = SIZE_MAX;  // so that a session counts once per model
};

struct DepthBucket {
  std::string_view label;
  std::int64_t lo, hi;
  std::int64_t count = 0;
  double cost = 0;
  std::int64_t tokens = 0;
};

constexpr std::size_t kAccumPositions = 100;

// Messages one worker should have before another is started: below this the
// thread start costs more than the pricing it takes over.
constexpr std::size_t kMessagesPerWorker = 16384;

// Calls f(i) for each session index in `order`, spread over the processors
// when those sessions hold enough messages (so a few small ones start no
// thread); f must write only to index i's own results. Sessions differ in
// size by orders of magnitude, so the largest go first and no worker is left
// with a big one at the end. The analysis cannot stand without a session, so
// a failure (memory ran out) goes on as the exception it is on one thread, to
// the caller's guard (the refresh turns it into an error).
template <typename F>
void forEachSession(SessionRefs sessions, std::vector<std::size_t> order, F f) {
  const std::size_t n = order.size();
  if (n == 0) return;
  std::size_t messages = 0;
  for (const std::size_t i : order) messages += sessions[i]->Messages.size();
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return sessions[x]->Messages.size() > sessions[y]->Messages.size();
  });
  const std::size_t wanted = std::max<std::size_t>(1, messages / kMessagesPerWorker);
  const std::size_t perWorker = (n + wanted - 1) / wanted;
  if (auto st = ParallelForEach(n, {.items_per_worker = perWorker}, [&](std::size_t k) { f(order[k]); }); !st) {
    throw std::runtime_error(st.error().Message());
  }
}

template <typename F>
void forEachSession(SessionRefs sessions, F f) {
  std::vector<std::size_t> all(sessions.size());
  for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
  forEachSession(sessions, std::move(all), f);
}

// What one session alone yields, with what it was worked out from: a later
// analysis takes it for a session that holds the same message block and
// equal values in the other fields read here (model, reviewed model,
// usage, each run's model, usage and usage by model). None of it depends on the plan; the calculator is the
// analyzer's own for its whole life.
struct SessionProducts {
  // Held, so that while the products are kept no other block can take its
  // address.
  parser::MessageList messages;
  std::string model;
  parser::TokenUsage usage;
  std::string reviewedModel;
  // Each run's model, usage and usage by model; the last holds the texts
  // the run shares view.
  struct Run {
    std::string model;
    parser::TokenUsage usage;
    std::vector<parser::UsageAtModel> byModel;
  };
  std::vector<Run> runs;

  // The model views point into the messages' interned names or into the
  // texts above, not into the session.
  SpendSplit shares;
  internal::Verdict verdict;
  double ownCost = 0;  // without the runs; worked out for sessions with runs only
  // The running input and cache-read sums over the first messages.
  std::vector<std::pair<std::int64_t, std::int64_t>> sums;
};
using Products = std::shared_ptr<const SessionProducts>;

Products workOut(const Session& s, const CostCalculator& calc) {
  auto p = std::make_shared<SessionProducts>();
  calc.SplitSpend(s, p->shares, s.Subagents.empty() ? nullptr : &p->ownCost);
  p->sums.resize(std::min(kAccumPositions, s.Messages.size()));
  std::int64_t runInput = 0, runCache = 0;
  for (std::size_t k = 0; k < p->sums.size(); ++k) {
    const parser::TokenUsage& mu = s.Messages[k].Usage;
    runInput = SatAdd(runInput, mu.InputTokens);
    runCache = SatAdd(runCache, mu.CacheReadInputTokens);
    p->sums[k] = {runInput, runCache};
  }
  p->verdict = internal::Judge(s);
  p->messages = s.Messages;
  // A list that handed out writable elements copies itself: such a copy
  // would never be matched, so none is kept.
  if (!p->messages.SharesWith(s.Messages)) p->messages = {};
  p->model = s.Model;
  p->usage = s.Usage;
  p->runs.reserve(s.Subagents.size());
  p->reviewedModel = s.ReviewedModel;
  for (const parser::SubagentInfo& run : s.Subagents) p->runs.push_back({run.Model, run.Usage, run.UsageByModel});
  // A share named by the session or a run views that text, which goes with
  // the session: it is pointed at the kept copy instead.
  for (ModelSpend& m : p->shares) {
    if (m.Model.data() == s.Model.data()) m.Model = p->model;
    for (std::size_t r = 0; r < s.Subagents.size(); ++r) {
      if (m.Model.data() == s.Subagents[r].Model.data()) m.Model = p->runs[r].model;
    }
  }
  return p;
}

bool madeFrom(const SessionProducts& p, const Session& s) {
  if (!p.messages.SharesWith(s.Messages) || p.model != s.Model || p.usage != s.Usage ||
      p.reviewedModel != s.ReviewedModel || p.runs.size() != s.Subagents.size()) {
    return false;
  }
  for (std::size_t r = 0; r < p.runs.size(); ++r) {
    const parser::SubagentInfo& run = s.Subagents[r];
    if (p.runs[r].model != run.Model || p.runs[r].usage != run.Usage || p.runs[r].byModel != run.UsageByModel) {
      return false;
    }
  }
  return true;
}

// The products of one analysis, found by the address of a session's block.
class KeptProducts {
 public:
  explicit KeptProducts(std::vector<Products> products) : products_(std::move(products)) {
    by_block_.reserve(products_.size());
    for (std::size_t i = 0; i < products_.size(); ++i) {
      if (!products_[i]->messages.empty()) by_block_.emplace_back(products_[i]->messages.begin(), i);
    }
    std::sort(by_block_.begin(), by_block_.end(), byAddress);
  }

  // Null when the session is new or changed since.
  Products Find(const Session& s) const {
    if (s.Messages.empty()) return nullptr;
    const parser::Message* block = s.Messages.begin();
    auto it = std::lower_bound(by_block_.begin(), by_block_.end(), Entry{block, 0}, byAddress);
    for (; it != by_block_.end() && it->first == block; ++it) {
      if (madeFrom(*products_[it->second], s)) return products_[it->second];
    }
    return nullptr;
  }

 private:
  using Entry = std::pair<const parser::Message*, std::size_t>;
  static bool byAddress(const Entry& x, const Entry& y) { return std::less<>{}(x.first, y.first); }

  std::vector<Products> products_;
  std::vector<Entry> by_block_;
};

// Every session's items in one block, session i's at [at[i], at[i + 1]):
// workers fill their own sessions' items without allocating, and the fold
// reads them in order without fetching the records they came from again.
template <typename T>
struct PerSession {
  std::vector<T> items;
  std::vector<std::size_t> at;

  template <typename Count>
  void Size(SessionRefs sessions, Count count) {
    at.assign(sessions.size() + 1, 0);
    for (std::size_t i = 0; i < sessions.size(); ++i) at[i + 1] = at[i] + count(*sessions[i]);
    items.resize(at.back());
  }
  std::span<T> Of(std::size_t i) { return {items.data() + at[i], at[i + 1] - at[i]}; }
};

// A date's calendar fields as one number, for the day index.
std::int64_t dayKey(const CivilTime& c) { return (static_cast<std::int64_t>(c.year) * 100 + c.month) * 100 + c.day; }

// "2006-01-02" from calendar fields (short enough to stay off the heap).
std::string dateText(const CivilTime& c) { return sprintf("%04d-%02d-%02d", c.year, c.month, c.day); }

// Highest cost first, equal costs by name: the order of the cost rankings.
template <typename T>
bool dearerThenByName(double costX, const T& nameX, double costY, const T& nameY) {
  if (costX != costY) return costX > costY;
  return nameX < nameY;
}

// Most calls first, equal counts by name.
bool moreCalls(const ToolUsage& x, const ToolUsage& y) {
  if (x.Count != y.Count) return x.Count > y.Count;
  return x.Name < y.Name;
}

// One analysis: the working state of its single pass over the sessions and
// the steps that turn that state into the record. A session's spend (its
// messages each at its model, and its runs) is worked out once, in the pass.
class Analysis {
 public:
  // `kept` holds, per session, the products of an earlier analysis or null.
  Analysis(SessionRefs sessions, const CostCalculator& calc, const PlanConfig& plan,
           const ProviderPlanMap* providerPlans, std::vector<Products> kept)
      : sessions_(sessions),
        calc_(calc),
        plan_(plan),
        provider_plans_(providerPlans),
        costs_(sessions.size()),
        verdicts_(sessions.size()),
        own_costs_(sessions.size()),
        session_tokens_(sessions.size()),
        products_(std::move(kept)),
        usages_(sessions.size()) {}

  void PriceSessions();
  void CountSessions();
  void ListDaysAndWeeks();
  void ListTopProjects();
  void ListTopTools();
  void ListTopSessions();
  void ListModels();
  void ComputeTrends();
  void ComputeContext();
  void ComputeOperationsAndAdvice();
  void ComputePlans();
  void LogSummary() const;
  void ComputeSessionTypesAndRuns();
  Analytics Take() { return std::move(a_); }
  std::vector<Products> TakeProducts() { return std::move(products_); }

 private:
  void takeProducts(std::size_t i);
  void addSpend(std::size_t i);
  void addDay(const Session& s, const parser::TokenUsage& u, double cost);
  void addProjectAndTools(std::size_t i, const Session& s, std::int64_t total, const parser::TokenUsage& u,
                          double cost);
  void addProvider(const Session& s, const parser::TokenUsage& u, double cost);
  void addContext(std::size_t i, const Session& s, const parser::TokenUsage& u, std::int64_t total, double cost);
  std::size_t dayCount() const { return a_.DailyUsage ? a_.DailyUsage->size() : 0; }
  double daysOr1() const { return dayCount() == 0 ? 1.0 : static_cast<double>(dayCount()); }

  SessionRefs sessions_;
  const CostCalculator& calc_;
  const PlanConfig& plan_;
  const ProviderPlanMap* provider_plans_;
  Analytics a_;

  std::vector<double> costs_;
  std::vector<internal::Verdict> verdicts_;
  std::vector<double> own_costs_;
  std::vector<std::int64_t> session_tokens_;
  std::vector<Products> products_;
  std::vector<parser::TokenUsage> usages_;  // with the runs
  // Each session's tool counts, in name order: a walk of the map's nodes is
  // a cache miss for each.
  PerSession<std::pair<std::string_view, std::int64_t>> tools_;
  std::unordered_map<std::int64_t, std::size_t> day_index_;
  std::vector<DayAcc> days_;
  std::unordered_map<std::string, std::size_t> week_index_;
  std::vector<WeeklyData> weeks_;
  ViewMap<std::size_t> project_index_;
  std::vector<ProjectAcc> projects_;
  // A name is hashed once per session that uses it, an id once per session.
  ViewMap<std::size_t> tool_index_;
  std::vector<ToolAcc> tool_totals_;
  ViewMap<std::size_t> id_index_;
  ViewMap<std::size_t> model_index_;
  std::vector<ModelAcc> models_;
  ViewMap<std::size_t> provider_index_;
  std::vector<ProviderUsage> providers_;
  double monthly_ = 0;
  double cache_rate_sum_ = 0;
  std::int64_t cache_rate_count_ = 0;
  std::array<DepthBucket, 5> buckets_ = {{
      {"1-10 msgs", 1, 10},
      {"11-50 msgs", 11, 50},
      {"51-100 msgs", 51, 100},
      {"101-500 msgs", 101, 500},
      {"500+ msgs", 501, 99999},
  }};
  std::array<std::int64_t, kAccumPositions> acc_input_{}, acc_cache_{}, acc_count_{};
};

// The work of one session alone: its spend split by model and its verdict
// (judged while pricing has its messages in cache), in parallel for the
// sessions the last analysis did not see as they are. The sums over sessions
// are left to CountSessions, which adds them in input order.
void Analysis::PriceSessions() {
  tools_.Size(sessions_, [](const Session& s) { return s.ToolCalls.size(); });
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    if (products_[i] == nullptr) {
      todo.push_back(i);
    } else {
      takeProducts(i);
    }
  }
  forEachSession(sessions_, std::move(todo), [this](std::size_t i) {
    products_[i] = workOut(*sessions_[i], calc_);
    takeProducts(i);
  });
}

void Analysis::CountSessions() {
  a_.TotalSessions = static_cast<std::int64_t>(sessions_.size());
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    const Session& s = *sessions_[i];
    addSpend(i);
    const double cost = costs_[i];
    const parser::TokenUsage& u = usages_[i];
    const std::int64_t total = session_tokens_[i];
    a_.TotalMessages += s.MessageCount;
    a_.TotalTokens.Usage += u;
    a_.CostEstimate.TotalUSD += cost;
    addDay(s, u, cost);
    addProjectAndTools(i, s, total, u, cost);
    addProvider(s, u, cost);
    addContext(i, s, u, total, cost);
  }
  a_.TotalTokens.EstimatedCost = a_.CostEstimate.TotalUSD;
}

void Analysis::takeProducts(std::size_t i) {
  const Session& s = *sessions_[i];
  std::copy(s.ToolCalls.begin(), s.ToolCalls.end(), tools_.Of(i).begin());
  verdicts_[i] = products_[i]->verdict;
  own_costs_[i] = products_[i]->ownCost;
  // Every spend figure counts the session's runs.
  usages_[i] = parser::UsageWithRuns(s);
  session_tokens_[i] = usages_[i].Total();
}

// The session's cost, and its usage and cost under each model it used.
void Analysis::addSpend(std::size_t i) {
  double cost = 0;
  for (const ModelSpend& share : products_[i]->shares) {
    cost += share.Cost;
    const std::string_view key = share.Model.empty() ? std::string_view("unknown") : share.Model;
    auto [it, inserted] = model_index_.try_emplace(key, models_.size());
    if (inserted) models_.emplace_back().row.Model = key;
    ModelAcc& m = models_[it->second];
    if (m.lastSession != i) {
      m.lastSession = i;
      ++m.row.Sessions;
    }
    m.row.Usage += share.Usage;
    m.row.Cost += share.Cost;
  }
  costs_[i] = cost;
}

void Analysis::addDay(const Session& s, const parser::TokenUsage& u, double cost) {
  if (s.StartTime.IsZero()) return;
  // Calendar fields in the offset the start time carries.
  const CivilTime c = s.StartTime.Civil();
  auto [it, inserted] = day_index_.try_emplace(dayKey(c), days_.size());
  const std::size_t d = it->second;
  if (inserted) {
    DayAcc& day = days_.emplace_back();
    day.row.Date = dateText(c);
    // One date lies in one ISO week, so the week is worked out per date.
    const auto [isoYear, isoWeek] = s.StartTime.ISOWeek();
    std::string week = sprintf("%d-W%02d", isoYear, isoWeek);
    auto [w, newWeek] = week_index_.try_emplace(week, weeks_.size());
    if (newWeek) weeks_.push_back({std::move(week), 0, 0, 0});
    day.week = w->second;
  }
  DailyUsage& row = days_[d].row;
  ++row.Sessions;
  row.Messages += s.MessageCount;
  row.Usage += u;
  row.Cost += cost;
  WeeklyData& week = weeks_[days_[d].week];
  week.Cost += cost;
  ++week.Sessions;
  week.Messages += s.MessageCount;
  ++a_.HourlyDistribution[static_cast<std::size_t>(c.hour)];
}

void Analysis::addProjectAndTools(std::size_t i, const Session& s, std::int64_t total, const parser::TokenUsage& u,
                                  double cost) {
  const std::string_view projectKey = keyOr(s.Project, "unknown");
  const std::string_view modelKey = keyOr(s.Model, "unknown");
  auto [it, inserted] = project_index_.try_emplace(projectKey, projects_.size());
  if (inserted) projects_.emplace_back().models.project = projectKey;
  ProjectAcc& p = projects_[it->second];
  ++p.models.sessions;
  p.models.messages += s.MessageCount;
  p.models.usage += u;
  p.models.cost += cost;
  p.totalTokens = SatAdd(p.totalTokens, total);
  auto m =
      std::find_if(p.models.models.begin(), p.models.models.end(), [&](const auto& e) { return e.first == modelKey; });
  if (m == p.models.models.end()) {
    p.models.models.emplace_back(modelKey, 1);
  } else {
    ++m->second;
  }
  const auto toolsUsed = tools_.Of(i);
  if (toolsUsed.empty()) return;
  const std::size_t id = id_index_.try_emplace(s.ID, id_index_.size()).first->second;
  const std::size_t localID = p.toolSessionIDs.try_emplace(s.ID, p.toolSessionIDs.size()).first->second;
  for (const auto& [name, count] : toolsUsed) {
    auto [at, newTool] = tool_index_.try_emplace(name, tool_totals_.size());
    if (newTool) tool_totals_.emplace_back().name = name;
    ProjectTool& pt = p.tools[at->second];
    pt.count += count;
    if (markOnce(pt.sessionIDs, localID)) ++pt.sessions;
    ToolAcc& t = tool_totals_[at->second];
    t.count += count;
    if (markOnce(t.sessionIDs, id)) ++t.sessions;
  }
}

void Analysis::addProvider(const Session& s, const parser::TokenUsage& u, double cost) {
  const std::string_view providerKey = keyOr(s.Provider, "claude");
  auto [it, inserted] = provider_index_.try_emplace(providerKey, providers_.size());
  if (inserted) providers_.emplace_back().Provider = providerKey;
  ProviderUsage& p = providers_[it->second];
  ++p.Sessions;
  p.Messages += s.MessageCount;
  p.TotalTokens = SatAdd(p.TotalTokens, SatAdd(u.InputTokens, u.OutputTokens));
  p.Cost += cost;
}

// Cache hit rate, depth bucket and the running sums of the first messages.
void Analysis::addContext(std::size_t i, const Session& s, const parser::TokenUsage& u, std::int64_t total,
                          double cost) {
  ContextMetrics& ctxm = a_.ContextEfficiency;
  const std::int64_t denom = SatAdd(SatAdd(u.InputTokens, u.CacheReadInputTokens), u.CacheCreationInputTokens);
  if (denom > 0) {
    const double rate = static_cast<double>(u.CacheReadInputTokens) / static_cast<double>(denom);
    cache_rate_sum_ += rate;
    ++cache_rate_count_;
    if (rate < 0.5) {
      ctxm.ContextBloatSessions.push_back(s.ID);
      ctxm.WastedTokens = SatAdd(ctxm.WastedTokens, u.CacheCreationInputTokens);
    }
  }

  for (DepthBucket& b : buckets_) {
    if (s.MessageCount >= b.lo && s.MessageCount <= b.hi) {
      ++b.count;
      b.cost += cost;
      b.tokens = SatAdd(b.tokens, total);
      break;
    }
  }

  const auto& sums = products_[i]->sums;
  for (std::size_t k = 0; k < sums.size(); ++k) {
    const auto& [runInput, runCache] = sums[k];
    acc_input_[k] = SatAdd(acc_input_[k], runInput);
    acc_cache_[k] = SatAdd(acc_cache_[k], runCache);
    ++acc_count_[k];
  }
}

// Day and week rows, by their text (text order is date order).
void Analysis::ListDaysAndWeeks() {
  std::sort(days_.begin(), days_.end(), [](const DayAcc& x, const DayAcc& y) { return x.row.Date < y.row.Date; });
  if (days_.empty()) return;
  auto& list = a_.DailyUsage.emplace();
  list.reserve(days_.size());
  for (DayAcc& d : days_) {
    a_.CostEstimate.ByDay.emplace(d.row.Date, d.row.Cost);
    list.push_back(std::move(d.row));
  }
  std::sort(weeks_.begin(), weeks_.end(), [](const WeeklyData& x, const WeeklyData& y) { return x.Week < y.Week; });
  a_.Trends.WeeklySpend = std::move(weeks_);
}

void Analysis::ListTopProjects() {
  std::vector<std::size_t> order(projects_.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  internal::KeepTop(order, 20, [&](std::size_t x, std::size_t y) {
    const auto& px = projects_[x].models;
    const auto& py = projects_[y].models;
    return dearerThenByName(px.cost, px.project, py.cost, py.project);
  });
  auto& list = a_.TopProjects.emplace();
  list.reserve(order.size());
  for (const std::size_t k : order) {
    const ProjectAcc& p = projects_[k];
    ProjectUsage& u = list.emplace_back();
    u.Project = p.models.project;
    u.Sessions = p.models.sessions;
    u.Messages = p.models.messages;
    u.TotalTokens = p.totalTokens;
    u.Cost = p.models.cost;
    if (p.tools.empty()) continue;
    std::vector<ToolUsage> pt;
    pt.reserve(p.tools.size());
    for (const auto& [tool, row] : p.tools) {
      pt.push_back({std::string(tool_totals_[tool].name), row.count, row.sessions, 0, 0});
    }
    internal::KeepTop(pt, 10, moreCalls);
    u.TopTools = std::move(pt);
  }
}

void Analysis::ListTopTools() {
  if (tool_totals_.empty()) return;
  std::vector<ToolUsage> list;
  list.reserve(tool_totals_.size());
  for (const ToolAcc& t : tool_totals_) {
    list.push_back({std::string(t.name), t.count, t.sessions, 0, 0});
  }
  internal::KeepTop(list, 20, moreCalls);
  a_.TopTools = std::move(list);
}

// Highest cost first, equal costs in input order.
void Analysis::ListTopSessions() {
  std::vector<std::size_t> order(sessions_.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  internal::KeepTop(order, 10, [&](std::size_t x, std::size_t y) {
    if (costs_[x] != costs_[y]) return costs_[x] > costs_[y];
    return x < y;
  });
  auto& list = a_.TopSessions.emplace();
  list.reserve(order.size());
  for (const std::size_t k : order) list.push_back(internal::Summarize(*sessions_[k], costs_[k]));
}

// Every model, highest cost first, equal costs by name.
void Analysis::ListModels() {
  auto& list = a_.ModelBreakdown.emplace();
  list.reserve(models_.size());
  for (ModelAcc& m : models_) {
    a_.CostEstimate.ByModel.emplace(m.row.Model, m.row.Cost);
    list.push_back(std::move(m.row));
  }
  std::sort(list.begin(), list.end(), [](const ModelUsage& x, const ModelUsage& y) {
    return dearerThenByName(x.Cost, x.Model, y.Cost, y.Model);
  });
}

void Analysis::ComputeTrends() {
  const double totalCost = a_.CostEstimate.TotalUSD;
  const std::size_t days = dayCount();
  a_.Trends.AvgSessionCost = totalCost / static_cast<double>(sessions_.size());
  a_.Trends.CostTrend = ComputeCostTrend(a_.DailyUsage ? *a_.DailyUsage : std::vector<DailyUsage>{});
  a_.CostEstimate.Label = "API Equivalent";
  if (days == 0) return;
  a_.Trends.AvgDailyCost = totalCost / static_cast<double>(days);
  const std::size_t last = std::min<std::size_t>(7, days);
  double sum = 0;
  for (std::size_t k = days - last; k < days; ++k) sum += (*a_.DailyUsage)[k].Cost;
  a_.CostEstimate.ProjectedMonthly = sum / static_cast<double>(last) * 30;
}

void Analysis::ComputeContext() {
  ContextMetrics& ctxm = a_.ContextEfficiency;
  const std::size_t n = sessions_.size();
  if (cache_rate_count_ > 0) ctxm.AvgCacheHitRate = cache_rate_sum_ / static_cast<double>(cache_rate_count_);
  ctxm.AvgContextSize = a_.TotalTokens.Usage.Total() / static_cast<std::int64_t>(n);
  ctxm.AvgMessagesPerSession = static_cast<double>(a_.TotalMessages) / static_cast<double>(n);

  auto& depth = ctxm.SessionDepthBreakdown.emplace();
  for (const DepthBucket& b : buckets_) {
    SessionDepthBucket& out = depth.emplace_back();
    out.Label = b.label;
    out.Count = b.count;
    if (b.count > 0) {
      out.AvgCost = b.cost / static_cast<double>(b.count);
      out.AvgTokens = b.tokens / b.count;
    }
  }

  // Percentiles need three order statistics, not a full sort.
  auto at = [&](std::size_t idx) {
    idx = std::min(idx, n - 1);
    std::nth_element(session_tokens_.begin(), session_tokens_.begin() + static_cast<std::ptrdiff_t>(idx),
                     session_tokens_.end());
    return session_tokens_[idx];
  };
  ctxm.MedianSessionTokens = at(n / 2);
  ctxm.P90SessionTokens = at(static_cast<std::size_t>(0.9 * static_cast<double>(n)));
  ctxm.P99SessionTokens = at(static_cast<std::size_t>(0.99 * static_cast<double>(n)));

  if (acc_count_[0] == 0) return;
  auto& points = ctxm.TokenAccumulation.emplace();
  for (std::size_t k = 0; k < kAccumPositions && acc_count_[k] > 0; ++k) {
    points.push_back({static_cast<std::int64_t>(k + 1), acc_input_[k] / acc_count_[k], acc_cache_[k] / acc_count_[k],
                      acc_count_[k]});
  }
}

void Analysis::ComputeOperationsAndAdvice() {
  a_.OperationCosts =
      internal::ComputeOperationCosts(a_.TopTools ? *a_.TopTools : std::vector<ToolUsage>{}, a_.CostEstimate.TotalUSD);
  std::vector<internal::ProjectModels> pm;
  pm.reserve(projects_.size());
  for (ProjectAcc& p : projects_) pm.push_back(std::move(p.models));
  a_.ModelRecommendations = internal::ComputeModelRecommendations(pm);
}

// Spend over the plan's cost for the period. A plan cost that vanishes (or
// overflowed) gives no meaningful ratio: 0 rather than an infinity.
double overPlan(double cost, double planForPeriod) {
  constexpr double kTiniestPlanCost = 1e-9;
  if (!std::isfinite(planForPeriod) || planForPeriod < kTiniestPlanCost) return 0;
  return internal::Finite(cost / planForPeriod);
}

// Providers keep the order in which they first appear; the plan block sums
// their plans.
void Analysis::ComputePlans() {
  const double days = daysOr1();
  for (ProviderUsage& p : providers_) {
    ResolvedPlan rp = ResolveProviderPlan(p.Provider, plan_, provider_plans_);
    p.PlanName = std::move(rp.Name);
    p.PlanCost = internal::Finite(rp.MonthlyCost);
    if (p.PlanCost > 0) p.ValueMultiplier = overPlan(p.Cost, p.PlanCost * days / 30);
    monthly_ = internal::Finite(monthly_ + p.PlanCost);
  }
  a_.ProviderBreakdown = std::move(providers_);
  if (monthly_ == 0) monthly_ = internal::Finite(plan_.MonthlyCost);

  const double totalCost = a_.CostEstimate.TotalUSD;
  PlanInfo& pi = a_.Plan;
  pi.Name = plan_.Name;
  pi.MonthlyCost = monthly_;
  pi.APIEquivalent = totalCost;
  pi.DaysInPeriod = static_cast<std::int64_t>(days);
  pi.CostPerDay = monthly_ / 30;
  pi.APIPerDay = totalCost / days;
  if (monthly_ > 0) {
    pi.ValueMultiplier = overPlan(totalCost, days * monthly_ / 30);
    pi.SavingsVsAPI = internal::Finite(totalCost - days * monthly_ / 30);
  }
}

void Analysis::LogSummary() const {
  log::Info("analysis complete", {{"sessions", a_.TotalSessions},
                                  {"api_equivalent", sprintf("$%.2f", a_.CostEstimate.TotalUSD)},
                                  {"plan", plan_.Name},
                                  {"plan_cost", sprintf("$%.2f/mo", monthly_)},
                                  {"value_multiplier", sprintf("%.1fx", a_.Plan.ValueMultiplier)}});
}

void Analysis::ComputeSessionTypesAndRuns() {
  a_.AgenticSummary = internal::ComputeAgenticSummary(sessions_, costs_, verdicts_);
  a_.SubagentStats = internal::ComputeSubagentAnalytics(sessions_, calc_, own_costs_);
}

}  // namespace

struct SessionAnalyzer::Memo {
  KeptProducts kept;
};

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
  WriterLock lock(mu_);
  plan_ = std::move(plan);
}

PlanConfig SessionAnalyzer::Plan() const {
  ReaderLock lock(mu_);
  return plan_;
}

void SessionAnalyzer::SetProviderPlans(ProviderPlanMap plans) {
  auto shared = plans.empty() ? nullptr : std::make_shared<const ProviderPlanMap>(std::move(plans));
  WriterLock lock(mu_);
  provider_plans_ = std::move(shared);
}

std::shared_ptr<const ProviderPlanMap> SessionAnalyzer::ProviderPlans() const {
  ReaderLock lock(mu_);
  return provider_plans_;
}

Analytics SessionAnalyzer::Analyze(const Context& ctx, const std::vector<Session>& sessions, Keep keep) const {
  const auto refs = internal::RefsOf(sessions);
  return Analyze(ctx, SessionRefs(refs), keep);
}

Analytics SessionAnalyzer::Analyze(const Context& /*ctx*/, SessionRefs sessions, Keep keep) const {
  // One consistent view of the plans for the whole analysis.
  PlanConfig plan;
  std::shared_ptr<const ProviderPlanMap> providerPlans;
  {
    ReaderLock lock(mu_);
    plan = plan_;
    providerPlans = provider_plans_;
  }
  if (sessions.empty()) {
    if (keep == Keep::kReadOnly) return {};
    // Nothing of the analysis before stays held.
    std::shared_ptr<const Memo> gone;
    MutexLock lock(memo_mu_);
    gone.swap(memo_);
    return {};
  }

  // The products of the last analysis for the sessions that are as they were.
  std::vector<Products> kept(sessions.size());
  {
    std::shared_ptr<const Memo> last;
    {
      MutexLock lock(memo_mu_);
      last = memo_;
    }
    if (last != nullptr) {
      for (std::size_t i = 0; i < sessions.size(); ++i) kept[i] = last->kept.Find(*sessions[i]);
    }
  }

  Analysis run(sessions, *calc_, plan, providerPlans.get(), std::move(kept));
  run.PriceSessions();
  run.CountSessions();
  run.ListDaysAndWeeks();
  run.ListTopProjects();
  run.ListTopTools();
  run.ListTopSessions();
  run.ListModels();
  run.ComputeTrends();
  run.ComputeContext();
  run.ComputeOperationsAndAdvice();
  run.ComputePlans();
  run.LogSummary();
  run.ComputeSessionTypesAndRuns();
  if (keep == Keep::kReadOnly) return run.Take();
  // The next analysis sees this one's products only: the blocks held for
  // sessions since gone are let go with the memo it replaces.
  auto next = std::make_shared<const Memo>(KeptProducts(run.TakeProducts()));
  {
    MutexLock lock(memo_mu_);
    memo_.swap(next);
  }
  return run.Take();
}

std::vector<SessionSummary> SessionAnalyzer::GetAllSessionSummaries(const std::vector<Session>& sessions) const {
  const auto refs = internal::RefsOf(sessions);
  return GetAllSessionSummaries(SessionRefs(refs));
}

std::vector<SessionSummary> SessionAnalyzer::GetAllSessionSummaries(SessionRefs sessions) const {
  std::vector<SessionSummary> out(sessions.size());
  forEachSession(sessions, [&](std::size_t i) {
    const Session& s = *sessions[i];
    out[i] = internal::Summarize(s, calc_->CalculateSessionWithRuns(s));
    out[i].SessionType = ClassifySession(s);
  });
  return out;
}

std::optional<SessionSummary> SessionAnalyzer::FindSession(const std::vector<Session>& sessions,
                                                           std::string_view id) const {
  for (const Session& s : sessions) {
    if (s.ID == id) return internal::Summarize(s, calc_->CalculateSessionWithRuns(s));
  }
  return std::nullopt;
}

std::optional<SessionSummary> SessionAnalyzer::FindSession(SessionRefs sessions, std::string_view id) const {
  for (const Session* s : sessions) {
    if (s->ID == id) return internal::Summarize(*s, calc_->CalculateSessionWithRuns(*s));
  }
  return std::nullopt;
}

}  // namespace pellomar::analyzer
