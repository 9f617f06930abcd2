// The two PDF documents: the dashboard's report of one analysis, and the
// static cost report whose texts and figures are built in. Both draw only
// through PdfWriter and come back as bytes held in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/analytics.h"
#include "analyzer/compare.h"
#include "common/error.h"
#include "common/time.h"
#include "optimizer/optimizer.h"
#include "report/pdf_writer.h"

namespace pellomar::report {

// The colours both reports share.
struct Palette {
  Rgb bg, card, cardAlt, border, accent, accentLight, yellow, green, amber, red, text, textMuted, textDim, white;
};
Palette siteColors();

// One KPI card; sub may be empty.
struct kpi {
  std::string label, value, sub;
  Rgb color;
};

// The input of one dashboard report. The records are only read.
struct PDFReport {
  const analyzer::Analytics* Analytics = nullptr;  // always present
  const analyzer::ProviderComparison* Comparison = nullptr;
  std::vector<optimizer::Optimization> Optimizations;
  Instant GeneratedAt;  // printed in its own offset

  // "generating PDF: <cause>" when the writer fails at output.
  [[nodiscard]] Result<std::string> Generate() const;
  // The same into a fresh writer of the caller's (the tests' recorder).
  [[nodiscard]] Result<std::string> Generate(PdfWriter& doc) const;
};

// The static cost report, dated by the clock's local day.
[[nodiscard]] Result<std::string> GeneratePremiumReportPDF();
[[nodiscard]] Result<std::string> GeneratePremiumReportPDF(const Clock& clock);
[[nodiscard]] Result<std::string> GeneratePremiumReportPDF(const Clock& clock, PdfWriter& doc);

// 999, 1.0K, 1.5M, 2.5B; negative counts as whole numbers.
std::string formatTokens(std::int64_t n);
// A text longer than n bytes becomes its first n - 3 bytes, cut back to a
// character boundary, and "..."; never longer than n bytes.
std::string truncate(std::string_view s, std::size_t n);

// "March 5, 2025" in the instant's own offset, English month names.
std::string LongDate(const Instant& t);
// The host of the build's public base URL, shown in the footers.
std::string PublicHost();

}  // namespace pellomar::report
