// The rules tied to one AI coding tool each: they fire only when the tool's
// sessions are present and estimate from that tool's spend.
#include "common/saturate.h"
#include "common/strings.h"
#include "optimizer/fields.h"
#include "optimizer/rules.h"

namespace pellomar::optimizer::internal {

namespace {

// Nanoseconds, to match what Duration.Nanoseconds() returns. The LL suffix makes the product
// 64-bit: 3600 * 1,000,000,000 is 3.6e12, far past what a 32-bit int can hold.
constexpr std::int64_t kHourNs = 3600LL * 1'000'000'000;

// The tool name a two-named tool's figures come from, or empty when neither
// name has sessions.
std::string_view chosenName(const Analytics& a, std::string_view preferred, std::string_view other) {
  // The order of the two tests is the precedence. When both names have sessions the preferred one
  // wins, and the figures stored under the other are not added to it. The view returned is the
  // caller's own argument, so it stays valid only as long as the text behind that argument; the
  // two wrappers below pass string literals, which live for the whole program.
  if (hasProvider(a, preferred)) return preferred;
  if (hasProvider(a, other)) return other;
  // An empty view means the tool is absent. The rules that use these names test empty() where the
  // single-named tools test hasProvider, and they must do so before asking for a cost or a session
  // count.
  return {};
}
// Swapping the two arguments would change which sessions and spend the Codex rules report when the
// data holds both names.
std::string_view codexName(const Analytics& a) { return chosenName(a, "openai-codex", "codex"); }
// Same precedence scheme: with sessions under both names, the spend and session counts come from
// "roo-code" alone.
std::string_view clineName(const Analytics& a) { return chosenName(a, "roo-code", "cline"); }

// The head of the project templates of Claude Code, Cursor and Windsurf.
constexpr std::string_view kOverview =
    "# Project Overview\n"
    "- Purpose: [what this project does]\n"
    "- Stack: [languages and frameworks]\n"
    "- Build: [build command]\n"
    "- Test: [test command]\n";

// Spend of the models (all tools) whose lower-cased name holds one of marks.
double premiumSpend(const Analytics& a, std::initializer_list<std::string_view> marks) {
  double sum = 0;
  for (const auto& m : rows(a.ModelBreakdown)) {
    // Lower-casing happens once per model, outside the loop over marks. Only the model name is
    // folded, so the marks must be written in lower case: a mark such as "Opus" could not match
    // here.
    const std::string lower = ToLower(m.Model);
    for (auto mark : marks) {
      // The match is a substring test, so a short mark covers a whole family: "gpt-4" also takes
      // in "gpt-4o", and "o3" also takes in "o3-mini". Check a new mark against the other model
      // names before adding it.
      if (Contains(lower, mark)) {
        sum += m.Cost;
        // Leaves the loop over marks at the first hit, so a model's cost is counted once even if
        // its name holds two marks. Without it, a $10 model matching two marks would add $20.
        break;
      }
    }
  }
  return sum;
}

}  // namespace

// Like the other rules here, it returns early while a condition fails and otherwise appends
// exactly one entry to out, leaving the entries already there alone. It needs Claude sessions and
// an Opus token share of at least 40 percent.
void checkClaudeEffortLevel(const Analytics& a, Recs& out) {
  if (!hasProvider(a, "claude")) return;
  const double opus = opusTokenPct(a);
  // The negated form also returns when the share is NaN, because comparisons with NaN are false;
  // opus < 40 would let NaN through. The test uses the unrounded value: 39.6 returns here although
  // "%.0f" would have printed it as 40.
  if (!(opus >= 40)) return;
  // Designated initializers must follow the order in which the fields are declared, so a new field
  // has to go in at its declared place. Fields that are left out take their defaults. In these
  // rules AutoApplyable is set only where ConfigSnippets is filled too, so keep a snippet in any
  // entry that sets it.
  out.push_back({
      .ID = "claude-effort-level",
      .Category = "model",
      .Title = "Use Claude Code effort levels to reduce thinking costs",
      .Description = sprintf("%.0f%% of your tokens are on Opus models. Claude Code supports effort levels "
                             "(low/medium/high) that control how much thinking the model does. Setting effort to 'low' "
                             "for routine tasks like file edits, searches, and formatting can reduce thinking tokens "
                             "by ~40%%.",
                             opus),
      .Impact = "high",
      .Savings = toolSavings(0.25, providerCost(a, "claude")),
      .Actions = {"Set CLAUDE_CODE_EFFORT_LEVEL=low for routine edits and searches",
                  "Use default (medium) effort for standard coding tasks",
                  "Reserve high effort for architecture decisions and complex debugging",
                  "You can set effort per-session or globally via environment variable"},
      .WhyItMatters = "Extended thinking on Opus is the most expensive token type. Effort levels turn it down for "
                      "simple tasks.",
      .Analogy = "Like adjusting the power setting on a microwave — you don't need full power to reheat coffee.",
      .ConfigSnippets = {claudeMd("# Effort Levels\n"
                                  "- Low effort: routine edits, searches, formatting\n"
                                  "- Medium effort (default): standard coding tasks\n"
                                  "- High effort: architecture decisions and complex debugging\n"
                                  "- Set the level with CLAUDE_CODE_EFFORT_LEVEL=low|medium|high",
                                  "Add effort level guidelines to reduce thinking costs")},
      .AutoApplyable = true,
  });
}

// Looks at how large the cached context has grown by message 30, and fires from 300,000 tokens up.
// It has no test on spend: a large context alone is enough, and the Claude spend is used only for
// the estimate.
void checkClaudeAutocompact(const Analytics& a, Recs& out) {
  if (!hasProvider(a, "claude")) return;
  // The accumulation list must have at least 30 entries before the value for message 30 is asked
  // for. With 29 entries there is no such point to judge by, and the rule stays silent.
  if (rows(a.ContextEfficiency.TokenAccumulation).size() < 30) return;
  const std::int64_t v = cacheReadAt(a, 30);
  // The bound is inclusive: 299,999 returns and 300,000 goes on. The same value is then printed
  // through FormatTokenCount, so the text shows the number that was tested.
  if (v < 300'000) return;
  // Text that goes through sprintf writes a literal percent sign as "%%", while the plain strings
  // in Actions and WhyItMatters use a single one. Moving a sentence between the two kinds means
  // changing its percent signs. The snippet edits the user's shell profile, and AutoApplyable is
  // left at its default here.
  out.push_back({
      .ID = "claude-autocompact",
      .Category = "context",
      .Title = "Lower Claude Code's autocompact threshold to save context tokens",
      .Description = sprintf("By message 30, your average context reaches %s tokens. Claude Code's default autocompact "
                             "triggers at 80%% context window usage, which is too late — you've already paid for the "
                             "bloated context. Lowering it to 50%% triggers compaction earlier, keeping context lean.",
                             FormatTokenCount(v)),
      .Impact = "medium",
      .Savings = toolSavings(0.15, providerCost(a, "claude")),
      .Actions = {"Set CLAUDE_AUTOCOMPACT_PCT_OVERRIDE=50 in your shell profile",
                  "This triggers context compaction at 50% window usage instead of 80%",
                  "Combined with shorter sessions, this can halve context costs"},
      .WhyItMatters = "With the default threshold of 80%, the context window stays nearly full for most of a "
                      "session. Compacting earlier lowers the cost of every later message.",
      .ConfigSnippets = {{.TargetFile = ".bashrc",
                          .Content = "export CLAUDE_AUTOCOMPACT_PCT_OVERRIDE=50",
                          .Description = "Set autocompact threshold to 50% (default is 80%)"}},
  });
}

// Takes repeated tool use as the sign that the same context is being set up again and again. One
// such tool is not enough; at least two have to come back from repeatedTools.
void checkClaudeMemoryFiles(const Analytics& a, Recs& out) {
  if (!hasProvider(a, "claude")) return;
  // The second argument is 50 here and 80 in checkClaudeSkillsWorkflow, which also asks for three
  // tools instead of two. The two rules read the same data with separate limits, so changing one
  // leaves the other as it is.
  const auto repeated = repeatedTools(a, 50);
  if (repeated.size() < 2) return;
  // The size is cast to a signed 64-bit integer, the type the other counts in these texts have
  // when they reach "%d". The template turns kOverview into a std::string first, because a
  // string_view cannot be joined to a literal with +. kOverview already ends in a newline, so the
  // extra "\n" gives the blank line before the next heading.
  out.push_back({
      .ID = "claude-memory-files",
      .Category = "workflow",
      .Title = "Use Claude Code memory files to eliminate repeated context-setting",
      .Description = sprintf("%d tools are used repeatedly across many sessions. Claude Code supports memory files "
                             "(~/.claude/memory/) that persist across conversations. Store stable patterns, "
                             "conventions, and architecture decisions there so the AI doesn't rediscover them every "
                             "session.",
                             static_cast<std::int64_t>(repeated.size())),
      .Impact = "medium",
      .Savings = toolSavings(0.12, providerCost(a, "claude")),
      .Actions = {"Create CLAUDE.md in your project root with architecture, conventions, and build commands",
                  "Use ~/.claude/memory/MEMORY.md for cross-project preferences and patterns",
                  "Create topic-specific memory files (e.g., debugging.md, patterns.md)",
                  "Keep MEMORY.md under 200 lines — lines beyond that are truncated"},
      .WhyItMatters = "Without memory files, Claude Code rediscovers your project structure, conventions, and "
                      "preferences in every session. Memory files are loaded automatically and end that exploration.",
      .Analogy = "Like giving a new team member a project wiki instead of explaining everything from scratch every "
                 "morning.",
      .ConfigSnippets = {claudeMd(std::string(kOverview) + "\n"
                                                           "## Architecture\n"
                                                           "- [key folder]: [its purpose]\n"
                                                           "\n"
                                                           "## Conventions\n"
                                                           "- [coding conventions and patterns]",
                                  "Create a CLAUDE.md template for persistent project context")},
      .AutoApplyable = true,
  });
}

// Uses the number of agent calls as the only measure, from 10 calls up. It does not look at how
// many MCP tools are configured, which is why the text speaks of the saving as applying when many
// are.
void checkClaudeToolSearch(const Analytics& a, Recs& out) {
  if (!hasProvider(a, "claude")) return;
  // Read once into a local, so the count that is tested is also the count that is printed.
  const std::int64_t calls = agentCalls(a);
  if (calls < 10) return;
  // There is no snippet: the advice concerns the user's own MCP server setup, for which the rule
  // has no content to offer. The 85 percent in the text is a fixed phrase, while the estimate
  // starts from the much lower share of 0.1 of the Claude spend.
  out.push_back({
      .ID = "claude-tool-search",
      .Category = "context",
      .Title = "Use MCP ToolSearch to defer tool loading and save context tokens",
      .Description = sprintf("%d Agent/subagent calls detected. Each subagent loads all available tools into context. "
                             "Claude Code's ToolSearch defers tool definitions until needed, reducing per-message "
                             "context by up to 85%% when many MCP tools are configured.",
                             calls),
      .Impact = "medium",
      .Savings = toolSavings(0.1, providerCost(a, "claude")),
      .Actions = {"Configure MCP servers to use deferred tool loading where supported",
                  "Use ToolSearch to discover tools on-demand instead of loading all upfront",
                  "Reduce the number of MCP servers to only those actively needed",
                  "Each MCP server adds tool definitions to every message's context"},
      .WhyItMatters = "Tool definitions are sent with every message. With 50+ MCP tools configured, that is "
                      "thousands of tokens of overhead per message, whether the tools are used or not.",
      .Analogy = "Like carrying every tool in your toolbox to every job site instead of checking what you need first.",
  });
}

// Needs many subagent calls and a high Opus share together, since the advice is to move those
// calls off Opus. The limits lie above those of checkClaudeToolSearch (10 calls) and
// checkClaudeEffortLevel (40 percent), so data that passes here passes both of those as well.
void checkClaudeSubagentModel(const Analytics& a, Recs& out) {
  if (!hasProvider(a, "claude")) return;
  const std::int64_t calls = agentCalls(a);
  const double opus = opusTokenPct(a);
  // Either half alone is enough to return: 14 calls at 90 percent Opus return, and so do 40 calls
  // at 49 percent. 15 calls at 50 percent go on. The negated comparison makes a NaN share return
  // too.
  if (calls < 15 || !(opus >= 50)) return;
  // The share handed to toolSavings is taken of the whole Claude spend, as in the other Claude
  // rules. The shares of all seven add up to 1.10 (0.25 + 0.15 + 0.12 + 0.10 + 0.15 + 0.18 +
  // 0.15), so their estimates overlap and should not be read as separate amounts.
  out.push_back({
      .ID = "claude-subagent-model",
      .Category = "model",
      .Title = "Use Sonnet for Claude Code subagents to reduce costs",
      .Description = sprintf("%d subagent calls with %.0f%% Opus token share. Each subagent creates an independent "
                             "context window. Using Sonnet for subagent tasks (research, file exploration, simple "
                             "queries) costs ~5x less than Opus with comparable results for most delegated work.",
                             calls, opus),
      .Impact = "high",
      .Savings = toolSavings(0.15, providerCost(a, "claude")),
      .Actions = {"Configure subagent model in Claude Code settings to use Sonnet",
                  "Reserve Opus for the main conversation where deep reasoning matters",
                  "Subagent tasks (grep, read, explore) rarely need Opus-level reasoning",
                  "Use direct tool calls (Grep, Read) instead of subagents for simple lookups"},
      .WhyItMatters = "Subagents repeat the context setup in a fresh window. Running them on Opus pays premium "
                      "prices for work that Sonnet does as well.",
      .Analogy = "Like sending a senior partner to do paralegal research — the work gets done, but at 5x the hourly "
                 "rate.",
  });
}

// Combines two signs of repeated work: at least three tools reported by repeatedTools, and
// sessions that average 25 messages or more. Long sessions without repeated tools, or repeated
// tools in short sessions, do not fire it.
void checkClaudeSkillsWorkflow(const Analytics& a, Recs& out) {
  if (!hasProvider(a, "claude")) return;
  const auto repeated = repeatedTools(a, 80);
  // The guard avoids dividing by zero; with no sessions the average is 0, which then fails the
  // test below. The casts keep the fraction for the printed text: 77 messages in 3 sessions give
  // 25.67, shown as 26, where integer division would have given 25.
  const double avg =
      a.TotalSessions > 0 ? static_cast<double>(a.TotalMessages) / static_cast<double>(a.TotalSessions) : 0;
  // Both bounds are inclusive, so three tools with an average of exactly 25 go on. The average
  // covers the messages and sessions of all tools in the data, not Claude's alone.
  if (repeated.size() < 3 || !(avg >= 25)) return;
  std::vector<std::string> names;
  names.reserve(repeated.size());
  // The entries are pointers to tool records, so the names are copied into a list of strings for
  // Join to put together. The order of repeated is kept and becomes the order in the text.
  for (const auto* t : repeated) names.push_back(t->Name);
  // The session figure is TotalSessions / 3 in integer division, so 100 sessions are printed as
  // "33+". It is worked out only for the text and has no part in whether the rule fires. The
  // snippet is a template full of bracketed blanks for the user to fill in, and AutoApplyable is
  // not set.
  out.push_back({
      .ID = "claude-skills-workflow",
      .Category = "workflow",
      .Title = "Package repetitive workflows as Claude Skills to eliminate re-explaining",
      .Description = sprintf("%d tools (%s) are used heavily across %d+ sessions with %.0f avg messages per session. "
                             "This pattern indicates you're re-explaining the same multi-step workflows each session. "
                             "Claude Skills let you package these workflows once as a folder with a SKILL.md file, so "
                             "Claude follows them automatically without re-instruction.",
                             static_cast<std::int64_t>(repeated.size()), Join(names, ", "), a.TotalSessions / 3, avg),
      .Impact = "high",
      .Savings = toolSavings(0.18, providerCost(a, "claude")),
      .Actions = {"Identify your top 2-3 repetitive workflows (e.g., code review, deploy, test setup)",
                  "Create a skill folder: my-workflow/SKILL.md with YAML frontmatter (name + description)",
                  "Include step-by-step instructions Claude should follow automatically",
                  "Add scripts/ for any executable automation (Python, Bash)",
                  "Add references/ for documentation Claude can load on-demand (progressive disclosure)",
                  // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one action wrapped over two lines
                  "Install the skill: place the folder in ~/.claude/skills/ or upload it via Settings > Skills on "
                  "Claude.ai"},
      .WhyItMatters = "Without skills you explain the same workflows again in every session, paying tokens for "
                      "instructions instead of work. A skill is taught once and triggers by itself on matching "
                      "requests; early users report cutting the back-and-forth of common workflows by half or more.",
      .Analogy = "Like writing a recipe once instead of dictating cooking instructions from memory every time you "
                 "make dinner.",
      .ConfigSnippets = {{.TargetFile = "my-workflow/SKILL.md",
                          .Content = "---\n"
                                     "name: my-workflow\n"
                                     "description: \"[What this workflow does]. Use when the user says '[trigger "
                                     "phrase]' or asks to [action].\"\n"
                                     "---\n"
                                     "\n"
                                     "# My Workflow\n"
                                     "\n"
                                     "## Instructions\n"
                                     "\n"
                                     "### Step 1: [First step]\n"
                                     "[What Claude should do first]\n"
                                     "\n"
                                     "### Step 2: [Second step]\n"
                                     "[What Claude should do next]\n"
                                     "\n"
                                     "## Examples\n"
                                     "\n"
                                     "User says: \"[example request]\"\n"
                                     "Actions:\n"
                                     "1. [first action]\n"
                                     "2. [second action]\n"
                                     "Result: [expected result]",
                          .Description = "Skill template — customize the name, description triggers, and steps for "
                                         "your workflow"}},
  });
}

// Reads the spread of session sizes instead of tool use: both the median and the 90th percentile
// must be high, over at least ten sessions. With few sessions a single large one could move both
// figures.
void checkClaudeSkillsContext(const Analytics& a, Recs& out) {
  if (!hasProvider(a, "claude")) return;
  const auto& ce = a.ContextEfficiency;
  // Any one failing part returns. A P90 of 450,000 with a median of 100,000 returns, because only
  // a few sessions are large; 450,000 with a median of 160,000 over 12 sessions goes on.
  if (ce.P90SessionTokens < 400'000 || a.TotalSessions < 10 || ce.MedianSessionTokens < 150'000) return;
  // Both figures that were tested are printed, median first and P90 second, so the order of the
  // arguments must stay in step with the two "%s" in the text.
  out.push_back({
      .ID = "claude-skills-context",
      .Category = "context",
      .Title = "Use Claude Skills' 3-level progressive disclosure to reduce context size",
      .Description = sprintf("Median session uses %s tokens, P90 reaches %s tokens. Much of this context is likely "
                             "repeated instructions, documentation, and workflow definitions loaded every session. "
                             "Claude Skills use a 3-level progressive disclosure system that minimizes token usage: "
                             "Level 1 (YAML frontmatter) is always loaded (~100 tokens). Level 2 (SKILL.md body) loads "
                             "only when relevant. Level 3 (references/ files) loads only on-demand.",
                             FormatTokenCount(ce.MedianSessionTokens), FormatTokenCount(ce.P90SessionTokens)),
      .Impact = "medium",
      .Savings = toolSavings(0.15, providerCost(a, "claude")),
      .Actions = {"Move detailed documentation to references/ subfolder — Claude loads it only when needed",
                  "Keep SKILL.md under 5,000 words — move detailed docs to references/ and link to them",
                  "Write a precise description field with trigger phrases so the skill loads only when relevant",
                  "Use multiple focused skills instead of one large skill (composability principle)",
                  "Add negative triggers to prevent over-triggering: 'Do NOT use for [unrelated task]'",
                  "If you have 20+ skills enabled, audit and disable ones you rarely use"},
      .WhyItMatters = "With progressive disclosure only ~100 tokens of frontmatter are always loaded; the body loads "
                      "when the skill triggers and reference files only when needed. Without that structure, all "
                      "instructions sit in the context of every message.",
      .Analogy = "Like a textbook with a table of contents — you find the relevant section instead of reading every "
                 "chapter, and skills let the model load knowledge the same way.",
  });
}

// Sets premium model spend against Cursor's spend, and needs a floor on the amount as well as a
// share. The marks given to premiumSpend decide what counts as premium here; the Codex rule passes
// a different set.
void checkCursorAutoMode(const Analytics& a, Recs& out) {
  if (!hasProvider(a, "cursor")) return;
  const double cost = providerCost(a, "cursor");
  const double premium = premiumSpend(a, {"opus", "gpt-4o", "o1", "o3"});
  // With $20 of Cursor spend the premium part must reach about $6, so $7 goes on and $5 returns.
  // The $5 floor is needed besides the share: at zero spend, 0 >= 0.3 * 0 holds and the share test
  // alone would pass.
  if (!(cost >= 5) || !(premium >= 0.3 * cost)) return;
  // The text quotes the premium spend, but the estimate is based on the whole Cursor cost with a
  // share of 0.35, a little under the 40-60 percent named in the title. If the title's range
  // changes, look at this share too.
  out.push_back({
      .ID = "cursor-auto-mode",
      .Category = "model",
      .Title = "Switch Cursor to Auto mode for 40-60% savings on model costs",
      .Description = sprintf("Cursor sessions show significant premium model usage ($%.2f). Auto mode lets Cursor "
                             "intelligently route requests to the cheapest capable model. For most edits, searches, "
                             "and completions, Auto mode picks Sonnet or a fast model — saving 40-60%% vs always using "
                             "premium.",
                             premium),
      .Impact = "high",
      .Savings = toolSavings(0.35, cost),
      .Actions = {"Set model to 'Auto' in Cursor settings (default routes to cheapest capable model)",
                  "Auto mode uses Sonnet for routine work, upgrades to Opus only when needed",
                  "Avoid 'Max Mode' which forces premium models at 2x credit cost",
                  "Check Cursor's credit usage dashboard to track savings"},
      .WhyItMatters = "Auto mode picks the cheapest model that can handle each request. Choosing a premium model by "
                      "hand overpays for simple tasks.",
      .Analogy = "Like a restaurant suggesting the house wine when it pairs well, instead of always defaulting to the "
                 "most expensive bottle.",
      .ConfigSnippets = {{.TargetFile = ".cursor/settings.json",
                          .Content = "{\n  \"model\": \"auto\",\n  \"maxMode\": false\n}",
                          .Description = "Set Cursor to Auto mode and disable Max Mode"}},
  });
}

// Goes by the session count alone, from ten Cursor sessions up. It cannot tell whether the project
// already has rules files, so it can fire for a user who does.
void checkCursorRulesFile(const Analytics& a, Recs& out) {
  if (!hasProvider(a, "cursor")) return;
  const std::int64_t sessions = providerSessions(a, "cursor");
  if (sessions < 10) return;
  // In the snippet the block between the "---" lines has to come first, because it is the
  // frontmatter, and kOverview follows it. The std::string in the middle is what lets + join it to
  // the literals on both sides.
  out.push_back({
      .ID = "cursor-rules-file",
      .Category = "workflow",
      .Title = "Create Cursor rules files to reduce exploratory context",
      .Description = sprintf("%d Cursor sessions detected. Cursor supports .cursor/rules/*.mdc files that provide "
                             "persistent context per-project. Rules files reduce the need for the AI to explore your "
                             "codebase structure and conventions every session.",
                             sessions),
      .Impact = "medium",
      .Savings = toolSavings(0.15, providerCost(a, "cursor")),
      .Actions = {"Create .cursor/rules/project.mdc with project architecture and conventions",
                  "Use glob patterns in rule frontmatter to auto-attach rules to matching files",
                  "Add language-specific rules (e.g., go.mdc, typescript.mdc) for coding standards",
                  "Keep rules concise — Cursor has a 6K character limit per rules file"},
      .WhyItMatters = "Without rules files, Cursor explores your project structure in every session. Rules files "
                      "give that context at once, cutting exploration tokens and improving the answers.",
      .ConfigSnippets = {{.TargetFile = ".cursor/rules/project.mdc",
                          .Content = "---\n"
                                     "description: Project conventions\n"
                                     "globs: \"**/*\"\n"
                                     "alwaysApply: true\n"
                                     "---\n"
                                     "\n" +
                                     std::string(kOverview) +
                                     "\n"
                                     "# Conventions\n"
                                     "- [key patterns and standards]",
                          .Description = "Create a Cursor rules file for persistent project context"}},
      .AutoApplyable = true,
  });
}

// Takes a high share of output tokens as the sign of chat-style use. The share must reach 0.35 and
// the Cursor spend $5.
void checkCursorComposerMode(const Analytics& a, Recs& out) {
  if (!hasProvider(a, "cursor")) return;
  const auto in = static_cast<double>(totalInputOf(a));
  // The name out is already taken by the result list, hence outTok. Both totals are turned into
  // doubles so that the share below keeps its fraction.
  const auto outTok = static_cast<double>(totalOutputOf(a));
  // Returns when either side is zero. Output without input would make a share of 1 and pass the
  // test below, although nothing can be said about the balance between the two.
  if (outTok == 0 || in == 0) return;
  // A fraction from 0 to 1, not a percentage. For example 400,000 output and 600,000 input tokens
  // give 0.4, which passes the limit of 0.35 and is printed as 40 after the multiplication by 100.
  const double share = ratio(outTok, outTok + in);
  const double cost = providerCost(a, "cursor");
  if (!(share >= 0.35) || !(cost >= 5)) return;
  out.push_back({
      .ID = "cursor-composer-mode",
      .Category = "cost",
      .Title = "Use Cursor inline edits instead of chat for small changes",
      .Description = sprintf("Output tokens are %.0f%% of total — high for a coding tool. Cursor's inline edit mode "
                             "(Cmd+K) generates only the changed lines, using ~50%% fewer tokens than chat mode which "
                             "outputs full explanations and code blocks. For small changes, inline edits are "
                             "dramatically cheaper.",
                             100 * share),
      .Impact = "medium",
      .Savings = toolSavings(0.2, cost),
      .Actions = {"Use Cmd+K (inline edit) for small, targeted changes — it outputs only the diff",
                  "Use Composer V2 for multi-file changes — it batches edits efficiently",
                  "Reserve chat mode for questions, explanations, and complex discussions",
                  "Inline edits skip the explanation overhead that chat mode generates"},
      .WhyItMatters = "Chat mode writes explanations and whole code blocks, while inline edits write only the "
                      "changed lines. A 3-line change in a 100-line file needs ~97% fewer output tokens inline.",
  });
}

// Fires on the 90th percentile of session size alone, from 200,000 tokens. That is half the P90
// limit of checkClaudeSkillsContext, and there is no lower bound on the median or on the number of
// sessions.
void checkCursorContextControl(const Analytics& a, Recs& out) {
  if (!hasProvider(a, "cursor")) return;
  const std::int64_t p90 = a.ContextEfficiency.P90SessionTokens;
  if (p90 < 200'000) return;
  // The snippet is a plain ignore list with one pattern per line. Its build folders and generated
  // files mirror what the first action names, so extend both together.
  out.push_back({
      .ID = "cursor-context-control",
      .Category = "context",
      .Title = "Use .cursorignore and selective @-mentions to control Cursor context",
      .Description = sprintf("P90 session context reaches %s tokens. Cursor indexes your entire project by default. "
                             "Using .cursorignore to exclude build artifacts, node_modules, and generated files can "
                             "significantly reduce context size. Selective @-mentions let you control exactly which "
                             "files are included.",
                             FormatTokenCount(p90)),
      .Impact = "medium",
      .Savings = toolSavings(0.18, providerCost(a, "cursor")),
      .Actions = {"Create .cursorignore to exclude: node_modules/, dist/, build/, *.generated.*",
                  "Use @filename mentions to include only relevant files instead of relying on auto-context",
                  "Avoid @codebase for large projects — it indexes everything and inflates context",
                  "Exclude test fixtures, mock data, and vendored dependencies as well"},
      .WhyItMatters = "Every file Cursor indexes adds to the context cost. Leaving irrelevant files out cuts the "
                      "tokens sent with every request.",
      .ConfigSnippets = {{.TargetFile = ".cursorignore",
                          .Content = "node_modules/\ndist/\nbuild/\n.git/\n*.generated.*\nvendor/\n*.min.js\n"
                                     "*.min.css\ncoverage/\n.next/\n__pycache__/",
                          .Description = "Create .cursorignore to exclude large/irrelevant directories from indexing"}},
      .AutoApplyable = true,
  });
}

// Sorts the models into three price groups, collecting a text line for each match and the cost of
// all of them. Unlike the Cursor and Codex rules it does not use premiumSpend, because the text
// needs a separate line for each model with its multiplier.
void checkCopilotModelMultiplier(const Analytics& a, Recs& out) {
  if (!hasProvider(a, "copilot")) return;
  double premium = 0;
  std::vector<std::string> lines;
  for (const auto& m : rows(a.ModelBreakdown)) {
    // The lower-cased copy serves only for matching; the lines below print m.Model with its own
    // spelling.
    const std::string lower = ToLower(m.Model);
    // The order of the tests matters from here on. "o3-pro" contains "o3", so its 25x branch has
    // to come before the general one, or it would be listed as "high multiplier" and never reach
    // its own label.
    if (Contains(lower, "gpt-4.5")) {
      lines.push_back(sprintf("%s (50x multiplier, $%.2f)", m.Model, m.Cost));
    } else if (Contains(lower, "o3-pro")) {
      lines.push_back(sprintf("%s (25x multiplier, $%.2f)", m.Model, m.Cost));
    } else if (Contains(lower, "o1") || Contains(lower, "o3")) {
      lines.push_back(sprintf("%s (high multiplier, $%.2f)", m.Model, m.Cost));
    } else {
      // Skips models in none of the groups before the addition below, so premium holds the cost of
      // the listed models only and equals the sum of the amounts in the lines, apart from
      // rounding.
      continue;
    }
    // Adds the plain cost. The multipliers are only wording in the lines and are not applied: $2
    // on a "gpt-4.5" model adds 2, not 100.
    premium += m.Cost;
  }
  // The test is on the list, not on the amount, so a matching model with a cost of 0 still fires
  // the rule. There is no minimum spend here, unlike in the Cursor and Codex model rules.
  if (lines.empty()) return;
  // Built up outside the entry because the number of model lines varies. The head ends in a
  // newline so that the first "- " line starts on its own line.
  std::string desc = sprintf(
      "Copilot premium model usage detected ($%.2f). GitHub Copilot charges multipliers on "
      "premium models that burn through your included requests fast:\n",
      premium);
  for (const auto& l : lines) desc += "- " + l + "\n";
  // Each line before it already ends in a newline, so this leading "\n" leaves a blank line after
  // the list. The text is added as it stands, without sprintf, so a percent sign here would be
  // written once.
  desc += "\nGPT-4.5 costs 50x a standard request — one GPT-4.5 request uses the same budget as 50 GPT-4o requests.";
  // desc is moved into the entry and must not be read afterwards. The estimate takes half of the
  // premium amount, so it grows with the listed models and not with the rest of the spend.
  out.push_back({
      .ID = "copilot-model-multiplier",
      .Category = "cost",
      .Title = "Copilot premium models are burning credits at up to 50x rate",
      .Description = std::move(desc),
      .Impact = "high",
      .Savings = toolSavings(0.5, premium),
      .Actions = {"Default to GPT-4o (1x multiplier) for standard coding tasks",
                  "Avoid GPT-4.5 (50x) unless you specifically need its capabilities",
                  "Use Claude Sonnet 4 (1x) for free-tier equivalent quality",
                  "Check your Copilot usage dashboard to track premium request consumption",
                  "Set model preferences in VS Code settings to avoid accidental premium usage"},
      .WhyItMatters = "One GPT-4.5 request uses the budget of 50 standard requests. A few premium requests a day can "
                      "exhaust your monthly Copilot allowance.",
      .Analogy = "Like ordering the most expensive dish at every meal without checking the price — the month's food "
                 "budget is gone within a week.",
  });
}

// The Copilot counterpart of checkCursorRulesFile, with the same limit of ten sessions. Nothing in
// it checks whether an instructions file is already there.
void checkCopilotInstructions(const Analytics& a, Recs& out) {
  if (!hasProvider(a, "copilot")) return;
  const std::int64_t sessions = providerSessions(a, "copilot");
  if (sessions < 10) return;
  // The template has its own headings instead of kOverview, so changes to that shared text do not
  // reach it.
  out.push_back({
      .ID = "copilot-instructions",
      .Category = "workflow",
      .Title = "Create .github/copilot-instructions.md for persistent Copilot context",
      .Description = sprintf("%d Copilot sessions detected. GitHub Copilot supports a project-level instructions file "
                             "(.github/copilot-instructions.md) that's automatically included in every Copilot Chat "
                             "request. This eliminates repeated context-setting about your project's conventions.",
                             sessions),
      .Impact = "medium",
      .Savings = toolSavings(0.12, providerCost(a, "copilot")),
      .Actions = {"Create .github/copilot-instructions.md with project conventions and architecture",
                  "Include coding standards, preferred patterns, and common pitfalls",
                  "Keep it concise — it's included in every request, so bloat increases all costs",
                  "Update it as your project evolves to keep context accurate"},
      .WhyItMatters = "Without instructions, Copilot has no lasting knowledge of your project and writes generic code "
                      "that must be corrected, wasting time and tokens.",
      .ConfigSnippets = {{.TargetFile = ".github/copilot-instructions.md",
                          .Content = "# Project Instructions for Copilot\n"
                                     "\n"
                                     "## Overview\n"
                                     "- [What this project does]\n"
                                     "- Primary language and framework: [language, framework]\n"
                                     "\n"
                                     "## Coding Conventions\n"
                                     "- Style: [style preferences]\n"
                                     "- Errors: [error-handling patterns]\n"
                                     "- Tests: [testing conventions]\n"
                                     "\n"
                                     "## Architecture\n"
                                     "- [key folder]: [its purpose]\n"
                                     "- Patterns: [patterns to follow]",
                          .Description = "Create Copilot instructions file for persistent project context"}},
      .AutoApplyable = true,
  });
}

// Counts long Copilot sessions, and one is enough to fire. Only the sessions in TopSessions are
// looked at, so n is the number of long ones in that list and not necessarily in the whole
// history.
void checkCopilotAgentLimits(const Analytics& a, Recs& out) {
  if (!hasProvider(a, "copilot")) return;
  std::int64_t n = 0;
  for (const auto& s : rows(a.TopSessions)) {
    // The comparison is strict, in line with the ">1 hour" of the text: a session of exactly 3,600
    // seconds is not counted, and one a nanosecond longer is. The provider must match "copilot"
    // exactly, including case, unlike the Cline rule, which uses equalFoldName.
    if (s.Duration.Nanoseconds() > kHourNs && s.Provider == "copilot") ++n;
  }
  if (n < 1) return;
  out.push_back({
      .ID = "copilot-agent-limits",
      .Category = "workflow",
      .Title = "Set maxRequests limit on Copilot agent mode to prevent runaway sessions",
      .Description = sprintf("%d long Copilot sessions detected (>1 hour). Copilot's agent mode can run indefinitely, "
                             "making many requests in a loop. Setting maxRequests (default: 25) caps how many requests "
                             "the agent makes before pausing for your review.",
                             n),
      .Impact = "medium",
      .Savings = toolSavings(0.1, providerCost(a, "copilot")),
      .Actions = {"Set maxRequests to 15-25 in Copilot agent settings to cap runaway loops",
                  "Review agent output at each pause point before allowing continuation",
                  "Use non-agent mode (inline completions) for simple, targeted edits",
                  "Monitor your Copilot usage dashboard for unexpectedly long agent sessions"},
      .WhyItMatters = "Agent mode can make dozens of requests on its own. Without a limit, a single agent task can "
                      "cost more than a full day of normal use.",
  });
}

// Works with whichever of the two Codex names is present. It needs at least $3 under that name and
// premium model spend of at least 0.4 of it.
void checkCodexModelSelection(const Analytics& a, Recs& out) {
  const std::string_view name = codexName(a);
  // Comes before the cost lookup, so providerCost is not asked about an empty name.
  if (name.empty()) return;
  const double cost = providerCost(a, name);
  const double premium = premiumSpend(a, {"o3", "o4-mini", "gpt-4"});
  // With $10 of Codex spend, $5 on premium models goes on and $3 returns. The floor also stops the
  // zero case, where 0 >= 0.4 * 0 would hold.
  if (!(cost >= 3) || !(premium >= 0.4 * cost)) return;
  // The estimate is a share of the premium spend, where checkCursorAutoMode uses the whole tool
  // cost: with $5 of premium spend the base is 5, whatever the total. In the snippet the research
  // profile stays commented out, so only the lines under [user] take effect.
  out.push_back({
      .ID = "codex-model-selection",
      .Category = "model",
      .Title = "Use codex-1 or spark models for routine Codex CLI tasks",
      .Description = sprintf("Codex sessions use expensive models ($%.2f). The codex-1 model is optimized for coding "
                             "tasks at lower cost, and spark models are even cheaper for simple operations. Configure "
                             "model selection in .codex/config.toml to default to cheaper models.",
                             premium),
      .Impact = "high",
      .Savings = toolSavings(0.4, premium),
      .Actions = {"Set model to 'codex-1' in .codex/config.toml for most tasks",
                  "Use 'spark' model for simple file operations and formatting",
                  "Reserve o3/o4-mini for complex reasoning tasks that justify the cost",
                  "Create config profiles for different task types"},
      .WhyItMatters = "Codex CLI lets you set its default model. Using codex-1 instead of o3 for routine tasks can "
                      "cut costs by 40-60% with comparable results.",
      .ConfigSnippets = {{.TargetFile = ".codex/config.toml",
                          .Content = "[user]\n"
                                     "model = \"codex-1\"\n"
                                     "approval_policy = \"auto-edit\"\n"
                                     "\n"
                                     "# [profiles.research]\n"
                                     "# model = \"o3\"\n"
                                     "# approval_policy = \"suggest\"",
                          .Description = "Configure Codex CLI defaults with cheaper model and auto-edit approval"}},
      .AutoApplyable = true,
  });
}

// Advice on speed and not on cost: it goes by the session count alone, from five up, and reads no
// spend.
void checkCodexApprovalPolicy(const Analytics& a, Recs& out) {
  const std::string_view name = codexName(a);
  if (name.empty()) return;
  const std::int64_t sessions = providerSessions(a, name);
  if (sessions < 5) return;
  // The savings are a fixed 0 and the impact is "low", the only such entry among these rules. Code
  // that sorts or filters by savings has to expect a zero here. The quotes around the policy names
  // are part of the text, so keep the names spelled as in the snippet.
  out.push_back({
      .ID = "codex-approval-policy",
      .Category = "workflow",
      .Title = "Set Codex approval policy to auto-edit for faster iteration",
      .Description = sprintf("%d Codex sessions detected. Codex supports approval policies: 'suggest' (manual approval "
                             "for everything), 'auto-edit' (auto-approve file edits, manual for shell commands), and "
                             "'full-auto' (approve everything). 'auto-edit' is the sweet spot — fast iteration without "
                             "risking destructive shell commands.",
                             sessions),
      .Impact = "low",
      .Savings = 0,
      .Actions = {"Set approval_policy = 'auto-edit' in .codex/config.toml for trusted projects",
                  "This auto-approves file edits but still requires approval for shell commands",
                  "Use 'suggest' mode for unfamiliar codebases where you want to review everything",
                  "Use per-project config overrides for different trust levels"},
      .WhyItMatters = "Approving every edit by hand creates friction and lets context build up while you wait. "
                      "Auto-edit keeps the agent moving and still guards against destructive shell commands.",
      .ConfigSnippets = {{.TargetFile = ".codex/config.toml",
                          .Content = "[project]\napproval_policy = \"auto-edit\"",
                          .Description = "Set Codex approval policy to auto-edit for faster iteration"}},
      .AutoApplyable = true,
  });
}

// Spend is the only test, from $5 up: it does not look at which models were used, so it can also
// fire for someone who already works with SWE-1.
void checkWindsurfModelCredits(const Analytics& a, Recs& out) {
  if (!hasProvider(a, "windsurf")) return;
  const double cost = providerCost(a, "windsurf");
  if (!(cost >= 5)) return;
  // The ratio in the text comes from its own two rates: 0.5 / 10 is 1/20, the "20x" of the
  // explanation. Change one rate and the title, the description, the actions and the explanation
  // all need the same change.
  out.push_back({
      .ID = "windsurf-model-credits",
      .Category = "model",
      .Title = "Use Windsurf's SWE-1 model for routine tasks (0.5 credits vs 10+)",
      .Description = sprintf("Windsurf sessions total $%.2f. Windsurf's credit system charges vastly different rates: "
                             "SWE-1 costs 0.5 credits per action, while premium models (Claude Opus, GPT-4o) cost 10+ "
                             "credits. For routine edits, refactors, and searches, SWE-1 provides comparable results "
                             "at 1/20th the credit cost.",
                             cost),
      .Impact = "high",
      .Savings = toolSavings(0.4, cost),
      .Actions = {"Default to SWE-1 (0.5 credits/action) for routine coding tasks",
                  "Reserve premium models (10+ credits) for complex architecture and debugging",
                  "Check your Windsurf credit usage dashboard to identify expensive actions",
                  "Use Cascade flows to batch related operations efficiently"},
      .WhyItMatters = "0.5 vs 10+ credits per action is a 20x difference. Defaulting to SWE-1 for routine work makes "
                      "your Windsurf credits last 5-10x longer.",
      .Analogy = "Like choosing between a $2 bus ticket and a $40 taxi for a 5-minute trip — the bus gets you there "
                 "just fine.",
  });
}

// The Windsurf counterpart of the rules file advice, but from eight sessions where Cursor and
// Copilot need ten. Like those two, it does not check for an existing file.
void checkWindsurfCascadeRules(const Analytics& a, Recs& out) {
  if (!hasProvider(a, "windsurf")) return;
  const std::int64_t sessions = providerSessions(a, "windsurf");
  if (sessions < 8) return;
  // The snippet starts with the shared kOverview, whose last newline plus the "\n" after it makes
  // the blank line before "# Conventions". The text gives a 6K character limit for this file, so
  // keep the template short.
  out.push_back({
      .ID = "windsurf-cascade-rules",
      .Category = "workflow",
      .Title = "Create .windsurfrules and use Cascade memories for persistent context",
      .Description = sprintf("%d Windsurf sessions detected. Windsurf supports .windsurfrules (project conventions, 6K "
                             "char limit) and Cascade memories (free persistent context across sessions). Both reduce "
                             "the need for the AI to re-explore your codebase.",
                             sessions),
      .Impact = "medium",
      .Savings = toolSavings(0.15, providerCost(a, "windsurf")),
      .Actions = {"Create .windsurfrules in your project root with architecture and conventions (max 6K chars)",
                  "Use Cascade memories to save key decisions and patterns across sessions (free, no credit cost)",
                  "Create .codeiumignore to exclude build artifacts and generated files from indexing",
                  "Use rule activation modes (always, auto-detect, manual) to control when rules apply"},
      .WhyItMatters = "Cascade memories persist across sessions at no credit cost. Without them, Windsurf "
                      "rediscovers your project structure every time and spends credits on exploration.",
      .ConfigSnippets = {{.TargetFile = ".windsurfrules",
                          .Content = std::string(kOverview) + "\n"
                                                              "# Conventions\n"
                                                              "- [coding standards]\n"
                                                              "- [error-handling patterns]\n"
                                                              "- [file organization rules]",
                          .Description = "Create Windsurf rules file for persistent project context"}},
      .AutoApplyable = true,
  });
}

// Goes by the session count alone, from five sessions under the chosen name. It does not know how
// many MCP servers the user has, so the text describes a typical setup and not a measured one.
void checkClineMCPCost(const Analytics& a, Recs& out) {
  const std::string_view name = clineName(a);
  if (name.empty()) return;
  const std::int64_t sessions = providerSessions(a, name);
  if (sessions < 5) return;
  // The token figures are fixed text built on 9,500 per server: 7 * 9,500 is 66,500, written as
  // ~67K, and 50 messages at 67K make the 3.35M of the explanation. If the base figure changes,
  // these have to be worked out again by hand, as nothing computes them.
  out.push_back({
      .ID = "cline-mcp-cost",
      .Category = "context",
      .Title = "Reduce Cline MCP server count to cut per-session startup costs",
      .Description =
          sprintf("%d Cline sessions detected. Each MCP server adds ~9,500 tokens to every session's context "
                  "(tool definitions sent with each message). With 7 servers configured, that's ~67K tokens "
                  "of overhead before you even start working — costing $0.20+ per session just in MCP "
                  "overhead on Opus.",
                  sessions),
      .Impact = "high",
      .Savings = toolSavings(0.2, providerCost(a, name)),
      .Actions = {"Audit your MCP servers — disable any you don't actively use",
                  "Each MCP server adds ~9,500 tokens to every message's context",
                  "Use native tool calling instead of MCP where possible (30-60 fewer tokens per request)",
                  "Consider using Cline's built-in tools instead of MCP equivalents",
                  "With 7 servers: ~67K tokens overhead. With 3 servers: ~28K tokens. Savings: ~39K tokens/message."},
      .WhyItMatters = "MCP tool definitions are sent with every single message, so the hidden overhead grows fast: a "
                      "50-message session with 7 MCP servers spends 3.35M tokens on tool definitions alone.",
      .Analogy = "Like carrying 7 toolboxes to every room in the house when you only need a screwdriver.",
  });
}

// Needs only a spend of $5 under the chosen name. Whether the sessions already use separate
// planning and execution models is not examined.
void checkClinePlanActMode(const Analytics& a, Recs& out) {
  const std::string_view name = clineName(a);
  if (name.empty()) return;
  const double cost = providerCost(a, name);
  if (!(cost >= 5)) return;
  // The share of 0.25 is the low end of the 25-40 percent named in the text, so the estimate stays
  // at the careful side of the claim. Keep it inside that range if either is changed.
  out.push_back({
      .ID = "cline-plan-act-mode",
      .Category = "workflow",
      .Title = "Use Cline Plan/Act mode with a cheap planning model",
      .Description =
          sprintf("Cline sessions total $%.2f. Plan/Act mode separates planning (cheap model) from execution "
                  "(capable model). The planning phase outlines the approach using a fast, cheap model, "
                  "then the execution phase implements it. This can reduce costs by 25-40%% since planning "
                  "uses ~60%% of tokens but doesn't need an expensive model.",
                  cost),
      .Impact = "high",
      .Savings = toolSavings(0.25, cost),
      .Actions = {"Enable Plan/Act mode in Cline settings",
                  "Set the planning model to a cheap option (Haiku, GPT-4o-mini, or DeepSeek)",
                  "Keep the execution model as your preferred capable model (Sonnet, Opus)",
                  "Set a thinking tokens budget to cap reasoning costs on expensive models",
                  "Configure maxRequests to prevent runaway execution loops"},
      .WhyItMatters = "Planning needs no deep reasoning — a cheap model outlines the approach just as well — while "
                      "execution gains from a capable model. Splitting the two lowers cost without losing quality.",
      .Analogy = "Like having a junior architect draw the blueprints and a master builder do the construction — the "
                 "planning doesn't need the expensive expert.",
  });
}

// Counts long sessions by message count, where checkCopilotAgentLimits goes by time. One session
// over the limit is enough, and again only those in TopSessions are looked at.
void checkClineRequestLimit(const Analytics& a, Recs& out) {
  const std::string_view name = clineName(a);
  if (name.empty()) return;
  std::int64_t n = 0;
  for (const auto& s : rows(a.TopSessions)) {
    // Both names of the tool count, and equalFoldName compares them without regard to case. The
    // inner parentheses are needed: && binds tighter than ||, so without them a "cline" session of
    // any length would count. Exactly 50 messages do not count, 51 do.
    if ((equalFoldName(s.Provider, "cline") || equalFoldName(s.Provider, "roo-code")) && s.Messages > 50) ++n;
  }
  if (n < 1) return;
  // The title holds the count, so it changes with the data, while the other rules have fixed
  // titles. Use the ID, which stays the same, to recognise this entry from one run to the next.
  out.push_back({
      .ID = "cline-request-limit",
      .Category = "workflow",
      .Title = sprintf("%d long Cline sessions detected — set maxRequests to cap costs", n),
      .Description = sprintf("%d Cline sessions exceeded 50 messages. Without a request limit, Cline's agent can loop "
                             "indefinitely, making dozens of API calls in a retry/fix cycle. Setting maxRequests "
                             "pauses the agent for your review before continuing.",
                             n),
      .Impact = "medium",
      .Savings = toolSavings(0.1, providerCost(a, name)),
      .Actions = {"Set maxRequests to 20-30 in Cline settings to cap agent iterations",
                  "Review agent output at each pause point before allowing continuation",
                  "Use .clinerules or .roorules to provide better context and reduce retry loops",
                  "Combine with Plan/Act mode so the agent plans before executing"},
      .WhyItMatters = "Runaway agent loops are the most common source of unexpected costs in Cline. One bad loop can "
                      "use more tokens than a week of normal use.",
  });
}

// Fires from $3 of Aider spend, without looking at the edit format in use, so it can also reach
// someone who already works with "diff".
void checkAiderEditFormat(const Analytics& a, Recs& out) {
  if (!hasProvider(a, "aider")) return;
  const double cost = providerCost(a, "aider");
  if (!(cost >= 3)) return;
  // The share of 0.5 lies below the 60-70 percent in the text, which speaks of output tokens only,
  // while the base here is the whole Aider spend. The snippet also turns on prompt caching, so it
  // overlaps with checkAiderCachePrompts.
  out.push_back({
      .ID = "aider-edit-format",
      .Category = "cost",
      .Title = "Switch Aider to diff edit format for 60-70% token savings",
      .Description = sprintf("Aider sessions total $%.2f. Aider's 'whole' edit format outputs entire files for every "
                             "change. The 'diff' format outputs only the changed lines — saving 60-70%% on output "
                             "tokens. For a 3-line change in a 200-line file, diff uses ~10 tokens vs ~600 for whole.",
                             cost),
      .Impact = "high",
      .Savings = toolSavings(0.5, cost),
      .Actions = {"Set edit-format to 'diff' in .aider.conf.yml",
                  "Use 'diff' for all models that support it (Claude, GPT-4, etc.)",
                  "Only fall back to 'whole' format if diff produces malformed patches",
                  "Combine with --cache-prompts for maximum savings"},
      .WhyItMatters = "Output tokens cost 3-5x more than input tokens, and the whole format sends the entire file as "
                      "output for every change. That makes it the largest cost driver in Aider.",
      .Analogy = "Like faxing every page of a contract when only the signature page changed.",
      .ConfigSnippets = {{.TargetFile = ".aider.conf.yml",
                          .Content = "edit-format: diff\ncache-prompts: true\nauto-commits: true\nmap-refresh: auto",
                          .Description = "Configure Aider for optimal token efficiency"}},
      .AutoApplyable = true,
  });
}

// Goes by the session count, from five up, while the other Aider rule goes by spend. The same user
// can get both entries.
void checkAiderCachePrompts(const Analytics& a, Recs& out) {
  if (!hasProvider(a, "aider")) return;
  const std::int64_t sessions = providerSessions(a, "aider");
  if (sessions < 5) return;
  // The first snippet writes to the same .aider.conf.yml as checkAiderEditFormat, and the two
  // agree on cache-prompts and map-refresh. Keep those values equal in both rules, or the outcome
  // would depend on which snippet the user takes last. This is the only rule here with two
  // snippets, so readers of ConfigSnippets must go through the whole list and not just the first
  // element.
  out.push_back({
      .ID = "aider-cache-prompts",
      .Category = "caching",
      .Title = "Enable Aider prompt caching for up to 90% input cost reduction",
      .Description = sprintf("%d Aider sessions detected. Aider supports --cache-prompts which enables prompt caching "
                             "for supported models (Claude, GPT-4). Cached prompts cost 90%% less on subsequent "
                             "messages. For multi-turn sessions, this compounds into massive savings.",
                             sessions),
      .Impact = "high",
      .Savings = toolSavings(0.3, providerCost(a, "aider")),
      .Actions = {"Add 'cache-prompts: true' to .aider.conf.yml",
                  "This enables prompt caching for Claude and GPT-4 models",
                  "Cached input tokens cost 10% of fresh input tokens on Claude",
                  "Also add .aiderignore to exclude irrelevant files from the repo map",
                  // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one action wrapped over two lines
                  "Set map-refresh to 'auto' instead of 'always' to avoid refreshing the repo map every turn (20-40% "
                  "savings)",
                  "Use --map-tokens to cap repo map size for large codebases"},
      .WhyItMatters = "Without caching, Aider sends the full system prompt, repo map, and file contents again with "
                      "every message. Caching lets later messages read them from the cache at a tenth of the cost.",
      .ConfigSnippets = {{.TargetFile = ".aider.conf.yml",
                          .Content = "cache-prompts: true\nmap-refresh: auto",
                          .Description = "Enable prompt caching and auto repo map refresh"},
                         {.TargetFile = ".aiderignore",
                          .Content = "node_modules/\ndist/\nbuild/\n.git/\nvendor/\ncoverage/\n*.min.js\n*.min.css\n"
                                     "__pycache__/",
                          .Description = "Exclude irrelevant files from Aider's repo map to reduce context size"}},
      .AutoApplyable = true,
  });
}

}  // namespace pellomar::optimizer::internal
