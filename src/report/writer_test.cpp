#include <cmath>
#include <iterator>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "common/strings.h"
#include "common/testing/status.h"
#include "report/pdf_writer.h"
#include "report/testing/pdf.h"

namespace pellomar::report {
namespace {

using testing::OpKind;
using testing::RecordingWriter;

TEST(ToCP1252, Characters) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"plain ASCII ~!", "plain ASCII ~!"},
      {"Caf\xC3\xA9 Zo\xC3\xAB", "Caf\xE9 Zo\xEB"},
      {"\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D \xE2\x80\x93 \xE2\x80\x94 \xE2\x80\xA6",
       "\x80 \x93q\x94 \x96 \x97 \x85"},
      {"\xC5\x93\xC5\xB8", "\x9C\x9F"},    // the other CP1252 letters
      {"\xE6\xBC\xA2\xE5\xAD\x97", "??"},  // one "?" per character of another script
      {"a\xF0\x9F\x98\x80z", "a?z"},       // emoji
      {"tab\there\x7F", "tab?here?"},      // control characters
      {"x\xFF\xC3y\xE2\x82", "x??y??"},    // invalid bytes, a cut sequence
      {"\xED\xA0\x80", "???"},             // a surrogate is no character
      {"\xC2\x81", "?"},                   // U+0081: no CP1252 byte
  };
  for (const auto& c : cases) EXPECT_EQ(ToCP1252(c.in), c.want) << c.in;
}

TEST(CutAtBoundary, NeverSplitsACharacter) {
  EXPECT_EQ(CutAtBoundary("abc", 5), "abc");
  EXPECT_EQ(CutAtBoundary("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(CutAtBoundary("ab\xC3\xA9", 4), "ab\xC3\xA9");
  EXPECT_EQ(CutAtBoundary("a\xF0\x9F\x98\x80", 4), "a");
  EXPECT_EQ(CutAtBoundary("a\xFF\xFF", 2), "a\xFF");  // an invalid byte stands alone
}

// A writer set up as the dashboard report sets it.
void setUp(PdfWriter& w, bool autoBreak = true) {
  w.SetAutoPageBreak(autoBreak, 20);
  w.SetMargins(15, 15, 15);
  w.AddPage();
}

TEST(PdfWriter, CellsMoveThePosition) {
  RecordingWriter w;
  setUp(w);
  w.SetXY(130, 10);
  w.Cell(0, 6, "right", Align::kRight);
  ASSERT_EQ(w.ops.size(), 1u);
  EXPECT_DOUBLE_EQ(w.ops[0].w, 65);  // a width of 0 reaches x 195
  EXPECT_DOUBLE_EQ(w.GetX(), 195);
  w.SetXY(40, 50);
  w.Cell(20, 7, "a", Align::kLeft, false, true);
  EXPECT_DOUBLE_EQ(w.GetX(), 15);
  EXPECT_DOUBLE_EQ(w.GetY(), 57);
  w.Cell(10, 4, "b");
  w.Ln();
  EXPECT_DOUBLE_EQ(w.GetY(), 61);
  w.Ln(3);
  EXPECT_DOUBLE_EQ(w.GetY(), 64);
  w.SetY(100);
  EXPECT_DOUBLE_EQ(w.GetX(), 15);
}

TEST(PdfWriter, AutomaticBreakOnlyForTextCells) {
  struct Case {
    const char* name;
    double y, h;
    bool autoBreak;
    int wantPages;
  };
  const Case cases[] = {
      {"ends on the line", 270, 7, true, 1},
      {"passes the line", 270.5, 7, true, 2},
      {"switched off", 275, 7, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    setUp(w, c.autoBreak);
    w.SetXY(40, c.y);
    w.Cell(30, c.h, "x");
    EXPECT_EQ(w.PageCount(), c.wantPages);
    const auto& cell = w.ops.back();
    EXPECT_EQ(cell.page, c.wantPages);
    EXPECT_DOUBLE_EQ(cell.x, 40);  // the new page keeps x
    EXPECT_DOUBLE_EQ(cell.y, c.wantPages == 2 ? 15 : c.y);
  }
  RecordingWriter w;
  setUp(w);
  w.SetFillColor({1, 2, 3});
  w.FillRect(15, 270, 10, 20);
  w.FillRoundedRect(15, 280, 10, 10, 2);
  w.Line(15, 290, 100, 290);
  EXPECT_EQ(w.PageCount(), 1);
}

TEST(PdfWriter, PageOpenHookRunsOnEveryPageAndKeepsTheState) {
  RecordingWriter w;
  int calls = 0;
  w.SetPageOpenHook([&](PdfWriter& d) {
    ++calls;
    d.SetFillColor({9, 9, 9});
    d.FillRect(0, 0, 210, 297);
  });
  setUp(w);
  w.SetFillColor({1, 1, 1});
  w.SetXY(15, 275);
  w.Cell(20, 6, "breaks", Align::kLeft, true);
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(w.ops.size(), 3u);
  EXPECT_EQ(w.ops[1].page, 2);
  EXPECT_EQ(w.ops[1].kind, OpKind::kRect);   // the background first
  EXPECT_EQ(w.ops[2].fill, (Rgb{1, 1, 1}));  // the cell keeps its own fill
}

TEST(PdfWriter, LineWidthOnEveryPage) {
  RecordingWriter w;
  setUp(w);
  w.SetXY(15, 275);
  w.Cell(20, 6, "automatic break");
  w.AddPage();
  w.SetPage(1);
  w.Line(15, 282, 195, 282);
  ASSERT_EQ(w.lineWidthOnEntry.size(), 4u);
  for (double lw : w.lineWidthOnEntry) EXPECT_DOUBLE_EQ(lw, 0.2);
  EXPECT_DOUBLE_EQ(w.ops.back().lineWidth, 0.2);
  EXPECT_EQ(w.ops.back().page, 1);
}

TEST(PdfWriter, NonFiniteBecomesZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  RecordingWriter w;
  setUp(w);
  w.FillRect(nan, 10, inf, -inf);
  w.FillRoundedRect(10, nan, 5, 5, nan);
  w.Line(nan, 1, 2, inf);
  w.SetXY(nan, nan);
  w.Cell(nan, nan, "x");
  for (const auto& op : w.ops) {
    for (double v : {op.x, op.y, op.w, op.h, op.x2, op.y2, op.r}) EXPECT_TRUE(std::isfinite(v));
  }
  EXPECT_DOUBLE_EQ(w.ops[0].x, 0);
  EXPECT_DOUBLE_EQ(w.ops[0].w, 0);
}

TEST(PdfWriter, LongTextsAreCutAtACharacterBoundary) {
  RecordingWriter w;
  setUp(w);
  std::string s(1023, 'a');
  s += "\xC3\xA9tail";  // the two-byte character straddles byte 1024
  w.Cell(20, 5, s);
  EXPECT_EQ(w.ops.back().text, std::string(1023, 'a'));
  w.Cell(20, 5, std::string(100000, 'b'));
  EXPECT_EQ(w.ops.back().text.size(), kMaxTextBytes);
}

TEST(PdfWriter, WrappedText) {
  RecordingWriter w;
  setUp(w);
  w.SetFont(FontStyle::kRegular, 8);
  w.SetXY(22, 100);
  const std::string word = "supercalifragilistic";
  std::string text;
  for (int i = 0; i < 20; ++i) text += word + " ";
  text += std::string(200, 'x');  // longer than a line
  w.MultiCell(60, 4, text);
  const auto lines = w.cells();
  ASSERT_GT(lines.size(), 5u);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    EXPECT_DOUBLE_EQ(l.x, 22);
    EXPECT_DOUBLE_EQ(l.y, 100 + 4.0 * static_cast<double>(i));
    EXPECT_LE(w.TextWidth(l.text), 58 + 1e-9) << l.text;
    EXPECT_FALSE(l.text.empty());
    EXPECT_NE(l.text.front(), ' ');
    joined += l.text;
  }
  EXPECT_EQ(ReplaceAll(joined, " ", ""), ReplaceAll(text, " ", ""));  // nothing lost
  EXPECT_EQ(lines[0].text, word + " " + word);                        // broken at a space
  EXPECT_DOUBLE_EQ(w.GetX(), 15);
  EXPECT_DOUBLE_EQ(w.GetY(), 100 + 4.0 * static_cast<double>(lines.size()));
}

TEST(PdfWriter, FailsAtOutputWithTheDevicesError) {
  RecordingWriter w(true);
  setUp(w);
  auto out = w.Output();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "disk full");
}

// The content streams of the pages, uncompressed by libharu's default. Found
// by hand: std::regex recurses per byte and overflows on an embedded font.
std::vector<std::string> contentStreams(const std::string& pdf) {
  std::vector<std::string> out;
  for (std::size_t at = pdf.find("stream"); at != std::string::npos; at = pdf.find("stream", at)) {
    std::size_t body = at + 6;
    if (pdf.compare(body, 2, "\r\n") == 0)
      body += 2;
    else if (pdf.compare(body, 1, "\n") == 0)
      body += 1;
    else {
      at = body;  // "endstream" itself
      continue;
    }
    const std::size_t end = pdf.find("endstream", body);
    if (end == std::string::npos) break;
    const std::string text = pdf.substr(body, end - body);
    // The font's streams are binary: a page's holds no NUL byte.
    const bool page = text.find('\0') == std::string::npos;
    if (page && (Contains(text, " re\n") || Contains(text, " l\n") || Contains(text, "Tj"))) out.push_back(text);
    at = end + 9;
  }
  return out;
}

TEST(HaruWriter, RealDocument) {
  const pellomar::testing::TempDir dir("pellomar-pdf");
  auto w = NewHaruWriter();
  setUp(*w);
  w->SetFont(FontStyle::kBold, 10);
  w->SetXY(130, 10);
  w->Cell(0, 6, "Right edge", Align::kRight);
  w->SetXY(15, 40);
  w->Cell(180, 6, "Centred words", Align::kCenter);
  w->SetFont(FontStyle::kRegular, 9);
  w->SetXY(15, 60);
  w->Cell(100, 6, "Caf\xC3\xA9 \xE2\x82\xAC \xE6\xBC\xA2 (a) \\ b)");
  w->SetXY(15, 274);
  w->Cell(100, 6, "Second page");
  w->Line(15, 100, 195, 100);
  w->SetPage(1);
  w->Line(15, 120, 195, 120);
  auto out = w->Output();
  ASSERT_OK(out);
  const auto facts = testing::checkedPdf(dir, "writer.pdf", *out);
  EXPECT_EQ(facts.pages, 2);
  const std::string path = testing::writeTemp(dir, "writer.pdf", *out);
  EXPECT_NE(testing::pageText(path, 1).find("Caf\xC3\xA9 \xE2\x82\xAC \xE6\xBC\xA2 (a) \\ b)"), std::string::npos);
  EXPECT_NE(testing::pageText(path, 2).find("Second page"), std::string::npos);

  const double pt = 72 / 25.4;
  std::map<std::string, testing::Word> at;
  for (const auto& word : testing::words(path)) at[word.text] = word;
  ASSERT_TRUE(at.count("edge") && at.count("Centred") && at.count("words") && at.count("Second"));
  EXPECT_NEAR(at["edge"].xMax, (195 - 1) * pt, 0.5);  // right inside the margin
  EXPECT_NEAR((at["Centred"].xMin + at["words"].xMax) / 2, 105 * pt, 0.5);
  EXPECT_EQ(at["Second"].page, 2);
  // The cell moved whole to the top margin: 15 to 21 on the new page.
  EXPECT_GE(at["Second"].yMin, 15 * pt);
  EXPECT_LE(at["Second"].yMax, 21 * pt);
  // libharu starts each page at a line width of 1 pt: every page's stream
  // sets 0.2 mm before it strokes.
  const auto streams = contentStreams(*out);
  ASSERT_EQ(streams.size(), 2u);
  for (const auto& s : streams) {
    const auto stroke = s.find("\nS\n");
    if (stroke == std::string::npos) continue;
    const auto width = s.find("0.56693 w");
    EXPECT_LT(width, stroke) << s.substr(0, 200);
  }
}

TEST(HaruWriter, FirstErrorStopsTheDrawing) {
  auto w = NewHaruWriter();
  setUp(*w);
  w->SetLineWidth(-1);  // libharu refuses a negative width
  w->Line(15, 20, 100, 20);
  ASSERT_TRUE(w->Failed());
  w->AddPage();
  EXPECT_EQ(w->PageCount(), 1);
  auto out = w->Output();
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(HasPrefix(out.error().Message(), "libharu error 0x")) << out.error().Message();
}

// Names as the tools write them: Chinese, Japanese, Korean, Cyrillic, and an
// emoji no font here has.
const char* const kChinese =
    "\xE6\x88\x91\xE8\xA6\x81\xE5\x81\x9A\xE4\xB8\x80\xE4\xB8\xAA"
    "mcp server";  // 我要做一个mcp server
const char* const kJapanese =
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x97\xE3\x83\xAD"
    "\xE3\x82\xB8\xE3\x82\xA7\xE3\x82\xAF\xE3\x83\x88";  // 日本語のプロジェクト
const char* const kKorean =
    "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xED\x94\x84\xEB\xA1\x9C\xEC\xA0\x9D"
    "\xED\x8A\xB8";                                                                         // 한국어 프로젝트
const char* const kCyrillic = "\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB5\xD0\xBA\xD1\x82 \xD0\x96";  // Проект Ж
const char* const kEmoji = "rocket \xF0\x9F\x9A\x80 launch";                                // rocket 🚀 launch

TEST(PdfWriter, CharactersTheUnicodeFontHasAreKept) {
  RecordingWriter w;
  setUp(w);
  for (const char* t : {kChinese, kJapanese, kKorean, kCyrillic}) {
    w.Cell(100, 6, t);
    EXPECT_EQ(w.ops.back().text, t);
    EXPECT_GT(w.TextWidth(t), 0);
  }
  w.Cell(100, 6, kEmoji);
  EXPECT_EQ(w.ops.back().text, "rocket ? launch");
  w.Cell(100, 6, "\xD0\x96\x07\xFF\xE2\x80");  // Ж, a control character, invalid and cut bytes
  EXPECT_EQ(w.ops.back().text, "\xD0\x96????");
}

TEST(PdfWriter, WrapsTextWithoutSpacesBetweenCharacters) {
  RecordingWriter w;
  setUp(w);
  w.SetFont(FontStyle::kRegular, 9);
  std::string text;
  for (int i = 0; i < 12; ++i) text += kJapanese;
  w.SetXY(15, 50);
  w.MultiCell(40, 4, text);
  const auto lines = w.cells();
  ASSERT_GT(lines.size(), 2u);
  std::string joined;
  for (const auto& l : lines) {
    EXPECT_LE(w.TextWidth(l.text), 38 + 1e-9) << l.text;
    // Each character of the text is three bytes: a cut inside one would read as more "?".
    EXPECT_EQ(ToCP1252(l.text).size() * 3, l.text.size()) << "cut inside a character";
    joined += l.text;
  }
  EXPECT_EQ(joined, text);
}

// One character a box of 20 mm at 36 points: a glyph left out of the embedded
// subset leaves its box blank, while pdftotext still reads the character.
TEST(HaruWriter, DrawsTextBeyondTheCoreFont) {
  const pellomar::testing::TempDir dir("pellomar-pdf");
  auto w = NewHaruWriter();
  setUp(*w);
  w->SetFont(FontStyle::kRegular, 11);
  const char* const lines[] = {kChinese, kJapanese, kKorean, kCyrillic, kEmoji, "Caf\xC3\xA9 plain"};
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    w->SetXY(15, 20 + 8 * static_cast<double>(i));
    w->Cell(180, 6, lines[i]);
  }
  // Composite glyphs whose parts lie past glyph 32,767, simple ones, Hangul,
  // Cyrillic, and the emoji's "?".
  const char* const glyphs[] = {"\xE8\xA6\x81", "\xE8\xAA\x9E", "\xE6\x88\x91", "\xED\x95\x9C",
                                "\xEC\x96\xB4", "\xD0\x9F",     "\xD0\x96",     "\xF0\x9F\x9A\x80"};
  w->SetFont(FontStyle::kRegular, 36);
  for (std::size_t i = 0; i < std::size(glyphs); ++i) {
    w->SetXY(15 + 22 * static_cast<double>(i), 100);
    w->Cell(20, 20, glyphs[i], Align::kCenter);
  }
  auto out = w->Output();
  ASSERT_OK(out);
  testing::checkedPdf(dir, "scripts.pdf", *out);
  const std::string path = testing::writeTemp(dir, "scripts.pdf", *out);
  const std::string text = testing::pageText(path, 1);
  for (const char* want : {kChinese, kJapanese, kKorean, kCyrillic, "rocket ? launch", "Caf\xC3\xA9 plain"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
  const testing::Pixmap px = testing::renderPage(path, 1, 72);
  ASSERT_GT(px.width, 0);
  for (std::size_t i = 0; i < std::size(glyphs); ++i) {
    EXPECT_GT(px.darkPixels(15 + 22 * static_cast<double>(i), 100, 20, 20), 40) << "no ink for " << glyphs[i];
  }
  EXPECT_EQ(px.darkPixels(15, 125, 180, 20), 0);  // and none where nothing is drawn
  // Only the glyphs drawn are embedded: the whole font is over 5 MB.
  EXPECT_LT(out->size(), 1'000'000u);
}

TEST(HaruWriter, WithoutAUnicodeFontOtherTextBecomesQuestionMarks) {
  const pellomar::testing::TempDir dir("pellomar-pdf");
  const std::string notAFont = testing::writeTemp(dir, "not-a-font.ttf", std::string(4096, 'x'));
  const std::vector<FontFile> lists[] = {{}, {{"/nonexistent/font.ttf", -1}}, {{notAFont, -1}}, {{notAFont, 0}}};
  for (const auto& fonts : lists) {
    SCOPED_TRACE(fonts.empty() ? "no font" : fonts[0].path);
    auto w = NewHaruWriter(fonts);
    setUp(*w);
    w->SetFont(FontStyle::kRegular, 11);
    w->Cell(180, 6, std::string(kCyrillic) + " / " + kChinese);
    EXPECT_FALSE(w->DrawsCharacter(U'\u0416'));
    EXPECT_TRUE(w->DrawsCharacter(U'\u20AC'));  // the euro is CP1252's
    auto out = w->Output();
    ASSERT_OK(out);
    const std::string path = testing::writeTemp(dir, "no-font.pdf", *out);
    EXPECT_NE(testing::pageText(path, 1).find("?????? ? / ?????mcp server"), std::string::npos);
    EXPECT_LT(out->size(), 10'000u);  // no font embedded
  }
}

}  // namespace
}  // namespace pellomar::report
