// The weekly digest: one week of spend in a few figures, built from one
// developer's analytics (local form) or from a team's dashboard (team form),
// and shown as a Slack message, an HTML mail or terminal text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analyzer/analytics.h"
#include "common/context.h"
#include "common/error.h"
#include "common/time.h"
#include "db/records.h"
#include "http/client.h"

namespace pellomar {
class JsonWriter;
}
namespace pellomar::analyzer {
class CostCalculator;
class SessionAnalyzer;
}  // namespace pellomar::analyzer
namespace pellomar::optimizer {
class OptimizationEngine;
}

namespace pellomar::notify {

struct MemberDigest {
  std::string Name;  // may be empty
  std::string Email;
  double TotalCost = 0;
  std::int64_t Sessions = 0;
  double CostPerSession = 0;  // 0 without sessions
};

struct DigestData {
  Instant PeriodStart;
  Instant PeriodEnd;
  double TotalSpend = 0;
  double PrevWeekSpend = 0;
  std::string SpendTrend;
  std::string TrendEmoji;
  std::int64_t TotalSessions = 0;
  std::int64_t TotalMessages = 0;
  std::string TopProvider;
  double TopProviderCost = 0;
  std::string TopModel;
  double TopModelCost = 0;
  std::string TopProject;
  double TopProjectCost = 0;
  std::string TopTip;
  std::string TeamName;  // non-empty selects the team forms
  std::optional<std::vector<MemberDigest>> Members;
  double TeamTotalSpend = 0;
  std::string BiggestSpender;
  double BiggestSpenderAmt = 0;
  std::string MostEfficient;
};

// Keys are the field names, nothing omitted; absent members are null.
void WriteJson(JsonWriter& w, const DigestData& d);
void WriteJson(JsonWriter& w, const MemberDigest& m);

class DigestGenerator {
 public:
  // Any collaborator may be null; only the engine is read (the local tip).
  DigestGenerator(const Clock& clock, std::shared_ptr<const analyzer::CostCalculator> calculator,
                  std::shared_ptr<const analyzer::SessionAnalyzer> sessionAnalyzer,
                  std::shared_ptr<const optimizer::OptimizationEngine> engine);

  // Pure functions of the input and the clock; a null input gives the empty record.
  DigestData GenerateLocal(const analyzer::Analytics* a) const;
  DigestData GenerateTeam(const db::TeamDashboard* d) const;

 private:
  const Clock& clock_;
  std::shared_ptr<const analyzer::CostCalculator> calculator_;
  std::shared_ptr<const analyzer::SessionAnalyzer> session_analyzer_;
  std::shared_ptr<const optimizer::OptimizationEngine> engine_;
};

// Slack incoming-webhook message.
struct SlackText {
  std::string Type;  // "plain_text" or "mrkdwn"
  std::string Text;
};

struct SlackBlock {
  std::string Type;  // "header", "section" or "divider"
  std::optional<SlackText> Text;
  std::vector<SlackText> Fields;  // omitted when empty
};

struct SlackMessage {
  std::string Text;
  std::vector<SlackBlock> Blocks;
};

void WriteJson(JsonWriter& w, const SlackMessage& m);
Result<std::string> EncodeJson(const SlackMessage& m);

// Team forms when TeamName is set. Values in mrkdwn and in the fallback
// text have "&", "<" and ">" escaped, so a name cannot mention a channel.
SlackMessage FormatSlackDigest(const DigestData& d);

struct EmailDigest {
  std::string Subject;  // plain text, never escaped
  std::string HTML;
};
EmailDigest FormatEmailDigest(const DigestData& d);

// With colour codes for a terminal; without them for a pipe or a file.
std::string FormatTerminalDigest(const DigestData& d, bool colour = true);

// Posts the message to a Slack incoming webhook under the caller's context
// (plain http allowed, redirects followed). The URL never appears in an error.
[[nodiscard]] Status SendSlackDigest(const Context& ctx, http::Client& client, const std::string& webhookURL,
                                     const SlackMessage& msg);

}  // namespace pellomar::notify
