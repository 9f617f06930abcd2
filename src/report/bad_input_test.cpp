// Hand-made records that a user's logs can produce, each rendered on the real
// writer (qpdf clean, the text as pdftotext reads it) and, where the row is
// about geometry, checked on the recorder.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "common/strings.h"
#include "common/testing/status.h"
#include "report/report.h"
#include "report/testing/pdf.h"

namespace pellomar::report {
namespace {

using testing::Op;
using testing::OpKind;
using testing::RecordingWriter;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Owns what a report points to, so it must outlive the PDFReport built from it. The comparison is
// passed on only when withComparison is set; otherwise the report gets a null pointer.
struct Input {
  analyzer::Analytics a;
  analyzer::ProviderComparison c;
  bool withComparison = false;
  std::vector<optimizer::Optimization> opts;
};

// Fixed figures, so that rows differ in nothing but the name under test.
analyzer::ToolUsage tool(std::string name) { return {std::move(name), 3, 1, 10, 100}; }

// Months have 28 days here, which keeps each date valid, and 336 entries make a year: entry 199 is
// 2025-08-04. In the short form month and day advance together, so entry 6 is "7/7", and dates
// repeat after 84 entries.
std::vector<analyzer::DailyUsage> days(int n, bool shortDates) {
  std::vector<analyzer::DailyUsage> out;
  for (int i = 0; i < n; ++i) {
    const std::string date = shortDates ? sprintf("%d/%d", 1 + i % 12, 1 + i % 28)
                                        : sprintf("%04d-%02d-%02d", 2025 + i / 336, 1 + (i / 28) % 12, 1 + i % 28);
    out.push_back({date, 1, 2, {}, 1});
  }
  return out;
}

// Copies the operations that keep accepts, in drawing order. Despite the name it is not tied to
// rectangles: dateLabels uses it for cells.
std::vector<Op> rectsOf(const RecordingWriter& w, const std::function<bool(const Op&)>& keep) {
  std::vector<Op> out;
  for (const auto& op : w.ops) {
    if (keep(op)) out.push_back(op);
  }
  return out;
}

// The date labels under the daily chart: regular 5, height 4, at the base line.
std::vector<Op> dateLabels(const RecordingWriter& w) {
  return rectsOf(w, [](const Op& op) {
    return op.kind == OpKind::kCell && op.size == 5 && op.h == 4 && op.align == Align::kLeft;
  });
}

// Rows of the data table under the daily chart: its "Date" column of 45.
std::size_t dailyTableRows(const RecordingWriter& w, const std::vector<analyzer::DailyUsage>& d) {
  // Other tables also have a first column 45 wide, so the width alone is not enough; the text must
  // match a date behind the leading space that dataTable adds. The " Date" heading matches none.
  std::size_t n = 0;
  for (const auto& op : w.cells()) {
    if (!op.filled || op.w != 45) continue;
    for (const auto& e : d) {
      if (op.text == " " + e.Date) ++n;
    }
  }
  return n;
}

// 102,400 bytes, far beyond the 1,024 at which a cell's text is cut.
const std::string kHuge(std::size_t{100} * 1024, 'N');

// One row of the table: make fills an empty Input, texts are looked for in the real PDF, and
// geometry, which may be null, inspects the recorded operations. The name also becomes the PDF's
// file name, with dashes for spaces.
struct Case {
  const char* name;
  std::function<void(Input&)> make;
  std::vector<std::string> texts;  // pdftotext shows each, on some page
  std::function<void(const RecordingWriter&, const Input&)> geometry;
};

const Case kCases[] = {
    {"nothing at all",
     [](Input&) {},
     {"No hourly data available", "Page 1 of 1"},
     [](const RecordingWriter& w, const Input&) { EXPECT_EQ(w.pages, 1); }},
    {"characters outside the core font",
     [](Input& in) {
       // Replacement goes by character where the bytes form one and by byte where they do not: the
       // four-byte emoji becomes a single "?", while FF and FE give one each. The literals are
       // split because a hex escape would swallow a following "c", "e" or "b".
       in.a.TopTools = {{tool("Caf\xC3\xA9 Zo\xC3\xAB \xE2\x80\x94 \xC3\x9Cn\xC3\xAF"
                              "code"),
                         tool("\xE6\xBC\xA2\xE5\xAD\x97 \xD0\x96"), tool("smile \xF0\x9F\x98\x80!"),
                         tool("bell\x07"
                              "end"),
                         tool("bad\xFF\xFE"
                              "bytes")}};
     },
     // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): split so the hex escape ends before "code"
     {"Caf\xC3\xA9 Zo\xC3\xAB \xE2\x80\x94 \xC3\x9Cn\xC3\xAF"
      "code",
      "\xE6\xBC\xA2\xE5\xAD\x97 \xD0\x96", "smile ?!", "bell?end", "bad??bytes"},
     nullptr},
    {"a name cut inside a character",
     [](Input& in) {
       // 26 + 2 + 3 = 31 bytes, one over the limit of 30 for project names. Keeping 27 bytes
       // before the dots would split the two-byte character, so the cut has to fall back to 26.
       in.a.TopProjects = {{std::string(26, 'p') + "\xC3\xA9xyz", 1, 1, 1, 1, std::nullopt}};
     },
     {std::string(26, 'p') + "..."},
     [](const RecordingWriter& w, const Input&) {
       EXPECT_NE(w.findCell(std::string(26, 'p') + "..."), nullptr);  // no half character before the dots
     }},
    {"names of 100 KB",
     [](Input& in) {
       // These three names are drawn without truncate, so the limit on a cell's text is what
       // bounds them. Each appears in one cell, hence the count of 3 below.
       in.a.TopTools = {{tool(kHuge)}};
       in.a.ProviderBreakdown = {{{kHuge, 1, 1, 1, 1, "", 0, 0}}};
       in.a.OperationCosts = {{{kHuge, "d", {}, 1, 1, 1, ""}}};
     },
     {"Tool Usage", "Provider Breakdown", "Operation Cost Breakdown"},
     [](const RecordingWriter& w, const Input&) {
       int cut = 0;
       for (const auto& op : w.cells()) {
         EXPECT_LE(op.text.size(), kMaxTextBytes);
         if (op.text.find("NNNN") != std::string::npos) {
           ++cut;
           EXPECT_GE(op.text.size(), kMaxTextBytes - 1);  // " " + name, cut at 1,024
         }
       }
       EXPECT_EQ(cut, 3);
     }},
    {"NaN, infinities and 1e300",
     [](Input& in) {
       in.a.CostEstimate.TotalUSD = kNaN;
       in.a.CostEstimate.ProjectedMonthly = 1e300;
       // The infinite cost sorts first and becomes the scale, so its own bar is infinity over
       // infinity, a NaN, while 1e300 over infinity is 0.
       in.a.CostEstimate.ByModel = {{"m-nan", kNaN}, {"m-inf", kInf}, {"m-big", 1e300}, {"m-neg", -kInf}};
       in.a.DailyUsage = days(3, false);
       in.a.CostEstimate.ByDay = {{in.a.DailyUsage->at(0).Date, kInf}, {in.a.DailyUsage->at(1).Date, kNaN}};
       in.a.ContextEfficiency.AvgCacheHitRate = -kInf;
       in.a.TopProjects = {{{"p1", 1, 1, 1, kInf, std::nullopt}, {"p2", 1, 1, 1, kNaN, std::nullopt}}};
       in.a.OperationCosts = {{{"cat", "d", {}, 1, kNaN, 1e300, ""}}};
       // At least three providers are needed, as entries 0 to 2 are overwritten next.
       in.c = testing::fullComparison(3);
       in.c.Providers[0].EfficiencyScore = kNaN;
       in.c.Providers[1].EfficiencyScore = kInf;
       in.c.Providers[2].CostShare = 1e300;
       in.c.Providers[2].EfficiencyScore = 1e300;  // a bar of 1e300 mm
       in.withComparison = true;
       in.opts = testing::someOptimizations(2);
       in.opts[0].Savings = kNaN;
     },
     {"Cost Breakdown by Model", "Efficiency Score", "Total Potential Monthly Savings"},
     [](const RecordingWriter& w, const Input&) {
       // The drawing code multiplies and divides these inputs as they come, so this checks that no
       // NaN or infinity gets through to the recorded geometry.
       for (const auto& op : w.ops) {
         for (double v : {op.x, op.y, op.w, op.h, op.x2, op.y2, op.r}) EXPECT_TRUE(std::isfinite(v));
       }
     }},
    {"brackets and backslashes", [](Input& in) { in.a.TopTools = {{tool("f(x) \\ g)(")}}; }, {"f(x) \\ g)("}, nullptr},
    {"negative counts and costs, scores above 100",
     [](Input& in) {
       in.a.TotalSessions = -3;
       in.a.TopProjects = {{{"neg", -5, -7, -1, -2.5, std::nullopt}}};
       // The negative hour must not affect the scale, which is 2 from the next hour, and it gets
       // no bar.
       in.a.HourlyDistribution[3] = -4;
       in.a.HourlyDistribution[4] = 2;
       in.c = testing::fullComparison(2);
       in.c.Providers[0].EfficiencyScore = 150;
       in.withComparison = true;
     },
     {"-5 sess", "-7 msgs", "$-2.50", "150/100"},
     [](const RecordingWriter& w, const Input&) {
       // A height of 3.5 picks out the efficiency bars.
       const auto bars = rectsOf(w, [](const Op& op) { return op.kind == OpKind::kRect && op.h == 3.5; });
       ASSERT_EQ(bars.size(), 2u);
       EXPECT_DOUBLE_EQ(bars[0].w, 165);  // 150 / 100 * 110, not capped
       // Project bars start at x = 72.
       const auto project = rectsOf(w, [](const Op& op) { return op.kind == OpKind::kRect && op.x == 72; });
       ASSERT_EQ(project.size(), 1u);
       EXPECT_DOUBLE_EQ(project[0].w, 0);  // no cost above 0: the scale is 0
     }},
    {"200 daily entries and 300 models",
     [](Input& in) {
       in.a.TotalSessions = 200;
       in.a.DailyUsage = days(200, false);
       for (const auto& d : *in.a.DailyUsage) in.a.CostEstimate.ByDay[d.Date] = 2;
       in.a.ModelBreakdown.emplace();
       for (int i = 0; i < 300; ++i) {
         const std::string m = sprintf("model-%03d", i);
         // Falling costs put model-000 first, so it sets the scale and its bar has the full width
         // of 80.
         in.a.CostEstimate.ByModel[m] = 300 - i;
         // The cost section stops at ten models; model-299 can appear in the text only through
         // this uncapped table.
         in.a.ModelBreakdown->push_back({m, 1, {}, 1});
       }
     },
     {"model-000", "model-299", "Period: 2025-01-01 to"},
     [](const RecordingWriter& w, const Input& in) {
       // The chart keeps the last 30 days, so a slot is 160 / 30 = 5.33 wide and its bar is 1
       // narrower.
       const auto bars = rectsOf(
           w, [](const Op& op) { return op.kind == OpKind::kRect && std::abs(op.w - (160.0 / 30 - 1)) < 1e-9; });
       EXPECT_EQ(bars.size(), 30u);
       const auto labels = dateLabels(w);
       ASSERT_EQ(labels.size(), 5u);  // days 0, 6, 12, 18 and 24 of the last 30
       // The window starts at entry 200 - 30 = 170, so the second label, six days on, is entry
       // 176. Dropping five characters removes the year and its dash.
       EXPECT_EQ(labels[1].text, in.a.DailyUsage->at(176).Date.substr(5));
       EXPECT_EQ(dailyTableRows(w, *in.a.DailyUsage), 14u);
       const auto costRows = rectsOf(w, [](const Op& op) { return op.kind == OpKind::kRect && op.x == 67; });
       ASSERT_EQ(costRows.size(), 10u);
       EXPECT_DOUBLE_EQ(costRows[0].w, 80);
     }},
    {"seven days with short dates",
     [](Input& in) {
       in.a.DailyUsage = days(7, true);
       for (const auto& d : *in.a.DailyUsage) in.a.CostEstimate.ByDay[d.Date] = 1;
     },
     {"1/1", "7/7"},
     [](const RecordingWriter& w, const Input& in) {
       const auto labels = dateLabels(w);
       // With 7 days the label step is 7 / 5 = 1 in whole numbers, so no day goes unlabelled.
       ASSERT_EQ(labels.size(), 7u);
       for (std::size_t j = 0; j < 7; ++j) {
         EXPECT_EQ(labels[j].text, in.a.DailyUsage->at(j).Date);
         EXPECT_NEAR(labels[j].x, 25 + static_cast<double>(j) * 160.0 / 7 - 2, 1e-9);
       }
     }},
};

// Renders each row on the real writer, checks the file and searches its text, then renders the
// same report again on a recorder if the row has a geometry check.
TEST(BadInput, Table) {
  const pellomar::testing::TempDir dir("pellomar-pdf");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Input in;
    c.make(in);
    // The report holds pointers into in, which stays alive for both renderings. The fixed instant
    // keeps the clock out of the output.
    const PDFReport r{&in.a, in.withComparison ? &in.c : nullptr, in.opts,
                      Instant::FromCivil(2026, 1, 2, 3, 4, 5, 0, 0)};

    auto out = r.Generate();
    ASSERT_OK(out);
    const std::string file = ReplaceAll(c.name, " ", "-") + ".pdf";
    const auto facts = testing::checkedPdf(dir, file, *out);
    ASSERT_GE(facts.pages, 1);
    std::string text;
    const std::string path = testing::writeTemp(dir, file, *out);
    for (int i = 1; i <= facts.pages; ++i) text += testing::pageText(path, i);
    for (const auto& want : c.texts) EXPECT_NE(text.find(want), std::string::npos) << want;
    // These two bytes are the UTF-8 form of the letter that C3 turns into when it is taken for
    // CP1252. No input contains that letter, so finding it means that a multi-byte character was
    // drawn byte by byte.
    EXPECT_EQ(text.find("\xC3\x83"), std::string::npos) << "raw UTF-8 read as CP1252";

    if (c.geometry) {
      RecordingWriter w;
      ASSERT_TRUE(r.Generate(w).has_value());
      c.geometry(w, in);
    }
  }
}

// The recorder built with true fails at Output, after the sections were drawn. The message must
// carry the prefix that Generate adds.
TEST(BadInput, WriterFailsAtOutput) {
  const analyzer::Analytics a = testing::fullAnalytics(3);
  RecordingWriter w(true);
  auto out = PDFReport{&a, nullptr, {}, Instant()}.Generate(w);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "generating PDF: disk full");
}

}  // namespace
}  // namespace pellomar::report
