// The real device: libharu, points with the origin at the bottom left.
#include <hpdf.h>
#include <hpdf_doc.h>
#include <hpdf_fontdef.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/strings.h"
#include "common/utf8.h"
#include "report/pdf_writer.h"

namespace pellomar::report {

namespace {

constexpr double kPt = 72.0 / 25.4;  // points per millimetre
constexpr double kPageHeightPt = kPageHeight * kPt;
// How far below a cell's middle the baseline sits, in font sizes: about half
// of Helvetica's cap height, so that the text looks centred in its cell.
constexpr double kBaselineDrop = 0.3;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// One font's part of a text: Helvetica's CP1252 characters or the Unicode
// font's others, as UTF-8.
struct Run {
  std::string_view text;
  bool unicode = false;
};

// Splits resolved text where it changes font.
template <typename F>
void forEachRun(std::string_view text, F&& f) {
  std::size_t start = 0;
  bool unicode = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = std::max<std::size_t>(utf8::Decode(text, i, &cp), 1);
    const bool u = !InCP1252(cp);
    if (u != unicode && i > start) {
      f(Run{text.substr(start, i - start), unicode});
      start = i;
    }
    unicode = u;
    i += len;
  }
  if (start < text.size()) f(Run{text.substr(start), unicode});
}

class HaruWriter final : public PdfWriter {
 public:
  explicit HaruWriter(std::vector<FontFile> unicodeFonts) : unicode_files_(std::move(unicodeFonts)) {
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
    HPDF_Page_BeginText(page_);
    HPDF_Page_MoveTextPos(page_, X(c.x + dx), Y(baseline));
    // Each run moves the text position on by its own width.
    forEachRun(c.text, [&](const Run& r) {
      if (r.unicode) {
        text_.assign(r.text);
      } else {
        text_.clear();
        AppendCP1252(text_, r.text);
      }
      HPDF_Page_SetFontAndSize(page_, runFont(r, s.style), static_cast<HPDF_REAL>(s.fontSize));
      HPDF_Page_ShowText(page_, text_.c_str());
    });
    HPDF_Page_EndText(page_);
  }

  double DevTextWidth(std::string_view text, FontStyle style, double sizePt) override {
    if (doc_ == nullptr || text.empty()) return 0;
    double units = 0;
    forEachRun(text, [&](const Run& r) {
      std::string_view bytes = r.text;
      if (!r.unicode) {
        width_.clear();
        AppendCP1252(width_, r.text);
        bytes = width_;
      }
      units += HPDF_Font_TextWidth(runFont(r, style), reinterpret_cast<const HPDF_BYTE*>(bytes.data()),
                                   static_cast<HPDF_UINT>(bytes.size()))
                   .width;
    });
    return units * sizePt / 1000.0 / kPt;
  }

  bool DevHasGlyph(char32_t cp) override {
    // libharu's UTF-8 encoder reaches the Basic Multilingual Plane only.
    if (cp > 0xFFFF || !loadUnicodeFont()) return false;
    auto [it, fresh] = has_glyph_.try_emplace(cp, false);
    if (!fresh) return it->second;
    const HPDF_UINT16 gid = HPDF_TTFontDef_GetGlyphid(unicode_def_, static_cast<HPDF_UINT16>(cp));
    if (gid != 0) markComponents(gid, 0);
    it->second = gid != 0;
    return it->second;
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
    auto* self = static_cast<HaruWriter*>(user);
    // A font that does not load is passed over, not the document's failure.
    if (self->loading_) return;
    self->Raise(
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
  // The Unicode font has one style; resolved text reaches it only once loaded.
  HPDF_Font runFont(const Run& r, FontStyle s) const { return r.unicode ? unicode_ : font(s); }

  // The first of the files that libharu loads, tried once per document: a
  // document without such text embeds no font.
  bool loadUnicodeFont() {
    if (unicode_tried_) return unicode_ != nullptr;
    unicode_tried_ = true;
    if (doc_ == nullptr) return false;
    loading_ = true;
    bool encoders = false;
    for (const FontFile& f : unicode_files_) {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(f.path, ec)) continue;
      FilePtr file(std::fopen(f.path.c_str(), "rb"));
      if (!file) continue;
      if (!encoders) {
        if (HPDF_UseUTFEncodings(doc_) != HPDF_OK) break;
        // The font is compressed as it is loaded; the pages stay as they were.
        HPDF_SetCompressionMode(doc_, HPDF_COMP_METADATA);
        encoders = true;
      }
      const char* name =
          f.index >= 0 ? HPDF_LoadTTFontFromFile2(doc_, f.path.c_str(), static_cast<HPDF_UINT>(f.index), HPDF_TRUE)
                       : HPDF_LoadTTFontFromFile(doc_, f.path.c_str(), HPDF_TRUE);
      HPDF_Font font = name != nullptr ? HPDF_GetFont(doc_, name, "UTF-8") : nullptr;
      HPDF_FontDef def = name != nullptr ? HPDF_GetFontDef(doc_, name) : nullptr;
      if (font == nullptr || def == nullptr || def->type != HPDF_FONTDEF_TYPE_TRUETYPE) {
        HPDF_ResetError(doc_);
        continue;
      }
      unicode_ = font, unicode_def_ = def, unicode_file_ = std::move(file);
      break;
    }
    HPDF_ResetError(doc_);
    loading_ = false;
    return unicode_ != nullptr;
  }

  // libharu 2.3 embeds only the glyphs drawn, and the parts of a composite
  // glyph with it, but reads a part's glyph number as signed: a part past
  // 32,767 (most of a CJK font's) is left out and draws as nothing. Mark
  // the parts ourselves, read from the font's glyf table.
  void markComponents(HPDF_UINT16 gid, int depth) {
    auto* attr = static_cast<HPDF_TTFontDefAttr>(unicode_def_->attr);
    if (gid >= attr->num_glyphs || depth > 8 || !unicode_file_) return;
    std::uint64_t at = attr->glyph_tbl.offsets[gid];
    if (attr->header.index_to_loc_format == 0) at *= 2;
    at += attr->glyph_tbl.base_offset;
    std::FILE* f = unicode_file_.get();
    auto u16 = [f](std::uint16_t* v) {
      unsigned char b[2];
      if (std::fread(b, 1, 2, f) != 2) return false;
      *v = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
      return true;
    };
    std::uint16_t contours = 0;
    if (std::fseek(f, static_cast<long>(at), SEEK_SET) != 0 || !u16(&contours)) return;
    if (contours != 0xFFFF) return;  // a simple glyph: -1 marks a composite
    // After the bounding box, the parts: flags, glyph, then arguments and a
    // transform whose sizes the flags give.
    constexpr std::uint16_t kArgWords = 0x1, kScale = 0x8, kMore = 0x20, kXYScale = 0x40, kTwoByTwo = 0x80;
    long pos = static_cast<long>(at) + 10;
    std::uint16_t flags = 0;
    do {
      std::uint16_t part = 0;
      if (std::fseek(f, pos, SEEK_SET) != 0 || !u16(&flags) || !u16(&part)) return;
      pos += 4 + ((flags & kArgWords) ? 4 : 2);
      if (flags & kScale) pos += 2;
      if (flags & kXYScale) pos += 4;
      if (flags & kTwoByTwo) pos += 8;
      if (part < attr->num_glyphs && attr->glyph_tbl.flgs[part] == 0) {
        attr->glyph_tbl.flgs[part] = 1;
        markComponents(part, depth + 1);
      }
    } while (flags & kMore);
  }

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
  std::vector<FontFile> unicode_files_;
  bool unicode_tried_ = false, loading_ = false;
  HPDF_Font unicode_ = nullptr;
  HPDF_FontDef unicode_def_ = nullptr;
  FilePtr unicode_file_;
  std::unordered_map<char32_t, bool> has_glyph_;
  std::vector<HPDF_Page> pages_;
  HPDF_Page page_ = nullptr;
  Rgb fill_, stroke_;
  double line_width_ = 0;
  std::string text_, width_;
};

}  // namespace

const std::vector<FontFile>& DefaultUnicodeFonts() {
  static const std::vector<FontFile> kFonts = {
      {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", 0},
      {"/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf", -1},
  };
  return kFonts;
}

std::unique_ptr<PdfWriter> NewHaruWriter() { return NewHaruWriter(DefaultUnicodeFonts()); }

std::unique_ptr<PdfWriter> NewHaruWriter(std::vector<FontFile> unicodeFonts) {
  return std::make_unique<HaruWriter>(std::move(unicodeFonts));
}

}  // namespace pellomar::report
