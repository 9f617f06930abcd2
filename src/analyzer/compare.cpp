#include "analyzer/compare.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "analyzer/pricing.h"
#include "analyzer/spend_internal.h"
#include "common/json_writer.h"
#include "common/strings.h"

namespace pellomar::analyzer {
namespace {

// The token counts of a model row, read only here.
const parser::TokenUsage& tokensOf(const ModelUsage& m) { return m.Usage; }

struct DisplayName {
  std::string_view key;
  std::string_view name;
};

// The tool keys (Windsurf, Aider, GitHub Copilot, Cline) never name an entry,
// since entries are keyed by model vendor; they are listed for completeness.
constexpr DisplayName kDisplayNames[] = {
    {"Anthropic", "Anthropic (Claude)"},
    {"OpenAI", "OpenAI (GPT/o-series)"},
    {"Google", "Google (Gemini)"},
    {"Cursor", "Cursor"},
    {"DeepSeek", "DeepSeek"},
    {"Mistral", "Mistral AI"},
    {"xAI", "xAI (Grok)"},
    {"Amazon", "Amazon (Nova)"},
    {"Windsurf", "Windsurf (Cascade)"},
    {"Aider", "Aider"},
    {"GitHub Copilot", "GitHub Copilot"},
    {"Cline", "Cline / Roo Code"},
};

std::string_view displayName(std::string_view key) {
  for (const DisplayName& d : kDisplayNames) {
    if (d.key == key) return d.name;
  }
  return key;
}

struct ModelAgg {
  std::int64_t sessions = 0;
  double cost = 0;
  parser::TokenUsage tokens;
};

struct VendorAgg {
  std::string_view key;
  double cost = 0;
  std::int64_t sessions = 0;
  std::int64_t messages = 0;
  parser::TokenUsage tokens;
  std::map<std::string_view, ModelAgg> models;  // byte order of the names
  internal::DayTable<std::int64_t> sessionsByDay;
};

VendorAgg* findVendor(std::vector<VendorAgg>& vendors, std::string_view key) {
  for (VendorAgg& v : vendors) {
    if (v.key == key) return &v;
  }
  return nullptr;
}

// Per session the vendor of its tool, remembered per distinct tool name:
// a session list holds only a handful of them, and sessions of one tool
// often come together, so the last one is tried first.
class VendorOfTool {
 public:
  explicit VendorOfTool(std::vector<VendorAgg>& vendors) : vendors_(vendors) {}

  VendorAgg* operator()(std::string_view provider) {
    if (provider.empty()) provider = "claude";  // Claude Code leaves it empty
    if (last_ < seen_.size() && internal::SameText(seen_[last_].first, provider)) return seen_[last_].second;
    for (last_ = 0; last_ < seen_.size(); ++last_) {
      if (internal::SameText(seen_[last_].first, provider)) return seen_[last_].second;
    }
    VendorAgg* v = findVendor(vendors_, ClassifyProviderName(provider));
    seen_.emplace_back(provider, v);
    return v;
  }

 private:
  std::vector<VendorAgg>& vendors_;
  std::vector<std::pair<std::string_view, VendorAgg*>> seen_;
  std::size_t last_ = 0;
};

// Per vendor, how many times the model rows count a session beyond once: a
// session that used two models of one vendor is in both rows. The models of
// a session are the ones the analysis priced it under.
class VendorRepeats {
 public:
  void Add(const parser::Session& s) {
    // Without messages or runs a session has one model.
    if (s.Messages.empty() && s.Subagents.empty()) return;
    calc().SplitModels(s, shares_);
    if (shares_.size() < 2) return;
    seen_.clear();
    for (const ModelSpend& share : shares_) {
      const std::string_view vendor = ClassifyProvider(share.Model.empty() ? "unknown" : share.Model);
      if (std::find(seen_.begin(), seen_.end(), vendor) == seen_.end()) {
        seen_.push_back(vendor);
      } else {
        ++repeats_[vendor];
      }
    }
  }
  const std::unordered_map<std::string_view, std::int64_t>& Counts() const { return repeats_; }

 private:
  // Only the models of each session count here, not their prices; the
  // table never changes, so one serves every comparison.
  static const CostCalculator& calc() {
    static const CostCalculator kCalc;
    return kCalc;
  }
  std::unordered_map<std::string_view, std::int64_t> repeats_;
  SpendSplit shares_;
  std::vector<std::string_view> seen_;
};

double share(double part, double whole) { return whole > 0 ? internal::Finite(part / whole * 100) : 0; }

ProviderComparisonEntry makeEntry(const VendorAgg& v, double total) {
  ProviderComparisonEntry e;
  e.Provider = std::string(v.key);
  e.DisplayName = std::string(displayName(v.key));
  e.TotalCost = v.cost;
  e.Sessions = v.sessions;
  e.Messages = v.messages;
  const auto sessions = static_cast<double>(v.sessions);
  const auto messages = static_cast<double>(v.messages);
  const auto in = static_cast<double>(v.tokens.InputTokens);
  const auto out = static_cast<double>(v.tokens.OutputTokens);
  const auto cacheRead = static_cast<double>(v.tokens.CacheReadInputTokens);
  const double cached = cacheRead + static_cast<double>(v.tokens.CacheCreationInputTokens);
  e.CostPerSession = internal::Finite(v.cost / sessions);
  e.CostPerMessage = messages < 1 ? 0 : internal::Finite(v.cost / messages);
  e.CostPer1KTokens = in + out < 1 ? 0 : internal::Finite(v.cost / (in + out) * 1000);
  e.AvgSessionLength = messages / sessions;
  e.CacheHitRate = cached < 1 ? 0 : cacheRead / cached * 100;
  e.InputTokens = v.tokens.InputTokens;
  e.OutputTokens = v.tokens.OutputTokens;
  e.OutputRatio = in + out < 1 ? 0 : out / (in + out) * 100;
  e.EfficiencyScore = ComputeEfficiency(e.CostPerSession, e.CacheHitRate, e.OutputRatio);
  e.CostShare = share(v.cost, total);

  for (const auto& [model, m] : v.models) {
    e.TopModels.emplace_back(model);
    e.ModelBreakdown.push_back({.Model = std::string(model),
                                .Sessions = m.sessions,
                                .Cost = m.cost,
                                .CostShare = internal::RoundTo(share(m.cost, v.cost), 10),
                                .InputTokens = m.tokens.InputTokens,
                                .OutputTokens = m.tokens.OutputTokens,
                                .CacheRead = m.tokens.CacheReadInputTokens});
  }
  // Ties keep the byte order of the names, so the listing is reproducible.
  std::stable_sort(e.ModelBreakdown.begin(), e.ModelBreakdown.end(),
                   [](const ProviderModelDetail& a, const ProviderModelDetail& b) { return a.Cost > b.Cost; });

  e.DailyCosts.reserve(v.sessionsByDay.size());
  for (const auto& [day, count] : v.sessionsByDay.Sorted()) {
    // An estimate from the day's session count, not a sum of real costs.
    e.DailyCosts.push_back({internal::DayText(day), internal::Finite(static_cast<double>(count) * e.CostPerSession)});
  }
  return e;
}

// "Other" gathers the models of no known vendor (and sessions without a
// model): no work can be moved to or from it, so it is never best or worst.
void recommend(ProviderComparison& c) {
  std::vector<const ProviderComparisonEntry*> vendors;
  for (const ProviderComparisonEntry& e : c.Providers) {
    if (e.Provider != "Other") vendors.push_back(&e);
  }
  if (vendors.size() < 2) return;
  const ProviderComparisonEntry& best = *vendors.front();
  const ProviderComparisonEntry& worst = *vendors.back();
  if (!(best.CostPerSession > 0 && worst.CostPerSession > 0)) return;
  const double ratio = worst.CostPerSession / best.CostPerSession;
  if (ratio < 1.5) return;
  c.Recommendation = best.DisplayName + " is " + FormatRatio(ratio) + "x more cost-efficient per session than " +
                     worst.DisplayName + ". Consider shifting routine work to " + best.DisplayName + ".";
  c.PotentialSaving =
      internal::Finite((worst.CostPerSession - best.CostPerSession) * static_cast<double>(worst.Sessions) * 0.3);
}

}  // namespace

std::string_view ClassifyProvider(std::string_view model) {
  struct Rule {
    std::string_view prefix;
    std::string_view vendor;
  };
  // Routed names ("openrouter/anthropic/...") first, then the plain prefixes
  // of the model the id names, as the price lookup reads it
  // ("x-ai/grok-code-fast-1", "converse/jp.anthropic.claude-...-v1:0").
  if (Contains(model, "anthropic/")) return "Anthropic";
  if (Contains(model, "openai/")) return "OpenAI";
  model = BareModel(model);
  static constexpr Rule kPrefixes[] = {
      {"claude", "Anthropic"},  {"gpt", "OpenAI"},      {"o1", "OpenAI"},         {"o3", "OpenAI"},
      {"o4", "OpenAI"},         {"codex", "OpenAI"},    {"gemini", "Google"},     {"cursor", "Cursor"},
      {"deepseek", "DeepSeek"}, {"mistral", "Mistral"}, {"codestral", "Mistral"}, {"grok", "xAI"},
      {"amazon", "Amazon"},     {"nova", "Amazon"},
  };
  for (const Rule& r : kPrefixes) {
    if (model.starts_with(r.prefix)) return r.vendor;
  }
  return "Other";
}

std::string_view ClassifyProviderName(std::string_view name) {
  struct Row {
    std::string_view name;
    std::string_view vendor;
  };
  static constexpr Row kTools[] = {
      {"claude", "Anthropic"},
      {"openai", "OpenAI"},
      {"openai-codex", "OpenAI"},
      {"gemini", "Google"},
      {"google", "Google"},
      {"cursor", "Cursor"},
      {"deepseek", "DeepSeek"},
      {"codeium", "Windsurf"},
      {"windsurf", "Windsurf"},
      {"copilot", "GitHub Copilot"},
      {"github-copilot", "GitHub Copilot"},
      {"aider", "Aider"},
      {"cline", "Cline"},
      {"roo-code", "Cline"},
      {"claude-dev", "Cline"},
  };
  for (const Row& r : kTools) {
    if (EqualFold(name, r.name)) return r.vendor;
  }
  return "Other";
}

double ComputeEfficiency(double costPerSession, double cacheHitRate, double outputRatio) {
  const double costScore = std::clamp(100 - 10 * costPerSession, 0.0, 100.0);
  const double outputScore = std::clamp(100 - 2 * (outputRatio - 20), 0.0, 100.0);
  return internal::RoundTo(0.5 * costScore + 0.3 * cacheHitRate + 0.2 * outputScore, 10);
}

std::string FormatRatio(double ratio) { return sprintf(ratio >= 10 ? "%.0f" : "%.1f", ratio); }

std::optional<ProviderComparison> CompareProviders(const Analytics* a, const std::vector<parser::Session>& sessions) {
  if (a == nullptr || !a->ModelBreakdown || a->ModelBreakdown->empty()) return std::nullopt;

  std::vector<VendorAgg> vendors;
  for (const ModelUsage& row : *a->ModelBreakdown) {
    const std::string_view key = ClassifyProvider(row.Model);
    VendorAgg* v = findVendor(vendors, key);
    if (v == nullptr) v = &vendors.emplace_back(VendorAgg{.key = key});
    const parser::TokenUsage tokens = tokensOf(row);
    v->cost += row.Cost;
    v->sessions = SatAdd(v->sessions, row.Sessions);
    v->tokens += tokens;
    ModelAgg& m = v->models[row.Model];
    m.sessions = SatAdd(m.sessions, row.Sessions);
    m.cost += row.Cost;
    m.tokens += tokens;
  }
  // Only the tool named after a vendor gives it messages: Claude Code's row
  // to Anthropic, Codex CLI's to OpenAI, Cursor's to Cursor.
  if (a->ProviderBreakdown) {
    for (const ProviderUsage& row : *a->ProviderBreakdown) {
      if (VendorAgg* v = findVendor(vendors, ClassifyProviderName(row.Provider))) v->messages = row.Messages;
    }
  }

  // One walk of the sessions for the days and the repeats. Each session
  // once per vendor; only a vendor of two models or more can count one
  // twice, and the walk over the messages is skipped without one.
  const bool countRepeats =
      std::any_of(vendors.begin(), vendors.end(), [](const VendorAgg& v) { return v.models.size() > 1; });
  VendorRepeats repeats;
  VendorOfTool vendorOf(vendors);
  for (const parser::Session& s : sessions) {
    if (countRepeats) repeats.Add(s);
    if (s.StartTime.IsZero()) continue;
    if (VendorAgg* v = vendorOf(s.Provider)) ++v->sessionsByDay[internal::DayOf(s.StartTime)];
  }
  // A vendor the rows give sessions keeps at least one, should the session
  // list not be the one analysed.
  for (const auto& [key, count] : repeats.Counts()) {
    VendorAgg* v = findVendor(vendors, key);
    if (v == nullptr || v->sessions <= 0) continue;
    v->sessions = std::max<std::int64_t>(SatSub(v->sessions, count), 1);
  }

  double total = a->CostEstimate.TotalUSD;
  if (total == 0) {
    for (const VendorAgg& v : vendors) total += v.cost;
  }

  ProviderComparison c;
  for (const VendorAgg& v : vendors) {
    if (v.sessions > 0) c.Providers.push_back(makeEntry(v, total));
  }
  // Equal scores keep the byte order of the keys, so the listing is reproducible.
  std::sort(c.Providers.begin(), c.Providers.end(),
            [](const ProviderComparisonEntry& x, const ProviderComparisonEntry& y) {
              if (x.EfficiencyScore != y.EfficiencyScore) return x.EfficiencyScore > y.EfficiencyScore;
              return x.Provider < y.Provider;
            });
  recommend(c);
  return c;
}

void WriteJson(JsonWriter& w, const ProviderComparison& c) {
  w.BeginObject().Key("providers").BeginArray();
  for (const ProviderComparisonEntry& e : c.Providers) {
    w.BeginObject()
        .Field("provider", e.Provider)
        .Field("displayName", e.DisplayName)
        .Field("totalCost", e.TotalCost)
        .Field("sessions", e.Sessions)
        .Field("messages", e.Messages)
        .Field("costPerSession", e.CostPerSession)
        .Field("costPerMessage", e.CostPerMessage)
        .Field("costPer1kTokens", e.CostPer1KTokens)
        .Field("avgSessionLength", e.AvgSessionLength)
        .Field("cacheHitRate", e.CacheHitRate)
        .Field("inputTokens", e.InputTokens)
        .Field("outputTokens", e.OutputTokens)
        .Field("outputRatio", e.OutputRatio)
        .Field("efficiencyScore", e.EfficiencyScore);
    w.Key("topModels").BeginArray();
    for (const std::string& m : e.TopModels) w.String(m);
    w.EndArray();
    w.Field("costShare", e.CostShare);
    w.Key("modelBreakdown").BeginArray();
    for (const ProviderModelDetail& m : e.ModelBreakdown) {
      w.BeginObject()
          .Field("model", m.Model)
          .Field("sessions", m.Sessions)
          .Field("cost", m.Cost)
          .Field("costShare", m.CostShare)
          .Field("inputTokens", m.InputTokens)
          .Field("outputTokens", m.OutputTokens)
          .Field("cacheRead", m.CacheRead)
          .EndObject();
    }
    w.EndArray();
    w.Key("dailyCosts").BeginArray();
    for (const DailyCostPoint& d : e.DailyCosts) internal::WriteDatedCost(w, d.Date, d.Cost);
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.Field("recommendation", c.Recommendation).Field("potentialSaving", c.PotentialSaving).EndObject();
}

}  // namespace pellomar::analyzer
