#include "team/snapshot.h"

#include <nlohmann/json.hpp>

#include "common/json_read.h"
#include "common/json_writer.h"

namespace pellomar::team {

namespace {

using nlohmann::json;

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
  if (f == jsonread::Field::kAbsent) return {};
  if (!v->is_array()) return Fail(InvalidInputError("invalid type for key " + std::string(key)));
  std::vector<T> list;
  list.reserve(v->size());
  for (const json& item : *v) {
    T e;
    // A null entry is an empty one, as a strict decoder into a record reads it.
    if (!item.is_null()) {
      jsonread::Strict s(item);
      entry(s, e);
      if (auto st = s.Check(); !st) return Fail(Wrap(std::string(key), st.error()));
    }
    list.push_back(std::move(e));
  }
  *out = std::move(list);
  return {};
}

}  // namespace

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

Result<MetricsSnapshot> DecodeSnapshot(std::string_view text) {
  auto doc = jsonread::ParseBody(text);
  if (!doc) return Fail(Wrap("decoding snapshot", doc.error()));
  MetricsSnapshot s;
  std::string ts;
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
  if (jsonread::GetString(*doc, "timestamp", &ts) == jsonread::Field::kOk) {
    auto t = ParseRFC3339(ts);
    if (!t) return Fail(InvalidInputError("decoding snapshot: invalid timestamp"));
    s.Timestamp = *t;
  }
  Status lists = readList(*doc, "projectCosts", &s.ProjectCosts, [](jsonread::Strict& j, ProjectCostEntry& e) {
    j.String("name", &e.Name).Int64("sessions", &e.Sessions).Double("cost", &e.Cost).Int64("tokens", &e.Tokens);
  });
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
  return s;
}

}  // namespace pellomar::team
