// The real device: libharu, points with the origin at the bottom left.
#include <hpdf.h>

#include <vector>

#include "common/strings.h"
#include "report/pdf_writer.h"

namespace pellomar::report {

namespace {

constexpr double kPt = 72.0 / 25.4;  // points per millimetre
constexpr double kPageHeightPt = kPageHeight * kPt;
// How far below a cell's middle the baseline sits, in font sizes: about half
// of Helvetica's cap height, so that the text looks centred in its cell.
constexpr double kBaselineDrop = 0.3;

class HaruWriter final : public PdfWriter {
 public:
  HaruWriter() {
    doc_ = HPDF_New(&HaruWriter::onError, this);
    if (doc_ == nullptr) {
      Raise(Error("libharu: cannot create a document"));
      return;
    }
    fonts_[0] = HPDF_GetFont(doc_, "Helvetica", "WinAnsiEncoding");
    fonts_[1] = HPDF_GetFont(doc_, "Helvetica-Bold", "WinAnsiEncoding");
    fonts_[2] = HPDF_GetFont(doc_, "Helvetica-Oblique", "WinAnsiEncoding");
  }
  ~HaruWriter() override {
    if (doc_ != nullptr) HPDF_Free(doc_);
  }
  HaruWriter(const HaruWriter&) = delete;
  HaruWriter& operator=(const HaruWriter&) = delete;

 protected:
  void DevAddPage() override {
    HPDF_Page p = HPDF_AddPage(doc_);
    if (p == nullptr) return;
    HPDF_Page_SetWidth(p, static_cast<HPDF_REAL>(kPageWidth * kPt));
    HPDF_Page_SetHeight(p, static_cast<HPDF_REAL>(kPageHeightPt));
    pages_.push_back(p);
    enter(p);
  }

  void DevSelectPage(int index) override { enter(pages_[static_cast<std::size_t>(index)]); }

  void DevRect(double x, double y, double w, double h) override {
    syncFill(State().fill);
    HPDF_Page_Rectangle(page_, X(x), Y(y + h), L(w), L(h));
    HPDF_Page_Fill(page_);
  }

  void DevRoundedRect(double x, double y, double w, double h, double r) override {
    syncFill(State().fill);
    // Bezier quarter circles; k places the control points.
    constexpr double k = 0.5523;
    const double x1 = x + w, y1 = y + h;
    moveTo(x + r, y);
    lineTo(x1 - r, y);
    curveTo(x1 - r + k * r, y, x1, y + r - k * r, x1, y + r);
    lineTo(x1, y1 - r);
    curveTo(x1, y1 - r + k * r, x1 - r + k * r, y1, x1 - r, y1);
    lineTo(x + r, y1);
    curveTo(x + r - k * r, y1, x, y1 - r + k * r, x, y1 - r);
    lineTo(x, y + r);
    curveTo(x, y + r - k * r, x + r - k * r, y, x + r, y);
    HPDF_Page_ClosePath(page_);
    HPDF_Page_Fill(page_);
  }

  void DevLine(double x1, double y1, double x2, double y2) override {
    syncStroke();
    moveTo(x1, y1);
    lineTo(x2, y2);
    HPDF_Page_Stroke(page_);
  }

  void DevCell(const CellBox& c) override {
    if (c.fill) DevRect(c.x, c.y, c.w, c.h);
    if (c.text.empty()) return;
    const DrawState& s = State();
    const double tw = DevTextWidth(c.text, s.style, s.fontSize);
    double dx = kCellMargin;
    if (c.align == Align::kRight) dx = c.w - kCellMargin - tw;
    if (c.align == Align::kCenter) dx = (c.w - tw) / 2;
    const double baseline = c.y + c.h / 2 + kBaselineDrop * s.fontSize / kPt;
    // In PDF the text colour is the fill colour.
    syncFill(s.text);
    text_.assign(c.text);
    HPDF_Page_BeginText(page_);
    HPDF_Page_SetFontAndSize(page_, font(s.style), static_cast<HPDF_REAL>(s.fontSize));
    HPDF_Page_TextOut(page_, X(c.x + dx), Y(baseline), text_.c_str());
    HPDF_Page_EndText(page_);
  }

  double DevTextWidth(std::string_view cp1252, FontStyle style, double sizePt) override {
    if (doc_ == nullptr || cp1252.empty()) return 0;
    const HPDF_TextWidth tw = HPDF_Font_TextWidth(font(style), reinterpret_cast<const HPDF_BYTE*>(cp1252.data()),
                                                  static_cast<HPDF_UINT>(cp1252.size()));
    return tw.width * sizePt / 1000.0 / kPt;
  }

  Result<std::string> DevOutput() override {
    if (HPDF_SaveToStream(doc_) != HPDF_OK) return pellomar::Fail(Error("libharu: writing the document failed"));
    std::string out(HPDF_GetStreamSize(doc_), '\0');
    HPDF_UINT32 got = static_cast<HPDF_UINT32>(out.size());
    const HPDF_STATUS st = HPDF_ReadFromStream(doc_, reinterpret_cast<HPDF_BYTE*>(out.data()), &got);
    if (st != HPDF_OK && st != HPDF_STREAM_EOF) return pellomar::Fail(Error("libharu: reading the document failed"));
    out.resize(got);
    return out;
  }

 private:
  static void onError(HPDF_STATUS err, HPDF_STATUS detail, void* user) {
    static_cast<HaruWriter*>(user)->Raise(
        Error(sprintf("libharu error 0x%04X (detail %u)", static_cast<unsigned>(err), static_cast<unsigned>(detail))));
  }

  static HPDF_REAL X(double mm) { return static_cast<HPDF_REAL>(mm * kPt); }
  static HPDF_REAL Y(double mm) { return static_cast<HPDF_REAL>(kPageHeightPt - mm * kPt); }
  static HPDF_REAL L(double mm) { return static_cast<HPDF_REAL>(mm * kPt); }
  void moveTo(double x, double y) { HPDF_Page_MoveTo(page_, X(x), Y(y)); }
  void lineTo(double x, double y) { HPDF_Page_LineTo(page_, X(x), Y(y)); }
  void curveTo(double x1, double y1, double x2, double y2, double x3, double y3) {
    HPDF_Page_CurveTo(page_, X(x1), Y(y1), X(x2), Y(y2), X(x3), Y(y3));
  }

  HPDF_Font font(FontStyle s) const { return fonts_[static_cast<int>(s)]; }

  // libharu keeps the graphics state per page and starts each page at its
  // defaults (line width 1 pt, black): set the document's state on entry.
  void enter(HPDF_Page p) {
    page_ = p;
    const DrawState& s = State();
    setFill(s.fill);
    setStroke(s.draw, s.lineWidth);
  }

  void setFill(Rgb c) {
    HPDF_Page_SetRGBFill(page_, comp(c.r), comp(c.g), comp(c.b));
    fill_ = c;
  }
  void setStroke(Rgb c, double lw) {
    HPDF_Page_SetRGBStroke(page_, comp(c.r), comp(c.g), comp(c.b));
    HPDF_Page_SetLineWidth(page_, L(lw));
    stroke_ = c, line_width_ = lw;
  }
  void syncFill(Rgb c) {
    if (!(c == fill_)) setFill(c);
  }
  void syncStroke() {
    const DrawState& s = State();
    if (!(s.draw == stroke_) || s.lineWidth != line_width_) setStroke(s.draw, s.lineWidth);
  }
  static HPDF_REAL comp(int v) {
    if (v < 0) v = 0;
    if (v > 255) v = 255;
    return static_cast<HPDF_REAL>(v / 255.0);
  }

  HPDF_Doc doc_ = nullptr;
  HPDF_Font fonts_[3] = {nullptr, nullptr, nullptr};
  std::vector<HPDF_Page> pages_;
  HPDF_Page page_ = nullptr;
  Rgb fill_, stroke_;
  double line_width_ = 0;
  std::string text_;
};

}  // namespace

std::unique_ptr<PdfWriter> NewHaruWriter() { return std::make_unique<HaruWriter>(); }

}  // namespace pellomar::report
