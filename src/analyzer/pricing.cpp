#include "analyzer/pricing.h"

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
};

bool isFreeName(std::string_view model) {
  return model.empty() || model == "<synthetic>" || model == "unknown";
}

// "name-YYYYMMDD" gives "name"; anything else gives an empty view.
std::string_view withoutDateSuffix(std::string_view model) {
  constexpr std::size_t kSuffix = 9;  // "-" and eight digits
  if (model.size() <= kSuffix) return {};
  std::string_view tail = model.substr(model.size() - kSuffix);
  if (tail[0] != '-') return {};
  for (std::size_t i = 1; i < kSuffix; ++i) {
    if (tail[i] < '0' || tail[i] > '9') return {};
  }
  return model.substr(0, model.size() - kSuffix);
}

}  // namespace

CostCalculator::CostCalculator() {
  pricing_.reserve(std::size(kDefaultModelPrices));
  for (const auto& row : kDefaultModelPrices) pricing_.emplace(std::string(row.model), row.price);
  fallback_ = &pricing_.find(kFallbackModel)->second;
}

const ModelPricing* CostCalculator::Lookup(std::string_view model) const {
  if (auto it = pricing_.find(model); it != pricing_.end()) return &it->second;
  if (isFreeName(model)) return nullptr;
  if (auto base = withoutDateSuffix(model); !base.empty()) {
    if (auto it = pricing_.find(base); it != pricing_.end()) return &it->second;
  }
  return fallback_;
}

double CostCalculator::price(std::string_view model, std::int64_t in, std::int64_t out,
                             std::int64_t cache_read, std::int64_t cache_write) const {
  const ModelPricing* p = Lookup(model);
  if (p == nullptr) return 0;
  // Each term is divided on its own before the four are added.
  return static_cast<double>(in) * p->InputPerMTok / 1e6 +
         static_cast<double>(out) * p->OutputPerMTok / 1e6 +
         static_cast<double>(cache_read) * p->CacheReadPerMTok / 1e6 +
         static_cast<double>(cache_write) * p->CacheCreatePerMTok / 1e6;
}

double CostCalculator::Calculate(std::string_view model, const parser::TokenUsage& u) const {
  return price(model, u.InputTokens, u.OutputTokens, u.CacheReadInputTokens,
               u.CacheCreationInputTokens);
}

double CostCalculator::CalculateSession(const parser::Session& s) const {
  std::string_view model = s.Model.empty() ? kFallbackModel : std::string_view(s.Model);
  return price(model, s.Usage.InputTokens, s.Usage.OutputTokens, s.Usage.CacheReadInputTokens, s.Usage.CacheCreationInputTokens);
}

double CostCalculator::CalculateSubagent(const parser::SubagentInfo& r) const {
  std::string_view model = r.Model.empty() ? kFallbackModel : std::string_view(r.Model);
  return price(model, r.Usage.InputTokens, r.Usage.OutputTokens, r.Usage.CacheReadInputTokens, r.Usage.CacheCreationInputTokens);
}

const PlanTable& PlanMonthlyCosts() {
  static const PlanTable kTable = {
      {"free", 0},           {"pro", 20},          {"max5x", 100},
      {"max20x", 200},       {"max", 100},         {"team", 30},
      {"enterprise", 0},     {"plus", 20},         {"chatgpt-pro", 200},
      {"openai-team", 25},   {"openai-enterprise", 0}, {"cursor-pro", 20},
      {"cursor-business", 40}, {"windsurf-free", 0}, {"windsurf-pro", 15},
      {"aider", 0},          {"api", 0},
  };
  return kTable;
}

const std::map<std::string, std::string, std::less<>>& DefaultProviderPlans() {
  static const std::map<std::string, std::string, std::less<>> kTable = {
      {"claude", "max"},  {"cursor", "cursor-pro"}, {"windsurf", "windsurf-pro"},
      {"copilot", "plus"}, {"openai-codex", "plus"}, {"aider", "api"},
      {"cline", "api"},
  };
  return kTable;
}

}  // namespace pellomar::analyzer
