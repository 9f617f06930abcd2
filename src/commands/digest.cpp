/*
 * Parses the user's session data, analyses it and hands the result to a DigestMaker, which either
 * renders it for the terminal or posts it to Slack. The exit status is 0 on success and 1 on
 * failure, with the reason on io.err. The text of a failed post goes through WithoutWebhook before
 * it is printed, since the webhook URL is itself the credential.
 */
#include "commands/digest.h"

#include "analyzer/pricing.h"
#include "commands/startup.h"
#include "common/strings.h"
#include "common/time.h"
#include "config/config.h"
#include "notify/digest.h"
#include "optimizer/optimizer.h"
#include "parser/claude.h"
#include "parser/providers.h"

namespace pellomar::commands {

std::string WithoutWebhook(std::string text, const std::string& webhook) {
  if (webhook.empty()) return text;
  // The replacements run from the longest form to the shortest. Taking the path out first would
  // break up the full URL, so the later searches would miss it and leave the host behind.
  text = ReplaceAll(text, webhook, "<webhook URL>");
  // A library may quote the URL without its scheme or only its path; the
  // path is what makes a Slack webhook secret.
  const std::size_t scheme = webhook.find("://");
  const std::size_t pathStart = webhook.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (scheme != std::string::npos) text = ReplaceAll(text, webhook.substr(scheme + 3), "<webhook URL>");
  // A path of just "/" is left alone, as replacing it would hit every slash in the message.
  if (pathStart != std::string::npos && webhook.size() - pathStart > 1) {
    text = ReplaceAll(text, webhook.substr(pathStart), "<webhook path>");
  }
  return text;
}

namespace {

class NotifyDigestMaker final : public DigestMaker {
 public:
  explicit NotifyDigestMaker(std::shared_ptr<http::Client> client)
      : client_(std::move(client)),
        gen_(clock_, nullptr, nullptr, std::make_shared<const optimizer::OptimizationEngine>()) {}

  std::string Terminal(const analyzer::SessionAnalyzer& /*analyzer*/, const analyzer::Analytics& a,
                       bool colour) override {
    return notify::FormatTerminalDigest(gen_.GenerateLocal(&a), colour);
  }

  Status SendSlack(const Context& ctx, const std::string& webhook, const analyzer::SessionAnalyzer& /*analyzer*/,
                   const analyzer::Analytics& a) override {
    return notify::SendSlackDigest(ctx, *client_, webhook, notify::FormatSlackDigest(gen_.GenerateLocal(&a)));
  }

 private:
  std::shared_ptr<http::Client> client_;
  // Must stay declared above gen_: members are initialised in declaration order and gen_ is
  // constructed from this clock.
  SystemClock clock_;
  notify::DigestGenerator gen_;
};

}  // namespace

std::unique_ptr<DigestMaker> NewNotifyDigestMaker(std::shared_ptr<http::Client> client) {
  return std::make_unique<NotifyDigestMaker>(std::move(client));
}

int RunDigest(const std::vector<std::string>& args, const Environment& env, Streams io, const std::string& settings_dir,
              DigestMaker* maker) {
  // Only the argument right after the command name is looked at, and in exact case, so "digest x
  // --send" prints instead of sending.
  const bool send = args.size() >= 2 && (args[1] == "--send" || args[1] == "-s");
  config::Config cfg = config::LoadFrom(settings_dir);
  cfg.Defaults();

  const parser::DataDirs dirs = parser::DefaultDataDirs(env.user);
  const parser::MultiProvider providers =
      parser::BuildProviders(cfg.Providers, parser::NewSessionParser(dirs.claude), dirs);
  auto analyzer = analyzer::NewSessionAnalyzer(std::make_shared<const analyzer::CostCalculator>());
  // Unlike the dashboard, the per-tool plans are not applied here.
  analyzer->SetPlan({cfg.Plan, PlanMonthlyCost(cfg)});

  auto sessions = providers.ParseAll(Context::Background());
  if (!sessions) {
    io.err << "  Error parsing sessions: " << sessions.error().Message() << "\n";
    return 1;
  }
  const analyzer::Analytics analytics = analyzer->Analyze(Context::Background(), *sessions);
  if (maker == nullptr) {
    io.err << "  Error: the digest builder is not part of this build.\n";
    return 1;
  }

  if (!send) {
    io.out << maker->Terminal(*analyzer, analytics, io.out_is_terminal);
    return 0;
  }
  const std::string webhook = env.Get("SLACK_WEBHOOK_URL");
  if (webhook.empty()) {
    io.err << "  Error: SLACK_WEBHOOK_URL not set. Set it to send digests to Slack.\n";
    return 1;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  Status sent = maker->SendSlack(ctx, webhook, *analyzer, analytics);
  // Called before the result is examined, so the context is cancelled on success and failure
  // alike.
  cancel();
  if (!sent) {
    io.err << "  Error sending digest: " << WithoutWebhook(sent.error().Message(), webhook) << "\n";
    return 1;
  }
  io.out << "  Digest sent to Slack.\n";
  return 0;
}

}  // namespace pellomar::commands
