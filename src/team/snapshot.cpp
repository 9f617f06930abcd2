/*
 * Converts device metrics snapshots to and from JSON and folds several devices' snapshots into
 * one. DecodeSnapshot reads the plain fields, then the lists, and checks ranges last, so what it
 * returns has no negative count or cost and no infinite figure. Merging adds up totals with
 * saturating sums, joins list entries by name, and averages the rates by weight. EncodeSnapshot
 * and DecodeSnapshot spell out the same keys separately, so a renamed or added field has to be
 * changed in both.
 */
#include "team/snapshot.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/saturate.h"

namespace pellomar::team {

namespace {

using nlohmann::json;

// Writes one list under its key. The braces around an entry are written here, so the callback adds
// only the fields. Absent and empty lists both come out as null, so the difference between them
// does not survive encoding.
template <typename T, typename F>
void writeList(JsonWriter& w, std::string_view key, const std::optional<std::vector<T>>& list, F entry) {
  w.Key(key);
  if (!list || list->empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& e : *list) {
    w.BeginObject();
    entry(w, e);
    w.EndObject();
  }
  w.EndArray();
}

// Reads a list of records; null or absent leaves it absent.
template <typename T, typename F>
Status readList(const json& obj, std::string_view key, std::optional<std::vector<T>>* out, F entry) {
  const json* v = nullptr;
  const auto f = jsonread::GetValue(obj, key, &v);
  // Comes before any use of v, which is dereferenced from here on.
  if (f == jsonread::Field::kAbsent) return {};
  if (!v->is_array()) return Fail(InvalidInputError("invalid type for key " + std::string(key)));
  // Built aside and moved into *out only after the last entry, so a bad entry leaves *out as it
  // was.
  std::vector<T> list;
  list.reserve(v->size());
  for (const json& item : *v) {
    T e;
    // A null entry is an empty one, as a strict decoder into a record reads it.
    if (!item.is_null()) {
      // Each entry gets its own reader: the callback names the fields, and Check then tells
      // whether they could be read. The key is wrapped around the error to show which list failed.
      jsonread::Strict s(item);
      entry(s, e);
      if (auto st = s.Check(); !st) return Fail(Wrap(std::string(key), st.error()));
    }
    // Reached for null entries too, so the list keeps the length of the JSON array.
    list.push_back(std::move(e));
  }
  *out = std::move(list);
  return {};
}

// Totals only grow from 0; a cost past a double's range reads as infinite.
bool count(std::int64_t v) { return v >= 0; }
// NaN is refused as well, since it fails the first comparison.
bool cost(double v) { return v >= 0 && std::isfinite(v); }

// Counts and costs must not be negative, while the three rates only have to be finite. One bad
// entry in a list is enough to refuse the whole snapshot: ok is carried through all the loops and
// never turns true again.
bool figuresInRange(const MetricsSnapshot& s) {
  bool ok = count(s.TotalSessions) && count(s.TotalMessages) && count(s.TotalInput) && count(s.TotalOutput) &&
            count(s.TotalCache) && cost(s.EstimatedCostUSD) && cost(s.ProjectedMonthlyUSD) &&
            std::isfinite(s.CacheHitRate) && std::isfinite(s.AvgSessionDepth) && std::isfinite(s.OutputRatio);
  for (const auto& e : Entries(s.ProjectCosts)) ok = ok && count(e.Sessions) && cost(e.Cost) && count(e.Tokens);
  for (const auto& e : Entries(s.ModelUsage)) ok = ok && count(e.Sessions) && count(e.Tokens) && cost(e.Cost);
  for (const auto& e : Entries(s.ToolUsage)) ok = ok && count(e.Count);
  for (const auto& e : Entries(s.ProviderUsage)) ok = ok && count(e.Sessions) && cost(e.Cost);
  return ok;
}

// Adds `from`'s entries into `into` by name, keeping first-seen order.
template <typename T, typename Name, typename Add>
void mergeList(std::optional<std::vector<T>>& into, const std::optional<std::vector<T>>& from, Name name, Add add) {
  // If no device has the list it stays absent in the merge; a list that is present but empty makes
  // it present.
  if (!from) return;
  if (!into) into.emplace();
  for (const T& e : *from) {
    // Searched afresh for each entry, because push_back can invalidate iterators. It also means
    // that a name occurring twice within `from` ends up as one summed entry.
    auto it = std::find_if(into->begin(), into->end(), [&](const T& x) { return name(x) == name(e); });
    if (it == into->end()) {
      into->push_back(e);
    } else {
      add(*it, e);
    }
  }
}

}  // namespace

// Takes the vector by value so that a single snapshot can be moved out without copying its lists.
// Otherwise it passes on pointers into that vector, which stays alive and unchanged until the
// merge returns.
MetricsSnapshot MergeDevices(std::vector<MetricsSnapshot> devices) {
  if (devices.size() == 1) return std::move(devices.front());
  std::vector<const MetricsSnapshot*> each;
  each.reserve(devices.size());
  for (const auto& d : devices) each.push_back(&d);
  return MergeDevicesOf(each);
}

// The pointers must not be null, as they are dereferenced unchecked. No devices give a default
// snapshot.
MetricsSnapshot MergeDevicesOf(std::span<const MetricsSnapshot* const> devices) {
  if (devices.empty()) return {};
  // A lone snapshot is copied as it is, so its rates take no rounding from being multiplied and
  // divided by a weight.
  if (devices.size() == 1) return *devices.front();
  MetricsSnapshot m;
  // The merge carries the first device's id and time, so the caller's order decides these. It also
  // decides the order of the merged lists.
  m.DeviceID = devices.front()->DeviceID;
  m.Timestamp = devices.front()->Timestamp;
  // Weights are summed as doubles, apart from the integer totals: those can stop at their limit,
  // which would skew the averages.
  double tokens = 0, sessions = 0, cache = 0, output = 0, depth = 0;
  for (const MetricsSnapshot* each : devices) {
    const MetricsSnapshot& d = *each;
    m.TotalSessions = SatAdd(m.TotalSessions, d.TotalSessions);
    m.TotalMessages = SatAdd(m.TotalMessages, d.TotalMessages);
    m.TotalInput = SatAdd(m.TotalInput, d.TotalInput);
    m.TotalOutput = SatAdd(m.TotalOutput, d.TotalOutput);
    m.TotalCache = SatAdd(m.TotalCache, d.TotalCache);
    m.EstimatedCostUSD = SatAddF(m.EstimatedCostUSD, d.EstimatedCostUSD);
    m.ProjectedMonthlyUSD = SatAddF(m.ProjectedMonthlyUSD, d.ProjectedMonthlyUSD);
    mergeList(
        m.ProjectCosts, d.ProjectCosts, [](const ProjectCostEntry& e) -> const std::string& { return e.Name; },
        [](ProjectCostEntry& a, const ProjectCostEntry& b) {
          a.Sessions = SatAdd(a.Sessions, b.Sessions), a.Cost = SatAddF(a.Cost, b.Cost);
          a.Tokens = SatAdd(a.Tokens, b.Tokens);
        });
    mergeList(
        m.ModelUsage, d.ModelUsage, [](const ModelUsageEntry& e) -> const std::string& { return e.Model; },
        [](ModelUsageEntry& a, const ModelUsageEntry& b) {
          a.Sessions = SatAdd(a.Sessions, b.Sessions), a.Tokens = SatAdd(a.Tokens, b.Tokens);
          a.Cost = SatAddF(a.Cost, b.Cost);
        });
    mergeList(
        m.ToolUsage, d.ToolUsage, [](const ToolUsageEntry& e) -> const std::string& { return e.Tool; },
        [](ToolUsageEntry& a, const ToolUsageEntry& b) { a.Count = SatAdd(a.Count, b.Count); });
    mergeList(
        m.ProviderUsage, d.ProviderUsage, [](const ProviderEntry& e) -> const std::string& { return e.Provider; },
        [](ProviderEntry& a, const ProviderEntry& b) {
          a.Sessions = SatAdd(a.Sessions, b.Sessions), a.Cost = SatAddF(a.Cost, b.Cost);
        });
    // The rates are shares of each device's tokens, the depth messages per
    // session: weighted so, the merge is the share of all devices' tokens.
    const double w =
        static_cast<double>(d.TotalInput) + static_cast<double>(d.TotalOutput) + static_cast<double>(d.TotalCache);
    // With 900 tokens at a rate of 0.5 and 100 at 0.9 the merged rate is (450 + 90) / 1000 = 0.54,
    // where a plain mean would give 0.7. A device without tokens adds nothing to either side.
    tokens += w;
    cache += d.CacheHitRate * w;
    output += d.OutputRatio * w;
    sessions += static_cast<double>(d.TotalSessions);
    // 10 sessions of depth 20 and 30 of depth 40 give (200 + 1200) / 40 = 35.
    depth += d.AvgSessionDepth * static_cast<double>(d.TotalSessions);
  }
  // Takes a pointer to the member to average, so one lambda serves all three rates. At least two
  // devices are left at this point, so the divisor is not 0.
  const auto mean = [&](double(MetricsSnapshot::*field)) {
    double sum = 0;
    for (const MetricsSnapshot* d : devices) sum += d->*field;
    return SatClampF(sum / static_cast<double>(devices.size()));
  };
  // Without tokens (or sessions) to weigh by, each device counts alike.
  m.CacheHitRate = tokens > 0 ? SatClampF(cache / tokens) : mean(&MetricsSnapshot::CacheHitRate);
  m.OutputRatio = tokens > 0 ? SatClampF(output / tokens) : mean(&MetricsSnapshot::OutputRatio);
  // Chooses its fallback by sessions, independently of the tokens: devices with tokens but no
  // sessions get weighted rates and a plain mean for the depth.
  m.AvgSessionDepth = sessions > 0 ? SatClampF(depth / sessions) : mean(&MetricsSnapshot::AvgSessionDepth);
  return m;
}

// Keys appear in the order of the calls, with the lists between the totals and the rates. Whatever
// error Finish reports goes to the caller unchanged.
Result<std::string> EncodeSnapshot(const MetricsSnapshot& s) {
  JsonWriter w;
  w.BeginObject()
      .Field("deviceId", s.DeviceID)
      .Field("timestamp", s.Timestamp)
      .Field("totalSessions", s.TotalSessions)
      .Field("totalMessages", s.TotalMessages)
      .Field("totalInput", s.TotalInput)
      .Field("totalOutput", s.TotalOutput)
      .Field("totalCache", s.TotalCache)
      .Field("estimatedCostUsd", s.EstimatedCostUSD)
      .Field("projectedMonthlyUsd", s.ProjectedMonthlyUSD);
  writeList(w, "projectCosts", s.ProjectCosts, [](JsonWriter& j, const ProjectCostEntry& e) {
    j.Field("name", e.Name).Field("sessions", e.Sessions).Field("cost", e.Cost).Field("tokens", e.Tokens);
  });
  writeList(w, "modelUsage", s.ModelUsage, [](JsonWriter& j, const ModelUsageEntry& e) {
    j.Field("model", e.Model).Field("sessions", e.Sessions).Field("tokens", e.Tokens).Field("cost", e.Cost);
  });
  writeList(w, "toolUsage", s.ToolUsage,
            [](JsonWriter& j, const ToolUsageEntry& e) { j.Field("tool", e.Tool).Field("count", e.Count); });
  writeList(w, "providerUsage", s.ProviderUsage, [](JsonWriter& j, const ProviderEntry& e) {
    j.Field("provider", e.Provider).Field("sessions", e.Sessions).Field("cost", e.Cost);
  });
  w.Field("cacheHitRate", s.CacheHitRate)
      .Field("avgSessionDepth", s.AvgSessionDepth)
      .Field("outputRatio", s.OutputRatio)
      .EndObject();
  return w.Finish();
}

// Fills a local snapshot step by step and returns it only if every step passes, so a caller never
// sees a half-read one. Each error starts with the same "decoding snapshot" text.
Result<MetricsSnapshot> DecodeSnapshot(std::string_view text) {
  auto doc = jsonread::ParseBody(text);
  if (!doc) return Fail(Wrap("decoding snapshot", doc.error()));
  MetricsSnapshot s;
  std::string ts;
  // Reads from the parsed document, which therefore has to stay alive until Check below.
  jsonread::Strict strict(*doc);
  strict.String("deviceId", &s.DeviceID)
      .String("timestamp", &ts)
      .Int64("totalSessions", &s.TotalSessions)
      .Int64("totalMessages", &s.TotalMessages)
      .Int64("totalInput", &s.TotalInput)
      .Int64("totalOutput", &s.TotalOutput)
      .Int64("totalCache", &s.TotalCache)
      .Double("estimatedCostUsd", &s.EstimatedCostUSD)
      .Double("projectedMonthlyUsd", &s.ProjectedMonthlyUSD)
      .Double("cacheHitRate", &s.CacheHitRate)
      .Double("avgSessionDepth", &s.AvgSessionDepth)
      .Double("outputRatio", &s.OutputRatio);
  if (auto st = strict.Check(); !st) return Fail(Wrap("decoding snapshot", st.error()));
  // Reads the timestamp a second time because ts alone does not tell whether the key was there.
  // Without one, Timestamp keeps its default; one that is present has to parse as RFC 3339.
  if (jsonread::GetString(*doc, "timestamp", &ts) == jsonread::Field::kOk) {
    auto t = ParseRFC3339(ts);
    if (!t) return Fail(InvalidInputError("decoding snapshot: invalid timestamp"));
    s.Timestamp = *t;
  }
  Status lists = readList(*doc, "projectCosts", &s.ProjectCosts, [](jsonread::Strict& j, ProjectCostEntry& e) {
    j.String("name", &e.Name).Int64("sessions", &e.Sessions).Double("cost", &e.Cost).Int64("tokens", &e.Tokens);
  });
  // Each later list is read only while the status is still good, so the first failure is the one
  // reported.
  if (lists) {
    lists = readList(*doc, "modelUsage", &s.ModelUsage, [](jsonread::Strict& j, ModelUsageEntry& e) {
      j.String("model", &e.Model).Int64("sessions", &e.Sessions).Int64("tokens", &e.Tokens).Double("cost", &e.Cost);
    });
  }
  if (lists) {
    lists = readList(*doc, "toolUsage", &s.ToolUsage, [](jsonread::Strict& j, ToolUsageEntry& e) {
      j.String("tool", &e.Tool).Int64("count", &e.Count);
    });
  }
  if (lists) {
    lists = readList(*doc, "providerUsage", &s.ProviderUsage, [](jsonread::Strict& j, ProviderEntry& e) {
      j.String("provider", &e.Provider).Int64("sessions", &e.Sessions).Double("cost", &e.Cost);
    });
  }
  if (!lists) return Fail(Wrap("decoding snapshot", lists.error()));
  // Has to come after the lists, since it looks at their entries as well as the totals. A single
  // project with -1 sessions is refused here although its JSON type is right.
  if (!figuresInRange(s)) return Fail(InvalidInputError("decoding snapshot: a count or cost out of range"));
  return s;
}

}  // namespace pellomar::team
