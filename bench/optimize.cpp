// `optimize DIR [--out FILE] [--apply PROJECT]`: DIR read and analysed as
// `analyze` does, then the recommendations generated 1,000 times on that one
// record, the list encoded once cold and then 1,000 times warm, and optionally
// written into a project.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/analyzer.h"
#include "bench/analysis.h"
#include "common/context.h"
#include "common/file.h"
#include "optimizer/optimizer.h"

namespace pellomar::bench {

namespace {

constexpr int kRuns = 1000;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int usage() {
  std::fprintf(stderr, "usage: pellomar-bench optimize DIR [--out FILE] [--apply PROJECT]\n");
  return 2;
}

// The first three count single results, of which one recommendation can give several; refused
// counts whole recommendations whose apply call failed. The four therefore need not add up to the
// length of the list.
struct ApplyFigures {
  std::int64_t applied = 0, present = 0, failed = 0, refused = 0;
  double seconds = 0;
};

// Goes on after a refusal, so one failure does not keep the later recommendations from being
// written. The time includes the messages printed on the way.
ApplyFigures applyAll(const std::string& project, const std::vector<optimizer::Optimization>& list) {
  ApplyFigures f;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& o : list) {
    if (!o.AutoApplyable) continue;
    auto r = optimizer::ApplyOptimization(project, o);
    if (!r) {
      ++f.refused;
      std::fprintf(stderr, "applying %s: %s\n", o.ID.c_str(), r.error().Message().c_str());
      continue;
    }
    for (const auto& x : *r) {
      if (x.Applied) {
        ++f.applied;
      } else if (x.Error == "snippet already present") {
        // Told from a failure by the exact error text, so a change of wording in the optimizer
        // would move these to failed.
        ++f.present;
      } else {
        ++f.failed;
      }
    }
  }
  f.seconds = secondsSince(start);
  return f;
}

}  // namespace

int Optimize(int argc, char** argv) {
  if (argc < 1) return usage();
  std::string out, project;
  bool apply = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A flag given last, without its value, matches neither branch and ends in usage.
    if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (arg == "--apply" && i + 1 < argc) {
      project = argv[++i];
      apply = true;
    } else {
      return usage();
    }
  }
  auto read = ReadAndAnalyse(argv[0]);
  if (!read) return 1;
  const analyzer::Analytics& a = read->analytics;

  const optimizer::OptimizationEngine engine;
  std::optional<std::vector<optimizer::Optimization>> list;
  std::vector<double> times;
  times.reserve(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // Each run replaces the list of the one before, so freeing that one is inside the timed span.
    // The last list is the one encoded and applied below.
    list = engine.Generate(&a);
    times.push_back(secondsSince(start));
  }
  std::sort(times.begin(), times.end());

  const auto start = std::chrono::steady_clock::now();
  // This first encoding has to come before the warm loop, or it would no longer be cold. Its text
  // also goes into the --out file and gives listBytes.
  auto listJson = optimizer::EncodeJson(list);
  const double listEncodeSeconds = secondsSince(start);
  if (!listJson) {
    std::fprintf(stderr, "encoding recommendations: %s\n", listJson.error().Message().c_str());
    return 1;
  }
  // Warm: the list and the allocator as a serving process has them.
  std::vector<double> warm;
  warm.reserve(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    const auto t = std::chrono::steady_clock::now();
    // The text is freed at the end of the iteration, after its time is taken.
    const auto again = optimizer::EncodeJson(list);
    warm.push_back(secondsSince(t));
  }
  std::sort(warm.begin(), warm.end());

  if (!out.empty()) {
    JsonWriter doc;
    doc.BeginObject();
    doc.Key("analytics").Raw(read->json);
    doc.Key("optimizations").Raw(*listJson);
    doc.EndObject();
    auto text = doc.Finish();
    if (!text) {
      std::fprintf(stderr, "encoding %s: %s\n", out.c_str(), text.error().Message().c_str());
      return 1;
    }
    if (auto st = file::WriteFile(out, *text, 0644); !st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      return 1;
    }
  }

  const std::vector<optimizer::Optimization> none;
  // An absent list counts as an empty one here. `none` is a named vector so that both arms are
  // lvalues and recs binds without a copy.
  const auto& recs = list ? *list : none;
  double totalSavings = 0;
  for (const auto& o : recs) totalSavings += o.Savings;
  ApplyFigures applied;
  // Comes after the timing and the --out file, so a failure there returns before the project is
  // touched.
  if (apply) applied = applyAll(project, recs);

  JsonWriter w;
  w.BeginObject();
  WriteAnalyseFigures(w, *read);
  w.Field("recommendations", recs.size());
  w.Field("totalSavingsUsd", totalSavings);
  // With 1,000 sorted times the median is index 500 and the P99 index 990, which leaves nine times
  // after it.
  w.Field("generateSeconds", times[times.size() / 2]);
  w.Field("generateP99Seconds", times[times.size() * 99 / 100]);
  w.Field("listBytes", listJson->size());
  w.Field("listEncodeSeconds", listEncodeSeconds);
  w.Field("listEncodeWarmSeconds", warm[warm.size() / 2]);
  w.Field("listEncodeWarmP99Seconds", warm[warm.size() * 99 / 100]);
  w.Field("listEncodeWarmMaxSeconds", warm.back());
  if (apply) {
    w.Field("applied", applied.applied);
    w.Field("present", applied.present);
    w.Field("failed", applied.failed);
    w.Field("refused", applied.refused);
    w.Field("applySeconds", applied.seconds);
  }
  w.EndObject();
  return PrintLast(w);
}

}  // namespace pellomar::bench
