// The extended usage rules: model spread, prompt balance, planning, Write
// against Edit, costly projects, idle and short sessions, vendor mix, Opus
// thinking, context waste and Bash retry loops.
#include <algorithm>
#include <map>

#include "common/saturate.h"
#include "common/strings.h"
#include "optimizer/fields.h"
#include "optimizer/rules.h"

namespace pellomar::optimizer::internal {

namespace {

// Adds more cost advice under the same contract as the core checks: read the analytics record,
// test the limits, append to the caller's list. Several checks first fold rows into totals, then
// compare averages per session or shares, so their tests for zero come before the divisions that
// need them. The provider comparison groups models through a helper that reads the start of the
// model name. checkCostPerOutcome can append an entry for each costly project, while the other
// checks add at most one. No state is kept between calls.
constexpr std::int64_t kFourHoursNs = 4 * 3600LL * 1'000'000'000;

// Assigns a model to a vendor by how its name starts and stops at the first hit: claude-opus-4-6
// gives Anthropic, o3-mini gives OpenAI. A name that matches nothing, an empty one included,
// becomes Other, so checkProviderArbitrage treats all unknown models as a single vendor. The
// returned word is also what the user sees in the advice.
std::string vendorOf(std::string_view model) {
  if (HasPrefix(model, "claude")) return "Anthropic";
  // The o-series is listed by number because a bare "o" would also claim unrelated names that
  // begin with that letter. A further family needs its own entry, or its models are counted under
  // Other.
  for (std::string_view p : {"gpt", "o1", "o3", "o4", "codex"}) {
    if (HasPrefix(model, p)) return "OpenAI";
  }
  if (HasPrefix(model, "gemini")) return "Google";
  if (HasPrefix(model, "cursor")) return "Cursor";
  return "Other";
}

}  // namespace

// Fires when the model breakdown has exactly one row and pm is above 10. Rows are counted, not
// weighed, so a second model with a tiny share is enough to silence it. An empty breakdown fails
// the size test too, which is what makes front() valid further down.
void checkMultiModelStrategy(const Analytics& a, Recs& out) {
  const auto& models = rows(a.ModelBreakdown);
  if (models.size() != 1 || !(pm(a) > 10)) return;
  out.push_back({
      .ID = "multi-model-01",
      .Category = "model",
      .Title = "Use multiple models for different task types",
      .Description = sprintf("All usage is on a single model (%s). Using only one model means overpaying for simple "
                             "tasks or under-powering complex ones. Different task types have different optimal "
                             "price-performance points.",
                             models.front().Model),
      .Impact = "medium",
      .Savings = 0.2 * pm(a),
      .Actions = {"Use Sonnet/GPT-4o for routine edits, searches, and simple questions",
                  "Reserve Opus/o1 for architecture, complex debugging, and multi-step reasoning",
                  "Use Haiku/GPT-4o-mini for formatting, simple lookups, and boilerplate",
                  "Set model preferences per project based on complexity"},
      .WhyItMatters = "Different tasks have different complexity. Using one model for everything is like using a "
                      "sledgehammer for both demolition and hanging pictures.",
      .Analogy = "Like a hospital using only senior surgeons for every procedure, from heart transplants to removing "
                 "splinters.",
      .ConfigSnippets = {claudeMd("# Model Strategy\n"
                                  "- Default model: Sonnet (best cost/performance for most tasks)\n"
                                  "- Use Opus for architecture decisions, complex debugging, and security reviews\n"
                                  "- Use Haiku for formatting, simple lookups, and boilerplate generation",
                                  "Add model strategy guidelines")},
      .AutoApplyable = true,
  });
}

// Compares the average output of a message with all the input read for it. 100 messages with
// 10,000 tokens read and 50,000 written give i = 100 and o = 500, so output is 5.0 times the input
// and the advice is added. Counting cache tokens as input matters: without them a heavily cached
// session would look as if it read almost nothing.
void checkPromptEfficiency(const Analytics& a, Recs& out) {
  // Averages over 20 messages or fewer are not judged. The test also guarantees that msgs, the
  // divisor of both averages, is above zero.
  if (!(a.TotalMessages > 20)) return;
  const auto msgs = static_cast<double>(a.TotalMessages);
  // Input is what the model read: fresh input, cache reads and cache writes.
  const double i = (static_cast<double>(totalInputOf(a)) + static_cast<double>(totalCacheReadOf(a)) +
                    static_cast<double>(totalCacheWriteOf(a))) /
                   msgs;
  // As with the input above, the total becomes a double before the division, so the average keeps
  // its fraction.
  const double o = static_cast<double>(totalOutputOf(a)) / msgs;
  // Zero input is turned away first: otherwise any output would count as more than three times the
  // input, and the factor in the text would have no divisor. Exactly three times, such as 300
  // against 100, is still accepted.
  if (i == 0 || !(o > 3 * i)) return;
  out.push_back({
      .ID = "prompt-efficiency-01",
      .Category = "cost",
      .Title = "Improve prompt specificity to reduce output waste",
      .Description = sprintf("Average output per message (%.0f tokens) is %.1fx the average input (%.0f tokens). "
                             "This suggests prompts are too vague, leading to verbose responses. Specific "
                             "instructions get concise, targeted answers that cost less.",
                             o, ratio(o, i), i),
      .Impact = "medium",
      .Savings = 0.1 * pm(a),
      .Actions = {"Be specific about what you need — 'fix the null check on line 42' not 'fix the bug'",
                  "Request concise output — 'respond in 1-2 sentences' when appropriate",
                  "Provide context upfront to avoid back-and-forth clarification",
                  "Use structured formats: 'list 3 options as bullet points'"},
      .WhyItMatters = "Vague prompts lead to verbose responses. Specific instructions get concise, targeted answers "
                      "that cost less.",
      .Analogy = "Like asking a contractor to 'make the kitchen nice' vs giving them a blueprint — vague requests get "
                 "expensive explorations.",
  });
}

// Needs two averages at once: more than 20 messages and more than 30 tool calls per session. 10
// sessions with 250 messages and 400 calls give m = 25 and t = 40, and the advice is added; with
// 250 calls t is 25 and long sessions alone are not enough.
void checkSessionPlanning(const Analytics& a, Recs& out) {
  if (a.TotalSessions == 0) return;
  const auto sessions = static_cast<double>(a.TotalSessions);
  const double m = static_cast<double>(a.TotalMessages) / sessions;
  // Adds up the tools listed in TopTools, so a tool missing from that list doesn't count towards
  // the average. The saturating addition holds a huge sum at the integer limit, where a wrapped
  // one would turn negative and hide the heaviest use.
  std::int64_t calls = 0;
  for (const auto& t : rows(a.TopTools)) calls = SatAdd(calls, t.Count);
  // This t is the average number of calls per session; the t in the loop above was a tool row, and
  // its scope ended with the loop.
  const double t = static_cast<double>(calls) / sessions;
  if (!(m > 20) || !(t > 30)) return;
  out.push_back({
      .ID = "session-planning-01",
      .Category = "workflow",
      .Title = "Plan sessions before starting to reduce exploratory thrashing",
      .Description = sprintf("Sessions average %.0f tool calls and %.0f messages. High tool usage relative to output "
                             "suggests unplanned exploration. A 2-minute plan before starting can save significant AI "
                             "time.",
                             t, m),
      .Impact = "medium",
      .Savings = 0.12 * pm(a),
      .Actions = {"Write a brief plan before starting each session — what files to change, what the goal is",
                  "Use /plan mode for complex tasks to outline the approach first",
                  "Break large tasks into smaller, focused sessions with clear objectives",
                  "Document project structure in CLAUDE.md so the AI doesn't need to explore"},
      .WhyItMatters = "Unplanned sessions spend most of their tokens exploring and backtracking instead of "
                      "producing results. A 2-minute plan can save 20 minutes of AI time.",
      .Analogy = "Like wandering around a grocery store without a list — you spend twice as long and still forget "
                 "things.",
      .ConfigSnippets = {claudeMd("# Session Planning\n"
                                  "- Start complex tasks with a plan before writing code\n"
                                  "- Define a clear objective for each session\n"
                                  "- Break large changes into focused, incremental sessions",
                                  "Add session planning guidelines")},
      .AutoApplyable = true,
  });
}

// Compares two tools and needs a row for both: without an Edit row there is no advice, however
// often Write was called. With 10 edits the limit is 20, so 21 writes fire and 20 do not. An Edit
// row with zero calls puts the limit at 0, and then one write is enough.
void checkToolSelectionPatterns(const Analytics& a, Recs& out) {
  // Null stands for "not found". Both pointers are read after the loop, so they rely on rows
  // returning storage that outlives it.
  const analyzer::ToolUsage* write = nullptr;
  const analyzer::ToolUsage* edit = nullptr;
  for (const auto& t : rows(a.TopTools)) {
    // The null test keeps the first row with this name; a later one is neither added to it nor put
    // in its place.
    if (write == nullptr && t.Name == "Write") write = &t;
    if (edit == nullptr && t.Name == "Edit") edit = &t;
  }
  // The order of these tests is needed: both null tests come first, and short-circuiting then
  // keeps the comparison of counts from following a null pointer.
  if (write == nullptr || edit == nullptr || !(write->Count > SatMul(2, edit->Count))) return;
  out.push_back({
      .ID = "tool-selection-01",
      .Category = "tool",
      .Title = "Use Edit instead of Write to reduce output tokens",
      .Description = sprintf("Write tool was used %d times vs Edit %d times. The Write tool outputs entire files, "
                             "while Edit only outputs the changed lines. For a 100-line file where you change 3 "
                             "lines, Edit costs ~97%% less in output tokens.",
                             write->Count, edit->Count),
      .Impact = "medium",
      .Savings = 0.08 * pm(a),
      .Actions = {"Prefer Edit for modifying existing files (sends only the diff)",
                  "Use Write only for creating new files",
                  "For large files, provide line numbers to target specific sections",
                  "Ask the AI to 'edit line X' rather than 'rewrite the function'"},
      .WhyItMatters = "The Write tool outputs entire files, while Edit only outputs the changed lines. For a "
                      "100-line file where you change 3 lines, Edit costs ~97% less in output tokens.",
      .Analogy = "Like reprinting an entire book to fix a typo on page 50, instead of just replacing that page.",
      .ConfigSnippets = {claudeMd("# File Editing\n"
                                  "- Use Edit (small diffs) instead of Write (full rewrites) whenever possible\n"
                                  "- Never output full file contents when only a few lines changed",
                                  "Add file editing guidelines")},
      .AutoApplyable = true,
  });
}

// Makes two passes: the first finds the average cost of a session over all listed projects, the
// second reports each project at three times that or more. Take $60 in 5 sessions, $20 in 45 and
// $20 in 50: the average is $1, the first project costs $12 per session, and its saving is (60 - 5
// * 1) * 0.3 / 30 = 0.55.
void checkCostPerOutcome(const Analytics& a, Recs& out) {
  const auto& projects = rows(a.TopProjects);
  if (projects.size() < 3) return;
  std::int64_t sessions = 0;
  double cost = 0;
  for (const auto& p : projects) {
    sessions = SatAdd(sessions, p.Sessions);
    cost += p.Cost;
  }
  if (sessions == 0) return;
  // Total cost over total sessions, not the mean of the projects' own averages, so a project with
  // many sessions weighs more. The project being tested is part of the average, which means a
  // single project could never differ from it.
  const double avg = ratio(cost, static_cast<double>(sessions));
  // Ends here when nothing was spent, because a multiple of a zero average has no meaning.
  if (avg == 0) return;
  for (const auto& p : projects) {
    // A project without sessions has no cost per session, and this keeps the plain division below
    // from dividing by zero.
    if (p.Sessions == 0) continue;
    const double per = p.Cost / static_cast<double>(p.Sessions);
    const double times = ratio(per, avg);
    if (!(times >= 3)) continue;
    // Each project that qualifies gets its own entry, all under the same ID and told apart by the
    // project name. The saving starts from the excess, the cost beyond what the same sessions
    // would have cost at the average. At three times the average or more that excess is at least
    // two thirds of the project's cost.
    out.push_back({
        .ID = "cost-per-outcome-01",
        .Category = "cost",
        .Title = sprintf("Project '%s' costs %.0fx more per session than average", p.Project, times),
        .Description = sprintf("Project '%s' averages $%.2f per session, which is %.0fx the overall average of $%.2f "
                               "per session. This project may need better documentation, tooling, or a different "
                               "approach.",
                               p.Project, per, times, avg),
        .Impact = "high",
        .Savings = (p.Cost - static_cast<double>(p.Sessions) * avg) * 0.3 / 30,
        .Actions = {"Create or improve CLAUDE.md for this project with architecture documentation",
                    "Add common patterns and conventions to reduce exploration",
                    "Consider using cheaper models for routine tasks in this project",
                    "Break complex tasks into smaller sessions"},
        .WhyItMatters = "Some projects cost more per AI session than others. That usually means the project needs "
                        "better documentation, tooling, or a different approach.",
        .Analogy = "Like one department spending 3x more on office supplies — it's worth investigating why.",
    });
  }
}

// Counts sessions that are long on the clock yet nearly silent, with both conditions on the same
// session: 5 hours with 12 messages counts, 5 hours with 20 messages or exactly 4 hours does not.
// Such a session is also over two hours and so counts in checkSessionLength as well, and one
// session can lead to both pieces of advice.
void checkIdleSessions(const Analytics& a, Recs& out) {
  std::int64_t n = 0;
  for (const auto& s : rows(a.TopSessions)) {
    if (s.Duration.Nanoseconds() > kFourHoursNs && s.Messages < 20) ++n;
  }
  if (n < 1) return;
  // One match is enough, and n changes only the wording. The saving is entered as 0, so this entry
  // puts no amount on the idle time.
  out.push_back({
      .ID = "idle-sessions-01",
      .Category = "workflow",
      .Title = "Reduce idle time in active sessions",
      .Description = sprintf("%d of your top sessions ran for over 4 hours but had fewer than 20 messages. Sessions "
                             "left open while you step away maintain stale context.",
                             n),
      .Impact = "low",
      .Savings = 0,
      .Actions = {"Close sessions when stepping away for extended periods",
                  "Start fresh sessions after long breaks to ensure current context",
                  "Use /compact after returning from a break to reset context"},
      .WhyItMatters = "A session left open while you are away keeps stale context. When you return, the AI may act "
                      "on outdated information.",
      .Analogy = "Like leaving a meeting room booked while you go to lunch — resources are tied up for nothing.",
  });
}

// Finds the first listed project with many tiny sessions: more than 10 of them, with fewer than 5
// messages on average. 12 sessions with 48 messages give 4.0 and fire; 12 sessions with 60
// messages give exactly 5 and do not.
void checkBatchVsInteractive(const Analytics& a, Recs& out) {
  if (a.TotalSessions == 0) return;
  for (const auto& p : rows(a.TopProjects)) {
    // Asking for more than 10 sessions keeps a few short ones from counting as a habit, and it
    // also rules out a zero divisor in the next step.
    if (!(p.Sessions > 10)) continue;
    const double per = static_cast<double>(p.Messages) / static_cast<double>(p.Sessions);
    if (!(per < 5)) continue;
    out.push_back({
        .ID = "batch-interactive-01",
        .Category = "workflow",
        .Title = "Batch small tasks into fewer, focused sessions",
        .Description = sprintf("Project '%s' has %d sessions averaging only %.1f messages each. Each new session has "
                               "startup overhead — the AI reads project files, understands context, and loads "
                               "configuration. Batching small tasks amortizes this cost.",
                               p.Project, p.Sessions, per),
        .Impact = "medium",
        .Savings = 0.05 * pm(a),
        .Actions = {"Collect small tasks and handle them in a single session",
                    "Group related changes (e.g., all style fixes, all test updates) together",
                    "Use a checklist approach — list all items at session start",
                    "Reserve separate sessions for genuinely independent tasks"},
        .WhyItMatters = "Every new session pays a startup overhead: reading project files, understanding context, "
                        "loading configuration. Batching small tasks into one session spreads that cost.",
        .Analogy = "Like making 10 separate trips to the hardware store for one project instead of planning ahead "
                   "and going once.",
    });
    // Stops at the first match, so the order of TopProjects decides which project is named. The
    // saving is 5% of pm as a whole, not of the project, so an entry for each project would count
    // the same amount again.
    return;
  }
}

// Groups models by vendor, finds the lowest and the highest cost per session, and fires when the
// highest is at least twice the lowest. $60 in 20 sessions is $3 each and $10 in 10 sessions is $1
// each, so the factor is 3.0 and the saving is (3 - 1) * 20 * 0.3 / 30 = 0.4. Only the dearer
// vendor's sessions enter the saving.
void checkProviderArbitrage(const Analytics& a, Recs& out) {
  // Both sums start at zero, so the first model of a vendor can be added to a freshly created map
  // entry without a special case.
  struct Stats {
    double cost = 0;
    std::int64_t sessions = 0;
  };
  // Name order, so that ties always name the same vendor.
  std::map<std::string, Stats, std::less<>> vendors;
  for (const auto& m : rows(a.ModelBreakdown)) {
    auto& v = vendors[vendorOf(m.Model)];
    v.cost += m.Cost;
    v.sessions = SatAdd(v.sessions, m.Sessions);
  }
  // Counts vendors that appear at all, even those without sessions. The loop below skips the
  // latter, so one usable vendor or none may remain, which the test after the loop deals with.
  if (vendors.size() < 2) return;
  // These point at keys inside the map, which stay in place because the map isn't changed any
  // more. The loop must bind its pairs by reference: with a copy, the address of name would be
  // dead after the iteration.
  const std::string* cheap = nullptr;
  const std::string* dear = nullptr;
  double cheapAvg = 0, dearAvg = 0, dearSessions = 0;
  for (const auto& [name, v] : vendors) {
    if (v.sessions == 0) continue;
    const double avg = v.cost / static_cast<double>(v.sessions);
    // The null test makes the first vendor with sessions both the cheapest and the dearest. After
    // that only a strictly lower or higher average takes over, so the first name in the map's
    // order keeps a tie.
    if (cheap == nullptr || avg < cheapAvg) {
      cheap = &name;
      cheapAvg = avg;
    }
    if (dear == nullptr || avg > dearAvg) {
      dear = &name;
      dearAvg = avg;
      dearSessions = static_cast<double>(v.sessions);
    }
  }
  // Equal pointers mean that one vendor was left or that all averages were the same, so there is
  // nothing to move. A cheapest average of zero is refused too: twice zero would be met by any
  // cost, and the factor in the text would have no divisor.
  if (cheap == nullptr || dear == nullptr || cheap == dear || cheapAvg == 0 || !(dearAvg >= 2 * cheapAvg)) return;
  out.push_back({
      .ID = "provider-arbitrage-01",
      .Category = "cost",
      .Title = "Optimize provider mix to reduce costs",
      .Description = sprintf("%s costs $%.2f/session vs %s at $%.2f/session (%.1fx more expensive). Shifting some work "
                             "to the cheaper provider could reduce costs significantly.",
                             *dear, dearAvg, *cheap, cheapAvg, ratio(dearAvg, cheapAvg)),
      .Impact = "high",
      .Savings = (dearAvg - cheapAvg) * dearSessions * 0.3 / 30,
      .Actions = {"Compare output quality across providers for your common tasks",
                  "Route routine tasks to the cheaper provider",
                  "Reserve premium providers for tasks where they genuinely outperform",
                  "Track cost-per-task across providers to make data-driven decisions"},
      .WhyItMatters = "AI providers price differently. If you use several providers, moving similar work to the "
                      "more cost-effective one can cut spending markedly.",
      .Analogy = "Like comparing gas prices across stations — same fuel, different prices.",
  });
}

// Passes three gates in turn: Opus must produce output, at least 60% of all output, and at least
// 5,000 tokens per session. 700,000 of 1,000,000 tokens over 100 sessions give 70% and 7,000, so
// it fires; with an Opus cost of $60 the saving is 60 * 0.25 / 30 = 0.5.
void checkThinkingTokenAnalysis(const Analytics& a, Recs& out) {
  const auto& models = rows(a.ModelBreakdown);
  if (a.TotalSessions == 0 || models.empty()) return;
  std::int64_t all = 0, opus = 0, opusSessions = 0;
  double opusCost = 0;
  for (const auto& m : models) {
    all = SatAdd(all, outputOf(m));
    // Matches the word anywhere in the name, so all such models are summed together. This is wider
    // than checkModelDowngrade, which accepts a single exact name.
    if (Contains(m.Model, "opus")) {
      opus = SatAdd(opus, outputOf(m));
      opusSessions = SatAdd(opusSessions, m.Sessions);
      opusCost += m.Cost;
    }
  }
  if (all == 0 || opus == 0) return;
  const double share = ratio(static_cast<double>(opus), static_cast<double>(all)) * 100;
  if (!(share >= 60)) return;
  // Output without any counted session is treated as the work of one session, which avoids a
  // division by zero and still lets the limit below decide.
  const double perSession = static_cast<double>(opus) / static_cast<double>(opusSessions > 0 ? opusSessions : 1);
  if (!(perSession >= 5000)) return;
  out.push_back({
      .ID = "thinking-token-01",
      .Category = "model",
      .Title = sprintf("Extended thinking tokens are %.0f%% of your output", share),
      .Description = sprintf("Opus generates an average of %s output tokens per session, much of which is extended "
                             "thinking. Extended thinking is billed at output token rates ($0.015/1K on Opus), making "
                             "it the most expensive token type.",
                             FormatTokenCount(truncSat(perSession))),
      .Impact = "high",
      .Savings = opusCost * 0.25 / 30,
      .Actions = {"Add 'Be concise' or 'Think briefly' to your system prompt for routine tasks",
                  "Use Sonnet (no extended thinking cost) for tasks that don't need deep reasoning",
                  "Set thinking budget limits in your CLAUDE.md: 'Keep reasoning under 500 tokens'",
                  "Break complex problems into steps — each step needs less thinking than one big prompt"},
      .WhyItMatters = "Extended thinking on Opus is billed like regular output at $15 per million tokens. A single "
                      "deep-reasoning prompt can generate 10K+ thinking tokens that you never see but pay for.",
      .Analogy = "Like paying a consultant's hourly rate while they silently ponder in the corner — valuable "
                 "sometimes, but expensive if it happens on every question.",
      .ConfigSnippets = {claudeMd("# Thinking Efficiency\n"
                                  "- Be concise in reasoning; avoid over-analysis for simple tasks\n"
                                  "- Default to Sonnet for routine edits, tests, and formatting\n"
                                  "- Reserve Opus extended thinking for architecture and complex debugging",
                                  "Add thinking efficiency guidelines to reduce extended thinking costs")},
      .AutoApplyable = true,
  });
}

// Looks for a wide gap between heavy and typical sessions, then for measurable waste. A P90 of
// 300,000 against a median of 60,000 is a spread of 5.0, and 800,000 wasted tokens out of
// 10,000,000 are 8%. With a pm of 100 the saving is 100 * 8 / 100 * 0.5 = 4. A wide spread with
// waste below 5% gives no advice.
void checkContextWindowUtilization(const Analytics& a, Recs& out) {
  const auto& ce = a.ContextEfficiency;
  // Percentiles of fewer than five sessions say little, so they are not compared. The median must
  // not be zero because it is the divisor of the spread.
  if (a.TotalSessions < 5 || ce.P90SessionTokens == 0 || ce.MedianSessionTokens == 0) return;
  const double spread = ratio(static_cast<double>(ce.P90SessionTokens), static_cast<double>(ce.MedianSessionTokens));
  if (!(spread >= 3)) return;
  // The waste is cache writes, so it is a share of every token, cache reads
  // and writes included.
  const double all = static_cast<double>(totalInputOf(a)) + static_cast<double>(totalOutputOf(a)) +
                     static_cast<double>(totalCacheReadOf(a)) + static_cast<double>(totalCacheWriteOf(a));
  double w = all > 0 ? ratio(static_cast<double>(ce.WastedTokens), all) * 100 : 0;
  // A record whose waste passes its own totals is held to everything.
  w = std::min(w, 100.0);
  // Without any tokens w is 0 and the check ends here. Since w can't be above 100 at this point,
  // the saving can't be more than half of pm.
  if (!(w >= 5)) return;
  out.push_back({
      .ID = "context-utilization-01",
      .Category = "context",
      .Title = sprintf("Context window waste: %.1f%% of tokens are redundant", w),
      .Description = sprintf("Your P90 session uses %s tokens vs a median of %s (%.1fx difference). The largest "
                             "sessions re-read files and context that's already been processed, wasting approximately "
                             "%s tokens.",
                             FormatTokenCount(ce.P90SessionTokens), FormatTokenCount(ce.MedianSessionTokens), spread,
                             FormatTokenCount(ce.WastedTokens)),
      .Impact = "medium",
      .Savings = pm(a) * w / 100 * 0.5,
      .Actions = {"Use targeted file reads (Read with offset/limit) instead of reading entire files",
                  "Leverage Grep to find specific content instead of reading whole files",
                  "Summarize findings in files instead of keeping large results in conversation context",
                  "Add key file paths and structure to CLAUDE.md so the AI doesn't need to explore",
                  "Use /compact before context exceeds 50% of the window"},
      .WhyItMatters = sprintf("Every message re-sends the entire conversation history. Your heaviest sessions carry %s "
                              "tokens of context — at input pricing, that's real money on every turn.",
                              FormatTokenCount(ce.P90SessionTokens)),
      .Analogy = "Like CC'ing everyone on an email chain with 200 attachments when only 3 are relevant.",
      .ConfigSnippets = {claudeMd("# File Reading Efficiency\n"
                                  "- Use Grep to find specific content instead of reading whole files\n"
                                  "- Use Read with offset/limit for large files\n"
                                  "- Never re-read a file that hasn't changed during the session\n"
                                  "- Summarize findings in files rather than keeping them in the conversation",
                                  "Add file reading efficiency guidelines")},
      .AutoApplyable = true,
  });
}

// Takes heavy Bash use as a sign of retries: at least 8 calls per Bash session and at least 20% of
// the listed tools' calls. 1,000 calls in 50 of 100 sessions, out of 4,000 calls, give 20 per
// session and 25%. The estimate is 0.3 * 1000 * 2000 * 0.000003 * 30 / 100 * 50 = 27, and over 30
// days that becomes 0.9.
void checkErrorRetryLoops(const Analytics& a, Recs& out) {
  const auto& tools = rows(a.TopTools);
  if (a.TotalSessions == 0 || tools.empty()) return;
  std::int64_t total = 0, bash = 0, bashSessions = 0;
  for (const auto& t : tools) {
    // Adds every listed tool, Bash included, because this sum is the whole that the Bash share is
    // taken of.
    total = SatAdd(total, t.Count);
    if (t.Name == "Bash" || t.Name == "bash") {
      bash = t.Count;
      bashSessions = t.Sessions;
    }
  }
  // Both values stay 0 when no Bash row was found, so this one test covers the missing tool as
  // well as a zero divisor for the average.
  if (bashSessions == 0 || bash == 0) return;
  const double perSession = static_cast<double>(bash) / static_cast<double>(bashSessions);
  if (!(perSession >= 8)) return;
  const double share = static_cast<double>(bash) / static_cast<double>(total > 0 ? total : 1) * 100;
  if (!(share >= 20)) return;
  double s = 0.3 * static_cast<double>(bash) * 2000 * 0.000003 * 30 /
             static_cast<double>(a.TotalSessions > 0 ? a.TotalSessions : 1) * static_cast<double>(bashSessions);
  // The Bash count covers the whole period; spread it over its days so that
  // the estimate does not grow with the history.
  s /= static_cast<double>(std::max<std::int64_t>(a.Plan.DaysInPeriod, 1));
  // Has to follow the division by days. In the example 27 would pass for any period; at 30 days
  // 0.9 still passes, while at 60 days the same calls come to 0.45 and are dropped.
  if (!(s >= 0.5)) return;
  out.push_back({
      .ID = "error-retry-01",
      .Category = "session",
      .Title = sprintf("Possible error/retry loops: %.0f bash calls/session avg", perSession),
      .Description = sprintf("You average %.1f Bash tool calls per session (%.0f%% of all tool calls). High bash usage "
                             "often indicates compile-fix-retry loops where the AI tries a fix, runs the build, sees "
                             "an error, and tries again — each iteration adding to context cost.",
                             perSession, share),
      .Impact = "medium",
      .Savings = s,
      .Actions = {"Add build/test commands to CLAUDE.md so the AI gets them right the first time",
                  "Include common error patterns and their fixes in project documentation",
                  "Ask the AI to review code before running it: 'Check for errors, then run'",
                  "Use make targets or scripts that validate before executing",
                  "If a command fails twice, pause and ask the AI to explain the error before retrying"},
      .WhyItMatters = "Every failed attempt adds its error output to the context, and the next attempt re-sends "
                      "everything. A retry loop of 5 iterations can cost 5x a single correct attempt.",
      .Analogy = "Like a GPS that recalculates the entire route every time you miss a turn, instead of just "
                 "adjusting the next step.",
      .ConfigSnippets = {claudeMd("# Build & Test\n"
                                  "- Run `make build` to compile (zero warnings expected)\n"
                                  "- Run `make test` for the full test suite\n"
                                  "- If a command fails twice, stop and analyze the error before retrying",
                                  "Add build/test commands to prevent retry loops")},
      .AutoApplyable = true,
  });
}

}  // namespace pellomar::optimizer::internal
