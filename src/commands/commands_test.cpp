/*
 * Runs the commands in the process on string streams and checks their exit status, their printed
 * text and the settings they leave on disk. The helpers setup and join work in the ".pellomar"
 * folder below the test's scratch folder, so a test can prepare that folder before the run and
 * load it again afterwards. The expected texts are written out as literals instead of being built
 * from the command's own tables, so a changed character in a prompt or menu row fails here.
 */
#include "commands/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "pellomar/build_info.h"
#include "platform/testing/scratch_dir.h"

namespace pellomar::commands {
namespace {

using platform::testing::ScratchDir;

// What a run gives back besides its files. Only the text written to out is kept; err is dropped.
struct Outcome {
  int status = 0;
  std::string out;
};

// Setup with these answers on standard input, in a folder of its own.
Outcome setup(const ScratchDir& dir, const std::string& input, const parser::DataDirs& dirs = {}) {
  std::istringstream in(input);
  std::ostringstream out, err;
  Outcome r;
  // The streams leave in_fd at its default of -1, so no terminal is involved.
  r.status = RunSetup({in, out, err}, dirs, dir.Join(".pellomar"));
  r.out = out.str();
  return r;
}

// The join command with args as they follow the program name, "join" first, and input as the typed
// answers. It uses the same settings folder as setup, so settings saved there beforehand are
// found.
Outcome join(const ScratchDir& dir, const std::vector<std::string>& args, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out, err;
  Outcome r;
  r.status = RunJoin(args, {in, out, err}, dir.Join(".pellomar"));
  r.out = out.str();
  return r;
}

TEST(ReadLine, TrimsAndKeepsTypedAhead) {
  // Covers a "\r\n" ending, a no-break space followed by a tab, a wide space before the line
  // break, and a last line that has no break. The pair of leading spaces shows that the trimming
  // goes on after the first one.
  std::istringstream in(" 2 \r\n\u00a0\t9000\u3000\nlast");
  EXPECT_EQ(ReadLine(in), "2");
  EXPECT_EQ(ReadLine(in), "9000");
  EXPECT_EQ(ReadLine(in), "last");
  // Reading on past the end keeps giving "", and does not repeat the last line.
  EXPECT_EQ(ReadLine(in), "");
  EXPECT_EQ(ReadLine(in), "");
}

TEST(Help, TextByteForByte) {
  std::ostringstream out;
  EXPECT_EQ(PrintHelp(out, "/home/ana/.pellomar"), 0);
  // The version is taken from the build, so a new version number does not break the comparison.
  EXPECT_EQ(out.str(), std::string("Pellomar v") + build::kVersion +
                           " — AI usage analytics dashboard\n"
                           "\n"
                           "Usage:\n"
                           "  pellomar              Launch dashboard (auto-opens browser)\n"
                           "  pellomar setup        Interactive first-time setup\n"
                           "  pellomar join <code>  Join a team with an invite code\n"
                           "  pellomar digest       Print weekly AI spend digest\n"
                           "  pellomar digest --send  Send digest to Slack\n"
                           "  pellomar config       Show current configuration\n"
                           "  pellomar version      Print version\n"
                           "\n"
                           "Environment variables:\n"
                           "  PELLOMAR_SYNC_KEY          Sync key for team metrics sync (overrides config)\n"
                           "  PORT                       Dashboard port (overrides config)\n"
                           "  DATABASE_URL               PostgreSQL URL (enables auth, teams)\n"
                           "  JWT_SECRET                 JWT signing key (required with DATABASE_URL)\n"
                           "  GA_MEASUREMENT_ID          Google Analytics 4 measurement ID\n"
                           "\n"
                           "Config: /home/ana/.pellomar/config.json\n");
}

// Prints twice: first for a folder that does not exist, where the values are the defaults, then
// for saved settings that differ from them.
TEST(Config, TextByteForByte) {
  ScratchDir dir;
  const std::string settings = dir.Join(".pellomar");
  std::ostringstream out;
  EXPECT_EQ(PrintConfig(out, settings), 0);
  EXPECT_EQ(out.str(),
            "\n  Current Configuration\n"
            "  ═════════════════════\n"
            "  Config file: " +
                settings +
                "/config.json\n"
                "  Port:        8089\n"
                "  Plan:        max\n"
                "  Sync key:    (none)\n"
                "  Providers:   auto\n"
                "  Team sync:   false\n"
                "\n");
  EXPECT_FALSE(std::filesystem::exists(settings)) << "printing changes nothing";

  config::Config cfg;
  cfg.Port = 9000;
  cfg.Plan = "pro";
  cfg.Providers = "claude,cursor";
  // Eighteen characters, long enough for MaskKey to show both ends: "sk_a" and "wxyz".
  cfg.SyncKey = "sk_abcdefghij_wxyz";
  cfg.TeamSync = true;
  ASSERT_TRUE(config::SaveTo(settings, cfg).has_value());
  // Empties the stream, or the second text would be added to the first.
  out.str("");
  EXPECT_EQ(PrintConfig(out, settings), 0);
  EXPECT_NE(out.str().find("  Port:        9000\n  Plan:        pro\n  Sync key:    sk_a...wxyz\n"
                           "  Providers:   claude,cursor\n  Team sync:   true\n"),
            std::string::npos)
      << out.str();
}

// The rows lie on both sides of the limit in MaskKey: 12 characters still give "(set)", 13 are the
// first to show their ends.
TEST(Config, KeyIsNeverShownWhole) {
  struct Case {
    const char* key;
    const char* shown;
  };
  const Case cases[] = {
      {"", "(none)"},
      {"abcdefg", "(set)"},
      {"abcdefgh", "(set)"},  // four and four would be the whole key
      {"abcdefghijkl", "(set)"},
      {"abcdefghijklm", "abcd...jklm"},
      {"sk_live_0123456789", "sk_l...6789"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskKey(c.key), c.shown) << c.key;
}

// Each row is one run in a fresh folder, read back from the file and not from the printed text. A
// row with a single line of input reaches the end of input at the port question, which counts as
// an empty answer.
TEST(Setup, AnswersGiveThePlanAndPort) {
  struct Case {
    const char* input;
    const char* plan;
    double cost;  // 0: no "planCost" in the file
    int port;
  };
  // The ports 1 and 65535 are the ends of the accepted range; 0, 65536, -5, "abc" and "9000x" are
  // refused and leave 8089. The plan answers "0", "13", "100" and "x" match no row of the menu and
  // give the first plan.
  const Case cases[] = {
      {"\n\n", "max5x", 100, 8089},
      {"1\n9000\n", "max5x", 100, 9000},
      {" 2 \n\n", "max20x", 200, 8089},
      {"3\n65535\n", "pro", 20, 65535},
      {"4\n1\n", "team", 30, 1},
      {"5\n", "plus", 20, 8089},
      {"6\n", "chatgpt-pro", 200, 8089},
      {"7\n", "openai-team", 25, 8089},
      {"8\n", "cursor-pro", 20, 8089},
      {"9\n", "cursor-business", 40, 8089},
      {"10\n", "api", 0, 8089},
      {"11\n", "free", 0, 8089},
      {"12\n", "enterprise", 0, 8089},
      {"0\nabc\n", "max5x", 100, 8089},
      {"13\n0\n", "max5x", 100, 8089},
      {"x\n-5\n", "max5x", 100, 8089},
      {"100\n65536\n", "max5x", 100, 8089},
      {"2\n70000\n", "max20x", 200, 8089},
      {"1\n9000x\n", "max5x", 100, 8089},
      {"", "max5x", 100, 8089},  // end of input: every answer empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ScratchDir dir;
    Outcome r = setup(dir, c.input);
    ASSERT_EQ(r.status, 0) << r.out;
    const config::Config saved = config::LoadFrom(dir.Join(".pellomar"));
    EXPECT_EQ(saved.Plan, c.plan);
    EXPECT_EQ(saved.PlanCost, c.cost);
    EXPECT_EQ(saved.Port, c.port);
    // Saved with the defaults written out.
    EXPECT_EQ(saved.Providers, "auto");
    // Checks only that a server was filled in, so the test does not depend on which one is the
    // default.
    EXPECT_FALSE(saved.SyncServer.empty());
  }
}

TEST(Setup, KeepsTheCurrentPortAndTheRest) {
  ScratchDir dir;
  config::Config cfg;
  // Differs from the default of 8089, so a port lost in the update would show. The answer "nope"
  // below is refused and must leave it alone.
  cfg.Port = 9100;
  cfg.SyncKey = "kept-key";
  cfg.ProviderPlans = {{"cursor", "cursor-pro"}};
  ASSERT_TRUE(config::SaveTo(dir.Join(".pellomar"), cfg).has_value());
  Outcome r = setup(dir, "3\nnope\n");
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  Dashboard port [9100]: "), std::string::npos);
  const config::Config saved = config::LoadFrom(dir.Join(".pellomar"));
  EXPECT_EQ(saved.Port, 9100);
  EXPECT_EQ(saved.Plan, "pro");
  EXPECT_EQ(saved.SyncKey, "kept-key");
  // Setup asks nothing about these plans or the sync key, so both must come through the update
  // unchanged.
  EXPECT_EQ(saved.ProviderPlans, cfg.ProviderPlans);
}

TEST(Setup, PromptsAndDetection) {
  ScratchDir dir;
  dir.Write("home/.claude/x", "");
  dir.Write("home/.cursor", "");  // a file counts: only its status is asked
  const parser::DataDirs dirs = parser::DefaultDataDirs({.home = dir.Join("home"), .appdata = dir.Join("appdata")});
  // Nothing was made for Codex, so its name is left out and the other two keep their order.
  EXPECT_EQ(DetectProviders(dirs), (std::vector<std::string>{"Claude Code", "Cursor IDE"}));
  Outcome r = setup(dir, "1\n\n", dirs);
  const std::string settings = dir.Join(".pellomar");
  // The typed answers do not appear in the text, as nothing echoes a string stream. That is why
  // each prompt is followed directly by the line break that opens the next piece of output.
  EXPECT_EQ(r.out,
            "\n  Pellomar Setup\n  ═══════════════════\n\n  Detecting AI tools...\n"
            "  ✓ Found Claude Code\n  ✓ Found Cursor IDE\n"
            "\n  What's your AI subscription plan?\n\n"
            "  Anthropic Claude:\n"
            "   1) Max 5x ($100/mo)   — Claude Max\n"
            "   2) Max 20x ($200/mo)  — Claude Max higher tier\n"
            "   3) Pro ($20/mo)        — Claude Pro\n"
            "   4) Team ($30/seat/mo)  — Claude Team\n"
            "\n  OpenAI ChatGPT:\n"
            "   5) Plus ($20/mo)       — ChatGPT Plus\n"
            "   6) Pro ($200/mo)       — ChatGPT Pro\n"
            "   7) Team ($25/seat/mo)  — ChatGPT Team\n"
            "\n  Cursor:\n"
            "   8) Pro ($20/mo)        — Cursor Pro\n"
            "   9) Business ($40/seat) — Cursor Business\n"
            "\n  Other:\n"
            "  10) API (pay-per-token) — Direct API usage\n"
            "  11) Free               — Free tier\n"
            "  12) Enterprise         — Custom pricing\n"
            "\n  Choice [1]: "
            "\n  Dashboard port [8089]: "
            "\n  ✓ Config saved to " +
                settings +
                "/config.json\n"
                "\n  You're all set! Run `pellomar` to launch your dashboard.\n\n");
}

// A plain file in the folder's place stops the write even for root, which permission bits would
// not. Both questions are still asked; the failure shows only at the save.
TEST(Setup, SaveFailureEndsWithStatusOne) {
  ScratchDir dir;
  // The settings folder is a file: nothing can be written below it.
  dir.Write(".pellomar", "not a folder");
  Outcome r = setup(dir, "1\n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("  ✗ Failed to save config: "), std::string::npos) << r.out;
  // The error must replace the success message, not come before it.
  EXPECT_EQ(r.out.find("Config saved"), std::string::npos);
}

// Settings that cannot be parsed do not stop setup. The new answers go into a fresh config.json,
// and the old text is kept beside it with ".bak" added to the name.
TEST(Setup, MalformedFileIsKept) {
  ScratchDir dir;
  dir.Write(".pellomar/config.json", "{not json");
  Outcome r = setup(dir, "3\n\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(config::LoadFrom(dir.Join(".pellomar")).Plan, "pro");
  std::ifstream bak(dir.Join(".pellomar/config.json.bak"));
  std::stringstream text;
  text << bak.rdbuf();
  EXPECT_EQ(text.str(), "{not json");
}

// A key is waiting on the input, yet the output holds only the usage line: the missing code is
// noticed before any question.
TEST(Join, WithoutACodeTouchesNothing) {
  ScratchDir dir;
  Outcome r = join(dir, {"join"}, "key\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Usage: pellomar join <team-invite-code>\n");
  EXPECT_FALSE(std::filesystem::exists(dir.Join(".pellomar")));
}

TEST(Join, AsksForAKeyOnlyWhenThereIsNone) {
  struct Case {
    const char* name;
    const char* existing_key;
    const char* input;
    const char* saved_key;
    bool asks;
  };
  // In the first three rows no key exists, so the prompt appears; an empty answer and the end of
  // input both leave the key empty and still count as a join. In the last row the waiting input
  // must be neither asked for nor saved.
  const Case cases[] = {
      {"typed key", "", "  sk_typed_key_123 \n", "sk_typed_key_123", true},
      {"empty answer", "", "\n", "", true},
      {"end of input", "", "", "", true},
      {"key already set", "sk_existing_key", "ignored\n", "sk_existing_key", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // Rows without a key save no file at all, so they also cover joining before any settings
    // folder exists.
    if (*c.existing_key != '\0') {
      config::Config cfg;
      cfg.SyncKey = c.existing_key;
      ASSERT_TRUE(config::SaveTo(dir.Join(".pellomar"), cfg).has_value());
    }
    // RunJoin reads args[1] alone, so "extra" has no effect. The spaces around the code are there
    // to show that it is not trimmed.
    Outcome r = join(dir, {"join", " TEAM-42 ", "extra"}, c.input);
    ASSERT_EQ(r.status, 0);
    const std::string done = "  ✓ Team sync configured. Metrics will sync automatically when you run `pellomar`.\n\n";
    const std::string asked =
        "\n  Join Team\n  ═════════\n\n"
        "  Your team admin shared an invite code. You'll need a sync key to sync metrics.\n"
        "  Sync key: \n";
    // The typed key is absent from the expected text: the line break after "Sync key: " is the one
    // RunJoin prints itself.
    EXPECT_EQ(r.out, (c.asks ? asked : "") + done);
    const config::Config saved = config::LoadFrom(dir.Join(".pellomar"));
    EXPECT_EQ(saved.TeamCode, " TEAM-42 ");  // as given
    EXPECT_TRUE(saved.TeamSync);
    EXPECT_EQ(saved.SyncKey, c.saved_key);
    // No row sets a port, so this value comes from the defaults that join fills in before saving.
    EXPECT_EQ(saved.Port, 8089);
  }
}

}  // namespace
}  // namespace pellomar::commands
