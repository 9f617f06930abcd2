/*
 * Gives the report tests three kinds of help: a writer that records drawing calls, readers for
 * finished PDFs, and sample data. RecordingWriter turns each drawing call into an Op stamped with
 * the page and graphics state of that moment, and tests query the list afterwards. The readers run
 * qpdf and the Poppler tools through runTool and parse their standard output into facts, text,
 * word boxes or pixels. The data builders are deterministic and take a row count, so tests can
 * make lists short, long or empty.
 */
#include "report/testing/pdf.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "common/context.h"
#include "common/strings.h"
#include "platform/process.h"

namespace pellomar::report::testing {

// The Haru writer never receives drawing; it measures text and looks up glyphs, so layout
// decisions rest on real font metrics.
RecordingWriter::RecordingWriter(bool failAtOutput) : fail_at_output_(failAtOutput), metrics_(NewHaruWriter()) {}

// Copies the state at the time of the call, since later changes must not alter recorded
// operations. Colour is left to the caller, because shapes use the fill colour, lines the draw
// colour and cells the text colour.
Op RecordingWriter::base(OpKind k) const {
  Op op;
  op.kind = k;
  op.page = current_;
  op.lineWidth = State().lineWidth;
  op.style = State().style;
  op.size = State().fontSize;
  return op;
}

// Numbers the new page from the total, not from current_, so adding a page stays right after an
// earlier one was selected. Both this and DevSelectPage append a line width, so that list follows
// page entries in time and is not indexed by page.
void RecordingWriter::DevAddPage() {
  current_ = ++pages;
  lineWidthOnEntry.push_back(State().lineWidth);
}

// The index starts at 0 while recorded pages start at 1. Operations drawn after going back get the
// old page's number but stand later in ops.
void RecordingWriter::DevSelectPage(int index) {
  current_ = index + 1;
  lineWidthOnEntry.push_back(State().lineWidth);
}

void RecordingWriter::DevRect(double x, double y, double w, double h) {
  Op op = base(OpKind::kRect);
  op.x = x, op.y = y, op.w = w, op.h = h, op.color = State().fill;
  ops.push_back(op);
}

void RecordingWriter::DevRoundedRect(double x, double y, double w, double h, double r) {
  Op op = base(OpKind::kRounded);
  op.x = x, op.y = y, op.w = w, op.h = h, op.r = r, op.color = State().fill;
  ops.push_back(op);
}

// Here x and y are the start and x2 and y2 the end; w and h are not set.
void RecordingWriter::DevLine(double x1, double y1, double x2, double y2) {
  Op op = base(OpKind::kLine);
  op.x = x1, op.y = y1, op.x2 = x2, op.y2 = y2, op.color = State().draw;
  ops.push_back(op);
}

// The fill colour is stored even for cells that are not filled, so look at filled before relying
// on it.
void RecordingWriter::DevCell(const CellBox& c) {
  Op op = base(OpKind::kCell);
  op.x = c.x, op.y = c.y, op.w = c.w, op.h = c.h;
  op.text = c.text, op.align = c.align, op.filled = c.fill;
  op.color = State().text, op.fill = State().fill;
  ops.push_back(op);
}

double RecordingWriter::DevTextWidth(std::string_view text, FontStyle style, double sizePt) {
  metrics_->SetFont(style, sizePt);
  // Resolved text resolves to itself in the metrics writer: same fonts.
  return metrics_->TextWidth(text);
}

bool RecordingWriter::DevHasGlyph(char32_t cp) { return metrics_->DrawsCharacter(cp); }

// The success value is a marker, not a readable PDF; the result of a recording is its ops.
Result<std::string> RecordingWriter::DevOutput() {
  if (fail_at_output_) return pellomar::Fail("disk full");
  return std::string("%PDF-recorded");
}

std::vector<Op> RecordingWriter::cells() const {
  std::vector<Op> out;
  for (const auto& op : ops) {
    if (op.kind == OpKind::kCell) out.push_back(op);
  }
  return out;
}

// Returns copies in drawing order, which stay usable when more is drawn.
std::vector<Op> RecordingWriter::onPage(int page) const {
  std::vector<Op> out;
  for (const auto& op : ops) {
    if (op.page == page) out.push_back(op);
  }
  return out;
}

// Needs the whole text to match and gives the first hit, or null. The pointer is into ops and may
// dangle once another operation is added.
const Op* RecordingWriter::findCell(const std::string& t) const {
  for (const auto& op : ops) {
    if (op.kind == OpKind::kCell && op.text == t) return &op;
  }
  return nullptr;
}

// The first element is the program and must exist, as at(0) throws on an empty list. If the
// process cannot be run, status keeps its initial value.
ToolRun runTool(const std::vector<std::string>& argv) {
  ToolRun run;
  platform::ProcessSpec job;
  job.Program = argv.at(0);
  job.Args.assign(argv.begin() + 1, argv.end());
  // Output may come in pieces and may be binary, so chunks are appended unchanged.
  job.OnStdout = [&](std::string_view chunk) { run.out.append(chunk); };
  // The time limit keeps a hanging tool from blocking the test run.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(2));
  auto exit = platform::RunProcess(ctx, job);
  if (exit) {
    run.status = exit->ExitCode;
    if (!exit->Stderr.empty()) std::fprintf(stderr, "%s", exit->Stderr.c_str());
  }
  return run;
}

std::string writeTemp(const pellomar::testing::TempDir& dir, const std::string& name, const std::string& bytes) {
  return dir.Write(name, bytes);
}

PdfFacts inspect(const std::string& path) {
  PdfFacts f;
  const ToolRun q = runTool({"qpdf", "--check", path});
  // qpdf exits with 0 only without errors or warnings, so a mere warning also makes the file count
  // as not clean.
  f.qpdfClean = q.status == 0;
  f.qpdfOut = q.out;
  const ToolRun info = runTool({"pdfinfo", path});
  std::smatch m;
  // With no page line in the output, pages keeps its initial value.
  if (std::regex_search(info.out, m, std::regex(R"(Pages:\s+(\d+))"))) f.pages = std::stoi(m[1]);
  f.a4 = Contains(info.out, "(A4)");
  return f;
}

// Takes a page number from 1 and passes it as both first and last page. A failing tool is not
// reported here; the caller sees missing text.
std::string pageText(const std::string& path, int page) {
  const std::string n = std::to_string(page);
  return runTool({"pdftotext", "-q", "-enc", "UTF-8", "-f", n, "-l", n, path, "-"}).out;
}

namespace {

std::string unescapeHtml(std::string s) {
  s = ReplaceAll(s, "&lt;", "<");
  s = ReplaceAll(s, "&gt;", ">");
  s = ReplaceAll(s, "&quot;", "\"");
  s = ReplaceAll(s, "&apos;", "'");
  // The ampersand must come last. Otherwise "&amp;lt;", which stands for the text "&lt;", would be
  // decoded twice and end as "<".
  return ReplaceAll(s, "&amp;", "&");
}

}  // namespace

std::vector<Word> words(const std::string& path) {
  const ToolRun run = runTool({"pdftotext", "-q", "-enc", "UTF-8", "-bbox", path, "-"});
  std::vector<Word> out;
  int page = 0;
  // One pattern finds both page starts and words, in document order. The groups exist only in the
  // word branch, so an unmatched first group means a new page, and counting those gives every word
  // its page number.
  const std::regex re(
      R"RE(<page |<word xMin="([-\d.]+)" yMin="([-\d.]+)" xMax="([-\d.]+)" yMax="([-\d.]+)">([^<]*)</word>)RE");
  for (std::sregex_iterator it(run.out.begin(), run.out.end(), re), end; it != end; ++it) {
    const std::smatch& m = *it;
    if (m[1].matched == false) {
      ++page;
      continue;
    }
    out.push_back(Word{page, std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), unescapeHtml(m[5])});
  }
  return out;
}

// Weights the channels as Rec. 709 does, on values scaled to 0 to 1 without undoing gamma.
// Coordinates are not checked, so callers must keep them inside the image.
double Pixmap::luminance(int x, int y) const {
  const auto at = [&](int k) {
    // Rows are stored one after another with 3 bytes a pixel: at width 10, pixel (2, 1) starts at
    // byte 36. The cast matters where char is signed, as 200 would read as -56.
    return static_cast<unsigned char>(rgb[(static_cast<std::size_t>(y) * width + x) * 3 + k]) / 255.0;
  };
  return 0.2126 * at(0) + 0.7152 * at(1) + 0.0722 * at(2);
}

// Takes millimetres and clips to the image, so an area fully outside gives 0. One scale serves
// both axes, which assumes square pixels. At 5 pixels per mm, x 15 and w 12 cover columns 75 to
// 134.
int Pixmap::darkPixels(double x, double y, double w, double h) const {
  const double perMm = width / kPageWidth;
  const int x0 = std::max(0, static_cast<int>(x * perMm)), y0 = std::max(0, static_cast<int>(y * perMm));
  const int x1 = std::min(width, static_cast<int>((x + w) * perMm)),
            y1 = std::min(height, static_cast<int>((y + h) * perMm));
  int n = 0;
  for (int py = y0; py < y1; ++py) {
    for (int px = x0; px < x1; ++px) n += luminance(px, py) < 0.5 ? 1 : 0;
  }
  return n;
}

// On a bad or short image it records a test failure and returns an empty Pixmap, so callers must
// expect zero width.
Pixmap renderPage(const std::string& path, int page, int dpi) {
  Pixmap px;
  const std::string n = std::to_string(page);
  // Binary PPM on standard output.
  const ToolRun run = runTool({"pdftoppm", "-r", std::to_string(dpi), "-f", n, "-l", n, path});
  EXPECT_EQ(run.status, 0) << "pdftoppm";
  std::istringstream in(run.out);
  std::string magic;
  int maxval = 0;
  in >> magic >> px.width >> px.height >> maxval;
  in.get();  // the single blank before the samples
  // luminance reads one byte per channel and divides by 255, so other formats and depths are
  // refused.
  if (magic != "P6" || maxval != 255 || px.width <= 0 || px.height <= 0) {
    ADD_FAILURE() << "not a PPM page: " << magic;
    return {};
  }
  // The stream buffer iterator takes every byte. Formatted reading would skip samples that happen
  // to equal a blank or line break.
  px.rgb.assign(std::istreambuf_iterator<char>(in), {});
  // Makes sure every pixel inside width and height has its bytes, which luminance relies on.
  if (px.rgb.size() < static_cast<std::size_t>(px.width) * px.height * 3) {
    ADD_FAILURE() << "short PPM page";
    return {};
  }
  return px;
}

// Failed checks are recorded without stopping, and the page count is left to the caller to
// compare.
PdfFacts checkedPdf(const pellomar::testing::TempDir& dir, const std::string& name, const std::string& bytes) {
  const std::string path = writeTemp(dir, name, bytes);
  PdfFacts f = inspect(path);
  EXPECT_TRUE(f.qpdfClean) << name << ": " << f.qpdfOut;
  EXPECT_TRUE(f.a4) << name;
  return f;
}

// Builds n rows for each list; some totals grow with n and other figures are fixed. The rows do
// not add up to the totals, so tests should not expect sums to agree.
analyzer::Analytics fullAnalytics(int n) {
  analyzer::Analytics a;
  a.TotalSessions = std::int64_t{40} * n;
  a.TotalMessages = std::int64_t{900} * n;
  a.TotalTokens.Usage = parser::TokenUsage{1200000, 340000, 56000000, 800000, 0};
  a.CostEstimate.TotalUSD = 123.45 * n;
  a.CostEstimate.ProjectedMonthly = 210.5;
  a.Plan = {.Name = "max", .MonthlyCost = 100, .APIEquivalent = 420, .ValueMultiplier = 4.2};
  a.Trends.AvgSessionCost = 3.09;
  a.Trends.AvgDailyCost = 12.4;
  a.Trends.CostTrend = "increasing";
  a.ContextEfficiency.AvgCacheHitRate = 0.875;
  a.ContextEfficiency.AvgContextSize = 45000;
  a.ContextEfficiency.WastedTokens = 1200000;
  a.ContextEfficiency.ContextBloatSessions = {"s1", "s2", "s3", "s4"};
  // Creates the empty list first, since the loop appends through it. With n = 0 it is present but
  // empty.
  a.ContextEfficiency.SessionDepthBreakdown.emplace();
  std::vector<analyzer::DailyUsage> daily;
  std::vector<analyzer::ProjectUsage> projects;
  std::vector<analyzer::ToolUsage> tools;
  std::vector<analyzer::ModelUsage> models;
  std::vector<analyzer::OperationCost> ops;
  std::vector<analyzer::ModelRecommendation> recs;
  std::vector<analyzer::ProviderUsage> providers;
  for (int i = 0; i < n; ++i) {
    // Costs fall from row to row: n = 3 gives 4.5, 3 and 1.5.
    const double c = 1.5 * (n - i);
    // Months have 28 days here, so every date is valid: i = 27 gives 2026-01-28 and i = 28 gives
    // 2026-02-01. From i = 336 dates repeat and overwrite their ByDay entry.
    const std::string date = sprintf("2026-%02d-%02d", 1 + (i / 28) % 12, 1 + i % 28);
    daily.push_back({date, 3, 40 + i, {}, c});
    a.CostEstimate.ByDay[date] = c;
    a.CostEstimate.ByModel[sprintf("claude-model-%02d", i)] = c;
    projects.push_back({sprintf("project-%02d", i), 5, 60, 100000, c, std::nullopt});
    tools.push_back({sprintf("Tool%02d", i), 100 - i, 7, 12.5, 2400});
    models.push_back({sprintf("claude-model-%02d", i), 4, {90000, 12000, 400000, 0, 0}, c});
    ops.push_back({sprintf("Category %d", i), "Reading and searching files", {}, 300, 40.0, 55.0, ""});
    recs.push_back({sprintf("project-%02d", i), "claude-opus", "claude-sonnet", "Mostly small edits", 12.5});
    providers.push_back({sprintf("Provider %d", i), 10, 200, 5000000, c, "", 0, 0});
    a.ContextEfficiency.SessionDepthBreakdown->push_back({sprintf("%d-%d msgs", i * 10, i * 10 + 9), 3, 1.25, 50000});
  }
  // Multiplies before taking the remainder, giving an uneven spread from 0 to 16; hour 6 gets 18 %
  // 17 = 1.
  for (int h = 0; h < 24; ++h) a.HourlyDistribution[static_cast<std::size_t>(h)] = h * 3 % 17;
  a.DailyUsage = daily;
  a.TopProjects = projects;
  a.TopTools = tools;
  a.ModelBreakdown = models;
  a.OperationCosts = ops;
  a.ModelRecommendations = recs;
  a.ProviderBreakdown = providers;
  return a;
}

analyzer::ProviderComparison fullComparison(int n) {
  analyzer::ProviderComparison c;
  for (int i = 0; i < n; ++i) {
    analyzer::ProviderComparisonEntry e;
    e.DisplayName = sprintf("Vendor %d", i);
    e.TotalCost = 50.0 / (i + 1);
    e.Sessions = 20;
    e.CostPerSession = 2.5;
    e.CostPer1KTokens = 0.0123;
    // Falls by 20 a row and turns negative from the sixth on.
    e.EfficiencyScore = 90 - 20 * i;
    // Shares are equal whatever the costs. With n = 0 the loop never runs, so nothing is divided
    // by zero.
    e.CostShare = 100.0 / n;
    e.ModelBreakdown = {{"model-a", 10, 30, 60, 1000, 200, 0}, {"model-b", 10, 20, 40, 800, 100, 0}};
    c.Providers.push_back(e);
  }
  c.Recommendation = "Move routine work to Vendor 1";
  c.PotentialSaving = 42.5;
  return c;
}

// Impacts repeat every three rows while savings rise by 1, so the first row is "high" with the
// smallest saving. IDs count from 0 and titles from 1: rule-0 is "Recommendation 1".
std::vector<optimizer::Optimization> someOptimizations(int n) {
  static const char* const kImpacts[] = {"high", "medium", "low"};
  std::vector<optimizer::Optimization> out;
  for (int i = 0; i < n; ++i) {
    optimizer::Optimization o;
    o.ID = sprintf("rule-%d", i);
    o.Category = "caching";
    o.Title = sprintf("Recommendation %d", i + 1);
    o.Impact = kImpacts[i % 3];
    o.Savings = i + 1;
    out.push_back(o);
  }
  return out;
}

}  // namespace pellomar::report::testing
