#include "analyzer/pricing.h"

#include <algorithm>
#include <array>
#include <utility>

namespace pellomar::analyzer {
namespace {

struct PriceRow {
  std::string_view model;
  ModelPricing price;
};

// Input, output, cache read, cache write per million tokens. The first row
// is also the fallback for unknown models.
constexpr PriceRow kDefaultModelPrices[] = {
    {"claude-opus-4-6", {5, 25, 0.5, 6.25}},
    {"claude-opus-4-5", {5, 25, 0.5, 6.25}},
    {"claude-sonnet-4-5", {3, 15, 0.3, 3.75}},
    {"claude-sonnet-4-6", {3, 15, 0.3, 3.75}},
    {"claude-sonnet-4-5-20250929", {3, 15, 0.3, 3.75}},
    {"claude-haiku-4-5", {1, 5, 0.1, 1.25}},
    {"claude-haiku-4-5-20251001", {1, 5, 0.1, 1.25}},
    {"claude-opus-4-1", {15, 75, 1.5, 18.75}},
    {"gpt-4o", {2.5, 10, 1.25, 2.5}},
    {"gpt-4o-2024-11-20", {2.5, 10, 1.25, 2.5}},
    {"gpt-4o-mini", {0.15, 0.6, 0.075, 0.15}},
    {"gpt-4o-mini-2024-07-18", {0.15, 0.6, 0.075, 0.15}},
    {"gpt-4.1", {2, 8, 0.5, 2}},
    {"gpt-4.1-mini", {0.4, 1.6, 0.1, 0.4}},
    {"gpt-4.1-nano", {0.1, 0.4, 0.025, 0.1}},
    {"o1", {15, 60, 7.5, 15}},
    {"o1-mini", {1.1, 4.4, 0.55, 1.1}},
    {"o1-preview", {15, 60, 7.5, 15}},
    {"o3", {2, 8, 0.5, 2}},
    {"o3-mini", {1.1, 4.4, 0.55, 1.1}},
    {"o4-mini", {1.1, 4.4, 0.275, 1.1}},
    {"codex-mini-latest", {1.5, 6, 0.375, 1.5}},
    {"cursor-default", {3, 15, 0.3, 3.75}},
    {"gemini-2.0-flash", {0.1, 0.4, 0, 0}},
    {"gemini-2.0-pro", {1.25, 10, 0, 0}},
    {"gemini-1.5-pro", {1.25, 5, 0.315, 3.15}},
    {"gemini-1.5-flash", {0.075, 0.3, 0.01875, 0.075}},
    {"gemini-2.5-pro", {1.25, 10, 0.315, 3.15}},
    {"gemini-2.5-flash", {0.15, 0.6, 0.0375, 0.15}},
    {"deepseek-chat", {0.27, 1.1, 0.07, 0}},
    {"deepseek-reasoner", {0.55, 2.19, 0.14, 0}},
    {"mistral-large-latest", {2, 6, 0, 0}},
    {"codestral-latest", {0.3, 0.9, 0, 0}},
    {"mistral-small-latest", {0.1, 0.3, 0, 0}},
    {"grok-3", {3, 15, 0, 0}},
    {"grok-3-mini", {0.3, 0.5, 0, 0}},
    {"amazon-nova-pro", {0.8, 3.2, 0, 0}},
    {"amazon-nova-lite", {0.06, 0.24, 0, 0}},
    {"anthropic/claude-sonnet-4-5", {3, 15, 0.3, 3.75}},
    {"anthropic/claude-opus-4-6", {5, 25, 0.5, 6.25}},
    {"openai/gpt-4o", {2.5, 10, 1.25, 2.5}},
    {"openai/o3", {2, 8, 0.5, 2}},
    // Models the supported tools log today; without these rows they would
    // fall to the fallback and be priced up to six times wrong.
    {"claude-opus-4", {15, 75, 1.5, 18.75}},
    {"claude-sonnet-4", {3, 15, 0.3, 3.75}},
    {"claude-3-7-sonnet", {3, 15, 0.3, 3.75}},
    {"claude-3-5-sonnet", {3, 15, 0.3, 3.75}},
    {"claude-3-5-haiku", {0.8, 4, 0.08, 1}},
    {"gpt-5", {1.25, 10, 0.125, 1.25}},
    {"gpt-5-codex", {1.25, 10, 0.125, 1.25}},
    {"gpt-5.1", {1.25, 10, 0.125, 1.25}},
    {"gpt-5.1-codex", {1.25, 10, 0.125, 1.25}},
    {"gpt-5.1-codex-max", {1.25, 10, 0.125, 1.25}},
    {"gpt-5-mini", {0.25, 2, 0.025, 0.25}},
    {"gpt-5.1-codex-mini", {0.25, 2, 0.025, 0.25}},
    {"gpt-5-nano", {0.05, 0.4, 0.005, 0.05}},
    {"gpt-5.2", {1.75, 14, 0.175, 1.75}},
    {"gpt-5.2-codex", {1.75, 14, 0.175, 1.75}},
    {"gpt-5.3-codex", {1.75, 14, 0.175, 1.75}},
    {"gpt-5.4", {2.5, 15, 0.25, 2.5}},
    {"gpt-5.4-mini", {0.75, 4.5, 0.075, 0.75}},
    {"gpt-5.4-nano", {0.2, 1.25, 0.02, 0.2}},
    {"gpt-5.5", {5, 30, 0.5, 5}},
    {"grok-code-fast-1", {0.2, 1.5, 0.02, 0}},
    {"claude-opus-4-7", {5, 25, 0.5, 6.25}},
    {"glm-4.7", {0.6, 2.2, 0.11, 0}},
    {"glm-4.7-flash", {0, 0, 0, 0}},
    {"kimi-k2.5", {0.6, 3, 0.1, 0}},
    // Other vendors' models that real logs reach through gateways.
    {"deepseek-v4-pro", {0.435, 0.87, 0.0036, 0.435}},
    {"deepseek-v4-flash", {0.14, 0.28, 0.0028, 0.14}},
    {"MiniMax-M2.7", {0.30, 1.20, 0.06, 0.375}},
    {"deepseek-coder", {0.14, 0.28, 0.014, 0.14}},
    {"gpt-5.3-codex-spark", {1.75, 14, 0.175, 1.75}},
};

// Rows whose ids the tools write in more than one letter case
// ("minimax-m2.7" too).
constexpr std::string_view kCaseFoldedRows[] = {"MiniMax-M2.7"};

// The newest GPT-5 Codex row: a review rollout's model when the rollout it
// reviews is not known.
constexpr std::string_view kNewestCodexModel = "gpt-5.3-codex";

// Publishers of open weights for local use: their ids name models run on
// the user's machine ("unsloth/Qwen3-Coder-Next").
constexpr std::string_view kLocalPublishers[] = {"unsloth/", "bartowski/", "lmstudio-community/", "mlx-community/",
                                                 "TheBloke/"};

// The newest row of each Claude family: a Claude id the table does not know
// yet (a model released after this table) is priced as its family's latest,
// which is far nearer than the fallback for a Sonnet or a Haiku.
constexpr std::pair<std::string_view, std::string_view> kNewestOfFamily[] = {
    {"opus", "claude-opus-4-7"},
    {"sonnet", "claude-sonnet-4-6"},
    {"haiku", "claude-haiku-4-5"},
};

// Models run on the user's own machine cost nothing.
constexpr ModelPricing kLocalPrice{};

bool isFreeName(std::string_view model) { return model.empty() || model == "<synthetic>" || model == "unknown"; }

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYYMMDD" or "YYYY-MM-DD".
bool isDate(std::string_view s) {
  if (s.size() == 8) return isDigits(s);
  return s.size() == 10 && s[4] == '-' && s[7] == '-' && isDigits(s.substr(0, 4)) && isDigits(s.substr(5, 2)) &&
         isDigits(s.substr(8, 2));
}

// "name-YYYYMMDD" or "name-YYYY-MM-DD" gives "name"; anything else an empty view.
std::string_view withoutDateSuffix(std::string_view model) {
  for (const std::size_t len : {std::size_t{8}, std::size_t{10}}) {
    if (model.size() > len + 1 && model[model.size() - len - 1] == '-' && isDate(model.substr(model.size() - len))) {
      return model.substr(0, model.size() - len - 1);
    }
  }
  return {};
}

// "name-v1" or "name-v1:0" (Bedrock's revision) gives "name".
std::string_view withoutRevision(std::string_view model) {
  const std::size_t v = model.rfind("-v");
  if (v == std::string_view::npos) return model;
  const std::string_view tail = model.substr(v + 2);
  const std::size_t colon = tail.find(':');
  if (!isDigits(tail.substr(0, colon))) return model;
  if (colon != std::string_view::npos && !isDigits(tail.substr(colon + 1))) return model;
  return model.substr(0, v);
}

// The model a gateway or cloud id names: "converse/jp.anthropic.claude-x-v1:0"
// and "claude-x@20250101" give "claude-x". Views only: this runs per lookup.
std::string_view bareModel(std::string_view model) {
  if (const std::size_t slash = model.rfind('/'); slash != std::string_view::npos) {
    model.remove_prefix(slash + 1);
  }
  constexpr std::string_view kVendor = "anthropic.";
  if (model.starts_with(kVendor)) {
    model.remove_prefix(kVendor.size());
  } else if (const std::size_t dot = model.find('.');
             dot != std::string_view::npos && dot > 0 && model.substr(dot + 1).starts_with(kVendor)) {
    model.remove_prefix(dot + 1 + kVendor.size());
  }
  if (const std::size_t at = model.rfind('@'); at != std::string_view::npos && isDate(model.substr(at + 1))) {
    model = model.substr(0, at);
  }
  return withoutRevision(model);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFolded(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool endsWithFolded(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  return std::equal(s.begin(), s.end(), suffix.begin(), [](char a, char b) { return lower(a) == b; });
}

// Ollama's ":cloud" and ":latest" tags name the model itself: "kimi-k2.5:cloud".
std::string_view withoutTag(std::string_view model, bool* cloud) {
  for (const std::string_view tag : {std::string_view(":cloud"), std::string_view(":latest")}) {
    if (model.size() > tag.size() && model.ends_with(tag)) {
      *cloud = tag == ":cloud";
      return model.substr(0, model.size() - tag.size());
    }
  }
  return model;
}

// A quantisation tag as llama.cpp names them: "Q4_K_M", "Q8_0", "IQ2_XXS".
bool isQuantTag(std::string_view t) {
  if (!t.empty() && lower(t[0]) == 'i') t.remove_prefix(1);
  if (t.size() < 4 || lower(t[0]) != 'q' || t[1] < '0' || t[1] > '9') return false;
  std::size_t i = 1;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == t.size() || t[i] != '_') return false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && !(c == '_' && i + 1 < t.size() && t[i + 1] != '_')) return false;
  }
  return true;
}

// A model served from the user's machine: a GGUF file, a quantised build, or
// one reached through a local server's gateway.
bool isLocalModel(std::string_view model) {
  for (const std::string_view gateway : {"ollama/", "ollama_chat/", "lm_studio/", "lmstudio/"}) {
    if (model.starts_with(gateway)) return true;
  }
  if (endsWithFolded(model, ".gguf")) return true;
  // A publisher's folder at the start or behind a gateway ("hf.co/bartowski/...").
  for (std::size_t start = 0; start < model.size();) {
    for (const std::string_view publisher : kLocalPublishers) {
      if (equalFolded(model.substr(start, publisher.size()), publisher)) return true;
    }
    const std::size_t slash = model.find('/', start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Tags sit between separators: "qwen-7b-Q4_K_M", "x.Q8_0.bin", "repo:Q6_K_L".
  auto isSep = [](char c) { return c == '-' || c == '.' || c == ':' || c == '/'; };
  for (std::size_t start = 0; start < model.size();) {
    std::size_t end = start;
    while (end < model.size() && !isSep(model[end])) ++end;
    if (start > 0 && isQuantTag(model.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

// The newest row of a Claude id's family ("claude-opus-5", "claude-3-haiku");
// empty for any other id.
std::string_view newestOfFamily(std::string_view model) {
  if (!model.starts_with("claude-")) return {};
  for (std::size_t start = 0; start < model.size();) {
    std::size_t end = model.find('-', start);
    if (end == std::string_view::npos) end = model.size();
    const std::string_view word = model.substr(start, end - start);
    for (const auto& [family, row] : kNewestOfFamily) {
      if (word == family) return row;
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

std::string_view BareModel(std::string_view model) { return bareModel(model); }

CostCalculator::CostCalculator() {
  pricing_.reserve(std::size(kDefaultModelPrices));
  for (const auto& row : kDefaultModelPrices) pricing_.emplace(std::string(row.model), row.price);
  fallback_ = &pricing_.find(kFallbackModel)->second;
}

// The exact name, then the name without its date; nullptr when neither is a row.
const ModelPricing* CostCalculator::find(std::string_view model) const {
  if (auto it = pricing_.find(model); it != pricing_.end()) return &it->second;
  if (auto base = withoutDateSuffix(model); !base.empty()) {
    if (auto it = pricing_.find(base); it != pricing_.end()) return &it->second;
  }
  for (const std::string_view row : kCaseFoldedRows) {
    if (equalFolded(model, row)) return &pricing_.find(row)->second;
  }
  return nullptr;
}

const ModelPricing* CostCalculator::Lookup(std::string_view model) const {
  if (auto it = pricing_.find(model); it != pricing_.end()) return &it->second;
  if (isFreeName(model)) return nullptr;
  bool cloud = false;
  const std::string_view name = withoutTag(model, &cloud);
  // A ":cloud" model runs at the vendor, whichever gateway named it.
  if (!cloud && isLocalModel(model)) return &kLocalPrice;
  if (const ModelPricing* p = find(name)) return p;
  const std::string_view bare = bareModel(name);
  if (!bare.empty() && bare != name) {
    if (const ModelPricing* p = find(bare)) return p;
  }
  if (const std::string_view row = newestOfFamily(bare); !row.empty()) return &pricing_.find(row)->second;
  if (bare == kCodexReviewModel) return &pricing_.find(kNewestCodexModel)->second;
  return fallback_;
}

double CostCalculator::Calculate(std::string_view model, const parser::TokenUsage& u) const {
  const ModelPricing* p = Lookup(model);
  if (p == nullptr) return 0;
  // The one-hour writes are part of the cache writes; a count above the
  // whole (a malformed log) is held to it.
  const std::int64_t oneHour = std::min(u.CacheCreation1hInputTokens, u.CacheCreationInputTokens);
  const std::int64_t fiveMinutes = u.CacheCreationInputTokens - oneHour;
  // Each term is divided on its own before the terms are added.
  return static_cast<double>(u.InputTokens) * p->InputPerMTok / 1e6 +
         static_cast<double>(u.OutputTokens) * p->OutputPerMTok / 1e6 +
         static_cast<double>(u.CacheReadInputTokens) * p->CacheReadPerMTok / 1e6 +
         static_cast<double>(fiveMinutes) * p->CacheCreatePerMTok / 1e6 +
         static_cast<double>(oneHour) * 2 * p->InputPerMTok / 1e6;
}

namespace {

parser::TokenUsage usageBeyond(const parser::TokenUsage& total, const parser::TokenUsage& part) {
  auto beyond = [](std::int64_t t, std::int64_t p) { return t > p ? t - p : 0; };
  parser::TokenUsage rest;
  rest.InputTokens = beyond(total.InputTokens, part.InputTokens);
  rest.OutputTokens = beyond(total.OutputTokens, part.OutputTokens);
  rest.CacheReadInputTokens = beyond(total.CacheReadInputTokens, part.CacheReadInputTokens);
  rest.CacheCreationInputTokens = beyond(total.CacheCreationInputTokens, part.CacheCreationInputTokens);
  rest.CacheCreation1hInputTokens = beyond(total.CacheCreation1hInputTokens, part.CacheCreation1hInputTokens);
  return rest;
}

// Calls f(model, usage) for each part of a run's usage: each response's
// model, the run's for responses without one and for what the list does
// not hold.
template <typename F>
void eachRunShare(const parser::SubagentInfo& run, F f) {
  if (run.UsageByModel.empty()) {
    if (!run.Usage.IsZero()) f(std::string_view(run.Model), run.Usage);
    return;
  }
  parser::TokenUsage counted;
  for (const parser::UsageAtModel& m : run.UsageByModel) {
    counted += m.Usage;
    if (!m.Usage.IsZero()) f(m.Model.empty() ? std::string_view(run.Model) : m.Model.view(), m.Usage);
  }
  if (const parser::TokenUsage rest = usageBeyond(run.Usage, counted); !rest.IsZero()) f(run.Model, rest);
}

}  // namespace

double CostCalculator::priceShare(const parser::Session& s, std::string_view model, const parser::TokenUsage& u) const {
  if (model.empty()) return Calculate(kFallbackModel, u);
  // A review is billed as the model whose work it reviews.
  if (model == kCodexReviewModel && !s.ReviewedModel.empty() && s.ReviewedModel != kCodexReviewModel) {
    return Calculate(s.ReviewedModel, u);
  }
  return Calculate(model, u);
}

void CostCalculator::split(const parser::Session& s, bool withRuns, SpendSplit& out, double* ownCost) const {
  out.clear();
  // Runs of responses share a model, so the last share is tried first.
  std::size_t last = 0;
  auto add = [&out, &last](std::string_view model, const parser::TokenUsage& u) {
    if (last < out.size() && out[last].Model == model) {
      out[last].Usage += u;
      return;
    }
    for (last = 0; last < out.size(); ++last) {
      if (out[last].Model == model) {
        out[last].Usage += u;
        return;
      }
    }
    out.push_back({model, u, 0});
  };
  // Equal interned names are one pointer: a message naming the model of the
  // one before it adds to the same share without comparing texts.
  Interned prev;
  bool added = false;
  // Copilot's chats often record no token counts: a request's model is then
  // the only trace of its use, and the chat still counts under it. Other
  // tools' lines without usage (Claude Code's "<synthetic>" answers, copies
  // of responses another log counts) name no use of their model.
  const bool requestsCount = s.Provider == "copilot";
  for (const parser::Message& m : s.Messages) {
    if (m.Usage->IsZero()) {
      if (!requestsCount || m.Model.empty() || (added && m.Model == prev)) continue;
      add(m.Model, m.Usage);
      prev = m.Model;
      added = true;
      continue;
    }
    if (added && m.Model == prev) {
      out[last].Usage += m.Usage;
      continue;
    }
    add(m.Model.empty() ? std::string_view(s.Model) : std::string_view(m.Model), m.Usage);
    prev = m.Model;
    added = true;
  }
  parser::TokenUsage counted;
  for (const ModelSpend& m : out) counted += m.Usage;
  // Some readers count per session only; what the messages do not hold is
  // priced at the session's model.
  if (const parser::TokenUsage rest = usageBeyond(s.Usage, counted); !rest.IsZero()) add(s.Model, rest);
  if (ownCost != nullptr) {
    // Added in the order CalculateSession adds them, for the same figure.
    double own = 0;
    for (const ModelSpend& m : out) own += priceShare(s, m.Model, m.Usage);
    *ownCost = own;
  }
  if (withRuns) {
    // Each response of a run at its own model, as a main log's are.
    for (const parser::SubagentInfo& run : s.Subagents) eachRunShare(run, add);
  }
  // A session without usage still counts under its own model.
  if (out.empty()) out.push_back({s.Model, {}, 0});
  for (ModelSpend& m : out) m.Cost = priceShare(s, m.Model, m.Usage);
}

void CostCalculator::SplitSpend(const parser::Session& s, SpendSplit& out, double* ownCost) const {
  split(s, true, out, ownCost);
}

namespace {
double sumCosts(const SpendSplit& shares) {
  double cost = 0;
  for (const ModelSpend& m : shares) cost += m.Cost;
  return cost;
}
}  // namespace

double CostCalculator::CalculateSession(const parser::Session& s) const {
  SpendSplit shares;
  split(s, false, shares);
  return sumCosts(shares);
}

double CostCalculator::CalculateSessionWithRuns(const parser::Session& s) const {
  SpendSplit shares;
  split(s, true, shares);
  return sumCosts(shares);
}

double CostCalculator::CalculateSubagent(const parser::SubagentInfo& r) const {
  // Priced per model once its parts are summed, so a run of one model costs
  // what its totals cost.
  SpendSplit shares;
  eachRunShare(r, [&shares](std::string_view model, const parser::TokenUsage& u) {
    for (ModelSpend& m : shares) {
      if (m.Model == model) {
        m.Usage += u;
        return;
      }
    }
    shares.push_back({model, u, 0});
  });
  double cost = 0;
  for (const ModelSpend& m : shares) cost += Calculate(m.Model.empty() ? kFallbackModel : m.Model, m.Usage);
  return cost;
}

const PlanTable& PlanMonthlyCosts() {
  static const PlanTable kTable = {
      {"free", 0},
      {"pro", 20},
      {"max5x", 100},
      {"max20x", 200},
      {"max", 100},
      {"team", 30},
      {"enterprise", 0},
      {"plus", 20},
      {"chatgpt-pro", 200},
      {"openai-team", 25},
      {"openai-enterprise", 0},
      {"cursor-pro", 20},
      {"cursor-business", 40},
      {"windsurf-free", 0},
      {"windsurf-pro", 15},
      {"aider", 0},
      {"api", 0},
  };
  return kTable;
}

const std::map<std::string, std::string, std::less<>>& DefaultProviderPlans() {
  static const std::map<std::string, std::string, std::less<>> kTable = {
      {"claude", "max"},   {"cursor", "cursor-pro"}, {"windsurf", "windsurf-pro"},
      {"copilot", "plus"}, {"openai-codex", "plus"}, {"aider", "api"},
      {"cline", "api"},
  };
  return kTable;
}

}  // namespace pellomar::analyzer
