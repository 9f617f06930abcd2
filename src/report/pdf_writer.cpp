/*
 * Keeps a PDF document's position, margins, colours, font and first error, and leaves the drawing
 * itself to the device's Dev calls. Text first goes through resolve, which replaces what cannot be
 * drawn, then through cellResolved, which breaks the page if needed, draws and moves the position.
 * MultiCell wraps long text into such cells. A page must be added before anything is drawn. After
 * the first error drawing does nothing, and Output returns that error.
 */
#include "report/pdf_writer.h"

#include <algorithm>
#include <cmath>

#include "common/utf8.h"

namespace pellomar::report {

namespace {

// A NaN reaching libharu makes it write a malformed page.
double fin(double v) { return std::isfinite(v) ? v : 0; }

// CP1252's bytes 0x80..0x9F; 0 where the code page has no character.
constexpr int kHighTable[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Returns "?" for a character the code page lacks, controls included, so a caller must tell a real
// "?" apart itself.
char toByte(int cp) {
  if (cp >= 0x20 && cp < 0x7F) return static_cast<char>(cp);
  if (cp >= 0xA0 && cp <= 0xFF) return static_cast<char>(cp);
  // The table's zeros cannot match here. U+2022 is found at index 21 and becomes 0x95.
  if (cp > 0xFF) {
    for (int k = 0; k < 32; ++k) {
      if (kHighTable[k] == cp) return static_cast<char>(0x80 + k);
    }
  }
  return '?';
}

}  // namespace

bool InCP1252(char32_t cp) { return cp == '?' || (cp <= 0xFFFF && toByte(static_cast<int>(cp)) != '?'); }

// Appends one byte per character. A byte that does not decode becomes one "?" and is stepped over,
// so the loop always advances.
void AppendCP1252(std::string& out, std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8::Decode(utf8, i, &cp);
    out.push_back(len == 0 ? '?' : toByte(static_cast<int>(cp)));
    i += len == 0 ? 1 : len;
  }
}

std::string ToCP1252(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  AppendCP1252(out, utf8);
  return out;
}

// The result is a view into s and lives no longer than it. With n = 27, 26 letters followed by a
// two-byte character are cut at 26.
std::string_view CutAtBoundary(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t i = 0;
  while (i < s.size()) {
    // A byte that starts no character counts as one.
    const std::size_t len = std::max<std::size_t>(utf8::Decode(s, i), 1);
    if (i + len > n) break;
    i += len;
  }
  return s.substr(0, i);
}

// The first error wins; later ones are dropped.
void PdfWriter::Raise(Error err) {
  if (failed_) return;
  failed_ = true;
  err_ = std::move(err);
}

void PdfWriter::SetMargins(double left, double top, double right) {
  left_ = fin(left), top_ = fin(top), right_ = fin(right);
}

void PdfWriter::SetAutoPageBreak(bool on, double bottomMargin) {
  auto_break_ = on;
  bottom_ = fin(bottomMargin);
}

void PdfWriter::AddPage() {
  if (failed_) return;
  DevAddPage();
  // The device reports failure through Raise, so look again before counting the page.
  if (failed_) return;
  ++pages_;
  x_ = left_, y_ = top_;
  // A page added from inside the hook does not run the hook again, which would recurse without
  // end.
  if (hook_ && !in_hook_) {
    // The hook's colours and font must not leak into the text that continues on the new page.
    const DrawState saved = state_;
    in_hook_ = true;
    hook_(*this);
    in_hook_ = false;
    state_ = saved;
    x_ = left_, y_ = top_;
  }
}

// Pages count from 1 here and from 0 in the device. The position stays as it was, so the caller
// sets it for the page it returns to.
void PdfWriter::SetPage(int n) {
  if (failed_ || n < 1 || n > pages_) return;
  DevSelectPage(n - 1);
}

void PdfWriter::SetXY(double x, double y) { x_ = fin(x), y_ = fin(y); }
// Unlike SetXY, this also returns x to the left margin.
void PdfWriter::SetY(double y) { x_ = left_, y_ = fin(y); }
void PdfWriter::Ln(double h) { x_ = left_, y_ += fin(h); }
void PdfWriter::Ln() { x_ = left_, y_ += last_h_; }

void PdfWriter::SetFillColor(Rgb c) { state_.fill = c; }
void PdfWriter::SetDrawColor(Rgb c) { state_.draw = c; }
void PdfWriter::SetTextColor(Rgb c) { state_.text = c; }
void PdfWriter::SetLineWidth(double mm) { state_.lineWidth = fin(mm); }
void PdfWriter::SetFont(FontStyle style, double sizePt) {
  state_.style = style;
  state_.fontSize = fin(sizePt);
}

// Shapes take absolute coordinates: they neither move the position nor start a new page.
void PdfWriter::FillRect(double x, double y, double w, double h) {
  if (failed_ || pages_ == 0) return;
  DevRect(fin(x), fin(y), fin(w), fin(h));
}

void PdfWriter::FillRoundedRect(double x, double y, double w, double h, double r) {
  if (failed_ || pages_ == 0) return;
  DevRoundedRect(fin(x), fin(y), fin(w), fin(h), fin(r));
}

void PdfWriter::Line(double x1, double y1, double x2, double y2) {
  if (failed_ || pages_ == 0) return;
  DevLine(fin(x1), fin(y1), fin(x2), fin(y2));
}

// Appends to out without clearing it. The length limit is applied first, at a character boundary.
void PdfWriter::resolve(std::string& out, std::string_view utf8) {
  utf8 = CutAtBoundary(utf8, kMaxTextBytes);
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8::Decode(utf8, i, &cp);
    if (len == 0) {
      out.push_back('?');
      ++i;
      continue;
    }
    // Every character is at least as long as its "?": the text never grows.
    if (DrawsCharacter(cp)) {
      out.append(utf8.substr(i, len));
    } else {
      out.push_back('?');
    }
    i += len;
  }
}

// CP1252 is tried first, so that plain text never asks the device for a glyph, which may mean
// loading a font.
bool PdfWriter::DrawsCharacter(char32_t cp) {
  if (InCP1252(cp)) return true;
  // Below U+0100 CP1252 has every printable character; the rest are controls.
  return cp >= 0x100 && DevHasGlyph(cp);
}

void PdfWriter::Cell(double w, double h, std::string_view text, Align align, bool fill, bool nextLine) {
  scratch_.clear();
  resolve(scratch_, text);
  cellResolved(w, h, scratch_, align, fill, nextLine);
}

void PdfWriter::cellResolved(double w, double h, std::string_view cp, Align align, bool fill, bool nextLine) {
  w = fin(w), h = fin(h);
  if (failed_ || pages_ == 0) return;
  // A cell that ends exactly on the break line stays: with a bottom margin of 20 that is 277.
  // Inside the hook no break happens.
  if (auto_break_ && !in_hook_ && y_ + h > kPageHeight - bottom_) {
    // AddPage moves x to the left margin; the cell has to keep its column.
    const double x = x_;
    // The cell's text may live in scratch_, which nothing on this path touches.
    AddPage();
    x_ = x;
    if (failed_) return;
  }
  // Width 0 means as far as the right margin.
  if (w == 0) w = kPageWidth - right_ - x_;
  DevCell(CellBox{x_, y_, w, h, cp, align, fill});
  // Ln() without a height moves down by this much.
  last_h_ = h;
  if (nextLine) {
    x_ = left_, y_ += h;
  } else {
    x_ += w;
  }
}

// Fills each line with as many characters as fit, then goes back to the last space. Only spaces
// are break points: resolve has already turned a newline into "?".
void PdfWriter::MultiCell(double w, double lineHeight, std::string_view text) {
  std::string s;
  resolve(s, text);
  w = fin(w);
  if (w == 0) w = kPageWidth - right_ - x_;
  // The text is set in by the cell margin, so a line loses it on both sides.
  const double room = w - 2 * kCellMargin;
  const double x0 = x_;
  // Neither font kerns here, so a line's width is the sum of its characters'.
  double ascii[128];
  // ASCII widths are measured once per call; other characters are measured as they come.
  for (int b = 0; b < 128; ++b) {
    const char c = static_cast<char>(b);
    ascii[b] = DevTextWidth(std::string_view(&c, 1), state_.style, state_.fontSize);
  }
  // A resolved text is valid UTF-8, so every length is at least 1.
  auto charLen = [&](std::size_t i) { return std::max<std::size_t>(utf8::Decode(s, i), 1); };
  auto charWidth = [&](std::size_t i, std::size_t len) {
    const auto b = static_cast<unsigned char>(s[i]);
    return b < 128 ? ascii[b] : DevTextWidth(std::string_view(s).substr(i, len), state_.style, state_.fontSize);
  };
  // Each cell ends by moving x to the left margin, so the column is set again for every line.
  auto line = [&](std::size_t from, std::size_t to) {
    x_ = x0;
    cellResolved(w, lineHeight, std::string_view(s).substr(from, to - from), Align::kLeft, false, true);
  };
  std::size_t i = 0;
  const std::size_t n = s.size();
  // An empty text still takes up one line's height.
  if (n == 0) line(0, 0);
  while (i < n) {
    std::size_t j = i, lastSpace = std::string::npos;
    double width = 0;
    while (j < n) {
      const std::size_t len = charLen(j);
      width += charWidth(j, len);
      // Stops before the character that overflows, so the text from i up to j fits.
      if (width > room) break;
      if (s[j] == ' ') lastSpace = j;
      j += len;
    }
    if (j >= n) {
      line(i, n);
      break;
    }
    // With room for six equal characters, "aaa bbb" overflows at index 6 and goes back to the
    // space at 3: "aaa" is drawn and the next line starts at 4. A space at i itself does not
    // count, as it would give an empty line.
    if (lastSpace != std::string::npos && lastSpace > i) {
      line(i, lastSpace);
      i = lastSpace + 1;
    } else {
      // One word wider than the line: split it, at least one character a line.
      const std::size_t end = j > i ? j : i + charLen(i);
      line(i, end);
      i = end;
    }
    while (i < n && s[i] == ' ') ++i;
  }
  x_ = left_;
}

// Measures the text as it would be drawn, replacements included, in the current font and without
// cell margins.
double PdfWriter::TextWidth(std::string_view utf8) {
  std::string s;
  resolve(s, utf8);
  return DevTextWidth(s, state_.style, state_.fontSize);
}

Result<std::string> PdfWriter::Output() {
  if (failed_) return pellomar::Fail(err_);
  auto out = DevOutput();
  // Writing the document can raise an error too, and that one takes precedence over the device's
  // own result.
  if (failed_) return pellomar::Fail(err_);
  return out;
}

}  // namespace pellomar::report
