/*
 * Turns the stored analysis into HTTP answers: a JSON download, a PDF download, a headline
 * snapshot and a monthly summary. A handler first makes the store load its data and stops if
 * ensureData has already answered with an error. It then takes hold of the stored values once and
 * goes back to the store only for the time. JSON answers are put together in one JsonWriter, while
 * the PDF is laid out in memory and handed to WritePDF. BuildWrapped and WritePDF take plain
 * values instead of the store, so both can be called without a server.
 */
#include "api/export_routes.h"

#include <cmath>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "analyzer/compare.h"
#include "api/local_api.h"
#include "common/json_writer.h"
#include "common/path.h"
#include "common/strings.h"
#include "optimizer/optimizer.h"
#include "report/report.h"

namespace pellomar::api {

namespace {

constexpr std::string_view kLoadFailed = "failed to load analytics";
constexpr std::string_view kNoAnalytics = "analytics data not available";

// Halves away from zero, as std::round does.
double cents(double usd) { return std::round(usd * 100) / 100; }

// Times the handlers write themselves: UTC, whole seconds.
std::string utcSeconds(const Instant& t) { return FormatRFC3339(Instant::FromUnix(t.Unix(), 0, 0)); }

// A session without a provider counts as "claude", so both spellings fall under one key when
// BuildWrapped counts them. The view may point into the session, which must outlive it.
std::string_view providerName(const parser::Session& s) {
  return s.Provider.empty() ? std::string_view("claude") : std::string_view(s.Provider);
}

// A project name may come from either platform's readers.
std::string projectBase(std::string name) {
  // Backslashes become slashes before the split, so "C:\src\tool" gives "tool". The rule holds on
  // each platform, so a POSIX name "a\b" is cut to "b" as well.
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return path::Base(name);
}

// The first rule that matches wins, so their order is part of the result: 101 sessions with a hit
// rate of 0.6 give "The Optimizer", not "The Power User". BuildWrapped must have filled the
// figures read here before it calls this.
std::string personality(const WrappedSummary& s, const analyzer::Analytics& a) {
  if (s.CacheHitRate > 0.5) return "The Optimizer";
  if (s.TotalSessions > 100) return "The Power User";
  if (s.MostActiveHour >= 20) return "The Night Owl";
  // Without activity the busiest hour is 0, so an empty analysis ends here.
  if (s.MostActiveHour <= 7) return "The Early Bird";
  if (s.ProviderCount >= 3) return "The Multi-Tool Master";
  // The test for sessions keeps the share from dividing by zero. The bound is strict: 7 of 10
  // sessions in the top project fall short, 8 of 10 pass.
  if (a.TopProjects && !a.TopProjects->empty() && a.TotalSessions > 0 &&
      static_cast<double>(a.TopProjects->front().Sessions) / static_cast<double>(a.TotalSessions) > 0.7) {
    return "The Focused Builder";
  }
  return "The AI Developer";
}

// Reads the month in the offset that `now` carries, so a caller who wants the local month converts
// first.
std::string period(const Instant& now) {
  static constexpr const char* kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                              "July",    "August",   "September", "October", "November", "December"};
  const CivilTime c = now.Civil();
  return sprintf("%s %04d", kMonths[c.month - 1], c.year);
}

// Answers the common failure when the analysis cannot be had; true when it can.
bool ensureData(AnalyticsStore& store, server::ResponseWriter& w, server::ServerRequest& r) {
  // The client gets the fixed text, while the cause goes to WriteError separately. After a false
  // result the answer is already written and the caller must return.
  if (auto st = store.EnsureData(r.ctx); !st) {
    WriteError(w, 500, kLoadFailed, &st.error());
    return false;
  }
  return true;
}

// Writes up to n entries in list order. An absent list still gives [], never null, so clients can
// loop over it directly.
template <typename T, typename Entry>
void writeTop(JsonWriter& j, const std::optional<std::vector<T>>& list, std::size_t n, Entry entry) {
  j.BeginArray();
  if (list) {
    for (std::size_t i = 0; i < list->size() && i < n; ++i) entry((*list)[i]);
  }
  j.EndArray();
}

}  // namespace

// Costs and totals come from the analysis, providers from the sessions. Absent lists leave their
// fields at the defaults. The personality follows the figures it reads, and the share text follows
// the personality it quotes.
WrappedSummary BuildWrapped(const analyzer::Analytics& a, const AnalyticsStore::Sessions& sessions,
                            const Instant& now) {
  WrappedSummary s;
  s.Period = period(now);
  // Kept unrounded for the daily average, so that is rounded only once: 2.6 cents over two days
  // gives 0.01, where half of the rounded 0.03 would give 0.02.
  const double total = a.CostEstimate.TotalUSD;
  s.TotalCost = cents(total);
  s.TotalSessions = a.TotalSessions;
  s.TotalMessages = a.TotalMessages;
  // The first entry is taken as the top one without a search, so this relies on the order of the
  // list.
  if (a.ModelBreakdown && !a.ModelBreakdown->empty()) {
    s.TopModel = a.ModelBreakdown->front().Model;
    s.TopModelCost = cents(a.ModelBreakdown->front().Cost);
  }
  if (a.TopProjects && !a.TopProjects->empty()) {
    s.TopProject = projectBase(a.TopProjects->front().Project);
    s.TopProjectCost = cents(a.TopProjects->front().Cost);
  }
  std::size_t busiest = 0;  // strictly more: a tie keeps the earlier hour
  for (std::size_t h = 1; h < a.HourlyDistribution.size(); ++h) {
    if (a.HourlyDistribution[h] > a.HourlyDistribution[busiest]) busiest = h;
  }
  s.MostActiveHour = static_cast<int>(busiest);
  // The average runs over the days listed in DailyUsage, not over the days of the calendar month,
  // and stays 0 when none is listed.
  if (a.DailyUsage && !a.DailyUsage->empty()) s.CostPerDay = cents(total / static_cast<double>(a.DailyUsage->size()));
  s.CacheHitRate = a.ContextEfficiency.AvgCacheHitRate;

  // Ties for the top provider go to the first name in byte order, so the
  // answer does not change between two identical requests.
  std::map<std::string_view, std::int64_t> byProvider;
  // The keys are views into `sessions`, which outlives the map, so no name is copied here.
  for (const auto& session : sessions) ++byProvider[providerName(session)];
  s.ProviderCount = static_cast<std::int64_t>(byProvider.size());
  std::int64_t most = 0;
  for (const auto& [name, count] : byProvider) {
    // With claude and cursor at two sessions each, claude comes first and the equal count does not
    // replace it. Without sessions the name stays empty.
    if (count > most) {
      most = count;
      s.TopProvider = std::string(name);
    }
  }

  s.Personality = personality(s, a);
  // Quotes the rounded cost, so the sentence and totalCost show the same amount.
  s.ShareText = sprintf("I spent $%.2f on AI coding tools this month. My personality: %s. Track yours free → %s",
                        s.TotalCost, s.Personality, report::PublicHost()) +
                " #Pellomar #AICoding";
  return s;
}

void WriteJson(JsonWriter& w, const WrappedSummary& s) {
  w.BeginObject()
      .Field("period", s.Period)
      .Field("totalCost", s.TotalCost)
      .Field("totalSessions", s.TotalSessions)
      .Field("totalMessages", s.TotalMessages)
      .Field("topModel", s.TopModel)
      .Field("topModelCost", s.TopModelCost)
      .Field("topProject", s.TopProject)
      .Field("topProjectCost", s.TopProjectCost)
      .Field("mostActiveHour", s.MostActiveHour)
      .Field("costPerDay", s.CostPerDay)
      .Field("cacheHitRate", s.CacheHitRate)
      .Field("providerCount", s.ProviderCount)
      .Field("topProvider", s.TopProvider)
      .Field("personality", s.Personality)
      .Field("shareText", s.ShareText)
      .EndObject();
}

void handleExport(AnalyticsStore& store, server::ResponseWriter& w, server::ServerRequest& r) {
  if (!ensureData(store, w, r)) return;
  // The stored values are never changed in place, so holding them is as
  // good as holding the lock, and a refresh need not wait for the encoding.
  const AnalyticsStore::Snapshot snap = store.Current();
  JsonWriter j;
  j.BeginObject().Key("analytics");
  if (snap.analytics) {
    analyzer::WriteJson(j, *snap.analytics);
  } else {
    j.Null();
  }
  j.Field("exportedAt", utcSeconds(store.Now())).Key("optimizations");
  // An empty list is written as null, the same as an absent one.
  if (snap.optimizations && !snap.optimizations->empty()) {
    j.BeginArray();
    for (const auto& o : *snap.optimizations) optimizer::WriteJson(j, o);
    j.EndArray();
  } else {
    j.Null();
  }
  j.Field("sessionCount", snap.sessions ? snap.sessions->size() : std::size_t{0}).EndObject();
  // Finished before the download header is set, because that header depends on the outcome. The
  // body is moved away only after the test.
  Result<std::string> body = j.Finish();
  // A failed encoding answers 500, which is no download.
  if (body) w.Set("Content-Disposition", "attachment; filename=pellomar-export.json");
  WriteJSON(w, 200, std::move(body));
}

void handleExportPDF(AnalyticsStore& store, server::ResponseWriter& w, server::ServerRequest& r) {
  if (!ensureData(store, w, r)) return;
  const AnalyticsStore::Snapshot snap = store.Current();
  if (!snap.analytics) return WriteError(w, 503, kNoAnalytics);
  // A named empty list lets the conditional below yield a reference. A temporary in its place
  // would make it copy the stored sessions.
  static const AnalyticsStore::Sessions kNone;
  const std::optional<analyzer::ProviderComparison> comparison =
      analyzer::CompareProviders(snap.analytics.get(), snap.sessions ? *snap.sessions : kNone);
  // One reading of the clock serves both the report and the file name, so the two cannot fall on
  // different days around midnight.
  const Instant now = store.Now().Local();
  report::PDFReport doc;
  // The report borrows raw pointers to the analysis and the comparison, so `snap` and `comparison`
  // must live until Generate has returned.
  doc.Analytics = snap.analytics.get();
  doc.Comparison = comparison ? &*comparison : nullptr;
  if (snap.optimizations) doc.Optimizations = *snap.optimizations;
  doc.GeneratedAt = now;
  WritePDF(w, doc.Generate(), now);
}

void WritePDF(server::ResponseWriter& w, const Result<std::string>& pdf, const Instant& now) {
  if (!pdf) return WriteError(w, 500, "failed to generate PDF", &pdf.error());
  w.Set("Content-Type", "application/pdf");
  // The date is taken in the offset of `now`: 20:30 UTC on 4 March, passed in at nine hours east,
  // names the file 2026-03-05.
  w.Set("Content-Disposition", sprintf("attachment; filename=pellomar-report-%s.pdf", now.DateString()));
  w.Set("Content-Length", std::to_string(pdf->size()));
  w.WriteHeader(200);
  w.Write(*pdf);
}

void handleSnapshot(AnalyticsStore& store, server::ResponseWriter& w, server::ServerRequest& r) {
  if (!ensureData(store, w, r)) return;
  const std::shared_ptr<const analyzer::Analytics> a = store.Analytics();
  JsonWriter j;
  // Without an analysis this route answers 200 with an error object, where the PDF and the summary
  // answer 503, so a client has to look at the body.
  if (!a) {
    j.BeginObject().Field("error", "no data").EndObject();
    return WriteJSON(w, 200, j.Finish());
  }
  // Costs go out unrounded here, unlike those of the monthly summary.
  j.BeginObject()
      .Field("cacheHitRate", a->ContextEfficiency.AvgCacheHitRate)
      .Field("estimatedCostUSD", a->CostEstimate.TotalUSD)
      .Field("generatedAt", utcSeconds(store.Now()))
      .Field("projectedMonthly", a->CostEstimate.ProjectedMonthly)
      .Key("topModels");
  writeTop(j, a->ModelBreakdown, 3, [&j](const analyzer::ModelUsage& m) {
    j.BeginObject().Field("cost", m.Cost).Field("model", m.Model).Field("sessions", m.Sessions).EndObject();
  });
  j.Key("topProjects");
  writeTop(j, a->TopProjects, 5, [&j](const analyzer::ProjectUsage& p) {
    j.BeginObject().Field("cost", p.Cost).Field("project", p.Project).Field("sessions", p.Sessions).EndObject();
  });
  j.Field("totalMessages", a->TotalMessages).Field("totalSessions", a->TotalSessions).EndObject();
  WriteJSON(w, 200, j.Finish());
}

void handleWrapped(AnalyticsStore& store, server::ResponseWriter& w, server::ServerRequest& r) {
  if (!ensureData(store, w, r)) return;
  const AnalyticsStore::Snapshot snap = store.Current();
  if (!snap.analytics) return WriteError(w, 503, kNoAnalytics);
  static const AnalyticsStore::Sessions kNone;
  // The local time decides the month: at nine hours east, 20:30 UTC on 31 March already belongs to
  // April.
  const WrappedSummary s = BuildWrapped(*snap.analytics, snap.sessions ? *snap.sessions : kNone, store.Now().Local());
  JsonWriter j;
  WriteJson(j, s);
  WriteJSON(w, 200, j.Finish());
}

}  // namespace pellomar::api
