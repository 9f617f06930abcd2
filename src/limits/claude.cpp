#include <array>
#include <utility>

#include "common/json_read.h"
#include "common/log.h"
#include "common/strings.h"
#include "limits/internal.h"
#include "limits/limits.h"
#include "platform/claude_token.h"

namespace pellomar::limits {

namespace {

constexpr Duration kRequestTimeout = std::chrono::seconds(10);

// The endpoint's window keys and the names we show, in the order shown.
constexpr std::array<std::pair<const char*, const char*>, 4> kWindows = {{
    {"five_hour", "5-hour"},
    {"seven_day", "7-day"},
    {"seven_day_opus", "7-day-opus"},
    {"seven_day_sonnet", "7-day-sonnet"},
}};

Error unavailable(const char* text) { return Error(text, ErrorKind::kUnavailable); }

Result<UsageWindow> toWindow(const char* name, const nlohmann::json& w) {
  if (!w.is_object()) return Fail(InvalidInputError("a window is not an object"));
  UsageWindow out;
  out.Name = name;
  std::string resets;
  if (auto st = jsonread::Strict(w).Double("utilization", &out.Utilization).String("resets_at", &resets).Check(); !st) {
    return Fail(st.error());
  }
  // An unreadable reset time loses only itself, not the window.
  if (!resets.empty()) out.ResetsAt = ParseRFC3339(resets);
  return out;
}

}  // namespace

struct ClaudeChecker::Usage {
  std::vector<UsageWindow> windows;
  std::optional<limits::ExtraUsage> extra;
};

ClaudeChecker::ClaudeChecker(std::string plan, TokenReader read_token, std::string base_url,
                             std::shared_ptr<http::Client> client, std::shared_ptr<const Clock> clock)
    : plan_(std::move(plan)),
      read_token_(std::move(read_token)),
      base_url_(base_url.empty() ? kAnthropicBaseURL : std::move(base_url)),
      client_(std::move(client)),
      clock_(internal::OrSystemClock(std::move(clock))) {
  while (HasSuffix(base_url_, "/")) base_url_.pop_back();
}

Result<ClaudeChecker::Usage> ClaudeChecker::fetch(const Context& ctx, const std::string& token) const {
  http::Request req;
  req.url = base_url_ + "/api/oauth/usage";
  req.headers = {{"Authorization", "Bearer " + token},
                 {"anthropic-beta", "oauth-2025-04-20"},
                 {"Content-Type", "application/json"}};
  req.timeout = kRequestTimeout;
  auto resp = client_->Do(ctx, req);
  if (!resp) return Fail(Wrap("HTTP request failed", resp.error()));
  if (resp->status == 401) return Fail(Error("token_expired", ErrorKind::kUnauthenticated));
  if (resp->status == 429) {
    log::Debug("Claude usage API rate limited, will retry later");
    return Fail(Error("rate_limited", ErrorKind::kUnavailable));
  }
  if (resp->status != 200) return Fail(fmt::sprintf("unexpected status %d", resp->status));

  auto doc = jsonread::Parse(resp->body);
  if (!doc) return Fail(Wrap("decoding response", doc.error()));
  if (!doc->is_object()) return Fail(Wrap("decoding response", InvalidInputError("not an object")));
  Usage u;
  for (const auto& [key, name] : kWindows) {
    const nlohmann::json* w = nullptr;
    if (jsonread::GetValue(*doc, key, &w) != jsonread::Field::kOk) continue;
    auto win = toWindow(name, *w);
    if (!win) return Fail(Wrap("decoding response", win.error()));
    u.windows.push_back(std::move(*win));
  }
  const nlohmann::json* extra = nullptr;
  if (jsonread::GetValue(*doc, "extra_usage", &extra) == jsonread::Field::kOk) {
    if (!extra->is_object())
      return Fail(Wrap("decoding response", InvalidInputError("invalid type for key extra_usage")));
    limits::ExtraUsage e;
    auto limit = internal::ReadOptionalNumber(*extra, "monthly_limit");
    auto used = internal::ReadOptionalNumber(*extra, "used_credits");
    auto util = internal::ReadOptionalNumber(*extra, "utilization");
    auto enabled = jsonread::Strict(*extra).Bool("is_enabled", &e.Enabled).Check();
    for (const Error* err : {enabled ? nullptr : &enabled.error(), limit ? nullptr : &limit.error(),
                             used ? nullptr : &used.error(), util ? nullptr : &util.error()}) {
      if (err != nullptr) return Fail(Wrap("decoding response", *err));
    }
    e.MonthlyLimit = *limit;
    e.UsedCredits = *used;
    e.Utilization = *util;
    u.extra = e;
  }
  return u;
}

Result<ProviderLimits> ClaudeChecker::Check(const Context& ctx) {
  std::string token;
  {
    MutexLock lock(mu_);
    token = token_;
  }
  if (token.empty()) {
    auto read = read_token_();
    if (!read || read->empty()) {
      log::Debug("could not read Claude OAuth token",
                 {{"error", read ? std::string("empty token") : read.error().Message()}});
      return Fail(unavailable(kClaudeUnavailable));
    }
    token = std::move(*read);
    MutexLock lock(mu_);
    token_ = token;
  }

  auto usage = fetch(ctx, token);
  if (!usage) {
    {
      MutexLock lock(mu_);
      // Another check may have refreshed it meanwhile.
      if (token_ == token) token_.clear();
    }
    log::Debug("Claude usage fetch failed, retrying with fresh token", {{"error", usage.error()}});
    auto fresh = read_token_();
    if (!fresh || fresh->empty()) return Fail(unavailable(kClaudeUnavailable));
    usage = fetch(ctx, *fresh);
    if (!usage) {
      log::Warn("Claude usage fetch failed after token refresh", {{"error", usage.error()}});
      return Fail(unavailable(kClaudeTemporarilyUnavailable));
    }
    MutexLock lock(mu_);
    token_ = std::move(*fresh);
  }

  ProviderLimits out;
  out.Provider = "claude";
  out.Plan = plan_;
  out.Available = true;
  out.FetchedAt = clock_->Now().Local();
  out.Windows = std::move(usage->windows);
  out.ExtraUsage = usage->extra;
  return out;
}

std::shared_ptr<Checker> NewClaudeChecker(std::string plan) {
  return std::make_shared<ClaudeChecker>(std::move(plan), &platform::ReadClaudeToken, kAnthropicBaseURL,
                                         http::NewCurlClient(), nullptr);
}

}  // namespace pellomar::limits
