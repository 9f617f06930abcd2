// The static cost report: ten dark pages of built-in texts and figures. The
// figures are dated estimates; every text is printable ASCII and fits the
// line or box it is drawn in (the tests hold it so).
#include "common/strings.h"
#include "report/draw.h"
#include "report/draw_common.h"

namespace pellomar::report {

namespace {

// The members point at string literals, which live as long as the program. Difficulty also picks a
// colour in drawOptimizationCard, which compares it by its exact spelling.
struct optimizationCard {
  const char* Title;
  const char* Savings;
  const char* Difficulty;
  const char* Description;
};

// Color names a member of Palette rather than holding a colour, because the table is built without
// a palette; pageHiddenCosts looks it up in the one it is given. The number of Facts sets the
// height of the card.
struct hiddenCost {
  const char* Title;
  Rgb Palette::*Color;
  const char* Description;
  std::vector<std::string> Facts;
};

// Holds strings rather than literals because some addresses are put together from the host at run
// time.
struct dataSource {
  std::string Name, URL;
};

// Drawn as a single centred cell of 180 mm, which doesn't wrap. The "seven" must match the
// provider cards: three in kProvidersPart1 and four in kProvidersPart2.
const char kSubtitle[] = "An analysis of pricing, return on spend and cost strategies across seven AI providers.";
// The same month is written into kMethodology and into several Source lines of the provider cards;
// an update has to touch them all.
const char kUpdated[] = "Last updated December 2026";
const char kSessions[] = "Based on 48,000+ developer sessions";

// The bullets follow the order of the pages and repeat counts held elsewhere: eight KPI cards in
// two rows of four, eight entries in kStrategies, four in kStacks. Nothing ties them together, so
// adding an entry there means editing the words here. Each bullet is one unwrapped line.
const char* const kBullets[] = {
    "Executive Summary -- eight key market metrics",
    "Provider Deep Dive -- plans and value of seven providers",
    "Model Pricing Matrix -- token prices and cost-per-task estimates",
    "Hidden Cost Multipliers -- what the plans do not show",
    "Optimization Playbook -- eight strategies ranked by impact",
    "Team Scaling -- monthly projections for 5 to 100 developers",
    "Recommended Stacks -- tool sets for four budget tiers",
    "Methodology & Sources -- how we measured, with sources",
};

// A function rather than a constant, because each card carries a colour copied from the palette in
// use. The values stand in the order label, value, sub, colour.
std::vector<kpi> firstRow(const Palette& p) {
  return {
      {"MARKET SIZE", "$7.4B", "Yearly tool spend, est.", p.accent},
      {"ADOPTION RATE", "84%", "Devs, SO Survey 2025", p.yellow},
      {"COPILOT SUBS", "1.8M+", "Paid seats, late 2025", p.green},
      {"AVG SPEND", "$20-90", "Per developer a month", p.amber},
  };
}

// The 5x is the ratio in the Anthropic rows of kTokenPricing, $15 input to $75 output, while the
// OpenAI rows give 4x. It returns as "about five times" in the sixth strategy, as the cache
// savings do in the first.
std::vector<kpi> secondRow(const Palette& p) {
  return {
      {"MULTI-TOOL", "59%", "Devs using 2+ tools", p.accentLight},
      {"CACHE SAVINGS", "40-90%", "Input cost, cached", p.green},
      {"OVERLAP WASTE", "31%", "Teams paying twice", p.red},
      {"OUTPUT PREMIUM", "5x", "Output vs input price", p.yellow},
  };
}

// The compiler joins the adjacent literals into one text, so each piece but the last must end in a
// space or two words run together. The 84% repeats the adoption card in firstRow.
const char kMarket[] =
    "AI coding assistants moved from trial to default in two years: 84% of developers in the 2025 Stack Overflow "
    "survey use or plan to use them. A team of ten now spends about $400 to $2,500 a month across subscriptions and "
    "API keys, often without seeing the total in one place. Teams that measure their usage cut that bill by 30 to "
    "50% through caching, model choice and fewer overlapping seats. The gap between what a plan costs and what the "
    "same usage would cost at API prices runs from 2x for light users to more than 20x for heavy agent users.";

// The values are positional: name, pricing, tiers, return, actual cost, strengths, source. All are
// texts, so a swapped pair would still compile and print under the wrong label. Keep the middle
// four within the byte limits in drawProviderCard, or they end in "...".
const providerCard kProvidersPart1[] = {
    {"Claude Code (Anthropic)", "Pro $20/mo | Max 5x $100/mo | Max 20x $200/mo | API",
     "Pro: Sonnet with moderate limits; Max 5x and 20x: Opus access and higher rolling rate limits",
     "Heavy agent users on Max 20x often consume $1,000+ of API-equivalent usage a month",
     "Light $20/mo | Daily agent use $100-200/mo | API-only teams $150-600/mo",
     "Strong agentic coding, large context, terminal-first workflow, sub-agents and hooks",
     "Source: anthropic.com pricing, December 2026"},
    {"Cursor", "Hobby free | Pro $20/mo | Ultra $200/mo | Teams $40/seat",
     "Pro: about 500 fast requests and unlimited slow ones; Ultra: far more usage; Teams: admin and SSO",
     "Pro pays off after about 2 hours of saved work a month for a typical developer",
     "Solo $20/mo | Power users $60-200/mo | Teams $40-80/seat/mo",
     "Editor-native completions, multi-file edits, model choice per request, fast tab",
     "Source: cursor.com/pricing, December 2026"},
    {"GitHub Copilot", "Free | Pro $10/mo | Pro+ $39/mo | Business $19 | Enterprise $39",
     "Free: 2,000 completions; Pro: unlimited completions and 300 premium requests; Pro+: 1,500 premium",
     "The cheapest paid entry; Pro at $10 repays itself with under an hour saved a month",
     "Individuals $10-39/mo | Business $19/seat | Enterprise $39/seat/mo",
     "Broad IDE support, GitHub integration, code review, agent mode in pull requests",
     "Source: github.com/features/copilot/plans, December 2026"},
};

// Four cards of 47 mm after a banner ending at y 31 bring the position to 219. A fifth would still
// fit, since 219 + 48 is 267; a sixth would start at 266 and open a new page.
const providerCard kProvidersPart2[] = {
    {"Windsurf (Codeium)", "Free | Pro $15/mo | Teams $30/seat | Enterprise custom",
     "Free: limited prompt credits; Pro: 500 credits a month; Teams: pooled credits and admin tools",
     "Pro at $15 is among the cheapest agentic IDE plans for moderate daily coding",
     "Solo $15/mo | Heavy users $15 plus credit top-ups | Teams $30/seat",
     "Cascade agent, good autocomplete, low entry price, credits shared across models",
     "Source: windsurf.com/pricing, December 2026"},
    {"Aider", "Open source: API costs only, typically $10-80/mo",
     "No plans: bring your own API key for Anthropic, OpenAI, Google or local models through any gateway",
     "Pay only for tokens used; with caching and cheap models most users stay under $30",
     "Light $5-15/mo | Daily users $20-60/mo | Heavy refactors $80+/mo",
     "Git-aware edits, a repository map, any model, and scripting from the terminal",
     "Source: aider.chat docs and user reports, Nov 2026"},
    {"Cline / Roo Code", "Open source: API costs only, typically $20-150/mo",
     "No plans: the extension runs on your own key or a provider account; spend follows tokens used",
     "Full agent power for the price of tokens; costs rise fast without caching or budgets",
     "Light $10-30/mo | Daily agent use $50-150/mo | Heavy $200+/mo",
     "Transparent per-task cost display, plan and act modes, MCP tools, any model",
     "Source: extension docs and community reports, Nov 2026"},
    {"OpenAI Codex CLI", "ChatGPT Plus $20/mo | Pro $200/mo | API per token",
     "Plus: Codex usage within plan limits; Pro: much higher limits; API: pay per token with caching",
     "Plus covers light daily use; API pricing suits scripted and batch workloads best",
     "Plus users $20/mo | Pro users $200/mo | API-only teams $30-300/mo",
     "Open-source CLI, sandboxed execution, strong reasoning models and cloud tasks",
     "Source: openai.com/pricing, December 2026"},
};

// The header's six cells fix the column widths, so every row needs six too, with "N/A" where there
// is no price. In the Anthropic rows a cache read is a tenth of the input price and a cache write
// 1.25 times it: $3.00 gives $0.30 and $3.75. The first strategy's "a tenth of input" rests on
// these rows.
const table kTokenPricing = {
    {"Model", "Provider", "Input", "Output", "Cache Read", "Cache Write"},
    {"Claude Opus 4", "Anthropic", "$15.00", "$75.00", "$1.50", "$18.75"},
    {"Claude Sonnet 4", "Anthropic", "$3.00", "$15.00", "$0.30", "$3.75"},
    {"Claude Haiku 3.5", "Anthropic", "$0.80", "$4.00", "$0.08", "$1.00"},
    {"GPT-4o", "OpenAI", "$2.50", "$10.00", "$1.25", "N/A"},
    {"GPT-4o-mini", "OpenAI", "$0.15", "$0.60", "$0.075", "N/A"},
    {"o3", "OpenAI", "$2.00", "$8.00", "$0.50", "N/A"},
    {"o4-mini", "OpenAI", "$1.10", "$4.40", "$0.275", "N/A"},
    {"Gemini 2.5 Pro", "Google", "$1.25", "$10.00", "$0.31", "N/A"},
    {"Gemini 2.5 Flash", "Google", "$0.30", "$2.50", "$0.075", "N/A"},
};

const table kTaskCosts = {
    {"Task Type", "Cheap Model", "Mid-Tier Model", "Premium Model", "Typical Tokens"},
    {"Simple completion", "$0.001", "$0.01", "$0.05", "2K in / 0.5K out"},
    {"Code review", "$0.01", "$0.08", "$0.40", "20K in / 2K out"},
    {"Bug fix with context", "$0.02", "$0.15", "$0.75", "40K in / 4K out"},
    {"Complex refactor", "$0.05", "$0.45", "$2.25", "100K in / 10K out"},
    {"Full agent session", "$0.20", "$1.80", "$9.00", "500K in / 20K out"},
    {"Large codebase analysis", "$0.30", "$2.40", "$12.00", "750K in / 15K out"},
};

// Goes into a callout box without a footnote, which has room for three wrapped lines; a longer
// text would run out of the box.
const char kModelGuide[] =
    "Use small models such as Haiku, GPT-4o-mini or Gemini Flash for completions, renames and tests; keep Opus, o3 "
    "or Gemini Pro for design and hard debugging; Sonnet or GPT-4o cover daily coding. Routing the simple half of "
    "the work to cheap models saves 40-60%.";

// Each wrapped line of this text moves the cards below it down by 5 mm, so a longer intro can
// change where the page breaks.
const char kHiddenIntro[] =
    "Flat subscriptions hide the real price of a token: limits, credits and multipliers decide how far a plan goes, "
    "so two developers on the same plan can pay very different effective rates per task.";

// The order matters: pageHiddenCosts makes an extra page check before the third entry. The quota
// facts are worked from the multiplier: at 10x, 300 premium requests last 300 / 10 = 30 prompts,
// and at 0.25x one premium request covers four. The 300 is the Copilot Pro allowance given in
// kProvidersPart1.
const hiddenCost kHiddenCosts[] = {
    {"GitHub Copilot: Model Multipliers",
     &Palette::red,
     "Premium requests are counted against the monthly allowance through per-model multipliers, so a strong model "
     "uses the quota much faster.",
     {"GPT-4.1 and GPT-4o: 0x -- included, no premium requests used",
      "Gemini 2.0 Flash: 0.25x -- four requests for one premium request",
      "o4-mini: 0.33x -- about three requests per premium request",
      "Claude Sonnet 4: 1x -- each request uses one premium request",
      "Gemini 2.5 Pro: 1x -- each request uses one premium request",
      "o3: 1x -- strong reasoning at the standard premium rate",
      "Claude Opus 4: 10x -- 300 premium requests last only 30 prompts"}},
    {"Cursor: Fast Request Credits",
     &Palette::amber,
     "Pro includes about 500 fast requests a month; after that requests fall back to a slow queue unless you pay "
     "for more. Large models and agent runs use several requests each.",
     {"Fast requests: about 500 a month on Pro, reset on billing day",
      "Slow requests: unlimited, but queued behind paying traffic",
      "Overage: usage-based pricing at API rates once enabled by you",
      "Agent mode: one task can use 5-25 requests with tool calls"}},
    {"Claude Code: Max Plan Rate Limits",
     &Palette::accent,
     "Max 5x and Max 20x raise the rate limits of Pro rather than remove them; heavy agent work still meets the "
     "rolling windows, and Opus uses the allowance fastest.",
     {"Max 5x: about five times the usage of Pro per rolling window",
      "Max 20x: about twenty times Pro, with weekly caps on top",
      "Windows: five-hour rolling limits, counted per model family",
      "Parallel agents can exhaust a Max window in an afternoon",
      "Pro: fine for light use, limits arrive fast with agents"}},
    {"Windsurf: Prompt Credit System",
     &Palette::yellow,
     "Every action costs prompt credits, and the price in credits depends on the model and the kind of request, so "
     "agent runs drain the pool sooner.",
     {"Completions: tab autocomplete is free and unlimited",
      "Agent requests: one credit per prompt, more for premium models",
      "Refresh: credits reset monthly and do not roll over",
      "Overage: extra credits bought in packs at a fixed price"}},
};

const char kPlaybookIntro[] =
    "Eight strategies follow, ranked by the impact we expect for a typical team. Applied together they usually "
    "cut AI tool spend by 30 to 60% without slowing developers down.";

// The rank is part of each title, so moving, adding or removing an entry means renumbering by
// hand, and the "eight" in kPlaybookIntro and kBullets has to follow. A description has room for
// three lines on its card.
const optimizationCard kStrategies[] = {
    {"1. Enable Prompt Caching", "40-90%", "Easy",
     "Keep system prompts, rules and large files at the start of the context so they are cached. Cache reads cost "
     "a tenth of input, so long sessions get far cheaper."},
    {"2. Right-Size Model Selection", "30-60%", "Easy",
     "Default to a mid-tier model and switch to a premium one only for design or hard bugs. Send renames, tests and "
     "docs to the cheapest model that passes review."},
    {"3. Consolidate Providers", "20-40%", "Medium",
     "List every seat and API key per developer. Most teams pay for two assistants that do the same job; keep one "
     "editor tool and one agent, and cancel the rest."},
    {"4. Optimize Context Windows", "15-35%", "Easy",
     "Start a new session per task, compact long ones and keep rule files short. Context grows with every turn, "
     "and each message pays for all of it again."},
    {"5. Set Project-Level Budgets", "10-30%", "Easy",
     "Give each project a monthly budget with spending alerts at 80 and 100%, as Pellomar's own budgets provide, so "
     "that overruns show in days rather than at the invoice."},
    {"6. Monitor Output Token Ratios", "10-25%", "Medium",
     "Output tokens cost about five times input. Ask for diffs instead of whole files and short answers by "
     "default; watch sessions whose output share keeps rising."},
    {"7. Batch Heavy Workloads", "10-25%", "Medium",
     "Run large reviews, migrations and test generation through batch APIs at half price, overnight, instead of "
     "interactive agents at full price."},
    {"8. Review Quarterly", "5-15%", "Easy",
     "Prices and plans change every few months. Review seats, plans and the model mix each quarter against actual "
     "usage, and move people to the plan that fits."},
};

// Defines what the low and high columns of kTeamSizes assume, so the two should be changed
// together.
const char kScalingIntro[] =
    "These projections rest on Pellomar's anonymised usage data. The low estimate assumes entry plans and "
    "disciplined use; the high estimate assumes premium plans, heavy agent use and some overlap.";

// The last column is the low and high estimate divided by the team size: for 5 developers $150 / 5
// = $30 and $1,500 / 5 = $300, for 100 developers $22 and $220. It is typed in, so a new estimate
// needs a new quotient.
const table kTeamSizes = {
    {"Team Size", "Low Estimate", "Mid Estimate", "High Estimate", "Per-Dev Avg"},
    {"5 developers", "$150/mo", "$600/mo", "$1,500/mo", "$30-300/dev"},
    {"10 developers", "$280/mo", "$1,100/mo", "$2,800/mo", "$28-280/dev"},
    {"25 developers", "$650/mo", "$2,500/mo", "$6,500/mo", "$26-260/dev"},
    {"50 developers", "$1,200/mo", "$4,800/mo", "$12,000/mo", "$24-240/dev"},
    {"100 developers", "$2,200/mo", "$9,000/mo", "$22,000/mo", "$22-220/dev"},
};

// Rests on the last column of kTeamSizes, where the low figure falls from $30 to $22 per developer
// as the team grows; new estimates must keep that trend or this text has to change.
const char kScaleInsight[] =
    "Larger teams pay less per developer: business plans add pooled usage, shared caches cut repeated context, "
    "and a central review of seats removes duplicates that small teams rarely notice.";

// The plan names and prices repeat those of the cards in kProvidersPart1, for example Claude Max
// 5x at $100, and have to be updated with them.
const table kSweetSpots = {
    {"Usage Level", "Sessions/Day", "Recommended Plan", "Expected Cost", "Break-Even vs API"},
    {"Light", "1-2", "Copilot Pro $10", "$10/mo", "$15-30 API value"},
    {"Moderate", "3-5", "Cursor Pro $20", "$20/mo", "$60-120 API value"},
    {"Heavy", "6-10", "Claude Max 5x $100", "$100/mo", "$300-600 API value"},
    {"Power User", "10+", "Claude Max 20x $200", "$200/mo", "$1,000+ API value"},
    {"Team Standard", "3-8", "Copilot Business $19", "$19/seat/mo", "Admin and policy"},
    {"Team Premium", "5-10", "Cursor Teams $40", "$40/seat/mo", "SSO and pooled use"},
};

const char kStacksIntro[] =
    "Four configurations, from the cheapest useful setup to a managed enterprise rollout, each chosen by budget "
    "and by the way its users work.";

// Where a price is given it is the sum of the tools listed: $10 + $20 = $30, $200 + $20 = $220,
// and $40 + $19 = $59 a seat. Two tools make a card 37 mm high, and each further one adds 6.5 mm.
const stackCard kStacks[] = {
    {"The Minimalist",
     "$30/mo",
     "A low-cost setup for solo developers who code a few hours a day",
     {"GitHub Copilot Pro ($10/mo) -- completions and chat in every editor",
      "Aider with API key (~$20/mo) -- occasional multi-file edits"},
     "Students, hobbyists and developers on a tight budget"},
    {"The Power User",
     "$220/mo",
     "Full agent capacity for developers who ship with agents all day",
     {"Claude Max 20x ($200/mo) -- Claude Code agents, Opus for hard tasks",
      "Cursor Pro ($20/mo) -- fast editor completions and inline edits"},
     "Senior engineers and founders who delegate large tasks"},
    {"The Team Standard",
     "$59/seat/mo",
     "A managed pair of tools with admin control for teams of 5 to 50",
     {"Cursor Teams ($40/seat/mo) -- shared editor with SSO and admin",
      "Copilot Business ($19/seat/mo) -- pull request review and policies"},
     "Product teams that want predictable per-seat spend"},
    {"The Enterprise",
     "Custom",
     "Negotiated contracts, central billing and compliance controls",
     {"Copilot Enterprise ($39/seat/mo) -- org knowledge bases and audit",
      "Claude for Enterprise (custom) -- agent use under one contract"},
     "Large organisations with security and procurement rules"},
};

const char kMethodology[] =
    "The figures combine the providers' public pricing pages, the 2025 Stack Overflow and JetBrains developer "
    "surveys, vendor announcements and Pellomar's anonymised usage data from opted-in developers. Prices were "
    "verified in December 2026; cost-per-task figures are estimates from typical token counts and list prices.";

// Its callout carries a footnote that starts 20 mm down, so the text must stay within three lines
// or it runs into that footnote.
const char kDisclaimer[] =
    "Prices and plans change often, and every amount here is in US dollars before tax. Verify current pricing with "
    "each provider before you buy. Projections and cost-per-task figures are estimates from typical usage and "
    "will differ with your team's habits and models.";

// Built on each call because the last three rows need the host, which is known only at run time.
// The twelve rows take 84 mm in drawSourceRows.
std::vector<dataSource> sources(const std::string& host) {
  return {
      {"Stack Overflow 2025 Developer Survey", "survey.stackoverflow.co/2025"},
      {"JetBrains Developer Ecosystem Survey 2025", "jetbrains.com/lp/devecosystem-2025"},
      {"GitHub Copilot Usage Statistics", "github.blog/news-insights"},
      {"Anthropic Claude Pricing", "anthropic.com/pricing"},
      {"OpenAI API Pricing", "openai.com/api/pricing"},
      {"Google Gemini API Pricing", "ai.google.dev/pricing"},
      {"Cursor Pricing", "cursor.com/pricing"},
      {"Windsurf Pricing", "windsurf.com/pricing"},
      {"GitHub Copilot Plans", "github.com/features/copilot/plans"},
      {"Pellomar anonymised usage data", host},
      {"Pellomar blog: Copilot model multipliers", host + "/blog"},
      {"Pellomar blog: Claude 1M-token context pricing", host + "/blog"},
  };
}

// Every row is placed from its own y0 and ends with SetY, since the cells leave the position at
// the right. There is no page check, so the caller must have 7 mm free for each row.
void drawSourceRows(PdfWriter& pdf, const std::vector<dataSource>& rows, const Palette& p) {
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const double y0 = pdf.GetY();
    fillRect(pdf, 15, y0, 180, 7, k % 2 == 0 ? p.card : p.cardAlt);
    font(pdf, FontStyle::kRegular, 8, p.text);
    cellAt(pdf, 18, y0, 100, 7, rows[k].Name);
    font(pdf, FontStyle::kRegular, 7, p.textDim);
    cellAt(pdf, 120, y0, 72, 7, rows[k].URL, Align::kRight);
    pdf.SetY(y0 + 7);
  }
}

// Needs a fresh page, because the cover block is drawn at fixed coordinates. The lines below it
// flow from y 74 on.
void pageCover(PdfWriter& pdf, const Instant& now, const Palette& p) {
  drawStaticCover(pdf, "2026 AI Coding Tools", "Cost Report", "Premium Edition", now, p);
  font(pdf, FontStyle::kItalic, 9, p.textMuted);
  // Replaces the position drawStaticCover left at y 72 and starts the text 6 mm below the cover's
  // rule at 68.
  pdf.SetY(74);
  // The last argument moves to the left margin below the cell, so y goes from 74 to 80 and Ln(2)
  // makes it 82. Without it the next cell would continue to the right on the same line.
  pdf.Cell(180, 6, kSubtitle, Align::kCenter, false, true);
  pdf.Ln(2);
  font(pdf, FontStyle::kRegular, 8, p.textDim);
  // The first operand has to be a std::string, because two character arrays can't be joined with
  // +.
  pdf.Cell(180, 5, std::string(kSessions) + "  |  " + kUpdated + "  |  " + PublicHost(), Align::kCenter, false, true);
  pdf.Ln(6);
  drawStaticSubsection(pdf, "What's Inside", p);
  for (const char* b : kBullets) drawStaticBullet(pdf, b, p);
}

// The figures are split into two rows of cards with 2 mm between them. The paragraph comes last
// because its height varies with the wrapping and nothing below depends on it.
void pageSummary(PdfWriter& pdf, const Palette& p) {
  drawSectionBanner(pdf, "Executive Summary", p);
  drawStaticKPICards(pdf, firstRow(p), p);
  pdf.Ln(2);
  drawStaticKPICards(pdf, secondRow(p), p);
  pdf.Ln(3);
  drawStaticParagraph(pdf, kMarket, p);
}

// Taking the array by reference keeps its length in the type, so one function serves the
// three-card and the four-card page and loops over exactly the cards given.
template <std::size_t N>
void pageProviders(PdfWriter& pdf, const char* title, const providerCard (&cards)[N], const Palette& p) {
  drawSectionBanner(pdf, title, p);
  for (const auto& c : cards) drawProviderCard(pdf, p, c);
}

// The two tables take 61 and 43 mm and don't check for a break themselves; the subsection titles
// and the callout do. Longer tables need their room counted here.
void pagePricing(PdfWriter& pdf, const Palette& p) {
  drawSectionBanner(pdf, "Model Pricing Matrix", p);
  drawStaticSubsection(pdf, "Token Pricing (per 1M tokens)", p);
  drawStyledTable(pdf, kTokenPricing, p);
  pdf.Ln(4);
  drawStaticSubsection(pdf, "Estimated Cost Per Task", p);
  drawStyledTable(pdf, kTaskCosts, p);
  pdf.Ln(3);
  drawCalloutBox(pdf, "Model Selection Guide", kModelGuide, "", p);
}

// Cards differ in height with their facts: seven take 66.5 mm with the gap, five take 53.5 and
// four take 47. Each card makes its own page check, so one is moved whole to the next page rather
// than split.
void pageHiddenCosts(PdfWriter& pdf, const Palette& p) {
  drawSectionBanner(pdf, "The Hidden Cost Multipliers", p);
  drawStaticParagraph(pdf, kHiddenIntro, p);
  pdf.Ln(2);
  for (std::size_t i = 0; i < std::size(kHiddenCosts); ++i) {
    const auto& c = kHiddenCosts[i];
    // Asks for more than the third card's own check, which needs 50.5 + 4 = 54.5 mm: a new page
    // starts once y is past 232 instead of 242.5. The index is tied to the order of kHiddenCosts.
    if (i == 2) checkStaticPageBreak(pdf, 65);
    // Reads the palette member the entry points to, so the card takes its accent from the palette
    // passed in.
    drawHiddenCostCard(pdf, c.Title, c.Description, c.Facts, p, p.*c.Color);
  }
}

void pagePlaybook(PdfWriter& pdf, const Palette& p) {
  drawSectionBanner(pdf, "Cost Optimization Playbook", p);
  drawStaticParagraph(pdf, kPlaybookIntro, p);
  pdf.Ln(2);
  for (const auto& s : kStrategies) {
    // drawOptimizationCard makes no check itself, so its 20 mm of card and 2 mm of gap are asked
    // for here before each one.
    checkStaticPageBreak(pdf, 22);
    drawOptimizationCard(pdf, s.Title, s.Savings, s.Difficulty, s.Description, p);
  }
}

// The tables take 37 and 43 mm and are drawn without a page check. The callout between them may
// break the page; the second subsection then simply follows it, as all positions here are
// relative.
void pageScaling(PdfWriter& pdf, const Palette& p) {
  drawSectionBanner(pdf, "Team Scaling Projections", p);
  drawStaticParagraph(pdf, kScalingIntro, p);
  pdf.Ln(2);
  drawStaticSubsection(pdf, "Monthly Cost by Team Size", p);
  drawStyledTable(pdf, kTeamSizes, p);
  pdf.Ln(3);
  drawCalloutBox(pdf, "Key Insight: Per-Developer Cost Decreases at Scale", kScaleInsight, "", p);
  pdf.Ln(3);
  drawStaticSubsection(pdf, "Plan Sweet Spots by Usage Level", p);
  drawStyledTable(pdf, kSweetSpots, p);
}

// The cards check for room themselves, so the loop needs no test. Each moves down 40 mm with two
// tools, 160 mm for the four.
void pageStacks(PdfWriter& pdf, const Palette& p) {
  drawSectionBanner(pdf, "Recommended Tool Stacks", p);
  drawStaticParagraph(pdf, kStacksIntro, p);
  pdf.Ln(2);
  for (const auto& s : kStacks) drawStackCard(pdf, p, s);
}

// The host is fetched once, so the source rows and the footnote name the same one.
void pageMethodology(PdfWriter& pdf, const Palette& p) {
  const std::string host = PublicHost();
  drawSectionBanner(pdf, "Methodology & Sources", p);
  drawStaticParagraph(pdf, kMethodology, p);
  pdf.Ln(3);
  drawStaticSubsection(pdf, "Data Sources", p);
  drawSourceRows(pdf, sources(host), p);
  pdf.Ln(4);
  // The footnote makes the box 26 mm high instead of 20 and sits in its lowest 6 mm.
  drawCalloutBox(pdf, "Disclaimer", kDisclaimer, "Report generated by Pellomar | " + host, p);
}

}  // namespace

// The clock is passed on by reference and lives until the inner call has returned, which is as
// long as it is needed.
Result<std::string> GeneratePremiumReportPDF() {
  const SystemClock clock;
  return GeneratePremiumReportPDF(clock);
}

// The writer lives only for this call; the result holds the document's bytes as its own string, so
// it stays valid after the writer is gone.
Result<std::string> GeneratePremiumReportPDF(const Clock& clock) {
  auto doc = NewHaruWriter();
  return GeneratePremiumReportPDF(clock, *doc);
}

// The palette and the page hook are set up first, then each page function gets a page of its own,
// the footers follow and Output closes the document. The caller's writer should be fresh, because
// the footers count and paint every page it holds.
Result<std::string> GeneratePremiumReportPDF(const Clock& clock, PdfWriter& pdf) {
  const Palette p = siteColors();
  setupStaticDocument(pdf, p);

  // Each page function draws from the current position and expects the top of a new page, so a
  // page is opened before every one. Breaks inside a function may add more, and the page count
  // then grows past ten.
  openStaticPage(pdf);
  pageCover(pdf, clock.Now(), p);
  openStaticPage(pdf);
  pageSummary(pdf, p);
  openStaticPage(pdf);
  pageProviders(pdf, "Provider Deep Dive: Part 1", kProvidersPart1, p);
  openStaticPage(pdf);
  pageProviders(pdf, "Provider Deep Dive: Part 2", kProvidersPart2, p);
  openStaticPage(pdf);
  pagePricing(pdf, p);
  openStaticPage(pdf);
  pageHiddenCosts(pdf, p);
  openStaticPage(pdf);
  pagePlaybook(pdf, p);
  openStaticPage(pdf);
  pageScaling(pdf, p);
  openStaticPage(pdf);
  pageStacks(pdf, p);
  openStaticPage(pdf);
  pageMethodology(pdf, p);

  // Comes after the last page function, because "Page 1 of n" needs the final count including
  // pages added by breaks, and before Output, which finishes the document.
  drawStaticFootersV2(pdf, clock.Now(), p);

  // The drawing calls report nothing themselves: the writer keeps the first error, drops what
  // follows and hands it over here. That one check covers the whole run, and the prefix tells the
  // caller which document failed.
  auto out = pdf.Output();
  if (!out) return Fail(Wrap("generating premium report PDF", out.error()));
  return out;
}

}  // namespace pellomar::report
