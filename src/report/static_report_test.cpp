/*
 * Checks the ten-page static report from two sides: as finished PDF bytes read back with
 * command-line tools, and as the list of drawing operations that a RecordingWriter keeps. The
 * StaticReport tests run the whole generator and then pick operations by page, position or text
 * prefix, so a layout move can break them even when the wording stays. The StaticPrimitives tests
 * call single drawing helpers on a new document from staticDoc and compare the cursor, box sizes
 * and colours. Positions are in millimetres from the top left of a 210 by 297 page. Tests share
 * the constant clock but no writer.
 */
#include <algorithm>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "common/strings.h"
#include "common/testing/fake_clock.h"
#include "common/testing/status.h"
#include "report/draw.h"
#include "report/report.h"
#include "report/testing/pdf.h"

namespace pellomar::report {
namespace {

using testing::Op;
using testing::OpKind;
using testing::RecordingWriter;

// The expected texts "March 5, 2026" and "2026-03-05" below come from this instant, so they must
// change with it.
const FakeClock kClock(Instant::FromCivil(2026, 3, 5, 9, 30, 0, 0, 3600));

// Uses EXPECT_OK because ASSERT macros need a function returning void. After a failed generation
// the caller still gets the writer, holding whatever was drawn until then.
std::unique_ptr<RecordingWriter> recordStatic() {
  auto w = std::make_unique<RecordingWriter>();
  auto out = GeneratePremiumReportPDF(kClock, *w);
  EXPECT_OK(out);
  return w;
}

// The band is the bottom 15 mm of the page, 297 - 15 = 282. The start of an operation decides, so
// a body line that begins at 282 or lower would count as footer.
bool isFooter(const Op& op) { return op.y >= 282; }

TEST(StaticReport, TenPagesWithDatesAndFooters) {
  const pellomar::testing::TempDir dir("pellomar-pdf");
  auto out = GeneratePremiumReportPDF(kClock);
  ASSERT_OK(out);
  const auto facts = testing::checkedPdf(dir, "static.pdf", *out);
  EXPECT_EQ(facts.pages, 10);
  // checkedPdf returns facts but no path, so the same bytes are written again to get one for
  // pageText.
  const std::string path = testing::writeTemp(dir, "static.pdf", *out);
  EXPECT_NE(testing::pageText(path, 1).find("Generated: March 5, 2026"), std::string::npos);
  for (int i = 1; i <= 10; ++i) {
    const std::string text = testing::pageText(path, i);
    EXPECT_NE(text.find(sprintf("Page %d of 10", i)), std::string::npos) << i;
    EXPECT_NE(text.find("2026-03-05"), std::string::npos) << i;
  }
  // The cover has no entry here: page 2 takes banners[0] and page 10 takes banners[8].
  const char* const banners[] = {
      "Executive Summary",        "Provider Deep Dive: Part 1",  "Provider Deep Dive: Part 2",
      "Model Pricing Matrix",     "The Hidden Cost Multipliers", "Cost Optimization Playbook",
      "Team Scaling Projections", "Recommended Tool Stacks",     "Methodology & Sources"};
  for (int i = 2; i <= 10; ++i) {
    EXPECT_NE(testing::pageText(path, i).find(banners[i - 2]), std::string::npos) << i;
  }
}

TEST(StaticReport, EveryPageStartsWithItsBackgroundAndBanner) {
  auto w = recordStatic();
  ASSERT_EQ(w->pages, 10);
  const Palette p = siteColors();
  for (int page = 1; page <= 10; ++page) {
    SCOPED_TRACE(page);
    const auto ops = w->onPage(page);
    // Stops before ops[0] and ops[1] are read from a page with too few operations. The order
    // matters too: a background drawn later would paint over the content.
    ASSERT_GE(ops.size(), 2u);
    EXPECT_EQ(ops[0].kind, OpKind::kRect);
    EXPECT_EQ(ops[0].color, p.bg);
    EXPECT_EQ((std::vector<double>{ops[0].x, ops[0].y, ops[0].w, ops[0].h}), (std::vector<double>{0, 0, 210, 297}));
    if (page >= 2) {
      EXPECT_EQ(ops[1].kind, OpKind::kRect);
      EXPECT_EQ(ops[1].color, p.cardAlt);
      EXPECT_DOUBLE_EQ(ops[1].y, 15);
      EXPECT_DOUBLE_EQ(ops[1].h, 12);
    }
    // The footer band is the last thing on every page.
    int footerOps = 0;
    for (const auto& op : ops) footerOps += isFooter(op) ? 1 : 0;
    EXPECT_EQ(footerOps, 4);
  }
}

// Horizontal edges of the drawn text itself, which is usually narrower than its cell.
struct Extent {
  double left, right;
};

// Where a cell's text is drawn across the page, as the writer aligns it.
Extent textExtent(RecordingWriter& w, const Op& op) {
  // Width depends on the current font, so the cell's recorded style and size are restored before
  // measuring. This changes the writer's state but adds nothing to ops.
  w.SetFont(op.style, op.size);
  const double tw = w.TextWidth(op.text);
  // Left and right alignment keep 1 mm of padding; centring ignores it. For a cell at x 15, 40
  // wide, with text 10 wide: left gives 16 to 26, right 44 to 54, centre 30 to 40.
  switch (op.align) {
    case Align::kRight: return {op.x + op.w - 1 - tw, op.x + op.w - 1};
    case Align::kCenter: return {op.x + (op.w - tw) / 2, op.x + (op.w + tw) / 2};
    case Align::kLeft: break;
  }
  return {op.x + 1, op.x + 1 + tw};
}

// No text is shortened, none leaves the content width, overlaps another
// text on its line or passes the box it stands in, and nothing reaches the
// footer band: the ten pages never need an eleventh.
TEST(StaticReport, ContentFitsItsLinesAndBoxes) {
  auto w = recordStatic();
  std::vector<Op> boxes, texts;
  for (const auto& op : w->ops) {
    if (op.kind == OpKind::kRounded) boxes.push_back(op);
    // Empty cells have no text to measure, and footer texts stand outside the body limits on
    // purpose.
    if (op.kind == OpKind::kCell && !op.text.empty() && !isFooter(op)) texts.push_back(op);
  }
  for (const auto& op : w->ops) {
    // The full-page background reaches 297, so it is left out along with the footer.
    if (isFooter(op) || (op.w == 210 && op.h == 297)) continue;
    EXPECT_LE(op.bottom(), 282) << "'" << op.text << "' on page " << op.page;
  }
  for (const auto& op : texts) {
    // Printable ASCII only. A byte from 0x80 up fails whether char is signed (negative) or
    // unsigned (above 0x7E).
    for (char ch : op.text) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << op.text;
    EXPECT_FALSE(HasSuffix(op.text, "...")) << "shortened: " << op.text;
    const Extent e = textExtent(*w, op);
    // The content width is the 210 mm page less 15 mm on both sides, 15 to 195.
    EXPECT_GE(e.left, 15) << op.text;
    EXPECT_LE(e.right, 195) << op.text;
    for (const auto& other : texts) {
      // Compares addresses, not texts, so two cells with the same wording are still checked
      // against each other.
      if (&other == &op || other.page != op.page) continue;
      // Cells share a line when their vertical ranges overlap. Ranges that just touch, such as 20
      // to 26 and 26 to 32, do not count, so stacked lines pass.
      if (!(op.y < other.y + other.h && other.y < op.y + op.h)) continue;
      const Extent o = textExtent(*w, other);
      EXPECT_TRUE(e.right <= o.left || o.right <= e.left) << "'" << op.text << "' overlaps '" << other.text << "'";
    }
    for (const auto& b : boxes) {
      // A text belongs to a box when its cell's top left corner lies inside it, with x strictly
      // right of the box's left edge. Where the cell ends plays no part in this, which is what
      // lets the next two checks catch text running out.
      if (b.page != op.page || op.x <= b.x || op.x >= b.x + b.w || op.y < b.y || op.y >= b.y + b.h) continue;
      // The small tolerance absorbs rounding from adding up line heights.
      EXPECT_LE(op.y + op.h, b.y + b.h + 1e-9) << "below its box: " << op.text;
      EXPECT_LE(e.right, b.x + b.w) << "right of its box: " << op.text;
    }
  }
}

// Lengths of the provider cards' texts, by their line's prefix.
TEST(StaticReport, ProviderCardLengths) {
  auto w = recordStatic();
  // Limits are byte counts of the text after the prefix. "ROI: " has 5 bytes, so its whole line
  // may have 80 to 97.
  struct Field {
    const char* prefix;
    std::size_t min, max;
  };
  const Field fields[] = {{"Tiers: ", 65, 98},
                          {"ROI: ", 75, 92},
                          {"Actual Cost: ", 57, 82},
                          {"Key Strengths: ", 75, 92},
                          {"Source: ", 25, 56}};
  for (const auto& f : fields) {
    int seen = 0;
    for (const auto& op : w->cells()) {
      // The provider cards stand on pages 3 and 4; the page test keeps out lines elsewhere that
      // start with the same prefix.
      if (!HasPrefix(op.text, f.prefix) || (op.page != 3 && op.page != 4)) continue;
      ++seen;
      const std::size_t n = op.text.size() - std::string_view(f.prefix).size();
      EXPECT_GE(n, f.min) << op.text;
      EXPECT_LE(n, f.max) << op.text;
    }
    // Without this count a changed prefix would match nothing and the length checks would pass
    // unrun.
    EXPECT_EQ(seen, 7) << f.prefix;
  }
  int pricing = 0;
  for (const auto& op : w->cells()) {
    // The pricing text has no prefix to search for, so it is found by its column at x 125.
    if ((op.page == 3 || op.page == 4) && op.x == 125) {
      ++pricing;
      EXPECT_GE(op.text.size(), 45u) << op.text;
      EXPECT_LE(op.text.size(), 82u) << op.text;
    }
  }
  EXPECT_EQ(pricing, 7);
}

TEST(StaticReport, StrategyDifficultyColours) {
  auto w = recordStatic();
  const Palette p = siteColors();
  std::vector<Rgb> got;
  for (const auto& op : w->cells()) {
    // Collects the cells of the column at x 160 in drawing order, so the expected list follows the
    // order of the strategies on the page.
    if (op.page == 7 && op.x == 160) got.push_back(op.color);
  }
  EXPECT_EQ(got, (std::vector<Rgb>{p.green, p.green, p.amber, p.green, p.green, p.amber, p.amber, p.green}));
}

TEST(StaticReport, WriterFailureAtOutput) {
  // Drawing works as usual with this flag; the error comes from the last step, and the generator
  // must put its own context in front of it.
  RecordingWriter w(true);
  auto out = GeneratePremiumReportPDF(kClock, w);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "generating premium report PDF: disk full");
}

// A static document with one page open, as the report makes it.
std::unique_ptr<RecordingWriter> staticDoc() {
  auto w = std::make_unique<RecordingWriter>();
  setupStaticDocument(*w, siteColors());
  openStaticPage(*w);
  return w;
}

TEST(StaticPrimitives, PageBreakCheck) {
  struct Case {
    double h;
    int pages;
  };
  // From y 250 a height of 47 ends exactly at 297 and stays on the page; 47.5 would end at 297.5
  // and opens a second one.
  for (const Case c : {Case{47, 1}, Case{47.5, 2}}) {
    auto w = staticDoc();
    w->SetXY(40, 250);
    checkStaticPageBreak(*w, c.h);
    EXPECT_EQ(w->pages, c.pages) << c.h;
    if (c.pages == 2) {
      // The break must also bring x back from 40 to the left margin, and the new page must hold
      // its background and nothing else.
      EXPECT_DOUBLE_EQ(w->GetX(), 15);
      EXPECT_DOUBLE_EQ(w->GetY(), 15);
      const auto ops = w->onPage(2);
      ASSERT_EQ(ops.size(), 1u);
      EXPECT_EQ(ops[0].color, siteColors().bg);
      EXPECT_DOUBLE_EQ(ops[0].h, 297);
    }
  }
}

TEST(StaticPrimitives, HeightsAndPositions) {
  const Palette p = siteColors();
  const std::vector<std::string> sevenFacts(7, "fact");
  const stackCard stack{"Name", "$1", "One line", {"tool a", "tool b"}, "everyone"};
  table tenRows(10, std::vector<std::string>{"a", "b", "c"});
  struct Case {
    const char* name;
    std::function<void(PdfWriter&)> draw;
    double moved;      // position after, from the top
    double boxHeight;  // of the first rounded rectangle, 0 for none
  };
  const Case cases[] = {
      {"table of a header and 9 rows", [&](PdfWriter& w) { drawStyledTable(w, tenRows, p); }, 61, 0},
      {"callout without footnote", [&](PdfWriter& w) { drawCalloutBox(w, "T", "text", "", p); }, 22, 20},
      {"callout with footnote", [&](PdfWriter& w) { drawCalloutBox(w, "T", "text", "note", p); }, 28, 26},
      {"hidden-cost card of 7 facts", [&](PdfWriter& w) { drawHiddenCostCard(w, "T", "d", sevenFacts, p, p.red); },
       66.5, 63.5},
      {"stack card of 2 tools", [&](PdfWriter& w) { drawStackCard(w, p, stack); }, 40, 37},
      {"optimisation card", [&](PdfWriter& w) { drawOptimizationCard(w, "T", "10%", "Easy", "d", p); }, 22, 20},
      {"provider card",
       [&](PdfWriter& w) {
         drawProviderCard(w, p, providerCard{"N", "P", "T", "R", "A", "S", "Src"});
       },
       47, 44},
      {"banner", [&](PdfWriter& w) { drawSectionBanner(w, "B", p); }, 16, 0},
      {"subsection", [&](PdfWriter& w) { drawStaticSubsection(w, "S", p); }, 10, 0},
      {"bullet", [&](PdfWriter& w) { drawStaticBullet(w, "b", p); }, 7, 0},
      {"empty KPI list", [&](PdfWriter& w) { drawStaticKPICards(w, {}, p); }, 0, 0},
      {"empty table", [&](PdfWriter& w) { drawStyledTable(w, {}, p); }, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = staticDoc();
    // Starting at 100 leaves room for the tallest case, which ends at 166.5, so no page break
    // disturbs the measured distance.
    w->SetY(100);
    // Opening the page has already recorded operations; the case's own begin at this index.
    const std::size_t before = w->ops.size();
    c.draw(*w);
    EXPECT_DOUBLE_EQ(w->GetY(), 100 + c.moved);
    // Empty input must leave no trace: no move and no operation.
    if (c.moved == 0) {
      EXPECT_EQ(w->ops.size(), before);
    }
    // Compares the first rounded rectangle and stops, since a card may draw smaller ones inside.
    // Where boxHeight is 0, one with any height fails.
    for (std::size_t i = before; i < w->ops.size(); ++i) {
      if (w->ops[i].kind == OpKind::kRounded) {
        EXPECT_DOUBLE_EQ(w->ops[i].h, c.boxHeight);
        break;
      }
    }
  }
}

TEST(StaticPrimitives, TableRowsAndCards) {
  const Palette p = siteColors();
  {
    auto w = staticDoc();
    // The filter on filled cells leaves out the header, so body holds 4 + 1 + 4 cells: indexes 0
    // to 3 for the first row, 4 for the short row and 5 to 8 for the last. The fills must
    // alternate by row, and the lone cell keeps the four-column width, 180 / 4 = 45.
    drawStyledTable(*w, {{"h1", "h2", "h3", "h4"}, {"a", "b", "c", "d"}, {"e"}, {"f", "g", "h", "i"}}, p);
    std::vector<Op> body;
    for (const auto& op : w->cells()) {
      if (op.filled) body.push_back(op);
    }
    ASSERT_EQ(body.size(), 9u);  // the short row draws only its own cell
    EXPECT_EQ(body[0].fill, p.card);
    EXPECT_EQ(body[4].fill, p.cardAlt);
    EXPECT_EQ(body[5].fill, p.card);
    EXPECT_DOUBLE_EQ(body[4].w, 45);
  }
  {
    auto w = staticDoc();
    const std::vector<kpi> four(4, kpi{"L", "V", "", p.red});
    drawStaticKPICards(*w, four, p);
    std::vector<Op> cards;
    for (const auto& op : w->ops) {
      if (op.kind == OpKind::kRounded) cards.push_back(op);
    }
    ASSERT_EQ(cards.size(), 4u);
    // Four cards share 180 mm in steps of 45, with 2 mm of each step left as the gap.
    EXPECT_DOUBLE_EQ(cards[0].w, 43);
    EXPECT_DOUBLE_EQ(cards[1].x - cards[0].x, 45);
  }
}

TEST(StaticPrimitives, DifficultyAndShortening) {
  const Palette p = siteColors();
  struct Case {
    const char* difficulty;
    Rgb want;
  };
  // Matching is case-sensitive: "medium" falls through to green just as "Easy" does.
  for (const Case c : {Case{"Medium", p.amber}, Case{"Hard", p.red}, Case{"medium", p.green}, Case{"Easy", p.green}}) {
    auto w = staticDoc();
    drawOptimizationCard(*w, "T", "5%", c.difficulty, "d", p);
    // The pointer leads into w->ops, so it must be used before anything more is drawn.
    const Op* cell = w->findCell(c.difficulty);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->color, c.want) << c.difficulty;
  }
  auto w = staticDoc();
  // These lengths sit at the limits. A tier text of 105 stays whole, while 106 becomes 102
  // characters plus three dots, again 105. A fact of 111 becomes 107 plus dots, 110. The "Tiers: "
  // prefix is not counted.
  const std::string t105(105, 't'), t106(106, 't'), f111(111, 'f');
  drawProviderCard(*w, p, providerCard{"N", "P", t105, "R", "A", "S", "Src"});
  drawProviderCard(*w, p, providerCard{"N", "P", t106, "R", "A", "S", "Src"});
  drawHiddenCostCard(*w, "T", "d", {f111}, p, p.red);
  EXPECT_NE(w->findCell("Tiers: " + t105), nullptr);
  EXPECT_NE(w->findCell("Tiers: " + std::string(102, 't') + "..."), nullptr);
  EXPECT_NE(w->findCell(std::string(107, 'f') + "..."), nullptr);
}

}  // namespace
}  // namespace pellomar::report
