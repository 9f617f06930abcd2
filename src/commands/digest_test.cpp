/*
 * Runs RunDigest on scratch directories, mostly with FakeMaker in place of the real builder, and
 * checks the exit status, both output streams and what the builder was asked for. The helper
 * digest() sets up the environment and streams and returns an Outcome. The last test uses the real
 * notify builder to check that its output and its failures come through the command as expected.
 */
#include "commands/digest.h"

#include <gtest/gtest.h>

#include <sstream>

#include "config/config.h"
#include "platform/testing/scratch_dir.h"

namespace pellomar::commands {
namespace {

using platform::testing::ScratchDir;

// Records what the command asked of the digest builder.
class FakeMaker final : public DigestMaker {
 public:
  std::string Terminal(const analyzer::SessionAnalyzer& an, const analyzer::Analytics& a, bool colour) override {
    ++terminals;
    coloured = colour;
    plan = an.Plan();
    sessions = a.TotalSessions;
    return "DIGEST\n";
  }
  Status SendSlack(const Context& ctx, const std::string& webhook, const analyzer::SessionAnalyzer&,
                   const analyzer::Analytics&) override {
    ++sends;
    sentTo = webhook;
    hadDeadline = ctx.Deadline().has_value();
    // An empty failWith means the post succeeds; otherwise its text becomes the error message,
    // which lets a test choose what RunDigest has to mask before printing.
    if (failWith.empty()) return {};
    return Fail(Error(failWith));
  }
  int terminals = 0, sends = 0;
  analyzer::PlanConfig plan;
  // Starts at -1 so that a recorded 0 proves Terminal ran and saw an analysis with no sessions.
  std::int64_t sessions = -1;
  std::string sentTo, failWith;
  bool hadDeadline = false;
  bool coloured = false;
};

struct Outcome {
  int status;
  std::string out, err;
};

Outcome digest(const ScratchDir& dir, const std::vector<std::string>& args,
               std::map<std::string, std::string, std::less<>> vars, DigestMaker* maker, bool terminal = false) {
  std::istringstream in;
  std::ostringstream out, err;
  // The home directory lies inside the scratch directory, which keeps the sessions of whoever runs
  // the tests out of the results.
  Environment env{.user = {.home = dir.Join("home")}, .vars = std::move(vars)};
  int st = RunDigest(args, env, {in, out, err, -1, terminal}, dir.Join(".pellomar"), maker);
  return {st, out.str(), err.str()};
}

TEST(Digest, PrintsWithoutData) {
  ScratchDir dir;
  config::Config cfg;
  cfg.Plan = "pro";
  // Differs from Plan, so the check on maker.plan below would fail if RunDigest applied the
  // per-tool plan instead of the general one.
  cfg.ProviderPlans = {{"claude", "max20x"}};
  ASSERT_TRUE(config::SaveTo(dir.Join(".pellomar"), cfg).has_value());
  FakeMaker maker;
  Outcome r = digest(dir, {"digest"}, {}, &maker);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "DIGEST\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(maker.sessions, 0);
  // The listed price of the plan; the per-tool plans are the dashboard's only.
  EXPECT_EQ(maker.plan, (analyzer::PlanConfig{"pro", 20}));
}

// Colour codes only where standard output is a terminal.
TEST(Digest, ColourOnlyOnATerminal) {
  for (bool terminal : {false, true}) {
    ScratchDir dir;
    FakeMaker maker;
    Outcome r = digest(dir, {"digest"}, {}, &maker, terminal);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(maker.terminals, 1);
    EXPECT_EQ(maker.coloured, terminal);
  }
}

TEST(Digest, SendSwitch) {
  struct Case {
    std::vector<std::string> args;
    bool send;
  };
  // The switch counts only as the second argument and in exact case; words after it are ignored.
  // The rejected spellings are not errors: they fall back to printing, which is why every case
  // expects status 0.
  const Case cases[] = {
      {{"digest", "--send"}, true}, {{"digest", "-s", "extra"}, true}, {{"digest", "--SEND"}, false},
      {{"digest", "send"}, false},  {{"digest", "-S"}, false},         {{"digest", "x", "--send"}, false},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    FakeMaker maker;
    Outcome r = digest(dir, c.args, {{"SLACK_WEBHOOK_URL", "https://hooks.example/services/T/B/secret"}}, &maker);
    EXPECT_EQ(r.status, 0) << c.args.back();
    EXPECT_EQ(maker.sends, c.send ? 1 : 0) << c.args.back();
    EXPECT_EQ(r.out, c.send ? "  Digest sent to Slack.\n" : "DIGEST\n");
    if (c.send) {
      EXPECT_EQ(maker.sentTo, "https://hooks.example/services/T/B/secret");
      EXPECT_TRUE(maker.hadDeadline);
    }
  }
}

TEST(Digest, SendWithoutWebhook) {
  // An unset variable and one set to an empty string must end the same way, before SendSlack is
  // reached.
  for (const auto& vars : {std::map<std::string, std::string, std::less<>>{},
                           std::map<std::string, std::string, std::less<>>{{"SLACK_WEBHOOK_URL", ""}}}) {
    ScratchDir dir;
    FakeMaker maker;
    Outcome r = digest(dir, {"digest", "--send"}, vars, &maker);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "  Error: SLACK_WEBHOOK_URL not set. Set it to send digests to Slack.\n");
    EXPECT_EQ(maker.sends, 0);
  }
}

TEST(Digest, FailureNeverShowsTheWebhook) {
  const std::string url = "https://hooks.example/services/T000/B000/XXXXsecretXXXX";
  // In order: a message with no URL, one with the full URL, one with the scheme missing and one
  // with only the path. The last three each need a different replacement in WithoutWebhook.
  const std::string failures[] = {
      "slack webhook returned status 404",
      "sending slack digest: Post \"" + url + "\": context deadline exceeded",
      "sending slack digest: Could not connect to hooks.example/services/T000/B000/XXXXsecretXXXX",
      "creating slack request: bad path /services/T000/B000/XXXXsecretXXXX",
  };
  for (const std::string& f : failures) {
    ScratchDir dir;
    FakeMaker maker;
    maker.failWith = f;
    Outcome r = digest(dir, {"digest", "-s"}, {{"SLACK_WEBHOOK_URL", url}}, &maker);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("  Error sending digest: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n"));
    EXPECT_EQ(r.err.find("XXXXsecretXXXX"), std::string::npos) << r.err;
  }
  // Direct calls pin the exact text: a message without the URL comes back unchanged, and a full
  // URL becomes one marker with nothing left over.
  EXPECT_EQ(WithoutWebhook("slack webhook returned status 404", url), "slack webhook returned status 404");
  EXPECT_EQ(WithoutWebhook("Post \"" + url + "\": EOF", url), "Post \"<webhook URL>\": EOF");
}

TEST(Digest, WithoutABuilder) {
  ScratchDir dir;
  Outcome r = digest(dir, {"digest"}, {}, nullptr);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "  Error: the digest builder is not part of this build.\n");
}

// The builder main links in: the terminal form of the analysis it is given,
// and a Slack post that fails without quoting the webhook.
TEST(Digest, TheNotifyBuilderWritesTheDigestAndHidesTheWebhook) {
  ScratchDir dir;
  auto maker = NewNotifyDigestMaker(http::NewCurlClient());
  Outcome r = digest(dir, {"digest"}, {}, maker.get());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Pellomar Weekly Digest"), std::string::npos) << r.out;
  // A loopback address keeps the post on this machine, and the test relies on nothing accepting it
  // there, so that a real client error reaches the masking.
  const std::string hook = "http://127.0.0.1:1/services/T000/B000/SECRETPATH";
  Outcome sent = digest(dir, {"digest", "--send"}, {{"SLACK_WEBHOOK_URL", hook}}, maker.get());
  EXPECT_EQ(sent.status, 1);
  EXPECT_NE(sent.err.find("Error sending digest"), std::string::npos) << sent.err;
  EXPECT_EQ((sent.out + sent.err).find("SECRETPATH"), std::string::npos) << sent.out << sent.err;
}

}  // namespace
}  // namespace pellomar::commands
