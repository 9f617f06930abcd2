// Small drawing shorthands both reports use.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "report/pdf_writer.h"

namespace pellomar::report {

inline void font(PdfWriter& pdf, FontStyle style, double size, Rgb color) {
  pdf.SetFont(style, size);
  pdf.SetTextColor(color);
}

inline void fillRect(PdfWriter& pdf, double x, double y, double w, double h, Rgb color) {
  pdf.SetFillColor(color);
  pdf.FillRect(x, y, w, h);
}

inline void fillRounded(PdfWriter& pdf, double x, double y, double w, double h, double r, Rgb color) {
  pdf.SetFillColor(color);
  pdf.FillRoundedRect(x, y, w, h, r);
}

inline void line(PdfWriter& pdf, double x1, double y1, double x2, double y2, Rgb color) {
  pdf.SetDrawColor(color);
  pdf.Line(x1, y1, x2, y2);
}

// A text cell at a place of its own, staying on its line.
inline void cellAt(PdfWriter& pdf, double x, double y, double w, double h, std::string_view text,
                   Align align = Align::kLeft) {
  pdf.SetXY(x, y);
  pdf.Cell(w, h, text, align);
}

// An absent list reads as an empty one.
template <typename T>
const std::vector<T>& listOf(const std::optional<std::vector<T>>& o) {
  static const std::vector<T> kNone;
  return o ? *o : kNone;
}

}  // namespace pellomar::report
