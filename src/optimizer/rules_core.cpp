// The core usage rules: session length, model choice, cache use, tool use,
// time of day, project spread, output share, context growth, deep sessions
// and the cost of each kind of operation. Their snippets target CLAUDE.md.
#include "common/saturate.h"
#include "common/strings.h"
#include "optimizer/fields.h"
#include "optimizer/rules.h"

namespace pellomar::optimizer::internal {

namespace {

// Turns aggregated usage figures into cost advice: a check function reads the analytics record,
// tests one usage pattern against fixed thresholds and, when it holds, appends a filled
// recommendation to the caller's list. The checks return nothing, leave the record unchanged and
// don't look at what is already in the list, so the order of calls decides only the order of the
// entries. The model, Read-tool and operation-cost checks act inside a loop and can append more
// than once. Savings are a fraction of pm, a figure worked out from the check's own cost data, or
// zero.
constexpr std::int64_t kTwoHoursNs = 7200LL * 1'000'000'000;

}  // namespace

// Works on the mean alone: total messages over total sessions must be strictly above 50. With
// 5,200 messages in 100 sessions the mean is 52 and the advice is added; with 5,000 it is exactly
// 50 and nothing happens. Many short sessions can hide a few very long ones here;
// checkSessionDepthInefficiency looks at those separately.
void checkContextBloat(const Analytics& a, Recs& out) {
  // Leaves before an average is formed, since a record without sessions has no session length to
  // judge.
  if (a.TotalSessions == 0) return;
  // Both counts become doubles first because an integer division would drop the fraction: 101
  // messages in 2 sessions would give 50 and miss the limit, while 50.5 passes it.
  const double avg = ratio(static_cast<double>(a.TotalMessages), static_cast<double>(a.TotalSessions));
  // Written as a negated comparison instead of avg <= 50: a NaN fails every ordered comparison, so
  // it takes this return as well and never reaches the text. The floating-point limits further
  // down use the same form; keep it when changing a number.
  if (!(avg > 50)) return;
  // The braces build the list's element type through designated initializers, which C++ requires
  // in the order the struct declares its fields. A field that is left out keeps its default; some
  // checks below use this to leave out the snippets and the apply flag.
  out.push_back({
      .ID = "context-bloat-01",
      .Category = "context",
      .Title = "Sessions are getting too long",
      .Description = sprintf("Average session has %.0f messages. Long sessions accumulate context that increases "
                             "costs. Sessions with 50+ messages spend significantly more on input tokens.",
                             avg),
      .Impact = "high",
      .Savings = 0.2 * pm(a),
      .Actions = {"Use /compact regularly to reduce context window size",
                  "Start new sessions for distinct tasks instead of continuing in one session",
                  "Break large tasks into smaller, focused sessions",
                  "Use CLAUDE.md files to reduce repetitive context-setting"},
      .WhyItMatters = "Long conversations cost disproportionately more because the AI re-reads the entire history "
                      "with every message. A 100-message chat costs roughly 10x more than ten 10-message chats "
                      "doing the same work.",
      .Analogy = "Like photocopying your entire notebook every time you add a single page.",
      .ConfigSnippets = {claudeMd("# Context Management\n"
                                  "- Start a new session for each distinct task\n"
                                  "- Use /compact when the conversation exceeds 30 messages\n"
                                  "- Summarize findings in files rather than keeping them in the conversation",
                                  "Add context management guidelines to reduce session length")},
      .AutoApplyable = true,
  });
}

// Matches one exact model name, not a family, so a differently named Opus model doesn't lead to
// this advice. The saving is 60% of the model's cost, divided by the number of sessions and
// multiplied by 30: $100 with 60 sessions gives 100 * 0.6 / 60 * 30 = 30. The divisor counts the
// sessions of the whole record, not just those on this model.
void checkModelDowngrade(const Analytics& a, Recs& out) {
  for (const auto& m : rows(a.ModelBreakdown)) {
    // The negated test drops a zero, negative or NaN cost, so that m.Cost can be scaled and
    // printed below without another check.
    if (m.Model != "claude-opus-4-6" || !(m.Cost > 0)) continue;
    // Without sessions there is nothing to spread the cost over.
    const double s = a.TotalSessions == 0 ? 0 : m.Cost * 0.6 / static_cast<double>(a.TotalSessions) * 30;
    // A saving below 1 isn't reported. Since s is 0 when there are no sessions, this line also
    // ends that case, and a record with costs but no sessions gives no advice.
    if (!(s >= 1)) continue;
    out.push_back({
        .ID = "model-downgrade-01",
        .Category = "model",
        .Title = "Use Sonnet for routine tasks",
        .Description =
            sprintf("%.0f%% of sessions use Opus ($%.2f total). Many routine tasks (file reads, simple "
                    "edits, test runs) can use Sonnet at 5x lower cost with comparable quality.",
                    ratio(static_cast<double>(m.Sessions), static_cast<double>(a.TotalSessions)) * 100, m.Cost),
        .Impact = "high",
        .Savings = s,
        .Actions = {"Use /model to switch to Sonnet for simple tasks",
                    "Reserve Opus for complex reasoning, architecture decisions, and debugging",
                    "Use Haiku for quick file operations and formatting tasks"},
        .WhyItMatters = "Premium models like Opus cost 5x more than capable mid-tier models like Sonnet. Most "
                        "tasks (editing, searching, simple questions) don't need the premium model.",
        .Analogy = "Like taking a limousine to the grocery store — a regular car gets you there just as well for "
                   "most trips.",
        .ConfigSnippets = {claudeMd("# Model Selection\n"
                                    "- Default to Sonnet for routine tasks (edits, searches, simple questions)\n"
                                    "- Use Opus only for complex architecture, debugging, and multi-step reasoning\n"
                                    "- Use Haiku for simple lookups and formatting",
                                    "Add model selection guidelines to reduce costs")},
        .AutoApplyable = true,
    });
  }
}

// Uses the stored average hit rate as a fraction between 0 and 1, and only the text turns it into
// a percentage: 0.45 fires and reads as 45%, while exactly 0.6 does not fire. The number of listed
// sessions goes into the description but has no say in whether the advice is given.
void checkCacheEfficiency(const Analytics& a, Recs& out) {
  const double rate = a.ContextEfficiency.AvgCacheHitRate;
  if (!(rate < 0.6)) return;
  // Percent signs are doubled in the description because sprintf reads it as a format; the other
  // texts here are plain literals and keep a single sign. Moving a sentence from one kind of field
  // to the other means changing its percent signs too.
  out.push_back({
      .ID = "cache-efficiency-01",
      .Category = "caching",
      .Title = "Improve cache hit rate",
      .Description = sprintf("Average cache hit rate is %.0f%% (target: >60%%). %d sessions had cache hit rates "
                             "below 50%%. Low cache efficiency means paying for cache creation without benefiting "
                             "from cheaper cache reads.",
                             rate * 100, static_cast<std::int64_t>(a.ContextEfficiency.ContextBloatSessions.size())),
      .Impact = "medium",
      .Savings = 0.15 * pm(a),
      .Actions = {"Maintain consistent CLAUDE.md files so cached context remains valid across sessions",
                  "Keep project structure stable to maximize cache reuse",
                  "Avoid frequent directory changes within a session",
                  "Use the same working directory across related sessions"},
      .WhyItMatters = "Cache reads cost 90% less than fresh input. A low hit rate means paying full price for "
                      "context that could have been reused.",
      .Analogy = "Like retyping a document from scratch every time instead of editing the existing copy.",
      .ConfigSnippets = {claudeMd("# Cache Optimization\n"
                                  "- Maintain this CLAUDE.md with the project's conventions and structure\n"
                                  "- Work from a consistent directory\n"
                                  "- Keep file structures stable to maximize cache reuse",
                                  "Add cache optimization guidelines")},
      .AutoApplyable = true,
  });
}

// Looks for the tool named exactly Read and allows it 20 calls for each session counted in its own
// row, not for each session in the record. With 100 such sessions the limit is 2,000: 2,100 calls
// fire with an average of 21.0, and 2,000 calls do not.
void checkToolOveruse(const Analytics& a, Recs& out) {
  for (const auto& t : rows(a.TopTools)) {
    // The limit is multiplied out instead of dividing the count, which keeps the test in integers
    // and needs no guard for a row with zero sessions. The saturating product matters for huge
    // session counts: a wrapped one could turn small or negative and let ordinary call counts
    // through.
    if (t.Name != "Read" || !(t.Count > SatMul(20, t.Sessions))) continue;
    out.push_back({
        .ID = "tool-overuse-read",
        .Category = "workflow",
        .Title = "Excessive file reads detected",
        .Description =
            sprintf("The Read tool was called %d times across %d sessions (avg %.1f per session). "
                    "Repeated reads of the same files waste tokens on duplicate content.",
                    t.Count, t.Sessions, ratio(static_cast<double>(t.Count), static_cast<double>(t.Sessions))),
        .Impact = "medium",
        .Savings = 0.05 * pm(a),
        .Actions = {"Use Grep to search for specific content instead of reading entire files",
                    "Use Glob to find files before reading them",
                    "Reference CLAUDE.md for project structure instead of re-reading files",
                    "Use /compact after gathering context to reduce window size"},
        .WhyItMatters = "Every file read sends the whole file as input tokens. Reading the same files again and "
                        "again multiplies the cost.",
        .Analogy = "Like checking out and re-reading an entire library book every time you need one paragraph.",
        .ConfigSnippets = {claudeMd("# File Reading Efficiency\n"
                                    "- Use Grep to find specific content instead of reading whole files\n"
                                    "- Use Read with offset/limit for large files\n"
                                    "- Never re-read a file that hasn't changed during the session",
                                    "Add file reading efficiency guidelines")},
        .AutoApplyable = true,
    });
  }
}

// Counts long sessions among the listed top sessions only, which is why the text speaks of "your
// top sessions". One is enough to fire, and the count changes nothing but the wording: one long
// session and nine give the same saving, a tenth of pm.
void checkSessionLength(const Analytics& a, Recs& out) {
  std::int64_t n = 0;
  for (const auto& s : rows(a.TopSessions)) {
    // Strictly longer, so a session of exactly 7,200 seconds isn't counted. Both sides are in
    // nanoseconds; a duration read in another unit would need another constant.
    if (s.Duration.Nanoseconds() > kTwoHoursNs) ++n;
  }
  if (n < 1) return;
  // Sets neither a snippet nor the apply flag, so both keep their defaults and the entry carries
  // advice to read, with nothing to write into CLAUDE.md.
  out.push_back({
      .ID = "session-length-01",
      .Category = "workflow",
      .Title = "Sessions exceeding 2 hours detected",
      .Description = sprintf("%d of your top sessions exceeded 2 hours. Very long sessions accumulate large "
                             "context windows, leading to higher costs and potentially slower responses.",
                             n),
      .Impact = "medium",
      .Savings = 0.1 * pm(a),
      .Actions = {"Break work into focused 30-60 minute sessions", "Start a new session when switching between tasks",
                  "Use /compact before continuing long sessions",
                  "Save progress to files rather than keeping it all in context"},
      .WhyItMatters = "Sessions longer than 2 hours carry huge context windows. The AI spends more time and tokens "
                      "processing history than doing the work.",
      .Analogy = "Like a meeting that runs so long everyone forgets why they're there.",
  });
}

// Finds the busiest hour in one pass, then asks for both weight and concentration: at least 5 in
// that hour and at least 25% of the total. 5 of 20 is exactly 25% and fires; 4 of 4 is 100% but
// too small a number; 10 of 50 is only 20%.
void checkPeakHours(const Analytics& a, Recs& out) {
  std::int64_t total = 0, largest = 0;
  int peak = 0;
  for (int h = 0; h < 24; ++h) {
    // The distribution is read at the fixed indexes 0 to 23, so it must hold 24 slots, and the
    // slot number is the hour shown in the title.
    const std::int64_t v = a.HourlyDistribution[static_cast<std::size_t>(h)];
    total = SatAdd(total, v);
    // Hour 0 seeds the maximum, so that largest comes from the data and not from its initial zero.
    // Later hours must be strictly higher, which makes the earliest hour win a tie: equal peaks at
    // 9 and 14 are reported as 9:00.
    if (h == 0 || v > largest) {
      largest = v;
      peak = h;
    }
  }
  const double share = ratio(static_cast<double>(largest), static_cast<double>(total)) * 100;
  // The share is computed before this test, but a zero total is turned away here, so a share
  // without a real divisor is never used or printed.
  if (total == 0 || largest < 5 || !(share >= 25)) return;
  out.push_back({
      .ID = "peak-hours-01",
      .Category = "workflow",
      .Title = sprintf("Usage concentrated at %d:00", peak),
      .Description = sprintf("%.0f%% of sessions start at %d:00. During peak hours, you may experience slower "
                             "response times. Distributing work can improve throughput.",
                             share, peak),
      .Impact = "low",
      .Savings = 0,
      .Actions = {"Schedule batch tasks (code review, documentation) during off-peak hours",
                  "Queue up non-urgent tasks for later execution",
                  "Use headless/background sessions for long-running tasks"},
      .WhyItMatters = "Concentrating all AI use at the same time of day can mean slower responses and higher "
                      "latency. Spreading work across the day improves throughput.",
      .Analogy = "Like everyone trying to use the highway at rush hour — the road hasn't changed, but everything "
                 "takes longer.",
  });
}

// Judges the front entry alone, so it depends on TopProjects listing the costliest project first;
// a larger one further down would go unseen. The share is taken of the total cost estimate, not of
// the sum of the listed projects: $84 out of $100 fires, $79 does not.
void checkProjectConcentration(const Analytics& a, Recs& out) {
  const auto& projects = rows(a.TopProjects);
  // A single project would hold its whole spend by nature, so concentration needs at least two to
  // mean something. The size test also keeps front() away from an empty list, where calling it is
  // undefined, and the cost test keeps the divisor of the share from being zero.
  if (projects.size() < 2 || a.CostEstimate.TotalUSD == 0) return;
  const auto& first = projects.front();
  const double share = ratio(first.Cost, a.CostEstimate.TotalUSD) * 100;
  if (!(share >= 80)) return;
  out.push_back({
      .ID = "project-concentration-01",
      .Category = "workflow",
      .Title = sprintf("%.0f%% of spend in one project", share),
      .Description = sprintf("Project '%s' accounts for %.0f%% of total spend ($%.2f). This may indicate a complex "
                             "project that could benefit from better tooling or documentation.",
                             first.Project, share, first.Cost),
      .Impact = "medium",
      .Savings = 0.1 * pm(a),
      .Actions = {"Invest in comprehensive CLAUDE.md for this project to reduce context-setting",
                  "Create custom skills/shortcuts for common operations",
                  "Consider breaking the project into smaller modules",
                  "Review if some tasks can be done without AI assistance"},
      .WhyItMatters = "When one project takes 80% or more of the AI budget, optimizing that project pays back "
                      "most. Better documentation and tooling there can cut costs sharply.",
      .Analogy = "Like finding that 80% of your electric bill comes from one appliance — fix that one thing, fix "
                 "most of the problem.",
      .ConfigSnippets = {claudeMd("# High-Spend Project Optimization\n"
                                  "- Keep a comprehensive CLAUDE.md for this project\n"
                                  "- Document architecture, patterns, and conventions\n"
                                  "- Create reusable skills for common operations",
                                  "Add high-spend project optimization guidelines")},
      .AutoApplyable = true,
  });
}

// Collects tools that are both widespread and busy: used in more than half of the sessions and
// called more than 100 times. Three such tools are needed; two are not enough, however often they
// were called. The saving is a fixed 8% of pm and does not grow with the number of tools.
void checkDuplicateWork(const Analytics& a, Recs& out) {
  // Integer division rounds down, yet the strict comparison below still demands a true majority:
  // with 5 sessions half is 2 and a tool needs 3, and with 4 sessions half is 2 and it needs 3
  // again.
  const std::int64_t half = a.TotalSessions / 2;
  // Holds addresses instead of copies, and they are read after the loop that fills them. This
  // works only while rows hands back storage that outlives that loop, such as a list inside the
  // record, and not a temporary.
  std::vector<const analyzer::ToolUsage*> heavy;
  for (const auto& t : rows(a.TopTools)) {
    if (t.Sessions > half && t.Count > 100) heavy.push_back(&t);
  }
  if (heavy.size() < 3) return;
  std::string desc = sprintf(
      "%d tools are used heavily across the majority of sessions, indicating repetitive "
      "workflows:\n",
      static_cast<std::int64_t>(heavy.size()));
  // The number of bullets varies, so the text is put together in pieces. Each bullet ends with a
  // newline, which lets the closing sentence start on a line of its own, and the bullets keep the
  // order of TopTools.
  for (const auto* t : heavy)
    desc += "- " + sprintf("%s (%d calls across %d sessions)", t->Name, t->Count, t->Sessions) + "\n";
  desc += "Each repetitive tool call adds input tokens (file contents, command outputs) to your context window.";
  // desc is moved into the entry because nothing reads it afterwards. Code that needs the text
  // must come before this call, since a moved-from string has no dependable content.
  out.push_back({
      .ID = "duplicate-work-01",
      .Category = "workflow",
      .Title = "Repetitive tool patterns detected",
      .Description = std::move(desc),
      .Impact = "medium",
      .Savings = 0.08 * pm(a),
      .Actions = {"Create Claude Code skills for frequently repeated operations",
                  "Write shell scripts for common multi-step workflows",
                  "Use CLAUDE.md to document project conventions so the AI doesn't re-discover them",
                  "Consider creating templates for common tasks"},
      .WhyItMatters = "When the AI repeats the same patterns across many sessions, you pay for it to re-learn what "
                      "the right configuration would let it do directly.",
      .Analogy = "Like hiring a contractor who asks the same setup questions every morning instead of checking a "
                 "project manual.",
      .ConfigSnippets = {claudeMd("# Automation\n"
                                  "- Document repetitive patterns as skills or scripts\n"
                                  "- Create templates for common operations\n"
                                  "- Add project-specific conventions here to reduce repeated instructions",
                                  "Add automation guidelines to reduce repetitive work")},
      .AutoApplyable = true,
  });
}

// Judges output by its share of the priced tokens, not of the raw ones. Take 40 output tokens and
// 600 cache reads: they weigh 5 * 40 = 200 and 0.1 * 600 = 60, so output is about 77% of the cost
// but only 6% of the tokens. The limit compares 60 * 40 = 2,400 with 4 * 600 = 2,400, and equality
// fires.
void checkOutputHeavy(const Analytics& a, Recs& out) {
  // Cache reads and writes are input too: on Claude Code they are most of
  // the tokens, and leaving them out makes output look like all of the cost.
  const auto fresh = static_cast<double>(totalInputOf(a));
  const auto read = static_cast<double>(totalCacheReadOf(a));
  const auto write = static_cast<double>(totalCacheWriteOf(a));
  const auto outTok = static_cast<double>(totalOutputOf(a));
  // The plain, unpriced sum, needed for the zero test and for r. It is added up in doubles, so
  // large 64-bit totals can't overflow on the way.
  const double in = fresh + read + write;
  // Stops on a record with no output, no input of any kind, or a negative total. Past this line
  // weighted is above zero, since 5 * outTok is positive and no other term can lower it, so both
  // ratios below have a real divisor.
  if (outTok <= 0 || fresh < 0 || read < 0 || write < 0 || in == 0) return;
  // Priced against fresh input: output 5, cache reads 0.1, cache writes 1.25.
  const double weighted = 5 * outTok + fresh + 0.1 * read + 1.25 * write;
  // This percentage goes into the text only; the limit below tests the same share in another form.
  // With X as the priced input, 5 O / (5 O + X) >= 10 / 13 reduces to 3 O >= 2 X, and multiplying
  // by 20 gives the whole factors 60, 40, 4 and 50. A changed price must therefore be changed in
  // both places.
  const double c = ratio(5 * outTok, weighted) * 100;
  // The bound c >= 2 / 2.6 (an output share of 0.4 without cache), cleared
  // of fractions so that the bound itself fires: 3 O >= 2 (I + 0.1 R + 1.25 W).
  if (!(60 * outTok >= 40 * fresh + 4 * read + 50 * write)) return;
  // The share of raw tokens, printed next to the priced one. Without cache, 40 output and 60 fresh
  // tokens give r = 0.4 and c = 200 / 260, about 77%, which is exactly where the limit lies.
  const double r = ratio(outTok, outTok + in);
  out.push_back({
      .ID = "output-heavy-01",
      .Category = "cost",
      .Title = sprintf("Output tokens are %.0f%% of your cost", c),
      .Description = sprintf("Output tokens (AI responses) make up %.0f%% of your tokens but ~%.0f%% of your cost "
                             "because output is charged at 3-5x the input rate. Your output ratio is %.0f%% vs the "
                             "typical 20-30%%.\n\nCommon causes: generating large files from scratch, verbose "
                             "explanations, repeated code generation.",
                             r * 100, c, r * 100),
      .Impact = "high",
      .Savings = 0.15 * pm(a),
      .Actions = {"Ask for concise responses (e.g., 'be brief', 'just show the diff')",
                  "Use Edit tool to modify existing files instead of Write tool to rewrite them",
                  "Provide templates/boilerplate and ask the AI to fill in specifics",
                  "Avoid asking the AI to explain what it did unless you need it",
                  "Use --output-format=diff when possible to reduce output size"},
      .WhyItMatters = "Output tokens cost 3-5x more than input tokens. When the AI writes more than it reads, most "
                      "of your usage is paid at premium rates.",
      .Analogy = "Like hiring an expert who talks five times more than they listen — and charging by the word.",
      .ConfigSnippets = {claudeMd("# Output Efficiency\n"
                                  "- Give concise responses, not explanations\n"
                                  "- Use Edit (small diffs) instead of Write (full files)\n"
                                  "- Start from the provided templates to reduce generated boilerplate\n"
                                  "- Offer pseudocode or an outline before a full implementation",
                                  "Add output efficiency guidelines")},
      .AutoApplyable = true,
  });
}

// Asks for a curve of at least 20 rows and then for a cache-read figure of at least 500,000 at
// message 50. The decision rests on the size of the context at that one point; neither the number
// of sessions nor the total cost is looked at.
void checkTokenAccumulation(const Analytics& a, Recs& out) {
  if (rows(a.ContextEfficiency.TokenAccumulation).size() < 20) return;
  const std::int64_t v = cacheReadAt(a, 50);
  if (v < 500'000) return;
  // Formatted once, because the title and the description quote the same figure and have to agree.
  const std::string tokens = FormatTokenCount(v);
  // Both dollar amounts in the description start from this double. For 600,000 tokens they are 0.5
  // * 600,000 / 1,000,000 = $0.3000 as cache reads and 5 * 600,000 / 1,000,000 = $3.0000 as fresh
  // input, so the second is ten times the first at any size.
  const auto dv = static_cast<double>(v);
  out.push_back({
      .ID = "token-accumulation-01",
      .Category = "context",
      .Title = sprintf("Context grows to %s tokens by message 50", tokens),
      .Description = sprintf("By the 50th message in a session, the average context window reaches %s tokens. "
                             "Every subsequent message re-sends this entire history. Each message after this point "
                             "costs $%.4f just in cache read tokens (at best) or $%.4f in fresh input tokens.\n\n"
                             "This means the last 50 messages of a long session cost more than the first 50 "
                             "combined.",
                             tokens, 0.5 * dv / 1'000'000, 5 * dv / 1'000'000),
      .Impact = "high",
      .Savings = 0.12 * pm(a),
      .Actions = {"Use /compact at message ~30-40 to compress context",
                  "Start new sessions after completing a logical unit of work",
                  "Summarize findings in files rather than keeping them in conversation",
                  "Use smaller, focused sessions: one task per session",
                  "Set up CLAUDE.md with project context to avoid re-explaining things"},
      .WhyItMatters = "By message 50, the AI processes hundreds of thousands of cached tokens with every message. "
                      "This hidden cost grows with each further message.",
      .Analogy = "Like a snowball rolling downhill — each message picks up all the weight of every previous "
                 "message.",
      .ConfigSnippets = {claudeMd("# Token Efficiency\n"
                                  "- Keep sessions focused on one task\n"
                                  "- Use /compact at message 30-40 to reset context\n"
                                  "- Write findings to files instead of keeping them in the conversation",
                                  "Add token efficiency guidelines")},
      .AutoApplyable = true,
  });
}

void checkSessionDepthInefficiency(const Analytics& a, Recs& out) {
  const analyzer::SessionDepthBucket* deep = nullptr;
  const analyzer::SessionDepthBucket* shallow = nullptr;
  for (const auto& b : rows(a.ContextEfficiency.SessionDepthBreakdown)) {
    // Buckets are found by their exact label, so these two strings must stay equal to the labels
    // in the breakdown. A changed deep label would silence the check, and a changed short one
    // would send it to the fallback below. The null tests keep the first match.
    if (deep == nullptr && b.Label == "500+ msgs") deep = &b;
    if (shallow == nullptr && b.Label == "1-10 msgs") shallow = &b;
  }
  if (deep == nullptr || deep->Count == 0) return;
  // A short bucket that is missing or averages zero is replaced by one cent, so the factor has a
  // divisor and the advice can still be given. The cent also appears in the text as the
  // short-session average: a deep average of $12 then reads as 1200x against $0.01.
  const double base = (shallow == nullptr || shallow->AvgCost == 0) ? 0.01 : shallow->AvgCost;
  const double r = ratio(deep->AvgCost, base);
  const double spend = static_cast<double>(deep->Count) * deep->AvgCost;
  // A share of no spend at all is 0, not a division by zero.
  const double share = ratio(spend, a.CostEstimate.TotalUSD) * 100;
  // The title prints the factor with %d and so needs an integer, which is why r passes through
  // truncSat there, while the description formats the double itself.
  out.push_back({
      .ID = "session-depth-01",
      .Category = "context",
      .Title = sprintf("%d mega-sessions costing %dx more than normal", deep->Count, truncSat(r)),
      .Description = sprintf("You have %d sessions with 500+ messages, averaging %s tokens and $%.2f API equivalent "
                             "each. These sessions cost %.0fx more than a typical short session ($%.2f avg).\n\n"
                             "Total deep session spend: $%.2f (%.0f%% of all usage).\n\nWhy: Each message resends "
                             "the full conversation history. At 500 messages with ~1M token context, every single "
                             "message costs ~$0.50 just to process the history.",
                             deep->Count, FormatTokenCount(deep->AvgTokens), deep->AvgCost, r, base, spend, share),
      .Impact = "high",
      .Savings = 0.5 * spend / 30,
      .Actions = {"Hard limit: start a new session after 200 messages",
                  "Use /compact at message 50, 100, 150 to compress context",
                  "At message ~100, summarize progress to a file and start fresh",
                  "Use the Session Monitor tool to alert when sessions get too long",
                  "Configure Claude Code's max_turns setting to auto-compact"},
      .WhyItMatters = "Marathon sessions of 500+ messages can cost 25x more per message than short focused "
                      "sessions. The cost curve is exponential, not linear.",
      .Analogy = "Like a restaurant bill where every dish costs more than the last — the 50th item costs 25x the "
                 "first.",
      .ConfigSnippets = {claudeMd("# Session Limits\n"
                                  "- Target 50-100 messages per session at most\n"
                                  "- Use /compact at messages 50, 100, and 150\n"
                                  "- At 200 messages, start a new session with a summary",
                                  "Add session limit guidelines")},
      .AutoApplyable = true,
  });
}

// Reads the operation rows and gives up to one piece of advice for each: over 25% for reading,
// over 30% for writing, over 20% for thinking. The category names exclude each other, so a row
// can't match twice, but several rows can each add an entry in one call. Other categories and
// smaller shares pass without a trace.
void checkOperationCosts(const Analytics& a, Recs& out) {
  for (const auto& op : rows(a.OperationCosts)) {
    // CostPct is a percentage from 0 to 100, not a fraction: it is compared with 25, printed in
    // front of a percent sign and divided by 100 in the saving. A value of 0.4 meant as 40% would
    // not fire.
    if (op.Category == "code-reading" && op.CostPct > 25) {
      // The saving is 30% of the part of pm that belongs to this operation: a share of 40 and a pm
      // of 200 give 40 * 200 / 100 * 0.3 = 24.
      out.push_back({
          .ID = "op-reading-heavy",
          .Category = "workflow",
          .Title = sprintf("File reading is %.0f%% of your cost", op.CostPct),
          .Description = sprintf("%d file read operations account for ~%.0f%% of token usage. Every file read sends "
                                 "the entire file content as input tokens. Reading a 500-line file (~5K tokens) "
                                 "costs $0.025 on Opus.\n\nIf you read the same file 10 times in a session, that's "
                                 "$0.25 just for one file.",
                                 op.TotalCalls, op.CostPct),
          .Impact = "high",
          .Savings = op.CostPct * pm(a) / 100 * 0.3,
          .Actions = {"Use Grep to find specific lines instead of reading whole files",
                      "Read files once, then reference them by line number",
                      "Add key file paths and structures to CLAUDE.md",
                      "Use Read with offset/limit to read only relevant sections",
                      "Avoid re-reading files that haven't changed during the session"},
          .WhyItMatters = "Code reading takes a disproportionate share of your costs. Targeted searches are much "
                          "cheaper than reading whole files.",
          .Analogy = "Like checking out and re-reading an entire library book every time you need one paragraph.",
          .ConfigSnippets = {claudeMd("# Reading Efficiency\n"
                                      "- Use Grep for content search and Glob for file search\n"
                                      "- Read files once, then refer to them by line number\n"
                                      "- Use offset/limit for large files",
                                      "Add reading efficiency guidelines")},
          .AutoApplyable = true,
      });
    } else if (op.Category == "code-writing" && op.CostPct > 30) {
      // Same formula as for reading with a smaller factor, so a share of 40 and a pm of 200 give
      // 80 * 0.2 = 16. The share is shown in the title only; the description takes just the number
      // of calls, so its format has a single argument.
      out.push_back({
          .ID = "op-writing-heavy",
          .Category = "workflow",
          .Title = sprintf("Code generation is %.0f%% of your cost", op.CostPct),
          .Description = sprintf("%d write/edit operations are the costliest because output tokens are 3-5x more "
                                 "expensive. Generating 1000 tokens of code costs $0.025 on Opus vs $0.005 for "
                                 "reading 1000 tokens.",
                                 op.TotalCalls),
          .Impact = "high",
          .Savings = op.CostPct * pm(a) / 100 * 0.2,
          .Actions = {"Prefer Edit (small diffs) over Write (full file rewrites)",
                      "Provide code templates and ask for modifications, not generation from scratch",
                      "Ask for pseudocode first, then implement - avoid regenerating",
                      "Use language-specific formatters instead of asking AI to format code"},
          .WhyItMatters = "Writing code is the most expensive operation because output tokens cost 3-5x more. Small "
                          "targeted edits cost a fraction of full rewrites.",
          .Analogy = "Like reprinting an entire book to fix a typo on page 50, instead of just replacing that page.",
          .ConfigSnippets = {claudeMd("# Writing Efficiency\n"
                                      "- Use Edit for small changes instead of Write for full files\n"
                                      "- Follow the provided code templates and examples\n"
                                      "- Make targeted changes, not full rewrites",
                                      "Add writing efficiency guidelines")},
          .AutoApplyable = true,
      });
    } else if (op.Category == "thinking" && op.CostPct > 20) {
      // Rows of this category are presented to the user as agent calls, with TotalCalls as their
      // number. The factor of 0.25 lies between those of the other two branches: a share of 40 and
      // a pm of 200 give 80 * 0.25 = 20.
      out.push_back({
          .ID = "op-thinking-heavy",
          .Category = "workflow",
          .Title = sprintf("Agent/sub-agent usage is %.0f%% of your cost", op.CostPct),
          .Description = sprintf("%d agent calls create independent context windows. Each sub-agent starts fresh, "
                                 "duplicating context setup. This is the most expensive operation type because it "
                                 "multiplies your context across parallel conversations.",
                                 op.TotalCalls),
          .Impact = "high",
          .Savings = op.CostPct * pm(a) / 100 * 0.25,
          .Actions = {"Use direct tool calls (Grep, Read) instead of delegating to sub-agents for simple lookups",
                      "Batch related questions into single prompts instead of multiple agent calls",
                      "Reserve Agent tool for genuinely complex, multi-step research",
                      "Provide explicit context to sub-agents to reduce their exploration"},
          .WhyItMatters = "Agent sub-tasks open independent context windows that share no cache. Each sub-agent "
                          "starts from scratch and repeats work.",
          .Analogy = "Like starting a new meeting with full introductions every time you need to ask a quick "
                     "question.",
          .ConfigSnippets = {claudeMd("# Agent Efficiency\n"
                                      "- Use direct tool calls for simple lookups\n"
                                      "- Batch related questions in single messages\n"
                                      "- Reserve sub-agents for genuinely complex multi-step research",
                                      "Add agent efficiency guidelines")},
          .AutoApplyable = true,
      });
    }
  }
}

}  // namespace pellomar::optimizer::internal
