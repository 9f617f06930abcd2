// Usage limits of the AI tools' subscriptions: one Checker per tool, each
// giving one ProviderLimits record. Claude's come from Anthropic's OAuth
// usage endpoint; Codex's and Cursor's are local activity counts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "common/mutex.h"
#include "common/time.h"
#include "http/client.h"

namespace pellomar::limits {

struct UsageWindow {
  std::string Name;
  double Utilization = 0;  // percent of the window's cap, as reported
  std::optional<Instant> ResetsAt;
};

// Pay-as-you-go use beyond the subscription.
struct ExtraUsage {
  bool Enabled = false;
  std::optional<double> MonthlyLimit;
  std::optional<double> UsedCredits;
  std::optional<double> Utilization;
};

struct Activity {
  std::int64_t RequestsToday = 0;
  std::int64_t RequestsWeek = 0;
  std::int64_t SessionsToday = 0;
  std::int64_t SessionsWeek = 0;
  std::int64_t TokensToday = 0;
  std::int64_t TokensWeek = 0;
};

struct ProviderLimits {
  std::string Provider;
  std::string Plan;
  // Only a successful Claude check carries utilisation figures.
  bool Available = false;
  std::vector<UsageWindow> Windows;  // null in JSON when empty
  std::optional<limits::ExtraUsage> ExtraUsage;
  std::optional<limits::Activity> Activity;
  std::string Error;  // set by the Aggregator for a failed check
  Instant FetchedAt;
};

void WriteJson(JsonWriter& w, const ProviderLimits& p);
void WriteJson(JsonWriter& w, const std::vector<ProviderLimits>& list);

class Checker {
 public:
  virtual ~Checker() = default;
  [[nodiscard]] virtual Result<ProviderLimits> Check(const Context& ctx) = 0;
  // "claude", "codex" or "cursor".
  virtual std::string Name() const = 0;
};

// The texts a Claude check ends with when it cannot report.
inline constexpr const char* kClaudeUnavailable = "Claude usage unavailable — open Claude Code to refresh your session";
inline constexpr const char* kClaudeTemporarilyUnavailable =
    "Claude usage temporarily unavailable — your session may need refreshing";

using TokenReader = std::function<Result<std::string>()>;

// Asks the usage endpoint with the cached OAuth token; a failed request is
// retried once with a freshly read token. The token goes only into the
// Authorization header, over verified TLS, never into a URL, log or error.
class ClaudeChecker final : public Checker {
 public:
  ClaudeChecker(std::string plan, TokenReader read_token, std::string base_url, std::shared_ptr<http::Client> client,
                std::shared_ptr<const Clock> clock);

  Result<ProviderLimits> Check(const Context& ctx) EXCLUDES(mu_) override;
  std::string Name() const override { return "claude"; }

 private:
  struct Usage;
  Result<Usage> fetch(const Context& ctx, const std::string& token) const;

  std::string plan_;
  TokenReader read_token_;
  std::string base_url_;
  std::shared_ptr<http::Client> client_;
  std::shared_ptr<const Clock> clock_;
  Mutex mu_;  // not held during a request
  std::string token_ GUARDED_BY(mu_);
};

inline constexpr const char* kAnthropicBaseURL = "https://api.anthropic.com";

// The platform's token reader, Anthropic's host, the libcurl client and the
// system clock.
std::shared_ptr<Checker> NewClaudeChecker(std::string plan);

// Counts the rollout logs below <data>/sessions changed today and in the
// last seven calendar days (strictly after each start).
std::shared_ptr<Checker> NewCodexChecker(std::string data_dir, std::string plan,
                                         std::shared_ptr<const Clock> clock = nullptr);

// Counts the rows of Cursor's code-tracking database created today and in
// the last seven calendar days (at or after each start).
std::shared_ptr<Checker> NewCursorChecker(std::string data_dir, std::string plan,
                                          std::shared_ptr<const Clock> clock = nullptr);

}  // namespace pellomar::limits
