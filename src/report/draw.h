// The drawing operations the two reports compose their pages from. Each takes
// the document and the palette, draws at the current position unless it says
// otherwise and never fails: the writer keeps its own error. Kept in a header
// of their own so that the tests can measure them one by one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "report/report.h"

namespace pellomar::report {

// The dashboard's automatic break line: 297 less the bottom margin of 20.
inline constexpr double kBreakLine = 277;
inline constexpr double kMargin = 15;
inline constexpr double kContentWidth = 180;

// A title with its accent bar (3 wide) and the rule below it; the position
// ends 3 below the title's cell. Both reports' section titles.
void drawTitleBar(PdfWriter& pdf, std::string_view title, double height, double fontSize, const Palette& p);
// A card row: label size differs between the two reports.
void drawCards(PdfWriter& pdf, const std::vector<kpi>& cards, const Palette& p, double labelSize);

// Dashboard report.
void checkPageBreak(PdfWriter& pdf, double h);
void drawHeader(PdfWriter& pdf, const PDFReport& r, const Palette& p);
void drawKPICards(PdfWriter& pdf, const PDFReport& r, const Palette& p);
void sectionHeader(PdfWriter& pdf, std::string_view title, const Palette& p);
void keyValueTable(PdfWriter& pdf, const std::vector<std::vector<std::string>>& rows, const Palette& p);
void dataTable(PdfWriter& pdf, const std::vector<std::string>& headers, const std::vector<double>& widths,
               const std::vector<std::vector<std::string>>& rows, const Palette& p);
void drawFooters(PdfWriter& pdf, const PDFReport& r, const Palette& p);

// Static cost report.
struct providerCard {
  std::string Name, Pricing, Tiers, ROI, ActualCost, Strengths, Source;
};
struct stackCard {
  std::string Name, Cost, Description;
  std::vector<std::string> Tools;
  std::string BestFor;
};
using table = std::vector<std::vector<std::string>>;

void fillPageBg(PdfWriter& pdf, const Palette& p);
// Automatic break off, margins 15 and the hook that paints every new page.
void setupStaticDocument(PdfWriter& pdf, const Palette& p);
void openStaticPage(PdfWriter& pdf);
void checkStaticPageBreak(PdfWriter& pdf, double h);
void drawStaticCover(PdfWriter& pdf, std::string_view line1, std::string_view line2, std::string_view badge,
                     const Instant& now, const Palette& p);
void drawSectionBanner(PdfWriter& pdf, std::string_view title, const Palette& p);
void drawStaticSubsection(PdfWriter& pdf, std::string_view title, const Palette& p);
void drawStaticKPICards(PdfWriter& pdf, const std::vector<kpi>& cards, const Palette& p);
void drawStaticBullet(PdfWriter& pdf, std::string_view text, const Palette& p);
void drawStaticParagraph(PdfWriter& pdf, std::string_view text, const Palette& p);
void drawStyledTable(PdfWriter& pdf, const table& rows, const Palette& p);
void drawCalloutBox(PdfWriter& pdf, std::string_view title, std::string_view text, std::string_view footnote,
                    const Palette& p);
void drawProviderCard(PdfWriter& pdf, const Palette& p, const providerCard& c);
void drawHiddenCostCard(PdfWriter& pdf, std::string_view title, std::string_view description,
                        const std::vector<std::string>& facts, const Palette& p, Rgb color);
void drawOptimizationCard(PdfWriter& pdf, std::string_view title, std::string_view savings, std::string_view difficulty,
                          std::string_view description, const Palette& p);
void drawStackCard(PdfWriter& pdf, const Palette& p, const stackCard& c);
void drawStaticFootersV2(PdfWriter& pdf, const Instant& now, const Palette& p);

}  // namespace pellomar::report
