/*
 * Moves ProviderLimits records between memory, JSON text and a cache file, and holds helpers for
 * clocks, day bounds and optional numbers. WriteJson renders a record, and DecodeProviderLimits
 * reads the same keys back, so a key renamed on one side must be renamed on the other.
 * WriteCacheFile takes text that is already rendered; ReadCacheFile gives back a parsed document
 * whose fields are not yet checked, which is the decoder's job. Errors travel as Result values
 * from step to step.
 */
#include "common/file.h"
#include "common/json_read.h"
#include "common/strings.h"
#include "limits/internal.h"
#include "limits/limits.h"

namespace pellomar::limits {

// Every key is written on each call, with null standing for a part that is not there, so the
// output has the same set of top-level keys whether the check succeeded or failed.
void WriteJson(JsonWriter& w, const ProviderLimits& p) {
  w.BeginObject();
  w.Field("provider", p.Provider);
  w.Field("plan", p.Plan);
  w.Field("available", p.Available);
  w.Key("windows");
  if (p.Windows.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const UsageWindow& win : p.Windows) {
      w.BeginObject();
      w.Field("name", win.Name);
      w.Field("utilization", win.Utilization);
      w.Key("resetsAt");
      if (win.ResetsAt) {
        w.Time(*win.ResetsAt);
      } else {
        w.Null();
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("extraUsage");
  if (p.ExtraUsage) {
    w.BeginObject();
    w.Field("enabled", p.ExtraUsage->Enabled);
    internal::WriteOptionalDouble(w, "monthlyLimit", p.ExtraUsage->MonthlyLimit);
    internal::WriteOptionalDouble(w, "usedCredits", p.ExtraUsage->UsedCredits);
    internal::WriteOptionalDouble(w, "utilization", p.ExtraUsage->Utilization);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("activity");
  if (p.Activity) {
    const Activity& a = *p.Activity;
    w.BeginObject();
    w.Field("requestsToday", a.RequestsToday);
    w.Field("requestsWeek", a.RequestsWeek);
    w.Field("sessionsToday", a.SessionsToday);
    w.Field("sessionsWeek", a.SessionsWeek);
    w.Field("tokensToday", a.TokensToday);
    w.Field("tokensWeek", a.TokensWeek);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Field("error", p.Error);
  w.Field("fetchedAt", p.FetchedAt);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const std::vector<ProviderLimits>& list) {
  w.BeginArray();
  for (const ProviderLimits& p : list) WriteJson(w, p);
  w.EndArray();
}

namespace internal {

// The fallback is built once, on first use, and then shared by every caller that passes no clock;
// C++ makes that first construction thread-safe.
std::shared_ptr<const Clock> OrSystemClock(std::shared_ptr<const Clock> clock) {
  if (clock) return clock;
  static const auto system = std::make_shared<const SystemClock>();
  return system;
}

// Both bounds are local midnights, today's first. For 10 March 15:00 they are 10 March 00:00 and 3
// March 00:00, so the longer span holds seven whole days plus today so far.
DayBounds LocalDayBounds(const Instant& now) {
  Instant today = StartOfLocalDay(now);
  // Calendar days, not 7 × 24 h: a daylight-saving change may lie between.
  return {today, AddLocalDays(today, -7)};
}

// An absent key is a success with an empty optional; only a value of the wrong type leaves the
// switch and reaches the failure below. Callers must therefore test the Result first and the
// optional second.
Result<std::optional<double>> ReadOptionalNumber(const nlohmann::json& obj, std::string_view key) {
  double v = 0;
  switch (jsonread::GetDouble(obj, key, &v)) {
    case jsonread::Field::kOk: return std::optional<double>(v);
    case jsonread::Field::kAbsent: return std::optional<double>();
    case jsonread::Field::kWrongType: break;
  }
  return Fail(InvalidInputError(fmt::sprintf("invalid type for key %s", key)));
}

void WriteOptionalDouble(JsonWriter& w, std::string_view key, const std::optional<double>& v) {
  w.Key(key);
  if (v) {
    w.Double(*v);
  } else {
    w.Null();
  }
}

// Our own files are small; a link to something huge must not grow memory.
constexpr std::int64_t kCacheFileCap = 16 << 20;

// Takes a Result so that a caller can pass its rendering step straight in. The modes give access
// to the owner alone.
Status WriteCacheFile(const std::string& dir, const std::string& path, const Result<std::string>& data) {
  // Checked before the disk is touched, so a failed rendering leaves an earlier cache file as it
  // was.
  if (!data) return Fail(data.error());
  if (auto st = file::MakeDirs(dir, 0700); !st) return st;
  return file::WriteAtomic(path, *data, 0600);
}

Result<nlohmann::json> ReadCacheFile(const std::string& path) {
  auto text = file::ReadAll(path, kCacheFileCap);
  if (!text) return Fail(text.error());
  return jsonread::Parse(*text);
}

namespace {

// A missing key is an error here, just like a wrong type, so a caller with an optional time must
// test for the key first.
Result<Instant> readInstant(const nlohmann::json& j, std::string_view key) {
  std::string text;
  if (jsonread::GetString(j, key, &text) != jsonread::Field::kOk) {
    return Fail(InvalidInputError(fmt::sprintf("invalid or missing %s", key)));
  }
  auto t = ParseRFC3339(text);
  if (!t) return Fail(InvalidInputError(fmt::sprintf("unparsable %s", key)));
  return *t;
}

}  // namespace

// The record is filled locally and returned only after every check has passed; the first bad field
// fails the whole decode, and no half-read record gets out.
Result<ProviderLimits> DecodeProviderLimits(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(InvalidInputError("a result is not an object"));
  ProviderLimits p;
  if (auto st = jsonread::Strict(j)
                    .String("provider", &p.Provider)
                    .String("plan", &p.Plan)
                    .Bool("available", &p.Available)
                    .String("error", &p.Error)
                    .Check();
      !st) {
    return Fail(st.error());
  }
  auto fetched = readInstant(j, "fetchedAt");
  if (!fetched) return Fail(fetched.error());
  p.FetchedAt = *fetched;

  const nlohmann::json* v = nullptr;
  if (jsonread::GetValue(j, "windows", &v) == jsonread::Field::kOk) {
    if (!v->is_array()) return Fail(InvalidInputError("invalid type for key windows"));
    for (const nlohmann::json& item : *v) {
      if (!item.is_object()) return Fail(InvalidInputError("a window is not an object"));
      UsageWindow win;
      if (auto st = jsonread::Strict(item).String("name", &win.Name).Double("utilization", &win.Utilization).Check();
          !st) {
        return Fail(st.error());
      }
      // Only tells whether a reset time is present; readInstant looks the key up again. A time
      // that is present but unparsable fails the decode instead of being dropped.
      const nlohmann::json* r = nullptr;
      if (jsonread::GetValue(item, "resetsAt", &r) == jsonread::Field::kOk) {
        auto t = readInstant(item, "resetsAt");
        if (!t) return Fail(t.error());
        win.ResetsAt = *t;
      }
      p.Windows.push_back(std::move(win));
    }
  }
  if (jsonread::GetValue(j, "extraUsage", &v) == jsonread::Field::kOk) {
    if (!v->is_object()) return Fail(InvalidInputError("invalid type for key extraUsage"));
    ExtraUsage e;
    if (auto st = jsonread::Strict(*v).Bool("enabled", &e.Enabled).Check(); !st) return Fail(st.error());
    // The pairs are copied into the loop variables, but their second halves point into e, so each
    // assignment lands in the struct itself.
    for (auto [key, out] : {std::pair{"monthlyLimit", &e.MonthlyLimit}, std::pair{"usedCredits", &e.UsedCredits},
                            std::pair{"utilization", &e.Utilization}}) {
      auto n = ReadOptionalNumber(*v, key);
      if (!n) return Fail(n.error());
      *out = *n;
    }
    // Set after all four fields are read, since a filled optional tells readers that the section
    // was there.
    p.ExtraUsage = e;
  }
  if (jsonread::GetValue(j, "activity", &v) == jsonread::Field::kOk) {
    if (!v->is_object()) return Fail(InvalidInputError("invalid type for key activity"));
    Activity a;
    if (auto st = jsonread::Strict(*v)
                      .Int64("requestsToday", &a.RequestsToday)
                      .Int64("requestsWeek", &a.RequestsWeek)
                      .Int64("sessionsToday", &a.SessionsToday)
                      .Int64("sessionsWeek", &a.SessionsWeek)
                      .Int64("tokensToday", &a.TokensToday)
                      .Int64("tokensWeek", &a.TokensWeek)
                      .Check();
        !st) {
      return Fail(st.error());
    }
    p.Activity = a;
  }
  return p;
}

}  // namespace internal
}  // namespace pellomar::limits
