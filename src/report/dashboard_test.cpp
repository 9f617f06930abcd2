/*
 * Checks the PDF dashboard from two sides. Most tests send a report to a RecordingWriter and
 * examine the drawing operations it kept: positions, sizes, colours, fonts and page numbers.
 * Others generate the real document, write it to a temporary directory and read back its words,
 * text or pixels. Layout numbers are in millimetres, while words read back are in points, hence
 * the factor 72 / 25.4. Sections, cards and bars are recognised by their exact geometry and font
 * size, so a layout change in the report usually means changing the helpers and expected numbers
 * here too.
 */
#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "common/strings.h"
#include "common/testing/status.h"
#include "report/draw.h"
#include "report/report.h"
#include "report/testing/pdf.h"

namespace pellomar::report {
namespace {

using testing::Op;
using testing::OpKind;
using testing::RecordingWriter;

// A fixed moment, so that the dates EmptyRecord looks for, "March 5, 2025" and "2025-03-05", come
// out the same on every run.
const Instant kAt = Instant::FromCivil(2025, 3, 5, 18, 30, 0, 0, 3600);

// Generates into a fresh in-memory writer. EXPECT_OK is not fatal, so a failed generation is
// reported but the writer still comes back with what was drawn until then. Tests keep pointers
// into the recorded operations, so the returned owner has to stay in scope while they are used.
std::unique_ptr<RecordingWriter> record(const PDFReport& r) {
  auto w = std::make_unique<RecordingWriter>();
  auto out = r.Generate(*w);
  EXPECT_OK(out);
  return w;
}

// The report stores the addresses of the analytics and the comparison, not copies, so both must
// outlive it; callers pass named locals for that reason. A null comparison stands for a report
// without one. The optimizations are moved in and belong to the report.
PDFReport reportOf(const analyzer::Analytics& a, const analyzer::ProviderComparison* c = nullptr,
                   std::vector<optimizer::Optimization> opts = {}) {
  return PDFReport{&a, c, std::move(opts), kAt};
}

// Tells section titles from other text by look alone: bold, size 11, starting at x 21. The savings
// total is also size 11 but sits at x 140, so it is not picked up. The result follows drawing
// order, which lets SectionConditions compare order as well as presence.
std::vector<std::string> titles(const RecordingWriter& w) {
  std::vector<std::string> out;
  for (const auto& op : w.cells()) {
    if (op.style == FontStyle::kBold && op.size == 11 && op.x == 21) out.push_back(op.text);
  }
  return out;
}

// Matches a fragment inside a single cell; text split over two cells is not found.
bool hasText(const RecordingWriter& w, std::string_view needle) {
  for (const auto& op : w.cells()) {
    if (Contains(op.text, needle)) return true;
  }
  return false;
}

// Every label and value cell of the first key-value table, in order.
std::vector<std::string> summaryRows(const RecordingWriter& w) {
  // Cells are recognised by shape (filled, 90 wide, 7 high, left-aligned), and other tables may
  // share it, so the scan has to stop at a known label of the next table.
  std::vector<std::string> out;
  for (const auto& op : w.cells()) {
    if (op.filled && op.w == 90 && op.h == 7 && op.align == Align::kLeft) out.push_back(op.text);
    // Tested after the push, so when this label has the table's shape it has already been
    // collected as the last entry.
    if (op.text == "  Average Cache Hit Rate") break;
  }
  // Takes the next table's label off again. The emptiness check matters because pop_back on an
  // empty vector is undefined. The result is 11 entries without a plan and 15 with one, as
  // PlanCases expects.
  if (!out.empty()) out.pop_back();
  return out;
}

bool isPageFill(const Op& op) {
  return op.kind == OpKind::kRect && op.x == 0 && op.y == 0 && op.w == kPageWidth && op.h == kPageHeight;
}

// The fill must be the first operation on a page, since anything drawn earlier would be covered by
// it, and there must be exactly one, since a second would hide content already there. The three
// sizes give different page counts, and the assertion on pages makes sure that automatically added
// pages are covered too.
TEST(Dashboard, EveryPageIsPaintedBeforeItsContent) {
  const Palette p = siteColors();
  for (int n : {1, 9, 40}) {
    SCOPED_TRACE(n);
    const auto a = testing::fullAnalytics(n);
    const auto c = testing::fullComparison(3);
    auto w = record(reportOf(a, &c, testing::someOptimizations(n)));
    ASSERT_GT(w->pages, 1);
    for (int page = 1; page <= w->pages; ++page) {
      const auto ops = w->onPage(page);
      ASSERT_FALSE(ops.empty()) << "page " << page;
      EXPECT_TRUE(isPageFill(ops.front())) << "page " << page;
      EXPECT_EQ(ops.front().color, p.bg) << "page " << page;
      EXPECT_EQ(std::count_if(ops.begin(), ops.end(), isPageFill), 1) << "page " << page;
    }
  }
}

// Renders page 1 of the real document and measures the luminance difference between the title's
// words and the bare page beside them, so a title in nearly the page's own colour fails even
// though its text is present.
TEST(Dashboard, SectionTitlesStandApartFromThePage) {
  const pellomar::testing::TempDir dir("pellomar-pdf");
  const auto a = testing::fullAnalytics(2);
  auto out = reportOf(a, nullptr, testing::someOptimizations(4)).Generate();
  ASSERT_TRUE(out.has_value());
  const std::string path = testing::writeTemp(dir, "titles.pdf", *out);
  const testing::Pixmap px = testing::renderPage(path, 1, 30);
  ASSERT_GT(px.width, 0);
  // Pixels per point: the bitmap's width divided by the page width converted from millimetres to
  // points. Word boxes are in points, so multiplying by this gives pixel coordinates.
  const double perPoint = px.width / (kPageWidth * 72 / 25.4);
  int checked = 0;
  for (const auto& word : testing::words(path)) {
    if (word.page != 1 || (word.text != "Executive" && word.text != "Summary")) continue;
    SCOPED_TRACE(word.text);
    const int y0 = static_cast<int>(word.yMin * perPoint), y1 = static_cast<int>(word.yMax * perPoint);
    const int x0 = static_cast<int>(word.xMin * perPoint), x1 = static_cast<int>(word.xMax * perPoint);
    // The loops below include x1 and y1, so both must lie strictly inside the bitmap before any
    // pixel is read.
    ASSERT_TRUE(x0 >= 0 && y0 >= 0 && x1 < px.width && y1 < px.height);
    // The page itself, in the left margin beside the title where nothing is drawn.
    const double page = px.luminance(static_cast<int>(8 * 72 / 25.4 * perPoint), (y0 + y1) / 2);
    // The title's ink: its pixel farthest from the page.
    double ink = page;
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        if (std::abs(px.luminance(x, y) - page) > std::abs(ink - page)) ink = px.luminance(x, y);
      }
    }
    EXPECT_GE(std::abs(ink - page), 0.4) << "ink " << ink << " on page " << page;
    ++checked;
  }
  // Without this count the test would pass if neither word were found. It also fails if one of
  // them appears twice on the page.
  EXPECT_EQ(checked, 2);
}

// Default analytics must still give a valid single page with zero amounts, not an error. The same
// report is checked twice, as a real document and as recorded operations.
TEST(Dashboard, EmptyRecord) {
  const pellomar::testing::TempDir dir("pellomar-pdf");
  const analyzer::Analytics a;
  const PDFReport r = reportOf(a);
  auto out = r.Generate();
  ASSERT_OK(out);
  const auto facts = testing::checkedPdf(dir, "empty.pdf", *out);
  EXPECT_EQ(facts.pages, 1);
  const std::string text = testing::pageText(testing::writeTemp(dir, "empty.pdf", *out), 1);
  for (const char* want :
       {"Generated: March 5, 2025", "TOTAL COST", "$0.00", "Projected: $0.00/mo", "Avg $0.00/session", "0.0%",
        "No hourly data available", "Page 1 of 1", "2025-03-05", "pellomar.example"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
  // With no data there is no period to print, so the label must be absent too.
  EXPECT_EQ(text.find("Period:"), std::string::npos);

  auto w = record(r);
  EXPECT_EQ(w->pages, 1);
  // These three sections have no condition and remain when all data is missing; SectionConditions
  // covers the ones that can drop out.
  EXPECT_EQ(titles(*w), (std::vector<std::string>{"Executive Summary", "Hourly Activity Distribution",
                                                  "Context & Cache Efficiency"}));
  EXPECT_FALSE(hasText(*w, "Period:"));
  for (const char* v : {"$0.00", "0", "0.0%"}) EXPECT_NE(w->findCell(v), nullptr) << v;
  EXPECT_EQ(summaryRows(*w).size(), 11u);
  EXPECT_NE(w->findCell("  Wasted Tokens (Cache Misses)"), nullptr);
  EXPECT_EQ(w->findCell("  Context Bloat Sessions"), nullptr);
}

// Looks for the word "Page" in the real document and requires it once per page, between 282 and
// 290 mm from the top, about 799.4 to 822.0 points. The total in "Page 1 of 3" must be right on
// the first page as well, although the later pages are not yet drawn at that point.
TEST(Dashboard, ThreePagesEachWithItsFooter) {
  const pellomar::testing::TempDir dir("pellomar-pdf");
  const auto a = testing::fullAnalytics(2);
  const PDFReport r = reportOf(a, nullptr, testing::someOptimizations(4));
  auto w = record(r);
  ASSERT_EQ(w->pages, 3) << "the fixture is meant to fill three pages";
  auto out = r.Generate();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(testing::checkedPdf(dir, "three.pdf", *out).pages, 3);
  const std::string path = testing::writeTemp(dir, "three.pdf", *out);
  std::map<int, int> footers;  // page to count
  for (const auto& word : testing::words(path)) {
    if (word.text != "Page") continue;
    ++footers[word.page];
    EXPECT_GE(word.yMin, 282 * 72 / 25.4) << "page " << word.page;
    EXPECT_LE(word.yMax, 290 * 72 / 25.4) << "page " << word.page;
  }
  // Comparing the whole map catches a missing footer, a doubled one and a footer on an unexpected
  // page in one step.
  EXPECT_EQ(footers, (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_NE(testing::pageText(path, i).find(sprintf("Page %d of 3", i)), std::string::npos) << i;
  }
}

// Shows that the extra card needs both a plan name and a nonzero multiplier, while the four extra
// summary entries need just the name. A multiplier without a plan changes nothing.
TEST(Dashboard, PlanCases) {
  struct Case {
    const char* name;
    std::string plan;
    double multiplier;
    std::size_t cards;
    // Cards and pitch go together: 4 × 45 and 5 × 36 both make 180, so the row fills the same
    // width with or without the fifth card.
    double pitch;
    std::size_t rows;
  };
  const Case cases[] = {
      {"no plan", "", 4.2, 4, 45, 11},
      {"plan, multiplier 0", "pro", 0, 4, 45, 15},
      {"plan and multiplier", "max", 4.2, 5, 36, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    analyzer::Analytics a;
    a.Plan.Name = c.plan;
    a.Plan.ValueMultiplier = c.multiplier;
    auto w = record(reportOf(a));
    std::vector<Op> cards;
    for (const auto& op : w->ops) {
      // Height 28 singles out the cards of the top row; the optimization cards are rounded as well
      // but 10 high.
      if (op.kind == OpKind::kRounded && op.h == 28) cards.push_back(op);
    }
    ASSERT_EQ(cards.size(), c.cards);
    for (std::size_t i = 0; i < cards.size(); ++i) {
      // With five cards the last one starts at 15 + 36 × 4 = 159 and, being 36 - 2 = 34 wide, ends
      // at 193.
      EXPECT_DOUBLE_EQ(cards[i].x, 15 + c.pitch * static_cast<double>(i));
      EXPECT_DOUBLE_EQ(cards[i].y, 46);
      EXPECT_DOUBLE_EQ(cards[i].w, c.pitch - 2);
    }
    const auto rows = summaryRows(*w);
    EXPECT_EQ(rows.size(), c.rows);
    EXPECT_EQ(hasText(*w, "Plan: "), !c.plan.empty());
    if (c.rows == 15) {
      // The multiplier's row is there even when the value is 0, as "0.0x" with two trailing
      // spaces.
      EXPECT_NE(w->findCell(sprintf("%.1fx  ", c.multiplier)), nullptr);
    }
  }
}

// Starts from a report with all thirteen sections, breaks one condition at a time and expects the
// same title list minus that one. This shows both that the section goes and that the others keep
// their place.
TEST(Dashboard, SectionConditions) {
  using Mutate = void (*)(analyzer::Analytics&, PDFReport&);
  struct Case {
    const char* title;
    Mutate drop;  // makes the section's condition fail
  };
  // Static because the lambdas below must convert to plain function pointers, which a capturing
  // lambda cannot do; a static local can be used without capture.
  static analyzer::ProviderComparison empty;
  // Some cases empty a list and others reset the optional that holds it. The comparison is tried
  // both as an empty object and as a null pointer, and either must remove the section.
  const Case cases[] = {
      {"Cost Breakdown by Model", [](analyzer::Analytics& a, PDFReport&) { a.CostEstimate.ByModel.clear(); }},
      {"Model Usage Details", [](analyzer::Analytics& a, PDFReport&) { a.ModelBreakdown.reset(); }},
      {"Provider Comparison", [](analyzer::Analytics&, PDFReport& r) { r.Comparison = &empty; }},
      {"Provider Comparison", [](analyzer::Analytics&, PDFReport& r) { r.Comparison = nullptr; }},
      {"Provider Breakdown", [](analyzer::Analytics& a, PDFReport&) { a.ProviderBreakdown->clear(); }},
      {"Daily Usage Trend", [](analyzer::Analytics& a, PDFReport&) { a.DailyUsage.reset(); }},
      {"Top Projects", [](analyzer::Analytics& a, PDFReport&) { a.TopProjects->clear(); }},
      {"Tool Usage", [](analyzer::Analytics& a, PDFReport&) { a.TopTools.reset(); }},
      {"Operation Cost Breakdown", [](analyzer::Analytics& a, PDFReport&) { a.OperationCosts.reset(); }},
      {"Model Recommendations", [](analyzer::Analytics& a, PDFReport&) { a.ModelRecommendations->clear(); }},
      {"Optimization Recommendations", [](analyzer::Analytics&, PDFReport& r) { r.Optimizations.clear(); }},
  };
  const std::vector<std::string> all = {"Executive Summary",
                                        "Cost Breakdown by Model",
                                        "Model Usage Details",
                                        "Provider Comparison",
                                        "Provider Breakdown",
                                        "Daily Usage Trend",
                                        "Hourly Activity Distribution",
                                        "Context & Cache Efficiency",
                                        "Top Projects",
                                        "Tool Usage",
                                        "Operation Cost Breakdown",
                                        "Model Recommendations",
                                        "Optimization Recommendations"};
  const auto c = testing::fullComparison(2);
  {
    const auto a = testing::fullAnalytics(3);
    EXPECT_EQ(titles(*record(reportOf(a, &c, testing::someOptimizations(2)))), all);
  }
  for (const auto& k : cases) {
    SCOPED_TRACE(k.title);
    auto a = testing::fullAnalytics(3);
    PDFReport r = reportOf(a, &c, testing::someOptimizations(2));
    // Changing the analytics after the report was built still takes effect, because the report
    // points at this same object.
    k.drop(a, r);
    std::vector<std::string> want = all;
    // The case's title must be spelled exactly as in the full list: if find returned end, the
    // erase would be undefined.
    want.erase(std::find(want.begin(), want.end(), k.title));
    EXPECT_EQ(titles(*record(r)), want);
  }
}

// Pins the vertical layout of the first page: cards start at 46 and are 28 high, so they end at
// 74, and the first section's bar and title share the line at 84, ten below.
TEST(Dashboard, KpiRowAndFirstTitleBar) {
  const auto a = testing::fullAnalytics(2);
  auto w = record(reportOf(a));
  const Op* bar = nullptr;
  for (const auto& op : w->ops) {
    // The first 3 by 8 rectangle in drawing order is the accent bar of the first section title;
    // later sections draw more of the same size, hence the break.
    if (op.kind == OpKind::kRect && op.w == 3 && op.h == 8) {
      bar = &op;
      break;
    }
  }
  ASSERT_NE(bar, nullptr);
  EXPECT_DOUBLE_EQ(bar->y, 84);
  EXPECT_DOUBLE_EQ(bar->x, 15);
  const Op* title = w->findCell("Executive Summary");
  ASSERT_NE(title, nullptr);
  EXPECT_DOUBLE_EQ(title->y, 84);
  for (const char* label : {"TOTAL COST", "SESSIONS", "MESSAGES", "CACHE HIT", "VALUE"}) {
    const Op* cell = w->findCell(label);
    ASSERT_NE(cell, nullptr) << label;
    EXPECT_DOUBLE_EQ(cell->y, 49) << label;  // 46 + 3 on every card
  }
}

// Content may touch the break line at 277 but not pass it: 262 + 15 = 277 stays on the page, while
// 262.5 + 15 = 277.5 and 200 + 77.01 = 277.01 open a new one.
TEST(Dashboard, CheckPageBreakAtTheBreakLine) {
  struct Case {
    double y, h;
    int pages;
  };
  for (const Case c : {Case{262, 15, 1}, Case{262.5, 15, 2}, Case{200, 77, 1}, Case{200, 77.01, 2}}) {
    RecordingWriter w;
    w.SetAutoPageBreak(true, 20);
    w.SetMargins(15, 15, 15);
    w.AddPage();
    // Starting at x 40 makes the check on GetX meaningful: after a break the position must be back
    // at the left margin, 15, and not where it was.
    w.SetXY(40, c.y);
    checkPageBreak(w, c.h);
    EXPECT_EQ(w.PageCount(), c.pages) << c.y << " + " << c.h;
    if (c.pages == 2) {
      EXPECT_DOUBLE_EQ(w.GetX(), 15);
      EXPECT_DOUBLE_EQ(w.GetY(), 15);
    }
  }
}

// The fill of the first rectangle of the given size, in drawing order.
std::vector<Rgb> fills(const RecordingWriter& w, double width, double height) {
  // Gathers the colour of each match, so a test can compare a whole sequence of bars. A negative
  // width accepts any width, for bars whose length depends on the value.
  std::vector<Rgb> out;
  for (const auto& op : w.ops) {
    if (op.kind == OpKind::kRect && (width < 0 || op.w == width) && op.h == height) out.push_back(op.color);
  }
  return out;
}

// Tests values on and next to each limit, so that changing a comparison from inclusive to
// exclusive shows up as a wrong colour.
TEST(Dashboard, ColourThresholds) {
  const Palette p = siteColors();
  {
    analyzer::Analytics a;
    auto c = testing::fullComparison(4);
    // Scores below 40 are red, 40 up to but not including 65 amber, and 65 or more green.
    const double scores[] = {39.9, 40, 64.9, 65};
    for (std::size_t i = 0; i < 4; ++i) c.Providers[i].EfficiencyScore = scores[i];
    auto w = record(reportOf(a, &c));
    EXPECT_EQ(fills(*w, -1, 3.5), (std::vector<Rgb>{p.red, p.amber, p.amber, p.green}));
  }
  {
    analyzer::Analytics a;
    a.HourlyDistribution = {};
    // Bars are coloured by their share of the busiest hour, and both limits are exclusive: 8 of 10
    // is above 0.7 and gets the accent, exactly 7 falls to yellow, 4 is still yellow and exactly 3
    // drops to the dim card colour.
    a.HourlyDistribution[0] = 10;  // the largest
    a.HourlyDistribution[1] = 7;   // exactly 0.7 of it
    a.HourlyDistribution[2] = 8;
    a.HourlyDistribution[3] = 3;  // exactly 0.3
    a.HourlyDistribution[4] = 4;
    std::vector<Rgb> bars;
    auto w = record(reportOf(a));
    for (const auto& op : w->ops) {
      // Hour bars are recognised by width, a 24th of 160 less a 0.6 gap, about 6.07. The width is
      // a computed double, hence the tolerance. Five colours are expected for 24 hours, so hours
      // without activity must draw no such bar.
      if (op.kind == OpKind::kRect && std::abs(op.w - (160.0 / 24 - 0.6)) < 1e-9) bars.push_back(op.color);
    }
    EXPECT_EQ(bars, (std::vector<Rgb>{p.accent, p.yellow, p.accent, p.cardAlt, p.yellow}));
  }
  {
    analyzer::Analytics a;
    auto opts = testing::someOptimizations(5);
    // The impact is matched exactly, including case: "High" and the empty string both get the
    // neutral colour.
    const char* impacts[] = {"high", "medium", "low", "High", ""};
    for (std::size_t i = 0; i < 5; ++i) opts[i].Impact = impacts[i];
    auto w = record(reportOf(a, nullptr, opts));
    EXPECT_EQ(fills(*w, 2, 10), (std::vector<Rgb>{p.red, p.amber, p.green, p.textDim, p.textDim}));
  }
}

// The sizes shift the tables and cards down by different amounts, so page breaks fall at different
// places in the layout. Whatever the size, nothing but the footer and the page fill may reach
// below 277.
TEST(Dashboard, BlocksNeverCrossTheBreakLine) {
  for (int n : {1, 4, 9, 15, 22, 31, 40}) {
    SCOPED_TRACE(n);
    const auto a = testing::fullAnalytics(n);
    const auto c = testing::fullComparison(1 + n % 5);
    auto w = record(reportOf(a, &c, testing::someOptimizations(n)));
    for (const auto& op : w->ops) {
      if (op.y >= 282) continue;  // the footers
      // The fill covers the full page height and so passes the break line by design.
      if (isPageFill(op)) continue;
      EXPECT_LE(op.bottom(), 277 + 1e-9) << "kind " << static_cast<int>(op.kind) << " '" << op.text << "' at " << op.y
                                         << " on page " << op.page;
      const bool headerRule = op.kind == OpKind::kLine && op.color == siteColors().accent;
      if (op.kind == OpKind::kLine) {
        // The accent-coloured header rule is the one thicker line, 0.3 against 0.2 for the rest.
        EXPECT_DOUBLE_EQ(op.lineWidth, headerRule ? 0.3 : 0.2);
      }
    }
    // The width must be back at 0.2 whenever a page is opened or its footer is drawn. A 0.3 rule
    // that left its width set would show here once a break followed it.
    for (double lw : w->lineWidthOnEntry) EXPECT_DOUBLE_EQ(lw, 0.2);
    EXPECT_EQ(static_cast<int>(w->lineWidthOnEntry.size()), 2 * w->pages);  // opened, then the footer
  }
}

// A card that does not fit must move as a whole, background and text together. The recorded
// operations show where the card and its title went, and the real document confirms that page 3
// starts with that card.
TEST(Dashboard, CardPushedWholeToTheNextPage) {
  const pellomar::testing::TempDir dir("pellomar-pdf");
  // Fifteen operation rows put the optimisation cards at the foot of page 2,
  // so that one of them would straddle the break line.
  analyzer::Analytics a;
  a.OperationCosts = testing::fullAnalytics(15).OperationCosts;
  const auto opts = testing::someOptimizations(10);
  const PDFReport r = reportOf(a, nullptr, opts);
  auto w = record(r);
  ASSERT_EQ(w->pages, 3);
  std::vector<Op> cards;
  for (const auto& op : w->ops) {
    if (op.kind == OpKind::kRounded && op.h == 10) cards.push_back(op);
  }
  // The first card on page 3 is the one that was pushed. It must not be the first card of all,
  // because its predecessor is used below.
  auto moved = std::find_if(cards.begin(), cards.end(), [](const Op& op) { return op.page == 3; });
  ASSERT_NE(moved, cards.end());
  ASSERT_NE(moved, cards.begin());
  EXPECT_DOUBLE_EQ(moved->y, 15);
  // Cards follow each other at a distance of 12. The first 12 leads to where this card would have
  // started and the second is the room it needs, so the break was necessary and not early.
  EXPECT_GT(std::prev(moved)->y + 12 + 12, 277);  // it would not have fitted below its predecessor
  // The card's index is also its index in opts, which holds as long as cards are drawn in the
  // order of the list and nothing else rounded is 10 high.
  const Op* title = w->findCell(opts[static_cast<std::size_t>(moved - cards.begin())].Title);
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->page, 3);
  EXPECT_DOUBLE_EQ(title->y, 16);

  auto out = r.Generate();
  ASSERT_TRUE(out.has_value());
  const std::string path = testing::writeTemp(dir, "pushed.pdf", *out);
  EXPECT_EQ(testing::checkedPdf(dir, "pushed.pdf", *out).pages, 3);
  // Starts far below any page, so if page 3 had no words the upper limit would fail instead of
  // passing unnoticed.
  double top = 1e9;
  for (const auto& word : testing::words(path)) {
    if (word.page == 3) top = std::min(top, word.yMin);
  }
  EXPECT_GE(top, 15 * 72 / 25.4);  // nothing above the card's top edge
  EXPECT_LE(top, 20 * 72 / 25.4);
}

// Uses its own writer, built to fail, because record expects success. The failure must come back
// in the returned result, with the message compared in full.
TEST(Dashboard, WriterFailureAtOutput) {
  const analyzer::Analytics a;
  RecordingWriter w(true);
  auto out = reportOf(a).Generate(w);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "generating PDF: disk full");
}

// The total shown is the smaller of the summed savings and the projected month. For example 100 +
// 51.06 = 151.06 against 146.71 shows $146.71 with the cap note, while 50 + 50 against 100 is
// equal, not capped, and has no note. A count is added to the note when there are more
// recommendations than cards, as with eleven.
TEST(Dashboard, SavingsTotalNeverPassesTheProjectedMonth) {
  struct Case {
    const char* name;
    std::vector<double> savings;
    double month;  // CostEstimate.ProjectedMonthly
    const char* total;
    const char* note;  // beside the label; "" for none
  };
  const std::vector<double> eleven(11, 10);
  const Case cases[] = {
      {"under the month", {3, 2, 1}, 210.5, "$6.00", ""},
      {"exactly the month", {50, 50}, 100, "$100.00", ""},
      {"overlapping estimates past the month", {100, 51.06}, 146.71, "$146.71", "capped at the projected monthly cost"},
      {"more than the cards", eleven, 210.5, "$110.00", "11 recommendations"},
      {"more than the cards, past the month", eleven, 105.25, "$105.25",
       "11 recommendations, capped at the projected monthly cost"},
      {"no projected month", {5}, 0, "$0.00", "capped at the projected monthly cost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = testing::fullAnalytics(2);
    a.CostEstimate.ProjectedMonthly = c.month;
    auto opts = testing::someOptimizations(static_cast<int>(c.savings.size()));
    for (std::size_t i = 0; i < opts.size(); ++i) opts[i].Savings = c.savings[i];
    auto w = record(reportOf(a, nullptr, opts));
    const Op* label = w->findCell("Total Potential Monthly Savings");
    ASSERT_NE(label, nullptr);
    const Op* total = nullptr;
    const Op* note = nullptr;
    // A named copy, because total and note keep pointing into it after the loop.
    const auto cells = w->cells();
    for (const auto& op : cells) {
      // Restricts the search to the label's own row on its own page. There the total is known by
      // its column and size, and the note by its small type.
      if (op.page != label->page || op.y != label->y) continue;
      if (op.x == 140 && op.size == 11) total = &op;
      if (op.size == 6.5) note = &op;
    }
    ASSERT_NE(total, nullptr);
    EXPECT_EQ(total->text, c.total);
    // Each card keeps its rule's own estimate.
    EXPECT_TRUE(hasText(*w, sprintf("$%.2f/mo", c.savings[0])));
    if (*c.note == '\0') {
      EXPECT_EQ(note, nullptr);
      continue;
    }
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text, c.note);
    // A second writer serves purely to measure text. It must be given the same style and size as
    // the label and then the note, or the widths would not match what was drawn.
    RecordingWriter m;
    m.SetFont(FontStyle::kBold, 9);
    EXPECT_GE(note->x, label->x + m.TextWidth(label->text) + kCellMargin);  // after the label
    m.SetFont(FontStyle::kRegular, 6.5);
    EXPECT_LE(note->x + m.TextWidth(note->text) + kCellMargin, 160);  // before the total's column
  }
}

// Project names in the scripts the tools' users write them in, read back from
// the real document, each within its column.
TEST(Dashboard, NamesInOtherScripts) {
  const pellomar::testing::TempDir dir("pellomar-pdf");
  // 我要做一个mcp server，帮我写代码 (longer than the 30 bytes shown)
  const std::string chinese =
      "\xE6\x88\x91\xE8\xA6\x81\xE5\x81\x9A\xE4\xB8\x80\xE4\xB8\xAAmcp server\xEF\xBC\x8C\xE5\xB8\xAE"
      "\xE6\x88\x91\xE5\x86\x99\xE4\xBB\xA3\xE7\xA0\x81";
  // The literal is split in the middle of a three-byte character, E3 82 A7. Adjacent literals are
  // joined, so the string itself is whole.
  const std::string japanese =
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x97\xE3\x83\xAD\xE3\x82\xB8\xE3\x82"
      "\xA7\xE3\x82\xAF\xE3\x83\x88";  // 日本語のプロジェクト
  const std::string korean =
      "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xED\x94\x84\xEB\xA1\x9C\xEC\xA0\x9D\xED\x8A\xB8";  // 한국어 프로젝트
  const std::string cyrillic = "\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB5\xD0\xBA\xD1\x82-\xD0\x90";     // Проект-А
  // The emoji is expected to come out as a question mark, so the name is looked for as "rocket-?".
  const std::string emoji = "rocket-\xF0\x9F\x9A\x80";                                          // rocket-🚀
  auto a = testing::fullAnalytics(6);
  const std::string names[] = {chinese, japanese, korean, cyrillic, emoji};
  // Five names need at least five projects in the fixture, which is asked for six; at() would
  // throw rather than write past the end.
  for (std::size_t i = 0; i < std::size(names); ++i) a.TopProjects->at(i).Project = names[i];
  a.ModelRecommendations->at(0).Project = chinese;
  auto out = reportOf(a).Generate();
  ASSERT_OK(out);
  const auto facts = testing::checkedPdf(dir, "scripts.pdf", *out);
  const std::string path = testing::writeTemp(dir, "scripts.pdf", *out);
  std::string text;
  for (int i = 1; i <= facts.pages; ++i) text += testing::pageText(path, i);
  const std::string shown = truncate(chinese, 30);
  // Makes sure the name really was shortened; otherwise the column check would not exercise
  // truncation.
  ASSERT_NE(shown, chinese);
  for (const std::string& want : {shown, truncate(chinese, 35), japanese, korean, cyrillic, std::string("rocket-?")}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
  // The names' column ends at 70, where the cost bars begin at 72.
  const double pt = 72 / 25.4;
  int inColumn = 0;
  for (const auto& word : testing::words(path)) {
    // Keeps words that begin with a non-ASCII byte. The cast is needed because char may be signed,
    // and such a byte would then be negative and count as below 0x80.
    if (word.text.empty() || static_cast<unsigned char>(word.text[0]) < 0x80) continue;
    if (!Contains(shown, word.text) && !Contains(japanese + " " + korean + " " + cyrillic, word.text)) continue;
    EXPECT_LE(word.xMax, 70 * pt) << word.text;
    ++inColumn;
  }
  // Five is what the project names alone give: one word from the Chinese name, whose second word
  // begins with a Latin letter and is skipped, one Japanese, two Korean and one Cyrillic. The
  // minimum keeps the loop from passing with nothing measured.
  EXPECT_GE(inColumn, 5);
}

}  // namespace
}  // namespace pellomar::report
