// `report DIR OUT`: DIR read and analysed as `analyze` does, the provider
// comparison and the recommendations made once, then the dashboard report and
// the static cost report generated 20 times each; the last documents are
// written as OUT/report.pdf and OUT/cost-report.pdf.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analyzer/analyzer.h"
#include "analyzer/compare.h"
#include "bench/analysis.h"
#include "common/context.h"
#include "common/file.h"
#include "common/path.h"
#include "optimizer/optimizer.h"
#include "report/report.h"

namespace pellomar::bench {

namespace {

constexpr int kRuns = 20;

struct Timed {
  std::string bytes;
  double median = 0;  // seconds of one run
};

// Runs make kRuns times; the last document is kept.
Result<Timed> timeRuns(const std::function<Result<std::string>()>& make) {
  Timed t;
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto out = make();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!out) return Fail(out.error());
    t.bytes = std::move(*out);
  }
  std::sort(times.begin(), times.end());
  t.median = times[times.size() / 2];
  return t;
}

// The page count, from one more run into a writer of our own.
int pagesOf(const std::function<Result<std::string>(report::PdfWriter&)>& make) {
  auto doc = report::NewHaruWriter();
  if (!make(*doc)) return 0;
  return doc->PageCount();
}

}  // namespace

int Report(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pellomar-bench report DIR OUT\n");
    return 2;
  }
  const std::string outDir = argv[1];
  auto read = ReadAndAnalyse(argv[0]);
  if (!read) return 1;
  const ClaudeRead& r = read->read;
  const analyzer::Analytics& a = read->analytics;
  const auto comparison = analyzer::CompareProviders(&a, r.sessions);
  const auto opts = optimizer::OptimizationEngine().Generate(&a);

  const SystemClock clock;
  report::PDFReport pdf{&a, comparison ? &*comparison : nullptr, opts ? *opts : std::vector<optimizer::Optimization>{},
                        clock.Now()};

  auto dashboard = timeRuns([&] { return pdf.Generate(); });
  auto cost = timeRuns([&] { return report::GeneratePremiumReportPDF(clock); });
  for (const auto* t : {&dashboard, &cost}) {
    if (!*t) {
      std::fprintf(stderr, "%s\n", t->error().Message().c_str());
      return 1;
    }
  }
  for (const auto& [name, bytes] :
       {std::pair{"report.pdf", &dashboard->bytes}, std::pair{"cost-report.pdf", &cost->bytes}}) {
    if (auto st = file::WriteFile(path::Join({outDir, name}), *bytes, 0644); !st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      return 1;
    }
  }

  JsonWriter w;
  w.BeginObject();
  w.Field("sessions", r.sessions.size());
  w.Field("seconds", dashboard->median);
  w.Field("bytes", dashboard->bytes.size());
  w.Field("pages", pagesOf([&](report::PdfWriter& d) { return pdf.Generate(d); }));
  w.Field("staticSeconds", cost->median);
  w.Field("staticBytes", cost->bytes.size());
  w.Field("staticPages", pagesOf([&](report::PdfWriter& d) { return report::GeneratePremiumReportPDF(clock, d); }));
  w.EndObject();
  return PrintLast(w);
}

}  // namespace pellomar::bench
