/*
 * Folds the metric snapshots of a team's members into one TeamAnalytics and writes that out as
 * JSON or as a CSV report. AggregateTeamAnalytics walks the members once, adding to the totals, to
 * the per-member rows and to one Merger each for projects, models, providers and tools, then sorts
 * the results. EncodeTeamAnalytics and TeamReportCsv only read the finished value, so both show
 * the same order. Both cut their per-member lists into slices that are written in parallel and
 * joined in order, and fall back to writing them in sequence when the parallel run does not
 * deliver.
 */
#include "api/cloud/team_analytics.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "common/json_writer.h"
#include "common/parallel.h"
#include "common/saturate.h"
#include "team/snapshot.h"

namespace pellomar::api::cloud {

namespace {

struct Merged {
  BreakdownEntry entry;
  // Zero means nobody yet, which is why the index is stored with 1 added.
  std::size_t last_member = 0;  // 1 + the index of the member who added last
};

// Entries in first-seen order, merged by exact name; the members are
// counted as they come, each member's entries all at once. Members mostly
// list the same names in the same order: the entry found at a place of the
// last member's list is tried first at that place, and the name compared.
class Merger {
 public:
  // Finds or creates the entry for name and counts the member once. If two members both list A, B,
  // the second finds each name through its hint and needs no hash lookup. The returned reference
  // points into items_ and is good only until the next Add, which may move the entries.
  BreakdownEntry& Add(const std::string& name, std::size_t member, std::size_t place) {
    if (place >= hints_.size()) hints_.resize(place + 1, kNone);
    std::size_t& hint = hints_[place];
    // The hint is only a guess; the name comparison decides, so a list in another order costs a
    // lookup but never merges wrong names.
    if (hint == kNone || items_[hint].entry.name != name) {
      // The value offered is the index the new entry will get from the push_back below. For a
      // known name try_emplace keeps the old index. Indexes are stored because pointers would not
      // survive the growth of items_.
      auto [it, fresh] = index_.try_emplace(name, items_.size());
      if (fresh) {
        items_.push_back({});
        items_.back().entry.name = name;
      }
      hint = it->second;
    }
    Merged& m = items_[hint];
    // A member who lists the same name twice is counted once. This needs each member's entries to
    // arrive together: coming back to an earlier member would count that member again.
    if (m.last_member != member + 1) {
      m.last_member = member + 1;
      ++m.entry.members;
    }
    return m.entry;
  }
  // Members control these lists' lengths: an n log n sort, ties unordered.
  template <typename Key>
  std::vector<BreakdownEntry> Sorted(Key key) {
    std::vector<BreakdownEntry> out;
    out.reserve(items_.size());
    // Moves the entries out, so a Merger is spent after this call and must not be added to or
    // sorted again.
    for (auto& m : items_) out.push_back(std::move(m.entry));
    std::sort(out.begin(), out.end(),
              [&](const BreakdownEntry& a, const BreakdownEntry& b) { return key(a) > key(b); });
    return out;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<Merged> items_;
  std::vector<std::size_t> hints_;  // per place in a member's list
};

// Writes one breakdown list. An empty one becomes null, not []. With tool set, an entry has a
// count in place of cost and sessions; tokens adds the token figure to the others.
void writeBreakdown(JsonWriter& j, std::string_view key, const std::vector<BreakdownEntry>& list,
                    std::string_view name_key, bool tokens, bool tool) {
  j.Key(key);
  if (list.empty()) {
    j.Null();
    return;
  }
  j.BeginArray();
  for (const auto& e : list) {
    j.BeginObject().Field(name_key, e.name);
    if (tool) {
      j.Field("count", e.count);
    } else {
      j.Field("cost", e.cost).Field("sessions", e.sessions);
      if (tokens) j.Field("tokens", e.tokens);
    }
    j.Field("members", e.members).EndObject();
  }
  j.EndArray();
}

}  // namespace

TeamAnalytics AggregateTeamAnalytics(const std::vector<MemberDoc>& members) {
  TeamAnalytics a;
  Merger projects, models, providers, tools;
  double cache_sum = 0, depth_sum = 0, output_sum = 0;
  std::int64_t active = 0;
  std::size_t member = 0;
  for (const auto& [email, merged] : members) {
    // A member without a snapshot adds nothing to the sums and gets no row, but still counts in
    // member_count below.
    if (!merged) continue;
    ++member;
    const team::MetricsSnapshot* s = merged.get();
    a.total_cost = SatAddF(a.total_cost, s->EstimatedCostUSD);
    a.total_sessions = SatAdd(a.total_sessions, s->TotalSessions);
    a.total_messages = SatAdd(a.total_messages, s->TotalMessages);
    a.total_input = SatAdd(a.total_input, s->TotalInput);
    a.total_output = SatAdd(a.total_output, s->TotalOutput);
    a.total_cache = SatAdd(a.total_cache, s->TotalCache);
    a.projected_monthly = SatAddF(a.projected_monthly, s->ProjectedMonthlyUSD);
    a.by_member.push_back({std::string(email), s->EstimatedCostUSD, s->TotalSessions, s->TotalMessages});
    // Cost per message is 0 for a member without messages, which avoids dividing by zero.
    a.efficiency.push_back({std::string(email), s->CacheHitRate, s->AvgSessionDepth, s->OutputRatio,
                            s->TotalMessages > 0 ? s->EstimatedCostUSD / static_cast<double>(s->TotalMessages) : 0.0,
                            s->TotalSessions});
    // Members with neither cache hits nor session depth stay out of the averages. Hit rates of
    // 0.8, 0.4 and an idle 0 average to 0.6, not 0.4.
    if (s->CacheHitRate > 0 || s->AvgSessionDepth > 0) {
      cache_sum = SatAddF(cache_sum, s->CacheHitRate);
      depth_sum = SatAddF(depth_sum, s->AvgSessionDepth);
      output_sum = SatAddF(output_sum, s->OutputRatio);
      ++active;
    }
    const auto add = [](BreakdownEntry& e, double cost, std::int64_t sessions, std::int64_t tokens) {
      e.cost = SatAddF(e.cost, cost), e.sessions = SatAdd(e.sessions, sessions), e.tokens = SatAdd(e.tokens, tokens);
    };
    // Counts positions within one list and restarts for the next, because each Merger keeps its
    // hints by position in its own list.
    std::size_t place = 0;
    for (const auto& p : team::Entries(s->ProjectCosts))
      add(projects.Add(p.Name, member, place++), p.Cost, p.Sessions, p.Tokens);
    place = 0;
    for (const auto& m : team::Entries(s->ModelUsage))
      add(models.Add(m.Model, member, place++), m.Cost, m.Sessions, m.Tokens);
    place = 0;
    // No token figure is passed for providers, and the JSON leaves the field out for them.
    for (const auto& p : team::Entries(s->ProviderUsage))
      add(providers.Add(p.Provider, member, place++), p.Cost, p.Sessions, 0);
    place = 0;
    for (const auto& t : team::Entries(s->ToolUsage)) {
      auto& e = tools.Add(t.Tool, member, place++);
      e.count = SatAdd(e.count, t.Count);
    }
  }
  // Counts everyone passed in, with or without a snapshot, and the average cost uses it: a total
  // of 30 over three members gives 10 even if one has no snapshot.
  a.member_count = static_cast<std::int64_t>(members.size());
  if (a.member_count > 0) a.avg_cost_per_member = a.total_cost / static_cast<double>(a.member_count);
  if (active > 0) {
    a.avg_cache_hit_rate = cache_sum / static_cast<double>(active);
    a.avg_session_depth = depth_sum / static_cast<double>(active);
    a.avg_output_ratio = output_sum / static_cast<double>(active);
  }
  const auto by_cost = [](const BreakdownEntry& e) { return e.cost; };
  a.by_project = projects.Sorted(by_cost);
  a.by_model = models.Sorted(by_cost);
  a.by_provider = providers.Sorted(by_cost);
  a.tools = tools.Sorted([](const BreakdownEntry& e) { return e.count; });
  // Only by_member is sorted by cost; efficiency keeps the order in which the members came in, so
  // the same index in both need not be the same person.
  std::sort(a.by_member.begin(), a.by_member.end(),
            [](const MemberCostEntry& x, const MemberCostEntry& y) { return x.cost > y.cost; });
  return a;
}

namespace {

// There is no separate display name here: the email fills both fields.
void writeMember(JsonWriter& j, const MemberCostEntry& m) {
  j.BeginObject()
      .Field("email", m.email)
      .Field("name", m.email)
      .Field("cost", m.cost)
      .Field("sessions", m.sessions)
      .Field("messages", m.messages)
      .EndObject();
}

void writeEfficiency(JsonWriter& j, const MemberEfficiency& e) {
  j.BeginObject()
      .Field("email", e.email)
      .Field("name", e.email)
      .Field("cacheHitRate", e.cache_hit_rate)
      .Field("sessionDepth", e.session_depth)
      .Field("outputRatio", e.output_ratio)
      .Field("costPerMessage", e.cost_per_message)
      .Field("sessions", e.sessions)
      .EndObject();
}

// Shared by the JSON and the CSV output. With 600 members there are three slices, of 256, 256 and
// 88.
constexpr std::size_t kMembersPerSlice = 256;

// A list of an entry per member, encoded in slices at once: each slice's
// entries as they stand inside the array, in order; none when a figure does
// not encode (the whole answer is then written in one go, for its error).
template <typename T, typename Write>
std::optional<std::vector<std::string>> encodeSlices(const std::vector<T>& list, Write write) {
  // Rounds up so that a partly filled last slice counts: (600 + 255) / 256 is 3. An empty list has
  // no slices.
  const std::size_t slices = (list.size() + kMembersPerSlice - 1) / kMembersPerSlice;
  // Each slice starts as a failure, so one that never ran is caught by the check below. That is
  // why the result of ParallelForEach can be ignored.
  std::vector<Result<std::string>> encoded(slices, Fail("not encoded"));
  ParallelOptions o;
  o.items_per_worker = 2;
  (void)ParallelForEach(slices, o, [&](std::size_t s) {
    // Each task has its own writer and stores only into its own element of encoded, so no lock is
    // needed.
    JsonWriter one;
    one.BeginArray();
    for (std::size_t i = s * kMembersPerSlice; i < std::min(list.size(), (s + 1) * kMembersPerSlice); ++i) {
      write(one, list[i]);
    }
    one.EndArray();
    encoded[s] = one.Finish();
  });
  std::vector<std::string> out;
  out.reserve(slices);
  for (auto& e : encoded) {
    // One bad slice discards them all, since a list with a gap must not be sent.
    if (!e) return std::nullopt;
    // Without the slice's own brackets.
    out.push_back(e->substr(1, e->size() - 2));
  }
  return out;
}

// Writes a per-member list from its finished slices, or entry by entry when there are none. Like
// the breakdowns, an empty list becomes null.
template <typename T, typename Write>
void writeMembers(JsonWriter& j, std::string_view key, const std::vector<T>& list,
                  const std::optional<std::vector<std::string>>& slices, Write write) {
  j.Key(key);
  if (list.empty()) {
    j.Null();
    return;
  }
  j.BeginArray();
  if (slices) {
    // One raw piece stands for up to 256 entries, with the commas between them already inside.
    for (const auto& s : *slices) j.Raw(s);
  } else {
    for (const auto& e : list) write(j, e);
  }
  j.EndArray();
}

}  // namespace

// Encodes the two per-member lists side by side first, then writes the whole object in a fixed
// order with those pieces put in. An error in any figure surfaces from the final Finish.
Result<std::string> EncodeTeamAnalytics(const TeamAnalytics& a) {
  std::optional<std::vector<std::string>> members, efficiency;
  (void)AllAtOnce({[&] { members = encodeSlices(a.by_member, writeMember); },
                   [&] { efficiency = encodeSlices(a.efficiency, writeEfficiency); }});
  // Either list missing drops both, and the writer then goes through every entry itself, so that
  // the failure is met again and reported by Finish.
  if (!members || !efficiency) members.reset(), efficiency.reset();
  JsonWriter j;
  // A starting size for the buffer: 1024 for the rest, plus each slice and one separator. It is an
  // estimate, not a limit on the answer.
  std::size_t bytes = 1024;
  for (const auto* list : {&members, &efficiency}) {
    if (*list) {
      for (const auto& s : **list) bytes += s.size() + 1;
    }
  }
  j.Reserve(bytes);
  j.BeginObject()
      .Field("totalCost", a.total_cost)
      .Field("totalSessions", a.total_sessions)
      .Field("totalMessages", a.total_messages)
      .Field("totalInput", a.total_input)
      .Field("totalOutput", a.total_output)
      .Field("totalCache", a.total_cache)
      .Field("projectedMonthly", a.projected_monthly)
      .Field("memberCount", a.member_count)
      .Field("avgCostPerMember", a.avg_cost_per_member)
      .Field("avgCacheHitRate", a.avg_cache_hit_rate)
      .Field("avgSessionDepth", a.avg_session_depth)
      .Field("avgOutputRatio", a.avg_output_ratio);
  writeMembers(j, "costByMember", a.by_member, members, writeMember);
  writeBreakdown(j, "costByProject", a.by_project, "name", true, false);
  writeBreakdown(j, "costByModel", a.by_model, "model", true, false);
  writeBreakdown(j, "costByProvider", a.by_provider, "provider", false, false);
  writeBreakdown(j, "toolUsage", a.tools, "tool", false, true);
  writeMembers(j, "efficiencyByMember", a.efficiency, efficiency, writeEfficiency);
  // The top lists repeat the cost breakdowns in full under a second key; they are not cut to a
  // number of entries.
  writeBreakdown(j, "topProjects", a.by_project, "name", true, false);
  writeBreakdown(j, "topModels", a.by_model, "model", true, false);
  j.EndObject();
  return j.Finish();
}

// Appends one record ending in a line feed. Fields marked as text are guarded against being read
// as formulas; quoting then applies to text and numbers alike.
void AppendCsvRecord(std::string& out, const std::vector<CsvField>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    std::string v = fields[i].value;
    // Spreadsheets may run a cell that starts with one of these as a formula, so text such as
    // =SUM(A1) gets an apostrophe in front. Numbers are exempt, or a negative one would turn into
    // text.
    if (fields[i].text && !v.empty() && std::string_view("=+-@\t\r").find(v[0]) != std::string_view::npos) {
      v.insert(v.begin(), '\'');
    }
    // Quotes what would break the record or lose leading white space. A lone \. is quoted because
    // PostgreSQL's COPY can take it as the end of the data.
    const bool quote = v == "\\." || v.find_first_of(",\"\r\n") != std::string::npos ||
                       (!v.empty() && std::string_view(" \t\n\v\f\r").find(v[0]) != std::string_view::npos);
    if (!quote) {
      out += v;
      continue;
    }
    out.push_back('"');
    for (const char c : v) {
      // A quote inside a quoted field is doubled: a"b becomes "a""b".
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('\n');
}

std::string TeamReportCsv(const TeamAnalytics& a, const std::string& date) {
  // Money and counts are marked as not text, which keeps them free of the apostrophe and readable
  // as numbers.
  const auto money = [](double v) { return CsvField{fmt::format("{:.2f}", v), false}; };
  const auto count = [](std::int64_t v) { return CsvField{std::to_string(v), false}; };
  std::string out;
  AppendCsvRecord(out, {{"Pellomar Team Report"}, {date, false}});
  out.push_back('\n');
  AppendCsvRecord(out, {{"Total Cost"}, money(a.total_cost)});
  AppendCsvRecord(out, {{"Projected Monthly"}, money(a.projected_monthly)});
  AppendCsvRecord(out, {{"Active Members"}, count(a.member_count)});
  AppendCsvRecord(out, {{"Total Sessions"}, count(a.total_sessions)});
  AppendCsvRecord(out, {{"Total Messages"}, count(a.total_messages)});
  // The rate is a fraction, so 0.873 is printed as 87.3%.
  AppendCsvRecord(out, {{"Avg Cache Hit Rate"}, {fmt::format("{:.1f}%", 100 * a.avg_cache_hit_rate), false}});
  out.push_back('\n');
  AppendCsvRecord(out, {{"Member"}, {"Cost"}, {"Sessions"}, {"Messages"}});
  // A record per member: slices of them written at once, joined in order.
  std::vector<std::string> slices((a.by_member.size() + kMembersPerSlice - 1) / kMembersPerSlice);
  // Appends the rows of slice s to the string it is given, so the parallel run and the fallback
  // share the same code.
  const auto slice = [&](std::size_t s, std::string& into) {
    for (std::size_t i = s * kMembersPerSlice; i < std::min(a.by_member.size(), (s + 1) * kMembersPerSlice); ++i) {
      const auto& m = a.by_member[i];
      AppendCsvRecord(into, {{m.email}, money(m.cost), count(m.sessions), count(m.messages)});
    }
  };
  ParallelOptions o;
  o.items_per_worker = 2;
  // If the parallel run fails, some slices may be filled and others not. They are all ignored and
  // every row is written again straight into out, so none is missing or doubled.
  if (ParallelForEach(slices.size(), o, [&](std::size_t s) { slice(s, slices[s]); })) {
    for (const auto& s : slices) out += s;
  } else {
    for (std::size_t s = 0; s < slices.size(); ++s) slice(s, out);
  }
  out.push_back('\n');
  AppendCsvRecord(out, {{"Project"}, {"Cost"}, {"Sessions"}, {"Members"}});
  for (const auto& p : a.by_project)
    AppendCsvRecord(out, {{p.name}, money(p.cost), count(p.sessions), count(p.members)});
  out.push_back('\n');
  AppendCsvRecord(out, {{"Model"}, {"Cost"}, {"Sessions"}, {"Members"}});
  for (const auto& p : a.by_model) AppendCsvRecord(out, {{p.name}, money(p.cost), count(p.sessions), count(p.members)});
  return out;
}

}  // namespace pellomar::api::cloud
