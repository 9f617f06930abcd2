// Test helpers: a recording writer and the real PDF readers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "analyzer/analytics.h"
#include "analyzer/compare.h"
#include "common/testing/temp_dir.h"
#include "optimizer/optimizer.h"
#include "report/pdf_writer.h"

namespace pellomar::report::testing {

enum class OpKind { kRect, kRounded, kLine, kCell };

// One drawing call as the device saw it. Lines keep their ends in x, y, x2, y2.
struct Op {
  OpKind kind = OpKind::kRect;
  int page = 0;  // from 1
  double x = 0, y = 0, w = 0, h = 0, x2 = 0, y2 = 0, r = 0;
  Rgb color;  // fill of rectangles, stroke of lines, text colour of cells
  Rgb fill;   // a cell's fill colour
  double lineWidth = 0;
  std::string text;  // UTF-8, as drawn: what neither font draws is "?"
  Align align = Align::kLeft;
  bool filled = false;
  FontStyle style = FontStyle::kRegular;
  double size = 0;

  double bottom() const { return kind == OpKind::kLine ? (y > y2 ? y : y2) : y + h; }
};

// Records every page and drawing call; widths and the Unicode font's
// characters come from a libharu writer's.
// With failAtOutput set, Output fails with "disk full".
class RecordingWriter final : public PdfWriter {
 public:
  explicit RecordingWriter(bool failAtOutput = false);

  std::vector<Op> ops;
  int pages = 0;
  // The line width in force each time a page was opened or made current.
  std::vector<double> lineWidthOnEntry;

  std::vector<Op> cells() const;
  std::vector<Op> onPage(int page) const;
  // The first cell whose text is exactly t, or null.
  const Op* findCell(const std::string& t) const;

 protected:
  void DevAddPage() override;
  void DevSelectPage(int index) override;
  void DevRect(double x, double y, double w, double h) override;
  void DevRoundedRect(double x, double y, double w, double h, double r) override;
  void DevLine(double x1, double y1, double x2, double y2) override;
  void DevCell(const CellBox& c) override;
  double DevTextWidth(std::string_view text, FontStyle style, double sizePt) override;
  bool DevHasGlyph(char32_t cp) override;
  Result<std::string> DevOutput() override;

 private:
  Op base(OpKind k) const;
  bool fail_at_output_;
  int current_ = 0;
  std::unique_ptr<PdfWriter> metrics_;
};

struct ToolRun {
  int status = -1;  // exit status, -1 when it could not run
  std::string out;  // standard output
};
// Runs argv[0] from PATH with argv through RunProcess; standard error is
// printed for the test log.
ToolRun runTool(const std::vector<std::string>& argv);

// The file `name` in the test's own folder `dir`, holding bytes.
std::string writeTemp(const pellomar::testing::TempDir& dir, const std::string& name, const std::string& bytes);

struct PdfFacts {
  bool qpdfClean = false;  // qpdf --check exit status 0
  std::string qpdfOut;
  int pages = 0;
  bool a4 = false;
};
PdfFacts inspect(const std::string& path);
// pdftotext of one page (from 1).
std::string pageText(const std::string& path, int page);

struct Word {
  int page = 0;
  double xMin = 0, yMin = 0, xMax = 0, yMax = 0;  // points from the top left
  std::string text;
};
std::vector<Word> words(const std::string& path);

// A page rendered to pixels by poppler, as a reader's viewer shows it.
struct Pixmap {
  int width = 0, height = 0;
  std::string rgb;  // three bytes a pixel, rows from the top
  // Relative luminance from 0 (black) to 1 (white).
  double luminance(int x, int y) const;
  // Pixels darker than 0.5 in the rectangle, given in millimetres.
  int darkPixels(double x, double y, double w, double h) const;
};
// Page n (from 1) at the given dots per inch; adds a test failure when
// pdftoppm gives no page.
Pixmap renderPage(const std::string& path, int page, int dpi);

// Writes the document, checks it with the readers and returns its facts;
// adds a test failure when qpdf is not clean or the page is not A4.
PdfFacts checkedPdf(const pellomar::testing::TempDir& dir, const std::string& name, const std::string& bytes);

// A record with every list filled: n entries each (daily entries, projects,
// tools, models and so on), a plan and hourly counts.
analyzer::Analytics fullAnalytics(int n);
// n providers, each with two models, and a recommendation.
analyzer::ProviderComparison fullComparison(int n);
// n recommendations with savings 1, 2, ... n and impacts in turn.
std::vector<optimizer::Optimization> someOptimizations(int n);

}  // namespace pellomar::report::testing
