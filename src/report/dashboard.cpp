// The dashboard's report: header band, KPI row, thirteen sections, footers.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/strings.h"
#include "report/draw.h"
#include "report/draw_common.h"

namespace pellomar::report {

namespace {

using Rows = std::vector<std::vector<std::string>>;

// The sign stays behind the dollar: -2.5 gives "$-2.50".
std::string money(double v) { return sprintf("$%.2f", v); }
// Expects a percentage. Callers that hold a fraction, such as the cache hit rate, multiply by 100
// first: 0.834 becomes "83.4%".
std::string pct1(double v) { return sprintf("%.1f%%", v); }
std::string count(std::int64_t v) { return sprintf("%d", v); }

// Reads r.Analytics without a check: Generate has already put an empty record in place of a null
// pointer.
void drawExecutiveSummary(PdfWriter& pdf, const PDFReport& r, const Palette& p) {
  const analyzer::Analytics& a = *r.Analytics;
  const auto& u = a.TotalTokens.Usage;
  Rows rows = {
      {"Total Sessions", count(a.TotalSessions)},
      {"Total Messages", count(a.TotalMessages)},
      {"Total Cost (API Equivalent)", money(a.CostEstimate.TotalUSD)},
      {"Projected Monthly Cost", money(a.CostEstimate.ProjectedMonthly)},
      {"Total Input Tokens", formatTokens(u.InputTokens)},
      {"Total Output Tokens", formatTokens(u.OutputTokens)},
      {"Cache Read Tokens", formatTokens(u.CacheReadInputTokens)},
      {"Cache Hit Rate", pct1(100 * a.ContextEfficiency.AvgCacheHitRate)},
      {"Cost Trend", a.Trends.CostTrend},
      {"Avg Daily Cost", money(a.Trends.AvgDailyCost)},
      {"Avg Session Cost", money(a.Trends.AvgSessionCost)},
  };
  // An empty name stands for no plan and leaves out the four plan rows.
  if (!a.Plan.Name.empty()) {
    rows.push_back({"Subscription Plan", a.Plan.Name});
    rows.push_back({"Plan Monthly Cost", money(a.Plan.MonthlyCost)});
    rows.push_back({"API Equivalent Value", money(a.Plan.APIEquivalent)});
    rows.push_back({"Value Multiplier", sprintf("%.1fx", a.Plan.ValueMultiplier)});
  }
  keyValueTable(pdf, rows, p);
}

// A NaN would break the ordering the sort needs; it sorts last.
double sortKey(double v) { return std::isnan(v) ? -std::numeric_limits<double>::infinity() : v; }

void drawCostByModel(PdfWriter& pdf, const PDFReport& r, const Palette& p) {
  const analyzer::CostEstimate& ce = r.Analytics->CostEstimate;
  // The names are views of the map's keys, valid as long as the analytics record is unchanged.
  std::vector<std::pair<std::string_view, double>> mc(ce.ByModel.begin(), ce.ByModel.end());
  // Highest cost first; the stable sort keeps the map's order among equal costs.
  std::stable_sort(mc.begin(), mc.end(),
                   [](const auto& x, const auto& y) { return sortKey(x.second) > sortKey(y.second); });
  // After the sort the front holds the largest cost, which gets the full bar. When it is zero,
  // negative or NaN, the bars below have no width.
  const double scale = mc.empty() ? 0 : mc.front().second;
  for (std::size_t i = 0; i < mc.size() && i < 10; ++i) {
    const auto& [model, cost] = mc[i];
    checkPageBreak(pdf, 7);
    // Read after the page check, because a new page moves the position. The cells of a row are
    // placed from y0, and SetY at the end moves on to the next row.
    const double y0 = pdf.GetY();
    font(pdf, FontStyle::kRegular, 8, p.text);
    cellAt(pdf, 15, y0, 50, 6, truncate(model, 30));
    // A cost of 5 against a top cost of 20 gives a bar of 5 / 20 * 80 = 20.
    fillRect(pdf, 67, y0 + 1, scale > 0 ? cost / scale * 80 : 0, 4, p.accent);
    font(pdf, FontStyle::kBold, 8, p.textMuted);
    cellAt(pdf, 150, y0, 20, 6, money(cost), Align::kRight);
    font(pdf, FontStyle::kRegular, 7, p.textDim);
    // The share is taken of the report's total, not of the ten models shown, so the column need
    // not add up to 100%.
    cellAt(pdf, 172, y0, 15, 6, pct1(ce.TotalUSD > 0 ? cost / ce.TotalUSD * 100 : 0), Align::kRight);
    pdf.SetY(y0 + 7);
  }
}

void drawModelUsage(PdfWriter& pdf, const PDFReport& r, const Palette& p) {
  Rows rows;
  for (const auto& m : listOf(r.Analytics->ModelBreakdown)) {
    rows.push_back({truncate(m.Model, 25), count(m.Sessions), formatTokens(m.Usage.InputTokens),
                    formatTokens(m.Usage.OutputTokens), formatTokens(m.Usage.CacheReadInputTokens), money(m.Cost)});
  }
  // The widths go with the cells by position and sum to 174, inside the 180 between the margins. A
  // new column needs a heading, a width and a cell in each row.
  dataTable(pdf, {"Model", "Sessions", "Input Tokens", "Output Tokens", "Cache Read", "Cost"}, {45, 20, 28, 28, 28, 25},
            rows, p);
}

// A boundary belongs to the better band: 40 is amber and 65 is green. A NaN fails both comparisons
// and comes out green.
Rgb scoreColor(double score, const Palette& p) {
  if (score < 40) return p.red;
  if (score < 65) return p.amber;
  return p.green;
}

// Needs a non-null Comparison, which the section's condition in kSections ensures. Draws a table,
// then score bars, then a table for each provider with models, then the recommendation card.
void drawProviderComparison(PdfWriter& pdf, const PDFReport& r, const Palette& p) {
  const analyzer::ProviderComparison& c = *r.Comparison;
  Rows rows;
  for (const auto& e : c.Providers) {
    rows.push_back({truncate(e.DisplayName, 20), money(e.TotalCost), count(e.Sessions), money(e.CostPerSession),
                    sprintf("$%.4f", e.CostPer1KTokens), sprintf("%.0f", e.EfficiencyScore), pct1(e.CostShare)});
  }
  dataTable(pdf, {"Provider", "Cost", "Sessions", "$/Session", "$/1K Tok", "Efficiency", "Cost %"},
            {38, 22, 20, 22, 22, 22, 22}, rows, p);

  // Score bars are for comparing, so a single provider gets none.
  if (c.Providers.size() >= 2) {
    pdf.Ln(4);
    font(pdf, FontStyle::kItalic, 7, p.textDim);
    pdf.Cell(180, 5, "Efficiency Score (0-100: cost 50%, cache 30%, output ratio 20%)", Align::kLeft, false, true);
    pdf.Ln(1);
    for (const auto& e : c.Providers) {
      checkPageBreak(pdf, 6);
      const double y0 = pdf.GetY();
      font(pdf, FontStyle::kRegular, 7, p.text);
      cellAt(pdf, 15, y0, 35, 5, truncate(e.DisplayName, 18));
      // A score of 100 is 110 wide and 75 is 82.5. The width is not capped, so a score above 100
      // draws a longer bar.
      fillRect(pdf, 52, y0 + 0.5, e.EfficiencyScore / 100 * 110, 3.5, scoreColor(e.EfficiencyScore, p));
      font(pdf, FontStyle::kBold, 7, p.textMuted);
      cellAt(pdf, 165, y0, 20, 5, sprintf("%.0f/100", e.EfficiencyScore), Align::kRight);
      pdf.SetY(y0 + 6);
    }
  }

  for (const auto& e : c.Providers) {
    if (e.ModelBreakdown.empty()) continue;
    // Asks for more than the title needs: gap, title and table heading take 3 + 5 + 1 + 6 = 15, so
    // the first two rows of 6 stay with them.
    checkPageBreak(pdf, 30);
    pdf.Ln(3);
    font(pdf, FontStyle::kBold, 8, p.accent);
    pdf.Cell(180, 5, e.DisplayName + " - Model Breakdown", Align::kLeft, false, true);
    pdf.Ln(1);
    Rows models;
    for (const auto& m : e.ModelBreakdown) {
      models.push_back({truncate(m.Model, 25), count(m.Sessions), money(m.Cost), pct1(m.CostShare),
                        formatTokens(m.InputTokens), formatTokens(m.OutputTokens)});
    }
    dataTable(pdf, {"Model", "Sessions", "Cost", "Cost %", "Input", "Output"}, {45, 20, 22, 18, 35, 30}, models, p);
  }

  if (!c.Recommendation.empty()) {
    pdf.Ln(3);
    // 14 for the card and 2 below it. The card is drawn at fixed offsets from y0, so it has to fit
    // on the page as a whole.
    checkPageBreak(pdf, 16);
    const double y0 = pdf.GetY();
    fillRounded(pdf, 15, y0, 180, 14, 2, p.cardAlt);
    fillRect(pdf, 15, y0, 2, 14, p.green);
    font(pdf, FontStyle::kBold, 8, p.green);
    cellAt(pdf, 20, y0 + 1, 170, 5, "Recommendation");
    font(pdf, FontStyle::kRegular, 7, p.textMuted);
    cellAt(pdf, 20, y0 + 6, 170, 5, truncate(c.Recommendation, 100));
    if (c.PotentialSaving > 0) {
      font(pdf, FontStyle::kBold, 7, p.green);
      cellAt(pdf, 20, y0 + 10, 170, 4, sprintf("Potential savings: $%.2f/mo", c.PotentialSaving));
    }
    pdf.SetY(y0 + 16);
  }
}

void drawProviderBreakdown(PdfWriter& pdf, const PDFReport& r, const Palette& p) {
  Rows rows;
  for (const auto& e : listOf(r.Analytics->ProviderBreakdown)) {
    rows.push_back({e.Provider, count(e.Sessions), count(e.Messages), formatTokens(e.TotalTokens), money(e.Cost)});
  }
  dataTable(pdf, {"Provider", "Sessions", "Messages", "Tokens", "Cost"}, {50, 25, 25, 40, 30}, rows, p);
}

// Plots up to 30 days as bars and lists the last 14 of them in a table. It does not check for room
// itself: the section table asks for 70 before the title.
void drawDailyUsageChart(PdfWriter& pdf, const PDFReport& r, const Palette& p) {
  const auto& all = listOf(r.Analytics->DailyUsage);
  const auto& byDay = r.Analytics->CostEstimate.ByDay;
  // Takes the tail of the list as the latest days, so the list must run from oldest to newest.
  const std::size_t first = all.size() > 30 ? all.size() - 30 : 0;
  const std::size_t n = all.size() - first;
  std::vector<double> values(n, 0);
  double scale = 0;
  for (std::size_t j = 0; j < n; ++j) {
    // Costs are joined to days by the exact date string; a day without an entry keeps 0.
    if (auto it = byDay.find(all[first + j].Date); it != byDay.end()) values[j] = it->second;
    // Starting from 0 and using a plain comparison keeps negative and NaN costs out of the scale.
    if (values[j] > scale) scale = values[j];
  }

  const double y0 = pdf.GetY();
  fillRounded(pdf, 22, y0 - 2, 166, 53, 2, p.card);
  if (scale > 0) {
    font(pdf, FontStyle::kRegular, 5, p.textDim);
    cellAt(pdf, 15, y0 - 1, 8, 4, sprintf("$%.0f", scale), Align::kRight);
    // A cell 4 high placed at 15.5 has its middle at 17.5, half of the plot's height of 35.
    cellAt(pdf, 15, y0 + 15.5, 8, 4, sprintf("$%.0f", scale / 2), Align::kRight);
  }
  // n is at least 1 because the section is skipped for an empty list; otherwise this would divide
  // by zero. Seven days give slots of about 22.9, thirty give 5.33.
  const double s = 160.0 / static_cast<double>(n);
  // The base line. Bars hang from it by drawing at b - h, since y grows down the page.
  const double b = y0 + 35;
  for (std::size_t j = 0; j < n; ++j) {
    const double h = scale > 0 ? values[j] / scale * 35 : 0;
    // The limits are 70% and 30% of the plot height: 0.7 * 35 = 24.5 and 0.3 * 35 = 10.5.
    const Rgb color = h > 24.5 ? p.accent : h > 10.5 ? p.accentLight : p.yellow;
    const double x = 25 + static_cast<double>(j) * s;
    if (s > 2) {
      fillRect(pdf, x + 0.5, b - h, s - 1, h, color);
    } else {
      fillRect(pdf, x, b - h, s, h, color);
    }
  }
  font(pdf, FontStyle::kRegular, 5, p.textDim);
  // Thins out the labels: 30 days give a step of 6 and labels at 0, 6, 12, 18 and 24. Below 5 days
  // the division would give 0 and the loop would never advance, hence the 1.
  const std::size_t k = n < 5 ? 1 : n / 5;
  for (std::size_t j = 0; j < n; j += k) {
    const std::string& date = all[first + j].Date;
    // The cell reaches as far as the next label. A full date such as "2025-01-15" is shown as
    // "01-15"; a shorter one is shown whole.
    cellAt(pdf, 25 + static_cast<double>(j) * s - 2, b + 1, s * static_cast<double>(k), 4,
           date.size() >= 10 ? std::string_view(date).substr(5) : std::string_view(date));
  }
  pdf.SetY(b + 8);

  Rows rows;
  // j counts within the 30-day window, as values does; adding first turns it into an index of the
  // full list.
  for (std::size_t j = n > 14 ? n - 14 : 0; j < n; ++j) {
    const auto& d = all[first + j];
    rows.push_back({d.Date, count(d.Sessions), count(d.Messages), money(values[j])});
  }
  dataTable(pdf, {"Date", "Sessions", "Messages", "Cost"}, {45, 35, 35, 50}, rows, p);
}

void drawHourlyChart(PdfWriter& pdf, const PDFReport& r, const Palette& p) {
  const auto& hours = r.Analytics->HourlyDistribution;
  std::int64_t scale = 0;
  for (auto c : hours) scale = std::max(scale, c);
  // Without a positive count there is nothing to scale by, so a note takes the chart's place and
  // the division by top is never reached.
  if (scale <= 0) {
    font(pdf, FontStyle::kItalic, 8, p.textDim);
    pdf.Cell(180, 6, "No hourly data available", Align::kLeft, false, true);
    return;
  }
  const double y0 = pdf.GetY();
  fillRounded(pdf, 22, y0 - 2, 166, 39, 2, p.card);
  const double b = y0 + 25;
  const double s = 160.0 / 24;
  const double top = static_cast<double>(scale);
  for (std::size_t j = 0; j < hours.size(); ++j) {
    const double c = static_cast<double>(hours[j]);
    if (c <= 0) continue;
    const double h = c / top * 25;
    // Colours follow the share of the busiest hour: with a peak of 10, 8 is accent, 5 is yellow
    // and 2 is the plain card tone.
    const Rgb color = c > 0.7 * top ? p.accent : c > 0.3 * top ? p.yellow : p.cardAlt;
    // The bar sits 0.3 inside its slot on both sides, which leaves 0.6 between neighbours.
    fillRect(pdf, 25 + static_cast<double>(j) * s + 0.3, b - h, s - 0.6, h, color);
  }
  font(pdf, FontStyle::kRegular, 4.5, p.textDim);
  // Three slots of 160 / 24 make 20, the label's width, so the eight labels meet without
  // overlapping.
  for (int hour = 0; hour < 24; hour += 3) cellAt(pdf, 25 + hour * s, b + 1, 20, 3, sprintf("%02d:00", hour));
  pdf.SetY(b + 8);
}

void drawContextEfficiency(PdfWriter& pdf, const PDFReport& r, const Palette& p) {
  const analyzer::ContextMetrics& c = r.Analytics->ContextEfficiency;
  Rows rows = {
      {"Average Cache Hit Rate", pct1(100 * c.AvgCacheHitRate)},
      {"Average Context Size", formatTokens(c.AvgContextSize)},
      {"Wasted Tokens (Cache Misses)", formatTokens(c.WastedTokens)},
  };
  if (!c.ContextBloatSessions.empty()) {
    rows.push_back({"Context Bloat Sessions", sprintf("%d sessions flagged", c.ContextBloatSessions.size())});
  }
  keyValueTable(pdf, rows, p);
  const auto& depth = listOf(c.SessionDepthBreakdown);
  // Without depth buckets the section ends after the key-value table, with no subtitle over an
  // empty one.
  if (depth.empty()) return;
  pdf.Ln(3);
  font(pdf, FontStyle::kItalic, 7, p.textDim);
  pdf.Cell(180, 4, "Session Depth Analysis", Align::kLeft, false, true);
  pdf.Ln(1);
  Rows buckets;
  for (const auto& d : depth) buckets.push_back({d.Label, count(d.Count), money(d.AvgCost), formatTokens(d.AvgTokens)});
  dataTable(pdf, {"Depth Range", "Sessions", "Avg Cost", "Avg Tokens"}, {40, 30, 40, 50}, buckets, p);
}

void drawTopProjects(PdfWriter& pdf, const PDFReport& r, const Palette& p) {
  const auto& all = listOf(r.Analytics->TopProjects);
  const std::size_t n = std::min<std::size_t>(all.size(), 15);
  // The projects are drawn in the order given, so the largest cost has to be searched for. Only
  // the rows shown count: a dearer project after the fifteenth does not shrink the bars.
  double scale = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (all[i].Cost > scale) scale = all[i].Cost;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto& proj = all[i];
    checkPageBreak(pdf, 7);
    const double y0 = pdf.GetY();
    const std::size_t row = i + 1;
    // Shading starts with the third row and then takes each second one: 3, 5, 7. The first row
    // stays plain.
    if (row >= 3 && row % 2 == 1) fillRect(pdf, 15, y0, 180, 7, p.card);
    font(pdf, FontStyle::kRegular, 8, p.text);
    cellAt(pdf, 15, y0, 55, 7, truncate(proj.Project, 30));
    fillRect(pdf, 72, y0 + 2, scale > 0 ? proj.Cost / scale * 50 : 0, 3, p.accent);
    font(pdf, FontStyle::kRegular, 7, p.textMuted);
    cellAt(pdf, 125, y0, 20, 7, sprintf("%d sess", proj.Sessions), Align::kRight);
    cellAt(pdf, 147, y0, 20, 7, sprintf("%d msgs", proj.Messages), Align::kRight);
    font(pdf, FontStyle::kBold, 7, p.textMuted);
    cellAt(pdf, 170, y0, 20, 7, money(proj.Cost), Align::kRight);
    pdf.SetY(y0 + 7);
  }
}

void drawToolUsage(PdfWriter& pdf, const PDFReport& r, const Palette& p) {
  const auto& all = listOf(r.Analytics->TopTools);
  Rows rows;
  // At most 12 tools, in the order given. CostPct is already a percentage, so it goes to pct1 as
  // it is.
  for (std::size_t i = 0; i < all.size() && i < 12; ++i) {
    const auto& t = all[i];
    rows.push_back({t.Name, count(t.Count), count(t.Sessions), pct1(t.CostPct), formatTokens(t.AvgTokens)});
  }
  dataTable(pdf, {"Tool", "Calls", "Sessions", "Cost %", "Avg Tokens"}, {45, 25, 25, 30, 40}, rows, p);
}

// std::min would pass a NaN through; the writer makes it 0 anyway.
double capped(double pct) { return (pct < 100 ? pct : 100) / 100; }

void drawOperationCosts(PdfWriter& pdf, const PDFReport& r, const Palette& p) {
  for (const auto& o : listOf(r.Analytics->OperationCosts)) {
    checkPageBreak(pdf, 9);
    const double y0 = pdf.GetY();
    fillRect(pdf, 15, y0, 180, 8, p.card);
    fillRect(pdf, 15, y0, 2, 8, p.accent);
    font(pdf, FontStyle::kBold, 8, p.text);
    cellAt(pdf, 19, y0, 50, 8, o.Category);
    font(pdf, FontStyle::kRegular, 7, p.textMuted);
    cellAt(pdf, 70, y0, 50, 8, truncate(o.Description, 30));
    cellAt(pdf, 125, y0, 20, 8, sprintf("%d calls", o.TotalCalls), Align::kRight);
    // 40% gives 0.4 * 25 = 10. Above 100% the bar stops at 25, while the text beside it prints the
    // figure uncapped.
    fillRect(pdf, 150, y0 + 2, capped(o.CostPct) * 25, 2, p.accent);
    fillRect(pdf, 150, y0 + 5, capped(o.TokenPct) * 25, 2, p.yellow);
    font(pdf, FontStyle::kRegular, 5.5, p.textDim);
    cellAt(pdf, 176, y0 + 1, 15, 4, sprintf("%.0f%% cost", o.CostPct), Align::kRight);
    cellAt(pdf, 176, y0 + 4, 15, 4, sprintf("%.0f%% tok", o.TokenPct), Align::kRight);
    pdf.SetY(y0 + 9);
  }
}

void drawModelRecommendations(PdfWriter& pdf, const PDFReport& r, const Palette& p) {
  const auto& all = listOf(r.Analytics->ModelRecommendations);
  for (std::size_t i = 0; i < all.size() && i < 8; ++i) {
    const auto& m = all[i];
    // 14 for the card plus a gap of 2, matching the final SetY.
    checkPageBreak(pdf, 16);
    const double y0 = pdf.GetY();
    fillRounded(pdf, 15, y0, 180, 14, 1.5, p.card);
    fillRect(pdf, 15, y0, 2, 14, p.yellow);
    font(pdf, FontStyle::kBold, 7.5, p.text);
    cellAt(pdf, 20, y0 + 1, 70, 5, truncate(m.Project, 35));
    font(pdf, FontStyle::kRegular, 6.5, p.textDim);
    cellAt(pdf, 90, y0 + 1, 50, 5, m.CurrentModel + " -> " + m.SuggestedModel);
    font(pdf, FontStyle::kBold, 7, p.green);
    cellAt(pdf, 155, y0 + 1, 35, 5, sprintf("Save $%.2f/mo", m.PotentialSaving), Align::kRight);
    font(pdf, FontStyle::kRegular, 6, p.textMuted);
    cellAt(pdf, 20, y0 + 7, 170, 5, truncate(m.Reason, 100));
    pdf.SetY(y0 + 16);
  }
}

// Matches the exact lower-case words; any other value gets the dim text colour.
Rgb impactColor(std::string_view impact, const Palette& p) {
  if (impact == "high") return p.red;
  if (impact == "medium") return p.amber;
  if (impact == "low") return p.green;
  return p.textDim;
}

// Used by both the card loop and the note beside the total, which must agree on how many cards are
// shown.
constexpr std::size_t kOptimizationCards = 10;

void drawOptimizations(PdfWriter& pdf, const PDFReport& r, const Palette& p) {
  // The rules' estimates overlap (a cache fix and a model switch may save the
  // same dollars), so their sum can pass what the user spends: the total is
  // bounded by the projected month it is drawn from. A NaN month bounds to 0.
  double sum = 0;
  // Adds up the recommendations beyond the tenth too, although they get no card.
  for (const auto& o : r.Optimizations) sum += o.Savings;
  // The argument order matters: std::max returns its first argument when the comparison with a NaN
  // is false. A negative month becomes 0 as well.
  const double month = std::max(0.0, r.Analytics->CostEstimate.ProjectedMonthly);
  // Written as a negation so that a NaN sum counts as capped too. With a sum of 120 and a month of
  // 80, the total shown is 80. The name hides the function capped inside this function.
  const bool capped = !(sum <= month);
  const double total = capped ? month : sum;
  for (std::size_t i = 0; i < r.Optimizations.size() && i < kOptimizationCards; ++i) {
    const auto& o = r.Optimizations[i];
    checkPageBreak(pdf, 12);
    const double y0 = pdf.GetY();
    const Rgb color = impactColor(o.Impact, p);
    fillRounded(pdf, 15, y0, 180, 10, 1.5, p.card);
    fillRect(pdf, 15, y0, 2, 10, color);
    font(pdf, FontStyle::kBold, 7, color);
    cellAt(pdf, 20, y0 + 1, 18, 4, o.Impact);
    font(pdf, FontStyle::kRegular, 7.5, p.text);
    cellAt(pdf, 40, y0 + 1, 120, 4, truncate(o.Title, 70));
    font(pdf, FontStyle::kBold, 7, p.green);
    cellAt(pdf, 160, y0 + 1, 30, 4, sprintf("$%.2f/mo", o.Savings), Align::kRight);
    if (!o.Category.empty()) {
      font(pdf, FontStyle::kRegular, 5.5, p.textDim);
      cellAt(pdf, 40, y0 + 5.5, 120, 4, o.Category);
    }
    pdf.SetY(y0 + 12);
  }
  pdf.Ln(3);
  checkPageBreak(pdf, 10);
  const double y1 = pdf.GetY();
  fillRounded(pdf, 15, y1, 180, 8, 2, p.cardAlt);
  font(pdf, FontStyle::kBold, 9, p.text);
  const std::string_view label = "Total Potential Monthly Savings";
  cellAt(pdf, 20, y1 + 1, 120, 6, label);
  // What the total counts when it is not just the cards above it.
  std::string note;
  // With 12 recommendations and a capped sum the note reads "12 recommendations, capped at the
  // projected monthly cost". When neither applies it stays empty and is not drawn.
  if (r.Optimizations.size() > kOptimizationCards) note = sprintf("%d recommendations", r.Optimizations.size());
  if (capped) note += (note.empty() ? "" : ", ") + std::string("capped at the projected monthly cost");
  if (!note.empty()) {
    // Measured before the font changes on the next line, since the label was drawn in the current
    // bold 9. The note starts 2 after the label's end.
    const double x = 20 + kCellMargin + pdf.TextWidth(label) + 2;
    font(pdf, FontStyle::kRegular, 6.5, p.textMuted);
    cellAt(pdf, x, y1 + 1, 160 - x, 6, note);
  }
  font(pdf, FontStyle::kBold, 11, p.green);
  cellAt(pdf, 140, y1 + 1, 50, 6, money(total), Align::kRight);
  pdf.SetY(y1 + 10);
}

// One entry of the report's plan. Plain function pointers suffice, as the conditions capture
// nothing, and they let the table be constexpr.
struct Section {
  const char* title;
  double room;  // asked before the title; 0 for the first section
  bool (*when)(const PDFReport&);
  void (*draw)(PdfWriter&, const PDFReport&, const Palette&);
};

bool always(const PDFReport&) { return true; }

// The order here is the order on the page. A condition is also a precondition of its draw
// function: drawProviderComparison dereferences Comparison, and drawDailyUsageChart divides by the
// number of days. The entries marked always cope with empty data themselves.
constexpr Section kSections[] = {
    {"Executive Summary", 0, always, drawExecutiveSummary},
    {"Cost Breakdown by Model", 50, [](const PDFReport& r) { return !r.Analytics->CostEstimate.ByModel.empty(); },
     drawCostByModel},
    {"Model Usage Details", 50, [](const PDFReport& r) { return !listOf(r.Analytics->ModelBreakdown).empty(); },
     drawModelUsage},
    {"Provider Comparison", 60, [](const PDFReport& r) { return r.Comparison && !r.Comparison->Providers.empty(); },
     drawProviderComparison},
    {"Provider Breakdown", 50, [](const PDFReport& r) { return !listOf(r.Analytics->ProviderBreakdown).empty(); },
     drawProviderBreakdown},
    {"Daily Usage Trend", 70, [](const PDFReport& r) { return !listOf(r.Analytics->DailyUsage).empty(); },
     drawDailyUsageChart},
    {"Hourly Activity Distribution", 60, always, drawHourlyChart},
    {"Context & Cache Efficiency", 50, always, drawContextEfficiency},
    {"Top Projects", 50, [](const PDFReport& r) { return !listOf(r.Analytics->TopProjects).empty(); }, drawTopProjects},
    {"Tool Usage", 50, [](const PDFReport& r) { return !listOf(r.Analytics->TopTools).empty(); }, drawToolUsage},
    {"Operation Cost Breakdown", 50, [](const PDFReport& r) { return !listOf(r.Analytics->OperationCosts).empty(); },
     drawOperationCosts},
    {"Model Recommendations", 50, [](const PDFReport& r) { return !listOf(r.Analytics->ModelRecommendations).empty(); },
     drawModelRecommendations},
    {"Optimization Recommendations", 50, [](const PDFReport& r) { return !r.Optimizations.empty(); },
     drawOptimizations},
};

}  // namespace

void checkPageBreak(PdfWriter& pdf, double h) {
  // A block that ends exactly on the break line still fits. Once the writer has failed no more
  // pages are added; the error comes out at Output.
  if (pdf.GetY() + h > kBreakLine && !pdf.Failed()) pdf.AddPage();
}

void drawHeader(PdfWriter& pdf, const PDFReport& r, const Palette& p) {
  const analyzer::Analytics& a = *r.Analytics;
  fillRect(pdf, 0, 0, 210, 42, p.bg);
  fillRect(pdf, 0, 0, 210, 2, p.accent);
  font(pdf, FontStyle::kBold, 26, p.accent);
  cellAt(pdf, 15, 8, 0, 10, "Pellomar");
  font(pdf, FontStyle::kRegular, 11, p.textMuted);
  cellAt(pdf, 15, 22, 0, 8, "AI Usage Analytics Report");
  font(pdf, FontStyle::kRegular, 9, p.textDim);
  cellAt(pdf, 130, 10, 0, 6, "Generated: " + LongDate(r.GeneratedAt), Align::kRight);
  const auto& daily = listOf(a.DailyUsage);
  // The period is read off the first and last entries without sorting, so it relies on the list's
  // date order.
  if (a.TotalSessions > 0 && !daily.empty()) {
    cellAt(pdf, 130, 16, 0, 6, sprintf("Period: %s to %s", daily.front().Date, daily.back().Date), Align::kRight);
  }
  if (!a.Plan.Name.empty()) {
    font(pdf, FontStyle::kBold, 9, p.yellow);
    cellAt(pdf, 130, 24, 0, 6, "Plan: " + a.Plan.Name, Align::kRight);
  }
  line(pdf, 15, 42, 195, 42, p.border);
  // Leaves 4 below the rule; the cards start from this position.
  pdf.SetY(46);
}

void drawCards(PdfWriter& pdf, const std::vector<kpi>& cards, const Palette& p, double labelSize) {
  // Guards the division by the number of cards and leaves the position untouched.
  if (cards.empty()) return;
  // With a content width of 180, four cards get 45 each and five get 36. Each is drawn 2 narrower
  // to leave a gap.
  const double w = kContentWidth / static_cast<double>(cards.size());
  const double y0 = pdf.GetY();
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const kpi& c = cards[i];
    const double x = kMargin + static_cast<double>(i) * w;
    fillRounded(pdf, x, y0, w - 2, 28, 2, p.card);
    fillRect(pdf, x, y0, w - 2, 1.5, c.color);
    font(pdf, FontStyle::kRegular, labelSize, p.textDim);
    cellAt(pdf, x + 3, y0 + 3, w - 6, 4, c.label);
    font(pdf, FontStyle::kBold, 14, c.color);
    cellAt(pdf, x + 3, y0 + 8, w - 6, 8, c.value);
    if (!c.sub.empty()) {
      font(pdf, FontStyle::kRegular, 5.5, p.textDim);
      cellAt(pdf, x + 3, y0 + 18, w - 6, 4, c.sub);
    }
  }
  pdf.SetY(y0 + 32);
}

void drawKPICards(PdfWriter& pdf, const PDFReport& r, const Palette& p) {
  const analyzer::Analytics& a = *r.Analytics;
  std::vector<kpi> cards = {
      {"TOTAL COST", money(a.CostEstimate.TotalUSD), sprintf("Projected: $%.2f/mo", a.CostEstimate.ProjectedMonthly),
       p.accent},
      {"SESSIONS", count(a.TotalSessions), sprintf("Avg $%.2f/session", a.Trends.AvgSessionCost), p.yellow},
      {"MESSAGES", count(a.TotalMessages), "", p.green},
      {"CACHE HIT", pct1(100 * a.ContextEfficiency.AvgCacheHitRate), "", p.amber},
  };
  // The fifth card needs both a named plan and a positive multiplier. Adding it narrows the
  // others, as drawCards shares out the width.
  if (!a.Plan.Name.empty() && a.Plan.ValueMultiplier > 0) {
    cards.push_back({"VALUE", sprintf("%.1fx", a.Plan.ValueMultiplier),
                     sprintf("$%.0f plan = $%.0f API value", a.Plan.MonthlyCost, a.Plan.APIEquivalent), p.red});
  }
  drawCards(pdf, cards, p, 6);
}

// Draws at the current position without checking for room, so the caller has to. It ends 2 below
// the rule, at height + 3 from the start.
void drawTitleBar(PdfWriter& pdf, std::string_view title, double height, double fontSize, const Palette& p) {
  const double t = pdf.GetY();
  fillRect(pdf, 15, t, 3, height, p.accent);
  font(pdf, FontStyle::kBold, fontSize, p.text);
  cellAt(pdf, 21, t, 160, height, title);
  line(pdf, 15, t + height + 1, 195, t + height + 1, p.border);
  pdf.SetY(t + height + 3);
}

void sectionHeader(PdfWriter& pdf, std::string_view title, const Palette& p) {
  // Covers the gap of 6, the bar of 8 and the rule 1 below it. Room for the content that follows
  // is asked for earlier, from kSections.
  checkPageBreak(pdf, 15);
  pdf.Ln(6);
  drawTitleBar(pdf, title, 8, 11, p);
}

void keyValueTable(PdfWriter& pdf, const std::vector<std::vector<std::string>>& rows, const Palette& p) {
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const auto& row = rows[k];
    // A row without both cells is left out but still counts in k, so it takes its turn in the
    // stripes.
    if (row.size() < 2) continue;
    pdf.SetFillColor(k % 2 == 0 ? p.card : p.cardAlt);
    font(pdf, FontStyle::kRegular, 9, p.textMuted);
    // Leaves the position at the right edge for the value cell, whose last argument then starts a
    // new line. These cells flow from the current position, so a long table relies on the
    // automatic page break.
    pdf.Cell(90, 7, "  " + row[0], Align::kLeft, true);
    font(pdf, FontStyle::kBold, 9, p.text);
    pdf.Cell(90, 7, row[1] + "  ", Align::kRight, true, true);
  }
}

// Columns are matched by index, and a heading or cell without a width is dropped. A row with fewer
// cells ends early. The heading is drawn once and is not repeated after a page break.
void dataTable(PdfWriter& pdf, const std::vector<std::string>& headers, const std::vector<double>& widths,
               const std::vector<std::vector<std::string>>& rows, const Palette& p) {
  pdf.SetFillColor(p.bg);
  font(pdf, FontStyle::kBold, 7, p.textDim);
  for (std::size_t i = 0; i < headers.size() && i < widths.size(); ++i) {
    pdf.Cell(widths[i], 6, " " + headers[i], Align::kLeft, true);
  }
  pdf.Ln();
  pdf.SetDrawColor(p.accent);
  pdf.SetLineWidth(0.3);
  pdf.Line(15, pdf.GetY(), 195, pdf.GetY());
  // Puts the shared line width back, so that later rules are not drawn with this one's.
  pdf.SetLineWidth(kDefaultLineWidth);
  font(pdf, FontStyle::kRegular, 8, p.textMuted);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    pdf.SetFillColor(k % 2 == 0 ? p.card : p.cardAlt);
    for (std::size_t i = 0; i < rows[k].size() && i < widths.size(); ++i) {
      pdf.Cell(widths[i], 6, " " + rows[k][i], Align::kLeft, true);
    }
    pdf.Ln();
  }
}

void drawFooters(PdfWriter& pdf, const PDFReport& r, const Palette& p) {
  // "Page 1 of n" needs the final count, so the footers come after the sections and go back over
  // the finished pages.
  const int n = pdf.PageCount();
  // The footers lie below the break line; drawing them adds no page.
  pdf.SetAutoPageBreak(false, 20);
  const std::string left = "Pellomar  |  " + r.GeneratedAt.DateString() + "  |  " + PublicHost();
  for (int i = 1; i <= n; ++i) {
    pdf.SetPage(i);
    pdf.SetY(282);
    font(pdf, FontStyle::kRegular, 7, p.textDim);
    pdf.Cell(90, 8, left);
    pdf.Cell(90, 8, sprintf("Page %d of %d", i, n), Align::kRight);
  }
}

// Makes a new writer for the call, so repeated calls do not share drawing state.
Result<std::string> PDFReport::Generate() const {
  auto doc = NewHaruWriter();
  return Generate(*doc);
}

Result<std::string> PDFReport::Generate(PdfWriter& pdf) const {
  static const analyzer::Analytics kEmpty;
  // Works on a copy because this method is const and a null Analytics has to be replaced. The
  // empty record is static and outlives the copy.
  PDFReport r = *this;
  if (r.Analytics == nullptr) r.Analytics = &kEmpty;
  // The page hook below keeps its own copy of this palette, as the caller's writer may outlive the
  // call.
  const Palette p = siteColors();

  pdf.SetAutoPageBreak(true, 20);
  pdf.SetMargins(15, 15, 15);
  // The palette's text colours are meant for a dark page: paint every page,
  // those the automatic break opens included, before anything is drawn on it.
  pdf.SetPageOpenHook([p](PdfWriter& w) { fillPageBg(w, p); });
  pdf.AddPage();
  drawHeader(pdf, r, p);
  drawKPICards(pdf, r, p);
  for (const Section& s : kSections) {
    if (!s.when(r)) continue;
    // Moves to a new page before the title when the section's opening would not fit, so a title is
    // not left alone at the foot of a page. The first section asks for nothing and follows the
    // cards.
    if (s.room > 0) checkPageBreak(pdf, s.room);
    sectionHeader(pdf, s.title, p);
    s.draw(pdf, r, p);
  }
  drawFooters(pdf, r, p);

  // The draw functions return no errors; a writer's failure surfaces here and gets its prefix, as
  // in "generating PDF: disk full".
  auto out = pdf.Output();
  if (!out) return Fail(Wrap("generating PDF", out.error()));
  return out;
}

}  // namespace pellomar::report
