/*
 * Checks the recommendations from hand-built members at several depths: one short line per
 * recommendation for many small teams, full description texts, figures at the edge of a double,
 * and the exact JSON. The helpers build members whose unset figures stay at 0 or empty, which
 * keeps the rules a case is not about silent. Expected lists are compared whole, so an extra
 * recommendation fails a case just as a missing one does.
 */
#include "team/rules.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "common/json_writer.h"

namespace pellomar::team {
namespace {

// Every figure but the cost keeps its default: a cache rate of 0 is skipped as unknown, and empty
// maps give the provider, model and project rules nothing to sum.
MemberMetrics member(const std::string& name, double cost = 0) {
  return MemberMetrics{.Email = name + "@example.com", .Name = name, .EstimatedCostUSD = cost};
}

// id|savings|title for each recommendation, in order.
std::vector<std::string> describe(const std::vector<TeamOptimization>& list) {
  // Ten significant digits hide rounding in the last bits, so 0.12 * 60 reads as 7.2, and whole
  // savings print without decimals.
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& o : list) out.push_back(o.ID + "|" + fmt::format("{:.10g}", o.Savings) + "|" + o.Title);
  return out;
}

TEST(GenerateTeamOptimizations, Table) {
  struct Case {
    const char* name;
    std::vector<MemberMetrics> members;
    std::vector<std::string> want;
  };
  // Takes the member by value, so the edit works on a copy that is then returned. This lets a row
  // of the table set a map or a rate inline.
  auto with = [](MemberMetrics m, auto edit) {
    edit(m);
    return m;
  };
  // Members are named A, B, C and so on in list order, which is how expected texts can refer to
  // them.
  auto costs = [&](const std::vector<double>& cs) {
    std::vector<MemberMetrics> out;
    char n = 'A';
    out.reserve(cs.size());
    for (double c : cs) out.push_back(member(std::string(1, n++), c));
    return out;
  };
  // Each pair is a cache rate and a cost. In the row with rates 0, 0.3 and 0.7 the average is 0.5
  // over the two known ones, while the savings use all three costs: 0.12 * (10 + 20 + 30) = 7.2.
  auto rates = [&](const std::vector<std::pair<double, double>>& rc) {
    std::vector<MemberMetrics> out;
    char n = 'A';
    out.reserve(rc.size());
    for (auto [rate, cost] : rc) {
      out.push_back(with(member(std::string(1, n++), cost), [&](MemberMetrics& m) { m.CacheHitRate = rate; }));
    }
    return out;
  };
  // Gives each of the people 10 of cost on the same project, so three of them make 30 and a saving
  // of 3.
  auto projects = [&](int people, const std::string& project) {
    std::vector<MemberMetrics> out;
    out.reserve(people);
    for (int i = 0; i < people; ++i) {
      out.push_back(with(member("M" + std::to_string(i)), [&](MemberMetrics& m) { m.ProjectCosts[project] = 10; }));
    }
    return out;
  };
  // Several rows sit right on a limit to pin strict comparisons: a session depth of exactly 100 is
  // not counted, and a spend of 50 at a median of 15 passes the threefold test (45) but not the
  // one for more than 50.
  const std::vector<Case> cases = {
      {"no members", {}, {}},
      {"no rule fires", costs({10, 10, 10}), {}},
      {"provider standardisation",
       {with(member("A"),
             [](auto& m) {
               m.ProviderUsage = {{"claude", 100}};
             }),
        with(member("B"),
             [](auto& m) {
               // claude comes to 160 over two people, 80 each, and cursor to 10 for one. That
               // gives (80 - 10) * 2 * 0.5 = 70.
               m.ProviderUsage = {{"claude", 60}, {"cursor", 10}};
             })},
       {"team-provider-standardize|70|Standardize on cursor for routine tasks"}},
      {"Opus spend of 20",
       {with(member("A"),
             [](auto& m) {
               m.ModelUsage = {{"claude-opus-4-6", 20}};
             })},
       {"team-model-mix|8|Team Opus spend: $20 — shift routine tasks to Sonnet"}},
      {"Opus spend of 12 stays below 5",
       {with(member("A"),
             [](auto& m) {
               // 12 * 0.5 * 0.8 is 4.8, just under the minimum.
               m.ModelUsage = {{"claude-opus-4-6", 12}};
             })},
       {}},
      {"other Opus ids do not count",
       {with(member("A"),
             [](auto& m) {
               // One id has another version and one differs only in case. Neither matches, so the
               // sum stays 0 despite the large costs.
               m.ModelUsage = {{"claude-opus-4-5", 500}, {"Claude-Opus-4-6", 500}};
             })},
       {}},
      {"cache: 0 is unknown",
       rates({{0, 10}, {0.3, 20}, {0.7, 30}}),
       {"team-cache-efficiency|7.2|Team cache hit rate: 50% — target 60%+"}},
      {"cache: average above 0.55", rates({{0.35, 10}, {0.8, 10}}), {}},
      {"marathon sessions",
       {with(member("A", 100), [](auto& m) { m.AvgSessionDepth = 150; }), member("B", 100), member("C", 100),
        with(member("D", 100), [](auto& m) { m.AvgSessionDepth = 100; })},
       {"team-session-discipline|15|1 members running marathon sessions"}},
      {"project with 3 people",
       projects(3, "api"),
       {"team-project-overlap|3|1 projects with 3+ contributors — coordinate to reduce duplication"}},
      {"project with 2 people", projects(2, "api"), {}},
      {"high spender", costs({10, 20, 200}), {"team-high-spenders|0|1 members spending 3x+ team median"}},
      {"high spender needs more than 50", costs({10, 15, 50}), {}},
      {"median of 0", costs({0, 0, 100}), {}},
      {"negative median", costs({-30, -20, 100}), {}},
      {"two members never make a median", costs({1, 500}), {}},
      {"rule 6 sorts below the rest",
       {with(member("A", 10),
             [](auto& m) {
               // Uses the second of the two accepted ids. The costs 10, 20 and 200 also set off
               // the spender rule, whose savings of 0 put it after the 8 from the model rule.
               m.ModelUsage = {{"claude-3-5-opus-20250131", 20}};
             }),
        member("B", 20), member("C", 200)},
       {"team-model-mix|8|Team Opus spend: $20 — shift routine tasks to Sonnet",
        "team-high-spenders|0|1 members spending 3x+ team median"}},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, as the loop carries on after a mismatch.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(GenerateTeamOptimizations(c.members)), c.want);
  }
}

TEST(GenerateTeamOptimizations, Texts) {
  struct Case {
    const char* name;
    std::vector<MemberMetrics> members;
    std::string description;
  };
  // 20 and 10 under two ids must add up to 30 while still counting one member.
  MemberMetrics both = member("A");
  both.ModelUsage = {{"claude-opus-4-6", 20}, {"claude-3-5-opus-20250131", 10}};
  // The percent sign and line break would garble the text if a name were ever used as part of a
  // format string. The cost of 200 beside 10 does not add a second recommendation, because the
  // spender rule needs three members.
  MemberMetrics odd = member("50%s\nx", 200);
  odd.CacheHitRate = 0.3;
  MemberMetrics b = member("B", 10);
  b.CacheHitRate = 0.7;
  const std::vector<Case> cases = {
      {"one member holding both Opus ids",
       {both},
       "1 team members use Opus, totaling $30.00. Opus is ideal for complex reasoning but overkill for file reads, "
       "simple edits, and test runs. Sonnet handles these at 5x lower cost with comparable quality for routine work."},
      {"a name holding % and a line break goes in as it stands",
       {odd, b},
       "Team average cache hit rate is 50%. Members with low rates:\n- 50%s\nx (30%)\n\n\nHigher cache rates mean "
       "cheaper subsequent messages. The difference between 30% and 60% cache rates can save 15-20% on total token "
       "costs."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GenerateTeamOptimizations(c.members);
    // Stops the test here on a wrong count, since the next line reads the first element.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Description, c.description);
  }
  auto high = GenerateTeamOptimizations({member("A", 10), member("B", 20), member("C", 200)});
  ASSERT_EQ(high.size(), 1u);
  EXPECT_EQ(high[0].Description,
            "Team median spend is $20.00. These members significantly exceed it:\n- C ($200.00 — 10.0x median)\n\n\n"
            "High spend isn't necessarily bad — it may indicate complex work. But it's worth reviewing whether "
            "workflow optimizations could reduce costs without impacting productivity.");
  EXPECT_EQ(formatList({"a", "b"}), "- a\n- b\n");
  EXPECT_EQ(formatList({}), "");
}

// One member's pushed figures at the edge of a double must not print "inf"
// in any text nor give a saving that JSON cannot carry.
TEST(GenerateTeamOptimizations, HugeFiguresStayFinite) {
  constexpr double kBig = std::numeric_limits<double>::max();
  std::vector<MemberMetrics> members;
  // Three members, because the project rule needs that many contributors before it adds up any
  // cost.
  for (const char* name : {"A", "B", "C"}) {
    MemberMetrics m = member(name, 1e15);
    // Two maximal costs per member overflow a plain sum already at the first member.
    m.ModelUsage = {{"claude-opus-4-6", kBig}, {"claude-3-5-opus-20250131", kBig}};
    m.ProviderUsage = {{"claude", kBig}};
    m.ProjectCosts = {{"web", kBig}};
    m.CacheHitRate = 0.1;
    m.AvgSessionDepth = 1e308;
    members.push_back(std::move(m));
  }
  // The provider rule needs a second provider to compare with; this tiny cost makes the gap per
  // user as wide as it can be.
  members[0].ProviderUsage["cursor"] = 1e-300;
  members.push_back(member("D", std::numeric_limits<double>::infinity()));  // unreadable: 0
  const auto got = GenerateTeamOptimizations(members);
  // Without this an empty result would pass, as the loop below would check nothing.
  ASSERT_FALSE(got.empty());
  bool opus = false;
  for (const auto& o : got) {
    SCOPED_TRACE(o.ID);
    EXPECT_TRUE(std::isfinite(o.Savings));
    for (const std::string* text : {&o.Title, &o.Description}) {
      EXPECT_EQ(text->find("inf"), std::string::npos) << *text;
      EXPECT_EQ(text->find("nan"), std::string::npos) << *text;
    }
    JsonWriter w;
    // Each recommendation is written by itself, so a figure the writer refuses is reported under
    // its own id.
    WriteJson(w, std::vector<TeamOptimization>{o});
    EXPECT_TRUE(w.Finish().has_value());
    if (o.ID == "team-model-mix") {
      opus = true;
      // The sum stops at kBig, and the factors are applied in the same order as in the rule, so
      // exact equality holds.
      EXPECT_EQ(o.Savings, 0.5 * kBig * 0.8);
    }
  }
  // Proves that the exact check inside the loop was reached.
  EXPECT_TRUE(opus);
}

// Compares the raw text, not parsed JSON, so a change in key order or number format fails here:
// savings must read 70, not 70.0.
TEST(GenerateTeamOptimizations, GoldenJson) {
  MemberMetrics a = member("A");
  a.ProviderUsage = {{"claude", 100}};
  MemberMetrics b = member("B");
  b.ProviderUsage = {{"claude", 60}, {"cursor", 10}};
  JsonWriter w;
  WriteJson(w, GenerateTeamOptimizations({a, b}));
  auto json = w.Finish();
  ASSERT_TRUE(json);
  EXPECT_EQ(
      *json,
      R"([{"id":"team-provider-standardize","category":"standardization",)"
      R"("title":"Standardize on cursor for routine tasks",)"
      R"("description":"claude costs $80.00/user vs cursor at $10.00/user. Migrating routine work from claude to cursor could save $70/mo across the team.",)"
      R"("impact":"medium","savings":70,"actions":["Evaluate if claude-only features justify the extra cost",)"
      R"("Create team guidelines for when to use each provider","Share configuration templates for the recommended provider setup"]}])");
  // An empty list is written as null and not as [], which readers of the output can tell apart.
  JsonWriter empty;
  WriteJson(empty, std::vector<TeamOptimization>{});
  EXPECT_EQ(*empty.Finish(), "null");
}

}  // namespace
}  // namespace pellomar::team
