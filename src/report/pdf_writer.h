// The drawing layer both reports draw through: millimetres, y from the top
// edge, text cells with an inner margin, wrapped text, the automatic page
// break and a hook that runs on every page opened. The layout lives here once;
// a device below it only paints (libharu for real documents, a recorder in the
// tests). The writer keeps the first device error, draws nothing after it and
// returns it from Output.
//
// Texts come in as UTF-8. A character the core font's CP1252 holds is drawn
// in Helvetica; any other one in the device's Unicode font when that font has
// it; anything else (no such font, a character it lacks, a control character,
// an invalid byte) as one "?", so that nothing is dropped unseen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pellomar::report {

struct Rgb {
  int r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

enum class FontStyle { kRegular, kBold, kItalic };
enum class Align { kLeft, kRight, kCenter };

inline constexpr double kPageWidth = 210;  // A4 portrait, millimetres
inline constexpr double kPageHeight = 297;
inline constexpr double kCellMargin = 1;  // between a cell's edge and its text
inline constexpr double kDefaultLineWidth = 0.2;
// No line of an A4 page shows more; libharu refuses texts above 65,535 bytes.
inline constexpr std::size_t kMaxTextBytes = 1024;

// What a device paints with, held by the writer for the whole document.
struct DrawState {
  Rgb fill, draw, text;
  double lineWidth = kDefaultLineWidth;
  FontStyle style = FontStyle::kRegular;
  double fontSize = 12;  // points
};

// A text cell as the writer resolved it: place and size in millimetres, the
// text cut to kMaxTextBytes and resolved (valid UTF-8 whose every character
// is in CP1252 or drawn by the device's Unicode font).
struct CellBox {
  double x = 0, y = 0, w = 0, h = 0;
  std::string_view text;
  Align align = Align::kLeft;
  bool fill = false;
};

class PdfWriter {
 public:
  virtual ~PdfWriter() = default;

  void SetMargins(double left, double top, double right);
  void SetAutoPageBreak(bool on, double bottomMargin);
  // Opens a page at the end, makes it current, puts the position at the top
  // left margins and runs the page-open hook. Nothing once an error is held.
  void AddPage();
  // Makes page n (from 1) current again; the position is left as it is.
  void SetPage(int n);
  int PageCount() const { return pages_; }
  // Runs after every page opened, the automatic ones included; the colours,
  // line width and font it sets are put back afterwards.
  void SetPageOpenHook(std::function<void(PdfWriter&)> hook) { hook_ = std::move(hook); }

  double GetX() const { return x_; }
  double GetY() const { return y_; }
  void SetXY(double x, double y);
  // Also returns x to the left margin.
  void SetY(double y);
  // Down by h to the left margin.
  void Ln(double h);
  // Down by the height of the last cell to the left margin.
  void Ln();

  void SetFillColor(Rgb c);
  void SetDrawColor(Rgb c);
  void SetTextColor(Rgb c);
  void SetLineWidth(double mm);
  void SetFont(FontStyle style, double sizePt);

  void FillRect(double x, double y, double w, double h);
  // All four corners rounded with radius r.
  void FillRoundedRect(double x, double y, double w, double h, double r);
  void Line(double x1, double y1, double x2, double y2);
  // A width of 0 reaches the right margin. Moves right on the same line, or
  // with nextLine to the left margin below the cell.
  void Cell(double w, double h, std::string_view text, Align align = Align::kLeft, bool fill = false,
            bool nextLine = false);
  // Left-aligned lines from the current position, broken at spaces to fit w
  // less both inner margins; a word longer than a line is split. Afterwards
  // the left margin below the last line.
  void MultiCell(double w, double lineHeight, std::string_view text);

  // Width in millimetres of UTF-8 text in the current font, as drawn.
  double TextWidth(std::string_view utf8);
  // Whether the character is drawn as itself rather than as "?".
  bool DrawsCharacter(char32_t cp);

  bool Failed() const { return failed_; }
  // The finished document; the first error met while drawing comes out here.
  [[nodiscard]] Result<std::string> Output();

 protected:
  // The device. It reads the state it paints with from State() and sets it
  // again on every page it opens or makes current. Each call may fail by
  // calling Raise().
  virtual void DevAddPage() = 0;
  virtual void DevSelectPage(int index) = 0;  // from 0
  virtual void DevRect(double x, double y, double w, double h) = 0;
  virtual void DevRoundedRect(double x, double y, double w, double h, double r) = 0;
  virtual void DevLine(double x1, double y1, double x2, double y2) = 0;
  virtual void DevCell(const CellBox& c) = 0;
  // Width in millimetres of resolved text in the given style.
  virtual double DevTextWidth(std::string_view text, FontStyle style, double sizePt) = 0;
  // Whether the Unicode font has a character that CP1252 lacks.
  virtual bool DevHasGlyph(char32_t cp) = 0;
  virtual Result<std::string> DevOutput() = 0;

  // Keeps the first error; later drawing is dropped.
  void Raise(Error err);
  const DrawState& State() const { return state_; }

 private:
  // The text as drawn, cut to kMaxTextBytes; appended to out.
  void resolve(std::string& out, std::string_view utf8);
  void cellResolved(double w, double h, std::string_view text, Align align, bool fill, bool nextLine);

  DrawState state_;
  double left_ = 10, top_ = 10, right_ = 10, bottom_ = 20;
  bool auto_break_ = true;
  double x_ = 10, y_ = 10, last_h_ = 0;
  int pages_ = 0;
  bool in_hook_ = false;
  std::function<void(PdfWriter&)> hook_;
  bool failed_ = false;
  Error err_;
  std::string scratch_;
};

// A TrueType font file; index picks the face of a collection (.ttc), -1 for
// a single font (.ttf).
struct FontFile {
  std::string path;
  int index = -1;
};
// Where Debian's packages put the Unicode fonts the writer can use, in the
// order tried: WenQuanYi Micro Hei (Latin, Cyrillic, Greek, CJK, Hangul) from
// fonts-wqy-microhei, then Droid Sans Fallback (CJK only).
const std::vector<FontFile>& DefaultUnicodeFonts();

// A writer over libharu: A4 portrait, Helvetica in WinAnsiEncoding, output
// into memory with libharu's default compression and document information.
// Text Helvetica cannot draw goes to the first of unicodeFonts that loads,
// embedded as a subset (compressed) and only once such text is met.
std::unique_ptr<PdfWriter> NewHaruWriter();
std::unique_ptr<PdfWriter> NewHaruWriter(std::vector<FontFile> unicodeFonts);

// Whether CP1252 has the character as a printable byte.
bool InCP1252(char32_t cp);
// UTF-8 to the core font's CP1252 bytes: every character CP1252 has as its
// byte, anything else (other scripts, emoji, control characters, invalid
// bytes) as one "?" per character.
void AppendCP1252(std::string& out, std::string_view utf8);
std::string ToCP1252(std::string_view utf8);
// The longest prefix of at most n bytes that ends on a character boundary
// (an invalid byte counts as a character of its own).
std::string_view CutAtBoundary(std::string_view s, std::size_t n);

}  // namespace pellomar::report
