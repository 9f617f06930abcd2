/*
 * Checks the digest formatters by comparing whole outputs with stored files and by testing single
 * rules directly: block counts, escaping, trend colours and plain terminal text. Two builders
 * supply a local and a team digest filled with markup characters, and the tests clear or copy
 * parts of them to reach the edge cases. The stored files are read on each run and rewritten first
 * when the update variable is set, so in that mode the comparison only confirms what was just
 * written.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/file.h"
#include "notify/digest.h"
#include "notify/testing/fixtures.h"

namespace pellomar::notify {
namespace {

using testing::ScopedTZ;

// Compares with testdata/<name>; PELLOMAR_UPDATE_GOLDEN=1 rewrites the file.
void expectGolden(const std::string& name, const std::string& got) {
  const std::string path = std::string(PELLOMAR_SOURCE_DIR) + "/src/notify/testdata/" + name;
  if (const char* u = std::getenv("PELLOMAR_UPDATE_GOLDEN"); u != nullptr && std::string(u) == "1") {
    // The unnamed stream is closed at the end of this statement, so the new content is on file
    // before it is opened for reading. Binary mode keeps line ends unchanged on every platform.
    std::ofstream(path, std::ios::binary) << got;
  }
  std::ifstream in(path, std::ios::binary);
  // Leaves just this helper when the file cannot be opened; the calling test goes on to its next
  // file.
  ASSERT_TRUE(in) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << name;
}

Instant at(const char* text) { return ParseRFC3339(text).value(); }

// The names hold "<", "&" and quotes, and the tip holds a channel mention and asterisks, so each
// output form has something to escape or strip.
DigestData localDigest() {
  DigestData d;
  d.PeriodStart = at("2024-03-07T12:00:00Z");
  d.PeriodEnd = at("2024-03-14T12:00:00Z");
  d.TotalSpend = 12.5;
  d.PrevWeekSpend = 10;
  d.SpendTrend = "up 25%";
  d.TrendEmoji = ":chart_with_upwards_trend:";
  d.TotalSessions = 42;
  d.TotalMessages = 1234;
  d.TopProvider = "claude <code>";
  d.TopProviderCost = 11;
  d.TopModel = "opus & co";
  d.TopModelCost = 9.5;
  d.TopProject = "it's \"web\"";
  d.TopProjectCost = 4.25;
  d.TopTip = "*Use <!channel> caching* \u2014 cut *reads* (est. $3.00/mo savings)";
  return d;
}

// With zero members the list stays unset rather than empty.
DigestData teamDigest(int members) {
  DigestData d;
  d.PeriodStart = at("2024-03-07T12:00:00Z");
  d.PeriodEnd = at("2024-03-14T12:00:00Z");
  d.TeamName = "Core <!here>";
  d.TeamTotalSpend = 123.456;
  d.TotalSessions = 77;
  d.BiggestSpender = "Ann & <Co>";
  d.BiggestSpenderAmt = 50;
  d.MostEfficient = "bob@example.com";
  if (members > 0) {
    d.Members.emplace();
    for (int i = 0; i < members; ++i) {
      // Member 1 has no name, so its row must show the address. Costs fall by 4.4 and sessions by
      // 1 per member: member 3 has 36.80 and 9.
      MemberDigest m{i == 1 ? std::string() : "M" + std::to_string(i) + " <x>",
                     "m" + std::to_string(i) + "@example.com", 50.0 - i * 4.4, 12 - i, 0};
      if (i == 2) m.TotalCost = 3.2;  // lines up with the wider amounts
      d.Members->push_back(m);
    }
  }
  return d;
}

std::string slackJson(const DigestData& d) { return EncodeJson(FormatSlackDigest(d)).value() + "\n"; }

TEST(FormatTest, GoldenForms) {
  // Pins the time zone while the test runs, so the printed days do not depend on the machine.
  ScopedTZ tz("UTC0");
  DigestData bare = localDigest();
  // The costs stay set on purpose of the case: empty names alone must be enough to drop the rows.
  bare.TopProvider = bare.TopModel = bare.TopProject = bare.TopTip = "";
  DigestData onlyProject = bare;
  onlyProject.TopProject = "solo";
  onlyProject.TopProjectCost = 1;
  struct Case {
    const char* name;
    DigestData d;
  };
  const Case cases[] = {
      {"local", localDigest()},   {"local_bare", bare},     {"local_project", onlyProject},
      {"team12", teamDigest(12)}, {"team0", teamDigest(0)},
  };
  for (const Case& c : cases) {
    expectGolden(std::string(c.name) + ".slack.json", slackJson(c.d));
    EmailDigest mail = FormatEmailDigest(c.d);
    expectGolden(std::string(c.name) + ".mail.html", mail.Subject + "\n" + mail.HTML + "\n");
    expectGolden(std::string(c.name) + ".terminal.txt", FormatTerminalDigest(c.d));
  }
}

TEST(FormatTest, SlackShapes) {
  struct Case {
    const char* name;
    DigestData d;
    std::size_t blocks;
  };
  DigestData bare = localDigest();
  bare.TopProvider = bare.TopModel = bare.TopProject = bare.TopTip = "";
  DigestData localWithMembers = bare;
  localWithMembers.Members = teamDigest(3).Members;
  // Every form starts with header, period, divider and figures, which makes 4. Top names and tip
  // add a divider and a section each, giving 8; a member breakdown adds one such pair, giving 6.
  const Case cases[] = {
      {"full local", localDigest(), 8},
      {"bare local", bare, 4},
      {"team without members", teamDigest(0), 4},
      {"team with members", teamDigest(3), 6},
      {"members but no team name", localWithMembers, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatSlackDigest(c.d).Blocks.size(), c.blocks) << c.name;
  }
  // Needs at least one member: otherwise the last block is the list of figures, which has no text
  // to read.
  auto breakdown = [](int n) { return FormatSlackDigest(teamDigest(n)).Blocks.back().Text->Text; };
  EXPECT_NE(breakdown(12).find("_...and 2 more members_\n"), std::string::npos);
  EXPECT_EQ(breakdown(10).find("more members"), std::string::npos);
  // Member 2 costs 3.2 and has 12 - 2 = 10 sessions, padded to seven and three characters.
  EXPECT_NE(breakdown(12).find("`$   3.20` |  10 sessions"), std::string::npos) << breakdown(12);
}

// Nothing a member or project can be named lets Slack read a mention.
TEST(FormatTest, SlackEscapesEveryValueButThePlainHeader) {
  DigestData team = teamDigest(2);
  SlackMessage m = FormatSlackDigest(team);
  EXPECT_EQ(m.Blocks[0].Text->Type, "plain_text");
  EXPECT_EQ(m.Blocks[0].Text->Text, "Core <!here> \u2014 Weekly Digest");
  EXPECT_EQ(m.Text, "Core &lt;!here&gt; Weekly Digest: $123.46 team spend, 77 sessions");
  // Starts after the header, the one block where a raw "<" is allowed. Fields and text are
  // gathered together so both kinds of section are checked; dividers add nothing.
  for (std::size_t i = 1; i < m.Blocks.size(); ++i) {
    std::vector<SlackText> texts = m.Blocks[i].Fields;
    if (m.Blocks[i].Text) texts.push_back(*m.Blocks[i].Text);
    for (const SlackText& t : texts) {
      EXPECT_EQ(t.Type, "mrkdwn");
      EXPECT_EQ(t.Text.find('<'), std::string::npos) << t.Text;
    }
  }
}

TEST(FormatTest, TerminalTrendColours) {
  const std::pair<const char*, const char*> cases[] = {
      {"up 25%", "\x1b[31m"},   {"down 100%", "\x1b[32m"}, {"flat", "\x1b[32m"}, {"new (no prior week)", "\x1b[32m"},
      {"no usage", "\x1b[32m"},
  };
  for (const auto& [trend, code] : cases) {
    // No team name is set, so this takes the local form, the one with a trend line.
    DigestData d;
    d.SpendTrend = trend;
    EXPECT_NE(
        FormatTerminalDigest(d).find(std::string("  Trend:        ") + code + trend + "\x1b[0m vs previous week\n"),
        std::string::npos)
        << trend;
  }
}

// A pipe gets the same text without a colour code, for both forms.
TEST(FormatTest, TerminalWithoutColour) {
  for (const DigestData& d : {localDigest(), teamDigest(3)}) {
    const std::string coloured = FormatTerminalDigest(d, true);
    const std::string plain = FormatTerminalDigest(d, false);
    ASSERT_NE(coloured.find('\x1b'), std::string::npos);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
    // Catches a stripper that removes the escape character but leaves the rest of the code behind.
    EXPECT_EQ(plain.find("[0m"), std::string::npos) << plain;
    std::string stripped;
    for (std::size_t i = 0; i < coloured.size(); ++i) {
      if (coloured[i] == '\x1b') {
        // Jumps to the end of the code, and the loop's step then passes the "m". This second,
        // simpler stripper gives the expected text independently.
        i = coloured.find('m', i);
        continue;
      }
      stripped += coloured[i];
    }
    EXPECT_EQ(plain, stripped);
    EXPECT_NE(plain.find("Weekly Digest"), std::string::npos);
  }
}

}  // namespace
}  // namespace pellomar::notify
