// The routes that package the analysis for taking away: the JSON download,
// the PDF report, the headline snapshot and the monthly summary. Each answer
// is built whole before its status goes out.
#pragma once

#include <cstdint>
#include <string>

#include "analyzer/analytics.h"
#include "api/analytics_store.h"
#include "common/error.h"
#include "common/time.h"
#include "server/request.h"

namespace pellomar {
class JsonWriter;
}

namespace pellomar::api {

// The monthly summary: headline figures, a personality and a text to share.
// Money is rounded to cents (halves away from zero); the cache hit rate is not.
struct WrappedSummary {
  std::string Period;  // "March 2026", the month of the summary in local time
  double TotalCost = 0;
  std::int64_t TotalSessions = 0;
  std::int64_t TotalMessages = 0;
  std::string TopModel;
  double TopModelCost = 0;
  std::string TopProject;  // the base name of the top project
  double TopProjectCost = 0;
  int MostActiveHour = 0;  // the earliest of the busiest hours; 0 without activity
  double CostPerDay = 0;
  double CacheHitRate = 0;
  std::int64_t ProviderCount = 0;
  std::string TopProvider;
  std::string Personality;
  std::string ShareText;
};

// The summary of an analysis and the sessions it was made of, for the month
// in which `now` falls (in its own offset).
WrappedSummary BuildWrapped(const analyzer::Analytics& a, const AnalyticsStore::Sessions& sessions, const Instant& now);
void WriteJson(JsonWriter& w, const WrappedSummary& s);

// GET "/export": everything the dashboard knows, as a download.
void handleExport(AnalyticsStore& store, server::ResponseWriter& w, server::ServerRequest& r);
// GET "/export/pdf": the PDF report, laid out before anything is written.
void handleExportPDF(AnalyticsStore& store, server::ResponseWriter& w, server::ServerRequest& r);
// GET "/snapshot": the headline figures, the top three models and five projects.
void handleSnapshot(AnalyticsStore& store, server::ResponseWriter& w, server::ServerRequest& r);
// GET "/wrapped": the WrappedSummary of the stored analysis.
void handleWrapped(AnalyticsStore& store, server::ResponseWriter& w, server::ServerRequest& r);

// The PDF route's answer from the layout's outcome: the document as a
// download named by the local day of `now`, or 500 "failed to generate PDF"
// with nothing of a document.
void WritePDF(server::ResponseWriter& w, const Result<std::string>& pdf, const Instant& now);

}  // namespace pellomar::api
