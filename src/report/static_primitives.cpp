// The static cost report's elements: dark pages painted edge to edge, pages
// broken only by the report's own checks.
#include "common/strings.h"
#include "report/draw.h"
#include "report/draw_common.h"

namespace pellomar::report {

// The page-open hook calls this before anything else is drawn on a page, so later elements lie on
// top. The writer puts back the colours, line width and font the hook changes, so a break between
// two elements leaves the drawing state as it was.
void fillPageBg(PdfWriter& pdf, const Palette& p) { fillRect(pdf, 0, 0, kPageWidth, kPageHeight, p.bg); }

// Must run before the first page is added, since the hook paints only pages opened after it is
// set. The hook holds its own copy of the palette because the writer keeps it and may outlive the
// caller's one.
void setupStaticDocument(PdfWriter& pdf, const Palette& p) {
  // The footer cells span 284 to 292 mm, inside the writer's default 20 mm bottom margin, where an
  // automatic break could open a further page while the footers are drawn.
  pdf.SetAutoPageBreak(false, 0);
  // AddPage puts the position at these margins, so content on a new page starts at x 15, y 15, and
  // cells of width 0 end at 195 mm.
  pdf.SetMargins(15, 15, 15);
  // Every page added is painted at once, so that none is ever left white.
  pdf.SetPageOpenHook([p](PdfWriter& w) { fillPageBg(w, p); });
}

void openStaticPage(PdfWriter& pdf) {
  if (!pdf.Failed()) pdf.AddPage();
}

// The limit is the paper's lower edge, and an exact fit stays: at y 249 a need of 48 gives 297 and
// keeps the page, at y 250 it opens a new one. Callers must read GetY after this call, because a
// break moves the position back to the top margin.
void checkStaticPageBreak(PdfWriter& pdf, double h) {
  if (pdf.GetY() + h > kPageHeight) openStaticPage(pdf);
}

// Everything here stands at fixed coordinates, so it belongs on a fresh page. Only the final SetXY
// decides where the next element starts.
void drawStaticCover(PdfWriter& pdf, std::string_view line1, std::string_view line2, std::string_view badge,
                     const Instant& now, const Palette& p) {
  fillRect(pdf, 0, 0, 210, 3, p.accent);
  font(pdf, FontStyle::kBold, 32, p.accent);
  cellAt(pdf, 15, 12, 0, 12, "Pellomar");
  font(pdf, FontStyle::kBold, 20, p.text);
  cellAt(pdf, 15, 30, 0, 10, line1);
  cellAt(pdf, 15, 42, 0, 10, line2);
  fillRounded(pdf, 15, 56, 60, 8, 2, p.accent);
  font(pdf, FontStyle::kBold, 9, p.white);
  cellAt(pdf, 15, 56, 60, 8, "  " + std::string(badge));
  font(pdf, FontStyle::kRegular, 9, p.textDim);
  cellAt(pdf, 130, 14, 0, 6, "Generated: " + LongDate(now), Align::kRight);
  cellAt(pdf, 130, 22, 0, 6, PublicHost(), Align::kRight);
  line(pdf, 15, 68, 195, 68, p.border);
  pdf.SetXY(15, 72);
}

// Takes 16 mm: the band, its rule and a gap. On a fresh page it starts at y 15 and leaves the
// position at 31.
void drawSectionBanner(PdfWriter& pdf, std::string_view title, const Palette& p) {
  checkStaticPageBreak(pdf, 18);
  const double y0 = pdf.GetY();
  // The band goes down first, because the accent stripe and the title are painted over it.
  fillRect(pdf, 0, y0, 210, 12, p.cardAlt);
  fillRect(pdf, 0, y0, 4, 12, p.accent);
  font(pdf, FontStyle::kBold, 12, p.text);
  cellAt(pdf, 15, y0 + 1, 180, 10, title);
  fillRect(pdf, 0, y0 + 12, 210, 0.5, p.accent);
  pdf.SetY(y0 + 16);
}

void drawStaticSubsection(PdfWriter& pdf, std::string_view title, const Palette& p) {
  checkStaticPageBreak(pdf, 12);
  drawTitleBar(pdf, title, 7, 10, p);
}

void drawStaticKPICards(PdfWriter& pdf, const std::vector<kpi>& cards, const Palette& p) {
  drawCards(pdf, cards, p, 5.5);
}

// One unwrapped line with no page check of its own; the caller must leave 7 mm for each bullet.
void drawStaticBullet(PdfWriter& pdf, std::string_view text, const Palette& p) {
  const double y0 = pdf.GetY();
  font(pdf, FontStyle::kBold, 8, p.accent);
  cellAt(pdf, 18, y0, 5, 6, ">");
  font(pdf, FontStyle::kRegular, 8, p.textMuted);
  cellAt(pdf, 24, y0, 165, 6, text);
  pdf.SetY(y0 + 7);
}

// The height depends on the wrapping: each line adds 5 mm and the position ends below the last
// one, so whatever follows shifts with the length of the text.
void drawStaticParagraph(PdfWriter& pdf, std::string_view text, const Palette& p) {
  font(pdf, FontStyle::kRegular, 8.5, p.textMuted);
  pdf.SetXY(15, pdf.GetY());
  pdf.MultiCell(180, 5, text);
}

// The first row is the header and its cell count sets the width of every column, so a shorter row
// leaves blank space at the right. Nothing here checks for a page break: a table takes 7 mm plus 6
// mm per body row, 61 mm for nine rows.
void drawStyledTable(PdfWriter& pdf, const table& rows, const Palette& p) {
  if (rows.empty()) return;
  const auto& header = rows.front();
  // An empty header gives width 0 instead of a division by zero.
  const double w = header.empty() ? 0 : kContentWidth / static_cast<double>(header.size());
  const double y0 = pdf.GetY();
  fillRect(pdf, 15, y0, 180, 7, p.cardAlt);
  fillRect(pdf, 15, y0, 180, 0.5, p.accent);
  font(pdf, FontStyle::kBold, 7, p.text);
  pdf.SetXY(15, y0 + 0.5);
  for (const auto& h : header) pdf.Cell(w, 6.5, " " + h);
  pdf.SetY(y0 + 7);
  pdf.SetDrawColor(p.accent);
  pdf.SetLineWidth(0.3);
  pdf.Line(15, y0 + 7, 195, y0 + 7);
  // The line width stays in the writer for the whole document, so it is put back before later
  // borders are drawn.
  pdf.SetLineWidth(kDefaultLineWidth);
  font(pdf, FontStyle::kRegular, 7, p.textMuted);
  for (std::size_t k = 1; k < rows.size(); ++k) {
    // Cells are filled with the current fill colour, so it is set before the row. The first body
    // row, k = 1, gets the card colour and so stands out from the header.
    pdf.SetFillColor((k - 1) % 2 == 0 ? p.card : p.cardAlt);
    const double y = pdf.GetY();
    for (const auto& cell : rows[k]) pdf.Cell(w, 6, " " + cell, Align::kLeft, true);
    pdf.SetY(y + 6);
  }
}

// The box has a fixed height and doesn't grow with its text. The text starts 8 mm down in 4 mm
// lines, so three lines end at 20 mm, which is the bottom edge without a footnote and the top of
// the footnote with one.
void drawCalloutBox(PdfWriter& pdf, std::string_view title, std::string_view text, std::string_view footnote,
                    const Palette& p) {
  // Asks for the taller case, 26 mm plus the 2 mm gap, whether or not there is a footnote.
  checkStaticPageBreak(pdf, 28);
  const double y0 = pdf.GetY();
  const double h = footnote.empty() ? 20 : 26;
  fillRounded(pdf, 15, y0, 180, h, 2, p.cardAlt);
  fillRect(pdf, 15, y0, 3, h, p.accent);
  fillRect(pdf, 15, y0, 180, 0.5, p.accent);
  font(pdf, FontStyle::kBold, 9, p.accent);
  cellAt(pdf, 22, y0 + 2, 170, 5, title);
  font(pdf, FontStyle::kRegular, 7.5, p.textMuted);
  pdf.SetXY(22, y0 + 8);
  pdf.MultiCell(168, 4, text);
  if (!footnote.empty()) {
    font(pdf, FontStyle::kItalic, 6.5, p.textDim);
    cellAt(pdf, 22, y0 + h - 6, 168, 4, footnote);
  }
  // Counted from y0, since MultiCell leaves the position below the text, which may be above the
  // bottom of the box.
  pdf.SetY(y0 + h + 2);
}

// Moves down 47 mm per card: 44 mm of card and a 3 mm gap.
void drawProviderCard(PdfWriter& pdf, const Palette& p, const providerCard& c) {
  checkStaticPageBreak(pdf, 48);
  const double y0 = pdf.GetY();
  fillRounded(pdf, 15, y0, 180, 44, 2, p.card);
  fillRect(pdf, 15, y0, 3, 44, p.accent);
  font(pdf, FontStyle::kBold, 10, p.accent);
  cellAt(pdf, 21, y0 + 2, 100, 6, c.Name);
  font(pdf, FontStyle::kBold, 7.5, p.text);
  cellAt(pdf, 125, y0 + 2, 67, 6, c.Pricing, Align::kRight);
  font(pdf, FontStyle::kRegular, 7, p.textDim);
  // The limits are bytes of the value alone and include the three dots: 105 bytes print whole, 106
  // become 102 and "...". Longer labels get smaller limits, so that label and value together stay
  // within 112 to 115 bytes.
  cellAt(pdf, 21, y0 + 9, 170, 5, "Tiers: " + truncate(c.Tiers, 105));
  pdf.SetTextColor(p.green);
  cellAt(pdf, 21, y0 + 15, 170, 5, "ROI: " + truncate(c.ROI, 108));
  pdf.SetTextColor(p.yellow);
  cellAt(pdf, 21, y0 + 21, 170, 5, "Actual Cost: " + truncate(c.ActualCost, 102));
  pdf.SetTextColor(p.textMuted);
  cellAt(pdf, 21, y0 + 27, 170, 5, "Key Strengths: " + truncate(c.Strengths, 100));
  font(pdf, FontStyle::kItalic, 6, p.textDim);
  cellAt(pdf, 21, y0 + 34, 170, 5, c.Source);
  line(pdf, 21, y0 + 40, 192, y0 + 40, p.border);
  pdf.SetY(y0 + 47);
}

// The ">" or "+" lines of the hidden-cost and stack cards.
void markedLines(PdfWriter& pdf, double y, const std::vector<std::string>& items, std::string_view marker,
                 Rgb markerColor, Rgb textColor) {
  // Rows stand 6.5 mm apart, the step both cards use to work out their height, so the two must
  // change together. With y = 40 the third row lands at 53. The callers set the position
  // afterwards.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const double yi = y + 6.5 * static_cast<double>(i);
    font(pdf, FontStyle::kBold, 6.5, markerColor);
    cellAt(pdf, 24, yi, 4, 5, marker);
    font(pdf, FontStyle::kRegular, 7, textColor);
    cellAt(pdf, 29, yi, 160, 5, truncate(items[i], 110));
  }
}

void drawHiddenCostCard(PdfWriter& pdf, std::string_view title, std::string_view description,
                        const std::vector<std::string>& facts, const Palette& p, Rgb color) {
  // Seven facts give 18 + 45.5 = 63.5 mm. The 18 mm head leaves the description two 4 mm lines
  // before the first fact; a third would reach into it.
  const double h = 18 + 6.5 * static_cast<double>(facts.size());
  checkStaticPageBreak(pdf, h + 4);
  const double y0 = pdf.GetY();
  fillRounded(pdf, 15, y0, 180, h, 2, p.card);
  fillRect(pdf, 15, y0, 3, h, color);
  fillRect(pdf, 15, y0, 180, 0.5, color);
  font(pdf, FontStyle::kBold, 9, color);
  cellAt(pdf, 21, y0 + 2, 170, 5, title);
  font(pdf, FontStyle::kRegular, 7, p.textMuted);
  pdf.SetXY(21, y0 + 8);
  pdf.MultiCell(168, 4, description);
  markedLines(pdf, y0 + 18, facts, ">", p.accent, p.textMuted);
  pdf.SetY(y0 + h + 3);
}

// Makes no page check, so the caller must ask for the 22 mm it uses. The description has room for
// three lines.
void drawOptimizationCard(PdfWriter& pdf, std::string_view title, std::string_view savings, std::string_view difficulty,
                          std::string_view description, const Palette& p) {
  const double y0 = pdf.GetY();
  fillRounded(pdf, 15, y0, 180, 20, 2, p.card);
  fillRect(pdf, 15, y0, 2.5, 20, p.green);
  font(pdf, FontStyle::kBold, 9, p.text);
  cellAt(pdf, 20, y0 + 1, 90, 6, title);
  pdf.SetTextColor(p.green);
  cellAt(pdf, 120, y0 + 1, 35, 6, savings, Align::kRight);
  // The match is exact and case-sensitive; a text other than "Medium" or "Hard" is drawn in green.
  font(pdf, FontStyle::kRegular, 7, difficulty == "Medium" ? p.amber : difficulty == "Hard" ? p.red : p.green);
  cellAt(pdf, 160, y0 + 1, 32, 6, difficulty, Align::kRight);
  font(pdf, FontStyle::kRegular, 6.5, p.textMuted);
  pdf.SetXY(20, y0 + 8);
  pdf.MultiCell(170, 4, description);
  pdf.SetY(y0 + 22);
}

void drawStackCard(PdfWriter& pdf, const Palette& p, const stackCard& c) {
  // Two tools give 24 + 13 = 37 mm. The 24 mm cover the head above the list and the "Best for"
  // line below it.
  const double h = 24 + 6.5 * static_cast<double>(c.Tools.size());
  checkStaticPageBreak(pdf, h + 4);
  const double y0 = pdf.GetY();
  fillRounded(pdf, 15, y0, 180, h, 2, p.card);
  fillRect(pdf, 15, y0, 3, h, p.accent);
  font(pdf, FontStyle::kBold, 10, p.accent);
  cellAt(pdf, 21, y0 + 2, 100, 6, c.Name);
  pdf.SetTextColor(p.yellow);
  cellAt(pdf, 140, y0 + 2, 52, 6, c.Cost, Align::kRight);
  font(pdf, FontStyle::kRegular, 7.5, p.textMuted);
  cellAt(pdf, 21, y0 + 9, 170, 5, c.Description);
  markedLines(pdf, y0 + 16, c.Tools, "+", p.green, p.text);
  font(pdf, FontStyle::kItalic, 6.5, p.textDim);
  cellAt(pdf, 21, y0 + h - 6, 170, 5, "Best for: " + c.BestFor);
  pdf.SetY(y0 + h + 3);
}

// Must come after the last content page, because the total is read once at the start. SetPage goes
// back without running the page-open hook, so the content stays; the footer band is painted over
// whatever lies below 282 mm.
void drawStaticFootersV2(PdfWriter& pdf, const Instant& now, const Palette& p) {
  const int n = pdf.PageCount();
  const std::string left = "Pellomar  |  " + now.DateString() + "  |  " + PublicHost();
  for (int i = 1; i <= n; ++i) {
    pdf.SetPage(i);
    fillRect(pdf, 0, 282, 210, 15, p.cardAlt);
    fillRect(pdf, 0, 282, 210, 0.3, p.border);
    font(pdf, FontStyle::kRegular, 7, p.textDim);
    cellAt(pdf, 15, 284, 90, 8, left);
    cellAt(pdf, 105, 284, 90, 8, sprintf("Page %d of %d", i, n), Align::kRight);
  }
}

}  // namespace pellomar::report
